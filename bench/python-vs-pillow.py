#!/usr/bin/env python3
"""The Python package against Pillow's own SGI reader and writer, in one run.

    python3 bench/python-vs-pillow.py [--size N] [--repetitions R] [--folder DIR]

Run with an interpreter the package is installed for (the README's Python
section shows how, in a venv). The image is the bench's RGB 8-bit "photo" (the
separable waves of bench/BenchImages.cpp, noise of -3..3 from NumPy's
generator), N x N (default 4096), written run-length through the package
into DIR (default /dev/shm) so the page cache holds it.

Rows, each the median of R runs (default 7), the contenders taking turns:
  read:  sgiimage.read(path)  vs  numpy.asarray(Pillow's own SGI reader)
  write: sgiimage.write(path, a, rle=True)  vs  Pillow's own SGI writer
         (verbatim: the only storage it writes)
Prints one line per row with both medians and their ratio (Pillow / ours,
above 1 means the package is faster). Times are wall-clock; compare the
ratios, not the absolute figures, on a shared machine.
"""
import argparse
import math
import os
import statistics
import tempfile
import time

import numpy
from PIL import Image, SgiImagePlugin

import sgiimage


def photo(size: int) -> numpy.ndarray:
    """H x W x 3 uint8: the bench's smooth waves per plane, plus noise."""
    two_pi = 2 * math.pi
    u = numpy.arange(size) / size
    x = numpy.arange(size)
    wave = 2.7 * two_pi / size
    rng = numpy.random.default_rng(0x9E3779B9)
    planes = []
    for c in range(3):
        ax = 0.25 * numpy.sin(two_pi * (u * 1.3 + c * 0.17))
        sx = 0.15 * numpy.sin(wave * x + c)
        cx = 0.15 * numpy.cos(wave * x + c)
        dx = 0.08 * numpy.cos(two_pi * u * 7.1)
        by = numpy.cos(two_pi * (u * 0.9 - c * 0.11))
        sy = numpy.sin(wave * x)
        cy = numpy.cos(wave * x)
        dy = numpy.sin(two_pi * (u * 5.3 + c * 0.3))
        f = 0.5 + numpy.outer(by, ax) + numpy.outer(cy, sx) + numpy.outer(sy, cx) \
            + numpy.outer(dy, dx)
        noise = rng.integers(-3, 3, size=(size, size), endpoint=True)
        planes.append(numpy.clip((f * 255.0 + 0.5).astype(numpy.int32) + noise, 0, 255))
    return numpy.stack(planes, axis=2).astype(numpy.uint8)


def pillow_read(path: str) -> numpy.ndarray:
    with SgiImagePlugin.SgiImageFile(path) as im:
        return numpy.asarray(im)


def pillow_write(path: str, image: numpy.ndarray) -> None:
    Image.fromarray(image, "RGB").save(path, format="SGI")


def medians(contenders, repetitions):
    times = {name: [] for name, _ in contenders}
    for _ in range(repetitions):
        for name, run in contenders:
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()

    image = photo(args.size)
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        ours_path = os.path.join(folder, "photo-rle.sgi")
        sgiimage.write(ours_path, image, rle=True)
        # Both readers give the same pixels, or the comparison means nothing.
        assert numpy.array_equal(sgiimage.read(ours_path), image)
        assert numpy.array_equal(pillow_read(ours_path), image)
        size = os.path.getsize(ours_path)
        # The library's own copy threads (packages before 1.3 have none).
        threads = getattr(sgiimage, "copy_threads", lambda: 1)()
        print(f"image {args.size} x {args.size} RGB 8-bit; run-length file "
              f"{size / 2**20:.1f} MiB; medians of {args.repetitions}; "
              f"module {sgiimage.module_path()}; library copy threads {threads}")

        read = medians([("sgiimage", lambda: sgiimage.read(ours_path)),
                        ("pillow", lambda: pillow_read(ours_path))], args.repetitions)
        out_ours = os.path.join(folder, "out-ours.sgi")
        out_pillow = os.path.join(folder, "out-pillow.sgi")
        write = medians([("sgiimage", lambda: sgiimage.write(out_ours, image, rle=True)),
                         ("pillow", lambda: pillow_write(out_pillow, image))],
                        args.repetitions)
        for row, result in (("read rle", read), ("write", write)):
            ratio = result["pillow"] / result["sgiimage"]
            print(f"{row:9s} sgiimage {result['sgiimage'] * 1e3:8.1f} ms   "
                  f"pillow {result['pillow'] * 1e3:8.1f} ms   pillow/sgiimage {ratio:5.2f}")


if __name__ == "__main__":
    main()
