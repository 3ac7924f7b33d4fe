#!/usr/bin/env python3
"""Frame sequences through sgiimage.dask against Pillow's reader and writer,
on Dask's threaded scheduler and on a local cluster, in one run.

    python3 bench/dask-frames.py [--frames N] [--columns W] [--rows H]
                                 [--small N] [--repetitions R] [--folder DIR]

Run with an interpreter that has the package, Dask and distributed (the
README's Python section installs the package in a venv that sees Debian's
python3-dask and python3-distributed). N frames (default 240) of W x H
(default 2048 x 1556) RGB 8-bit, photo-like (smooth waves plus noise, each
frame shifted), written run-length through the package into DIR (default
/dev/shm, so the page cache holds them), and --small frames (default 4000)
of 256 x 256 RGB.

Rows, each the median of R runs (default 3), the contenders taking turns;
each line gives both medians and their ratio (above 1: the first is faster):
  mean, threads     the mean frame: sgiimage.dask.imread vs
                    dask.array.image.imread(glob, imread=Pillow's reader)
  mean, cluster     the same on a LocalCluster of 4 worker processes
  scale-out         4 workers each held to a quarter of the processors (its
                    Dask threads, SGI_THREADS and copy threads) vs 1 such
                    worker; then those 4 vs this one process using them all;
                    the same for a sum per frame (no frames of partial sums
                    move between workers)
  imwrite           sgiimage.dask.imwrite vs a loop of Pillow's save (verbatim,
                    the only storage Pillow writes): run-length and verbatim on
                    threads, and run-length on the 4 held workers from frames
                    they hold
  small, 8 threads  sgiimage.read of the small frames on 8 threads vs 1,
                    and vs Pillow's reader on 8 threads
  peak              the largest resident size of a process reading the
                    frames one after the other, after a few and after all
Times are wall-clock; compare the ratios on a quiet machine.
"""
import argparse
import concurrent.futures
import glob
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy

import dask
import dask.array
import dask.array.image
import distributed
from PIL import Image

import sgiimage
import sgiimage.dask


def photo(rows, columns, shift, rng):
    """rows x columns x 3 uint8: smooth waves per plane, moved by shift, plus noise."""
    y = numpy.arange(rows, dtype=numpy.float32)[:, None]
    x = numpy.arange(columns, dtype=numpy.float32)[None, :]
    planes = []
    for plane in range(3):
        wave = numpy.sin((x + 7 * shift) * (0.011 + 0.003 * plane)) * \
            numpy.cos((y - 5 * shift) * (0.008 + 0.002 * plane))
        planes.append(128 + 100 * wave)
    image = numpy.stack(planes, axis=2) + rng.integers(-3, 4, (rows, columns, 3))
    return numpy.clip(image, 0, 255).astype(numpy.uint8)


def pillow_read(path):
    with Image.open(path) as image:
        return numpy.asarray(image)


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def race(repetitions, contenders):
    """Median seconds of each contender, taking turns."""
    times = [[] for _ in contenders]
    for _ in range(repetitions):
        for index, work in enumerate(contenders):
            times[index].append(timed(work))
    return [statistics.median(each) for each in times]


def line(label, ours, theirs, names):
    print(f"{label:<34} {names[0]} {ours:8.3f} s   {names[1]} {theirs:8.3f} s   "
          f"ratio {theirs / ours:6.2f}", flush=True)


def cluster(workers, threads, share=None):
    env = {}
    if share is not None:
        env = {"SGI_THREADS": str(share), "OMP_NUM_THREADS": str(share)}
    made = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads,
                                    processes=True, dashboard_address=":0", env=env,
                                    silence_logs=logging.ERROR, memory_limit=0)
    client = distributed.Client(made)
    if share is not None:
        client.run(sgiimage.set_copy_threads, share)
    return made, client


