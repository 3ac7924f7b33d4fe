#!/usr/bin/python3
"""Whole processes on the same jobs: sgitool against the other SGI tools
installed (ImageMagick's convert, Pillow), run in turns, each job several
times; prints medians and the ratio peer / sgitool (above 1: sgitool is
faster), and the peak memory of sgitool's decode and encode against the
decoded image.

    bench/whole-process.py [--tool build/release/bin/sgitool] [--runs 7]
                           [--size 4096] [--batch 200]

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


def run(cmd, shell=False, fresh=None):
    """Seconds the command takes. Outputs are removed first, so that every
    tool writes a new file (sgitool flushes a replaced file to disk)."""
    if fresh is None and not shell:
        fresh = [a for a in cmd[2:] if os.path.basename(a).startswith(("o.", "c.", "p.", "m."))]
    for path in fresh or []:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)
    start = time.perf_counter()
    done = subprocess.run(cmd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd if shell else " ".join(cmd),
                                              done.stderr.decode(errors="replace").strip()))
    return elapsed


def peak_kib(cmd):
    if os.path.exists(cmd[-1]):
        os.unlink(cmd[-1])
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        return None
    return int(done.stderr.decode().strip().splitlines()[-1])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(here, "..", "build", "release", "bin",
                                                       "sgitool"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    if not os.access(tool, os.X_OK):
        sys.exit("no sgitool at %s (build the release preset first)" % tool)
    convert = shutil.which("convert")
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
                     lambda: run([tool, "encode", "-q", "-o", out_dir] + smalls, fresh=[out_dir]),
                     [("shell loop of convert", (lambda: run("rm -f %s/*.sgi; %s" % (loop_dir, loop), shell=True)) if loop else None)],
                     4.0))

        print("| job | sgitool (median s) | peer | peer (median s) | peer / sgitool | target |")
        print("|---|---|---|---|---|---|")
        for name, ours, peers, target in jobs:
            times = {"sgitool": []}
            for peer, _ in peers:
                times[peer] = []
            ours()  # warm the page cache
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
        # The module's blocks: one plane buffer and the packed data (about
        # the run-length file's size), beside the decoded image.
        plane_bytes = image_bytes // img.shape[2]
        module_blocks = plane_bytes + os.path.getsize(j("photo.sgi"))
        print("| job | peak memory (MiB) | decoded image (MiB) | module blocks (MiB) | "
              "peak / (1.25 image + blocks) |")
        print("|---|---|---|---|---|")
        for name, cmd in (("decode SGI -> PAM", [tool, "decode", "-q", j("photo.sgi"), j("m.pam")]),
                          ("encode PAM -> SGI", [tool, "encode", "-q", j("photo.pam"), j("m.sgi")])):
            peaks = [peak_kib(cmd) for _ in range(3)]
            peaks = [p for p in peaks if p is not None]
            if peaks:
                peak = statistics.median(peaks) * 1024
                bound = 1.25 * image_bytes + module_blocks
                print("| %s | %.1f | %.1f | %.1f | %.2f |" % (
                    name, peak / 2**20, image_bytes / 2**20, module_blocks / 2**20, peak / bound))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
