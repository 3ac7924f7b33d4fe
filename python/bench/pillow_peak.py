"""Peak memory of Image.open(f).load() through the package's Pillow plugin
against Pillow's own SGI reader, for the same files, each load in a fresh
interpreter (its peak resident size, VmHWM, less what the interpreter held
before the load).

    python3 python/bench/pillow_peak.py [COLUMNS ROWS]   (default 6000 4000)

Run it with the interpreter of a venv the package is installed in. The
files: RGB, RGBA and gray 8-bit and gray 16-bit, run-length and verbatim,
half smooth ramps and half noise, so the run-length data is of a photo's
order."""
import os
import subprocess
import sys
import tempfile

import numpy

import sgiimage

# The child's own high-water mark (VmHWM), which starts afresh at exec;
# ru_maxrss would keep the parent's across it.
CHILD = r"""
import sys
from PIL import Image
if sys.argv[2] == "plugin":
    import sgiimage
    sgiimage.register_pillow()
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
with Image.open(sys.argv[1]) as im:
    im.load()
    kind = type(im).__name__
    after = peak()
print(before, after, kind)
"""


def image(rows, columns, planes, dtype):
    rng = numpy.random.default_rng(planes)
    top = numpy.iinfo(dtype).max
    data = rng.integers(0, top, size=(rows, columns, planes), endpoint=True, dtype=dtype)
    ramp = (numpy.arange(columns // 2) * 7 % (top + 1)).astype(dtype)
    data[:, :columns // 2, :] = ramp[None, :, None]
    return data[:, :, 0] if planes == 1 else data


def peak(path, route):
    out = subprocess.run([sys.executable, "-c", CHILD, path, route], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    before, after, kind = int(out[0]), int(out[1]), out[2]
    return (after - before) / 1024, kind


def main():
    columns, rows = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) == 3 else (6000, 4000)
    print(f"{columns} x {rows}: peak MiB above the interpreter's, load through the plugin "
          "and through Pillow's own reader")
    print(f"{'image':<22} {'file MiB':>9} {'plugin':>8} {'Pillow':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for name, planes, dtype in (("RGB 8-bit", 3, numpy.uint8), ("RGBA 8-bit", 4, numpy.uint8),
                                    ("gray 8-bit", 1, numpy.uint8),
                                    ("gray 16-bit", 1, numpy.uint16)):
            array = image(rows, columns, planes, dtype)
            for rle in (True, False):
                path = os.path.join(folder, "x.sgi")
                sgiimage.write(path, array, rle=rle)
                size = os.path.getsize(path) / 2**20
                ours, kind = peak(path, "plugin")
                assert kind == "SgiModuleImageFile", kind
                theirs, kind = peak(path, "pillow")
                assert kind == "SgiImageFile", kind
                label = f"{name} {'rle' if rle else 'verbatim'}"
                print(f"{label:<22} {size:9.1f} {ours:8.1f} {theirs:8.1f} {ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