PEAK = """
import sys, sgiimage

def peak():
    # This process's own high-water mark (getrusage's counts the parent's
    # from before the exec too).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

few = int(sys.argv[1])
for index, path in enumerate(sys.argv[2:], 1):
    frame = sgiimage.read(path)
    del frame
    if index == few:
        print(peak())
print(peak())
"""

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--frames", type=int, default=240)
    parser.add_argument("--columns", type=int, default=2048)
    parser.add_argument("--rows", type=int, default=1556)
    parser.add_argument("--small", type=int, default=4000)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--folder", default="/dev/shm")
    options = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    share = max(1, cpus // 4)
    folder = tempfile.mkdtemp(prefix="dask-frames-", dir=options.folder)
    try:
        rng = numpy.random.default_rng(0x5EED)
        for index in range(options.frames):
            frame = photo(options.rows, options.columns, index, rng)
            sgiimage.write(os.path.join(folder, f"shot.{index + 1:04d}.sgi"), frame)
        size = sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "shot.*")))
        print(f"{options.frames} frames of {options.columns} x {options.rows} RGB, run-length, "
              f"{size / 2**20:.0f} MiB; {cpus} processors, a quarter is {share}", flush=True)
        pattern = os.path.join(folder, "shot.%04d.sgi")
        matching = os.path.join(folder, "shot.*.sgi")

        def ours():
            return sgiimage.dask.imread(pattern).mean(axis=0).compute()

        def pillows():
            return dask.array.image.imread(matching, imread=pillow_read).mean(axis=0).compute()

        assert numpy.allclose(ours(), pillows())
        with dask.config.set(scheduler="threads"):
            line("mean, threads", *race(options.repetitions, [ours, pillows]),
                 ("sgiimage", "Pillow"))
        made, client = cluster(4, share)
        with made, client:
            line("mean, cluster of 4", *race(options.repetitions, [ours, pillows]),
                 ("sgiimage", "Pillow"))
            four = race(options.repetitions, [ours])[0]
        def sums():
            # A number per frame: the reads without the mean's frames of
            # partial sums travelling between workers.
            return sgiimage.dask.imread(pattern).sum(axis=(1, 2, 3)).compute()

        made, client = cluster(1, share, share)
        with made, client:
            one, one_sums = race(options.repetitions, [ours, sums])
        made, client = cluster(4, share, share)
        with made, client:
            four_held, four_sums = race(options.repetitions, [ours, sums])
            held = sgiimage.dask.imread(pattern).persist()
            distributed.wait(held)
            out = os.path.join(folder, "cluster")
            os.mkdir(out)
            cluster_write = race(options.repetitions, [
                lambda: sgiimage.dask.imwrite(held, os.path.join(out, "f.%04d.sgi"))])[0]
            held = None
            shutil.rmtree(out)
        with dask.config.set(scheduler="threads", num_workers=cpus):
            whole, whole_sums = race(options.repetitions, [ours, sums])
        line(f"scale-out: 4 vs 1 worker of {share}", four_held, one, ("4 workers", "1 worker"))
        line("scale-out: 4 workers vs 1 process", four_held, whole,
             ("4 workers", "1 process"))
        line(f"  sums: 4 vs 1 worker of {share}", four_sums, one_sums, ("4 workers", "1 worker"))
        line("  sums: 4 workers vs 1 process", four_sums, whole_sums,
             ("4 workers", "1 process"))
        print(f"{'(4 unheld workers, mean)':<34} {four:8.3f} s", flush=True)

        frames = sgiimage.dask.imread(pattern).compute()
        out = os.path.join(folder, "out")
        os.mkdir(out)

        def write_ours():
            sgiimage.dask.imwrite(dask.array.from_array(frames, chunks=(1,) + frames.shape[1:]),
                                  os.path.join(out, "ours.%04d.sgi"))

        def write_pillow():
            for index, frame in enumerate(frames):
                Image.fromarray(frame).save(os.path.join(out, f"pillow.{index:04d}.sgi"),
                                            format="SGI")

        def write_verbatim():
            sgiimage.dask.imwrite(dask.array.from_array(frames, chunks=(1,) + frames.shape[1:]),
                                  os.path.join(out, "verbatim.%04d.sgi"), rle=False)

        with dask.config.set(scheduler="threads"):
            rle, verbatim, pillow_write = race(options.repetitions,
                                               [write_ours, write_verbatim, write_pillow])
        line("imwrite, threads", rle, pillow_write, ("sgiimage", "Pillow"))
        line("imwrite, threads, verbatim", verbatim, pillow_write, ("sgiimage", "Pillow"))
        line("imwrite, cluster of 4 held", cluster_write, pillow_write, ("sgiimage", "Pillow"))
        frames = None
        shutil.rmtree(out)

        small = os.path.join(folder, "small")
        os.mkdir(small)
        paths = []
        for index in range(options.small):
            path = os.path.join(small, f"s.{index:05d}.sgi")
            sgiimage.write(path, photo(256, 256, index, rng))
            paths.append(path)

        def reading(reader, threads):
            def work():
                with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                    for _ in pool.map(reader, paths, chunksize=16):
                        pass
            return work

        eight, single, pillow_eight = race(options.repetitions, [
            reading(sgiimage.read, 8), reading(sgiimage.read, 1), reading(pillow_read, 8)])
        print(f"{options.small} frames of 256 x 256 RGB", flush=True)
        line("small: 8 threads vs 1", eight, single, ("8 threads", "1 thread"))
        line("small, 8 threads: vs Pillow", eight, pillow_eight, ("sgiimage", "Pillow"))

        shots = sorted(glob.glob(matching))
        few = min(5, len(shots))
        peaks = subprocess.run([sys.executable, "-c", PEAK, str(few), *shots], check=True,
                               capture_output=True, text=True).stdout.split()
        print(f"{'peak, reading frame after frame':<34} after {few}: {int(peaks[0]) / 1024:.0f} "
              f"MiB   after {len(shots)}: {int(peaks[1]) / 1024:.0f} MiB   "
              f"(one frame {options.rows * options.columns * 3 / 2**20:.1f} MiB)", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
