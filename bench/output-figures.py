#!/usr/bin/python3
"""What sgitool's output options give on a photo-like image (formats-bench's
photo, made band by band): the TIFF's size by compression against
oiiotool's Deflate with the horizontal predictor, and the JPEG's PSNR
against the source at the default quality (90, 4:4:4), at 4:2:0, and
ImageMagick's at the same quality (where its resource limits take the
image).

    /usr/bin/python3 bench/output-figures.py [--sgitool build/release/bin/sgitool]
        [--size 12000] [--folder /dev/shm]
"""
import argparse
import os
import runpy
import shutil
import subprocess
import tempfile

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None
HERE = os.path.dirname(os.path.abspath(__file__))
# The photo of formats-bench.py, made band by band.
photo_rows = runpy.run_path(os.path.join(HERE, "formats-bench.py"))["photo_rows"]

CONVERT = "/usr/bin/convert-im6.q16"
OIIOTOOL = "/usr/bin/oiiotool"
BAND = 512


def write_photo(size, path):
    rng = np.random.default_rng(7)
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (size, size))
        for first in range(0, size, BAND):
            out.write(photo_rows(size, first, min(size, first + BAND), rng).tobytes())


def psnr(source_ppm, size, jpeg):
    """PSNR of the JPEG's pixels against the PPM's, band by band."""
    source = np.memmap(source_ppm, np.uint8, "r", offset=os.path.getsize(source_ppm) - size * size * 3,
                       shape=(size, size, 3))
    decoded = np.asarray(Image.open(jpeg).convert("RGB"))
    total = 0.0
    for first in range(0, size, BAND):
        d = source[first:first + BAND].astype(np.float32) - decoded[first:first + BAND]
        total += float(np.sum(d * d, dtype=np.float64))
    mse = total / (size * size * 3)
    return 10.0 * np.log10(255.0 * 255.0 / mse)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sgitool", default="build/release/bin/sgitool")
    parser.add_argument("--size", type=int, default=12000)
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    tool = os.path.abspath(args.sgitool)
    folder = tempfile.mkdtemp(prefix="output-figures-", dir=args.folder)
    try:
        f = lambda name: os.path.join(folder, name)
        write_photo(args.size, f("in.ppm"))
        subprocess.run([tool, "-q", "encode", f("in.ppm"), f("in.sgi")], check=True)
        print("%d x %d RGB 8-bit photo" % (args.size, args.size))
        print()
        print("| TIFF | bytes | / oiiotool |")
        print("|---|---|---|")
        subprocess.run([OIIOTOOL, f("in.ppm"), "--compression", "zip", "--attrib", "tiff:Predictor",
                        "2", "-o", f("oiio.tif")], check=True)
        theirs = os.path.getsize(f("oiio.tif"))
        for name, options in (("sgitool (default: deflate, predictor)", []),
                              ("sgitool --compression lzw", ["--compression", "lzw"]),
                              ("sgitool --compression none", ["--compression", "none"])):
            subprocess.run([tool, "-q", "decode", f("in.sgi"), f("out.tif")] + options, check=True)
            size = os.path.getsize(f("out.tif"))
            print("| %s | %d | %.3f |" % (name, size, size / theirs))
            os.remove(f("out.tif"))
        print("| oiiotool --compression zip --attrib tiff:Predictor 2 | %d | 1.000 |" % theirs)
        os.remove(f("oiio.tif"))
        # Deflate without the predictor, as sgitool wrote it before: Pillow's.
        Image.open(f("in.ppm")).save(f("plain.tif"), compression="tiff_deflate")
        size = os.path.getsize(f("plain.tif"))
        print("| Pillow tiff_deflate (no predictor) | %d | %.3f |" % (size, size / theirs))
        os.remove(f("plain.tif"))
        print()
        print("| JPEG | bytes | PSNR dB |")
        print("|---|---|---|")
        jobs = (("sgitool (default: quality 90, 4:4:4)", [tool, "-q", "decode", f("in.sgi"), f("out.jpg")]),
                ("sgitool --subsampling 420", [tool, "-q", "decode", f("in.sgi"), f("out.jpg"),
                                               "--subsampling", "420"]),
                ("convert -quality 90", [CONVERT, f("in.ppm"), "-quality", "90", f("out.jpg")]))
        for name, command in jobs:
            if subprocess.run(command, stderr=subprocess.DEVNULL).returncode != 0:
                print("| %s | refused (its resource limits) | - |" % name)
                continue
            print("| %s | %d | %.2f |" % (name, os.path.getsize(f("out.jpg")),
                                          psnr(f("in.ppm"), args.size, f("out.jpg"))))
            os.remove(f("out.jpg"))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
