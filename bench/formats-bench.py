#!/usr/bin/python3
"""Whole processes converting SGI to and from PNG, TIFF and JPEG: sgitool
against ImageMagick's convert and Pillow, on the same files, in one run.

Prints, per job, the median wall time of each tool over the repetitions and
its ratio to sgitool (above 1: sgitool is faster). The machine is shared:
compare the ratios of one run, not the absolute times.

    /usr/bin/python3 bench/formats-bench.py [--sgitool build/release/bin/sgitool]
        [--size 4096] [--repeat 5] [--folder /dev/shm]

"ours" is format_job (built beside sgitool): the same module and format
code sgitool runs, without its command line. sgitool itself is timed too on
the jobs its command line takes (inputs are named .png for its encode
whatever their format: it knows them by their first bytes); a job it
refuses shows "-". SGI output is run-length, as convert writes it with
-compress RLE; Pillow writes verbatim SGI only, so it is set against
"ours, verbatim" (in brackets on the jobs that have it).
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
from PIL import Image

CONVERT = "/usr/bin/convert"
PYTHON = "/usr/bin/python3"


def photo(size):
    """A photo-like RGB image: smooth light, edges and a little grain."""
    return photo_rows(size, 0, size, np.random.default_rng(7))


def photo_rows(size, first, end, rng):
    """Rows first..end-1 of photo(size), their grain drawn from rng: a large
    image made band by band, each band's grain drawn after the last's."""
    y, x = np.mgrid[first:end, 0:size].astype(np.float32) / size
    r = 0.5 + 0.4 * np.sin(6.0 * x + 2.0 * y)
    g = 0.5 + 0.4 * np.cos(4.0 * y - 3.0 * x * y)
    b = 0.5 + 0.3 * np.sin(9.0 * (x - 0.5) ** 2 + 7.0 * (y - 0.3) ** 2)
    img = np.stack([r, g, b], axis=-1)
    img[(x * 7).astype(int) % 2 == (y * 5).astype(int) % 2] *= 0.8  # edges
    img = img * 255.0 + rng.normal(0.0, 3.0, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def run(command, may_refuse=False):
    """Seconds the command took; None when it refused and may."""
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        if may_refuse:
            return None
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr.decode(errors="replace")))
    return elapsed


def pillow(source, target, **options):
    code = "from PIL import Image\nImage.open(%r).save(%r%s)\n" % (
        source,
        target,
        "".join(", %s=%r" % item for item in options.items()),
    )
    return [PYTHON, "-c", code]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sgitool", default="build/release/bin/sgitool")
    parser.add_argument("--job", default=None, help="format_job (default: beside sgitool)")
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    tool = os.path.abspath(args.sgitool)
    job = os.path.abspath(args.job or os.path.join(os.path.dirname(tool), "format_job"))
    folder = tempfile.mkdtemp(prefix="formats-bench-", dir=args.folder)
    try:
        f = lambda name: os.path.join(folder, name)
        pixels = Image.fromarray(photo(args.size), "RGB")
        pixels.save(f("in.ppm"))
        subprocess.run([tool, "-q", "encode", f("in.ppm"), f("in.sgi")], check=True)
        pixels.save(f("png-in.png"))
        pixels.save(f("tiff-in.tif"), compression="tiff_deflate")
        shutil.copy(f("tiff-in.tif"), f("tiff-in.png"))
        pixels.save(f("jpeg-in.jpg"), quality=90)
        shutil.copy(f("jpeg-in.jpg"), f("jpeg-in.png"))

        jobs = [
            ("SGI to PNG", {
                "ours": [job, f("in.sgi"), f("out-job.png")],
                "sgitool": [tool, "-q", "decode", f("in.sgi"), f("out.png")],
                "convert": [CONVERT, f("in.sgi"), f("out-im.png")],
                "Pillow": pillow(f("in.sgi"), f("out-pil.png")),
            }),
            ("SGI to TIFF (Deflate)", {
                "ours": [job, f("in.sgi"), f("out-job.tif")],
                "sgitool": [tool, "-q", "decode", f("in.sgi"), f("out.tif")],
                "convert": [CONVERT, f("in.sgi"), "-compress", "Zip", f("out-im.tif")],
                "Pillow": pillow(f("in.sgi"), f("out-pil.tif"), compression="tiff_deflate"),
            }),
            ("SGI to JPEG (quality 90)", {
                "ours": [job, f("in.sgi"), f("out-job.jpg")],
                "sgitool": [tool, "-q", "decode", f("in.sgi"), f("out.jpg")],
                "convert": [CONVERT, f("in.sgi"), "-quality", "90", f("out-im.jpg")],
                "Pillow": pillow(f("in.sgi"), f("out-pil.jpg"), quality=90),
            }),
            ("PNG to SGI", {
                "ours": [job, f("png-in.png"), f("out-job1.sgi")],
                "ours, verbatim": [job, f("png-in.png"), f("out-jobv1.sgi"), "--verbatim"],
                "sgitool": [tool, "-q", "encode", f("png-in.png"), f("out1.sgi")],
                "convert": [CONVERT, f("png-in.png"), "-compress", "RLE", f("out-im1.sgi")],
                "Pillow": pillow(f("png-in.png"), f("out-pil1.sgi")),
            }),
            ("TIFF to SGI", {
                "ours": [job, f("tiff-in.tif"), f("out-job2.sgi")],
                "ours, verbatim": [job, f("tiff-in.tif"), f("out-jobv2.sgi"), "--verbatim"],
                "sgitool": [tool, "-q", "encode", f("tiff-in.png"), f("out2.sgi")],
                "convert": [CONVERT, f("tiff-in.tif"), "-compress", "RLE", f("out-im2.sgi")],
                "Pillow": pillow(f("tiff-in.tif"), f("out-pil2.sgi")),
            }),
            ("JPEG to SGI", {
                "ours": [job, f("jpeg-in.jpg"), f("out-job3.sgi")],
                "ours, verbatim": [job, f("jpeg-in.jpg"), f("out-jobv3.sgi"), "--verbatim"],
                "sgitool": [tool, "-q", "encode", f("jpeg-in.png"), f("out3.sgi")],
                "convert": [CONVERT, f("jpeg-in.jpg"), "-compress", "RLE", f("out-im3.sgi")],
                "Pillow": pillow(f("jpeg-in.jpg"), f("out-pil3.sgi")),
            }),
        ]
        print("%d x %d RGB 8-bit, medians of %d, %d CPUs" % (args.size, args.size, args.repeat,
                                                             os.cpu_count()))
        print()
        print("| job | ours s | sgitool s | convert s | Pillow s | convert / ours | Pillow / ours |")
        print("|---|---|---|---|---|---|---|")
        for name, commands in jobs:
            times = {tool_name: [] for tool_name in commands}
            for _ in range(args.repeat):  # interleaved, so noise falls on all alike
                for tool_name, command in commands.items():
                    times[tool_name].append(run(command, may_refuse=tool_name == "sgitool"))
            median = {k: None if None in v else statistics.median(v) for k, v in times.items()}
            ours = median["ours"]
            # Pillow against the same kind of output: verbatim where it exists.
            pillow_ours = median.get("ours, verbatim", ours)
            shown = "-" if median["sgitool"] is None else "%.3f" % median["sgitool"]
            ours_shown = "%.3f" % ours
            pillow_ratio = "%.2f" % (median["Pillow"] / pillow_ours)
            if "ours, verbatim" in median:
                ours_shown += " (%.3f)" % pillow_ours
                pillow_ratio = "(%s)" % pillow_ratio
            print("| %s | %s | %s | %.3f | %.3f | %.2f | %s |" % (
                name, ours_shown, shown, median["convert"], median["Pillow"],
                median["convert"] / ours, pillow_ratio))
        sizes = ["%s %d" % (n, os.path.getsize(f(n))) for n in
                 ("out-job.png", "out-im.png", "out-pil.png", "out-job.tif", "out-im.tif",
                  "out-pil.tif", "out-job.jpg", "out-im.jpg", "out-pil.jpg")]
        print()
        print("output bytes: " + ", ".join(sizes))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
