#!/usr/bin/python3
"""Whole processes on the same jobs: sgitool against the other SGI tools
installed (ImageMagick's convert, Pillow), run in turns, each job several
times; prints medians and the ratio peer / sgitool (above 1: sgitool is
faster), and the peak memory of sgitool's decode and encode against the
decoded image.

    bench/whole-process.py [--tool build/release/bin/sgitool] [--runs 7]
                           [--size 4096] [--batch 200] [--peak-size 8192]
                           [--convert /usr/bin/convert-im6.q16] [--only PAM]

Every job runs over outputs that exist already (the warm-up run makes
them): a re-run, as a user converting again sees it. ImageMagick is run as
its real binary, not through the `convert` alternatives link or a wrapper
script, so that no extra process start is counted against it.

Needs Debian's python3 with NumPy (the images are made with it); a peer
that is not installed leaves its rows out.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def photo(size, channels, seed=1):
    """Smooth shading, flat patches and a little noise: runs where a photo
    has them, literals elsewhere."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    planes = [128 + 100 * np.sin(x / (size / 13.6) + c) * np.cos(y / (size / 8.2) - c)
              for c in range(channels)]
    img = np.stack(planes, -1) + rng.normal(0, 3, (size, size, channels))
    img[((x // (size / 8)) + (y // (size / 8))) % 5 == 0] = 200
    return np.clip(img, 0, 255).astype(np.uint8)


def write_pam(path, img):
    h, w, d = img.shape
    kind = {1: "GRAYSCALE", 3: "RGB", 4: "RGB_ALPHA"}[d]
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                % (w, h, d, kind.encode()))
        f.write(img.tobytes())


def run(cmd, shell=False):
    """Seconds the command takes; its outputs are left in place, so the
    next run replaces them."""
    start = time.perf_counter()
    done = subprocess.run(cmd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd if shell else " ".join(cmd),
                                              done.stderr.decode(errors="replace").strip()))
    return elapsed


def peak_kib(cmd):
    """Peak resident memory of the command, KiB, over an output that exists."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None
    return int(done.stderr.decode().strip().splitlines()[-1])


def peaks(tool, work, size):
    """sgitool's peak memory decoding a run-length RGB image of size x size
    to PAM and encoding it back, against the image's pixel bytes (the
    targets: 1.5 and 1.75 times), each the median of three runs over an
    existing output."""
    j = lambda name: os.path.join(work, name)  # noqa: E731
    img = photo(size, 3)
    pixel_bytes = img.nbytes
    write_pam(j("peak.pam"), img)
    del img
    run([tool, "encode", "-q", j("peak.pam"), j("peak.sgi")])
    print("| %d x %d RGB run-length | peak memory (MiB) | pixel bytes (MiB) | peak / pixel bytes "
          "| target |" % (size, size))
    print("|---|---|---|---|---|")
    for name, cmd, target in (
            ("decode SGI -> PAM", [tool, "decode", "-q", j("peak.sgi"), j("m.pam")], 1.5),
            ("encode PAM -> SGI", [tool, "encode", "-q", j("peak.pam"), j("m.sgi")], 1.75)):
        run(cmd)  # the output exists for every measured run
        found = [p for p in (peak_kib(cmd) for _ in range(3)) if p is not None]
        if not found:
            print("| %s | failed | | | |" % name)
            continue
        peak = statistics.median(found) * 1024
        ratio = peak / pixel_bytes
        print("| %s | %.1f | %.1f | %.2f | %s%.2f |" % (
            name, peak / 2**20, pixel_bytes / 2**20, ratio,
            "ok <= " if ratio <= target else "MISSED ", target))
    for name in ("peak.pam", "peak.sgi", "m.pam", "m.sgi"):
        if os.path.exists(j(name)):
            os.unlink(j(name))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(here, "..", "build", "release", "bin",
                                                       "sgitool"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--only", default=None,
                        help="run only the jobs whose name holds this text (\"PAM\")")
    parser.add_argument("--peak-size", type=int, default=8192,
                        help="side of the RGB run-length image whose peak memory is measured "
                             "(0: none)")
    parser.add_argument("--convert", default=None,
                        help="ImageMagick's binary (default: /usr/bin/convert-im6.q16, else the "
                             "file `convert` finally names)")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    if not os.access(tool, os.X_OK):
        sys.exit("no sgitool at %s (build the release preset first)" % tool)
    convert = args.convert
    if convert is None:
        convert = "/usr/bin/convert-im6.q16"
        if not os.access(convert, os.X_OK):
            found = shutil.which("convert")
            convert = os.path.realpath(found) if found else None
    if convert is not None:
        with open(convert, "rb") as f:
            if f.read(2) == b"#!":
                sys.exit("%s is a script; give ImageMagick's binary with --convert" % convert)
    try:
        import PIL.Image  # noqa: F401
        pillow = True
    except ImportError:
        pillow = False

    work = tempfile.mkdtemp(prefix="sgitool-bench-")
    try:
        j = lambda name: os.path.join(work, name)  # noqa: E731
        img = photo(args.size, 3)
        write_pam(j("photo.pam"), img)
        run([tool, "encode", "-q", j("photo.pam"), j("photo.sgi")])
        image_bytes = img.nbytes
        if pillow:
            PIL.Image.fromarray(img).save(j("photo.png"))
            PIL.Image.fromarray(img).save(j("photo.tif"))
            PIL.Image.fromarray(img).save(j("photo.jpg"), quality=90)
        small = j("small")
        os.mkdir(small)
        for i in range(args.batch):
            write_pam(os.path.join(small, "s%03d.pam" % i), photo(256, 3, seed=i))
        smalls = sorted(os.path.join(small, n) for n in os.listdir(small))

        pillow_py = "/usr/bin/python3"

        def pillow_load(src):
            code = ("import sys,time; from PIL import Image; t=time.perf_counter(); "
                    "Image.open(sys.argv[1]).load(); print(time.perf_counter()-t)")
            out = subprocess.run([pillow_py, "-c", code, src], capture_output=True, check=True)
            return float(out.stdout.decode().strip())

        def pillow_convert(src, dst, extra=""):
            code = ("import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2]%s)"
                    % extra)
            return [pillow_py, "-c", code, src, dst]

        def supports(kind):
            try:
                run([tool, "decode", "-q", j("photo.sgi"), j("probe." + kind)])
                return True
            except RuntimeError:
                return False

        # job: (name, sgitool command, [(peer, command or callable)], target ratio)
        jobs = []
        jobs.append(("decode SGI (RLE) -> PAM",
                     lambda: run([tool, "decode", "-q", j("photo.sgi"), j("o.pam")]),
                     [("convert", (lambda: run([convert, j("photo.sgi"), j("c.pam")])) if convert else None),
                      ("Pillow load() alone", (lambda: pillow_load(j("photo.sgi"))) if pillow else None)],
                     3.0))
        jobs.append(("encode PAM -> SGI (RLE)",
                     lambda: run([tool, "encode", "-q", j("photo.pam"), j("o.sgi")]),
                     [("convert -compress RLE",
                       (lambda: run([convert, j("photo.pam"), "-compress", "RLE", j("c.sgi")]))
                       if convert else None)],
                     3.0))
        for kind in ("png", "tif", "jpg"):
            if not supports(kind) or not pillow:
                continue
            jobs.append(("decode SGI -> %s" % kind.upper(),
                         lambda k=kind: run([tool, "decode", "-q", j("photo.sgi"), j("o." + k)]),
                         [("convert", (lambda k=kind: run([convert, j("photo.sgi"), j("c." + k)]))
                           if convert else None),
                          ("Pillow", lambda k=kind: run(pillow_convert(j("photo.sgi"), j("p." + k))))],
                         1.0))
            jobs.append(("encode %s -> SGI" % kind.upper(),
                         lambda k=kind: run([tool, "encode", "-q", j("photo." + k), j("o.sgi")]),
                         [("convert", (lambda k=kind: run([convert, j("photo." + k), "-compress",
                                                           "RLE", j("c.sgi")])) if convert else None),
                          ("Pillow", lambda k=kind: run(pillow_convert(j("photo." + k), j("p.sgi"))))],
                         1.0))
        out_dir = j("batch-out")
        loop_dir = j("loop-out")
        os.makedirs(loop_dir, exist_ok=True)
        loop = " ; ".join("%s %s %s" % (convert, s, os.path.join(loop_dir, os.path.basename(s)[:-3] + "sgi"))
                          for s in smalls) if convert else None
        jobs.append(("batch of %d 256x256 PAM -> SGI, -j" % args.batch,
                     lambda: run([tool, "encode", "-q", "-o", out_dir] + smalls),
                     [("shell loop of convert", (lambda: run(loop, shell=True)) if loop else None)],
                     4.0))

        print("| job | sgitool (median s) | peer | peer (median s) | peer / sgitool | target |")
        print("|---|---|---|---|---|---|")
        if args.only is not None:
            jobs = [job for job in jobs if args.only in job[0]]
        for name, ours, peers, target in jobs:
            times = {"sgitool": []}
            for peer, _ in peers:
                times[peer] = []
            # Warm the page cache, and make every output once, so that the
            # timed runs all replace an existing file.
            ours()
            for peer, cmd in peers:
                if cmd is not None:
                    cmd()
            for _ in range(args.runs):
                times["sgitool"].append(ours())
                for peer, cmd in peers:
                    if cmd is not None:
                        times[peer].append(cmd())
            mine = statistics.median(times["sgitool"])
            for peer, cmd in peers:
                if cmd is None:
                    continue
                theirs = statistics.median(times[peer])
                ratio = theirs / mine
                print("| %s | %.3f | %s | %.3f | %.2f | %s%.0f |" %
                      (name, mine, peer, theirs, ratio, "ok >= " if ratio >= target else "MISSED ",
                       target))
        print()
        if args.peak_size > 0:
            peaks(tool, work, args.peak_size)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
