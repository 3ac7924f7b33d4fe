#!/usr/bin/env python3
"""Many small frames read by Python threads through the package, in one run.

    python3 bench/frames-threads.py [--frames N] [--threads T] [--repetitions R]

Run with an interpreter the package is installed for (the README's Python
section shows how, in a venv). N different 256 x 256 RGB 8-bit frames
(default 4000: shading plus noise of 0..3 from NumPy's generator) are
written run-length into a temporary folder, then read with
sgiimage.read on a ThreadPoolExecutor of 1 thread and of T (default 8),
taking turns; each figure is the median of R runs (default 3). The library
runs several operations at once, each in a module instance of its own, and
the package lets go of the GIL inside each, so the T threads read side by
side. Prints both medians and their ratio; compare ratios, not absolute
figures, on a shared machine.
"""
import argparse
import os
import shutil
import statistics
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import sgiimage


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=4000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="sgi-frames-")
    try:
        noise = np.random.default_rng(1)
        shade = (np.add.outer(np.arange(256), np.arange(256)) // 2).astype(np.uint8)
        paths = []
        for i in range(args.frames):
            frame = np.dstack([shade + i % 50, shade.T, shade // 2])
            frame = frame + noise.integers(0, 4, frame.shape, dtype=np.uint8)
            path = os.path.join(folder, f"frame.{i:05d}.sgi")
            sgiimage.write(path, frame)
            paths.append(path)

        def read_all(threads):
            start = time.perf_counter()
            with ThreadPoolExecutor(threads) as pool:
                for _ in pool.map(sgiimage.read, paths):
                    pass
            return time.perf_counter() - start

        read_all(args.threads)  # warm: the page cache and the module's instances
        times = {1: [], args.threads: []}
        for _ in range(args.repetitions):
            for threads in times:
                times[threads].append(read_all(threads))
        one = statistics.median(times[1])
        many = statistics.median(times[args.threads])
        print(
            f"{args.frames} frames of 256 x 256 RGB: 1 thread {one:.3f} s, "
            f"{args.threads} threads {many:.3f} s, {one / many:.2f}x"
        )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
