"""Shared helpers of the package's tests: test images, PNM files for the
command-line oracles, and the oracles themselves."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path
from typing import List, Optional

import numpy
import pytest


def make_image(rows: int, columns: int, planes: int, dtype, seed: int = 0,
               maximum: Optional[int] = None) -> numpy.ndarray:
    """Runs in the left half of each row and noise in the right half, so a
    run-length file holds both packet kinds. One plane gives H x W."""
    rng = numpy.random.default_rng(seed)
    top = maximum if maximum is not None else numpy.iinfo(dtype).max
    shape = (rows, columns, planes)
    image = rng.integers(0, top, size=shape, endpoint=True).astype(dtype)
    half = columns // 2
    ramp = (numpy.arange(half) // 5 * 37) % (top + 1)
    image[:, :half, :] = ramp[None, :, None].astype(dtype)
    return image[:, :, 0] if planes == 1 else image


def write_pnm(path: Path, image: numpy.ndarray) -> None:
    """PGM (one plane), PPM (three) or PAM (others), MAXVAL 255 or 65535."""
    planes = 1 if image.ndim == 2 else image.shape[2]
    rows, columns = image.shape[:2]
    maxval = 65535 if image.dtype == numpy.uint16 else 255
    data = image.astype(">u2").tobytes() if maxval > 255 else image.tobytes()
    if planes in (1, 3) and path.suffix != ".pam":
        magic = b"P5" if planes == 1 else b"P6"
        header = b"%s\n%d %d\n%d\n" % (magic, columns, rows, maxval)
    else:
        kind = {1: b"GRAYSCALE", 2: b"GRAYSCALE_ALPHA", 3: b"RGB", 4: b"RGB_ALPHA"}[planes]
        header = (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n"
                  % (columns, rows, planes, maxval, kind))
    path.write_bytes(header + data)


def parse_pnm(data: bytes) -> numpy.ndarray:
    """A P5, P6 or P7 file's samples as an H x W or H x W x C array."""
    if data[:2] == b"P7":
        end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in data[3:end - 7].split(b"\n") if b" " in line)
        columns, rows = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        planes, maxval = int(fields[b"DEPTH"]), int(fields[b"MAXVAL"])
        body = data[end:]
    else:
        tokens: List[bytes] = []
        at = 2
        while len(tokens) < 3:
            while data[at:at + 1].isspace():
                at += 1
            start = at
            while not data[at:at + 1].isspace():
                at += 1
            tokens.append(data[start:at])
        body = data[at + 1:]
        columns, rows, maxval = (int(t) for t in tokens)
        planes = 1 if data[:2] == b"P5" else 3
    dtype = numpy.dtype(">u2") if maxval > 255 else numpy.dtype(numpy.uint8)
    image = numpy.frombuffer(body, dtype=dtype, count=rows * columns * planes)
    image = image.astype(numpy.uint16 if maxval > 255 else numpy.uint8)
    image = image.reshape(rows, columns, planes)
    return image[:, :, 0] if planes == 1 else image


def tool(name: str) -> str:
    """A command-line oracle from Debian; the test is skipped, saying so,
    when it is not installed."""
    preferred = Path("/usr/bin") / name
    found = str(preferred) if preferred.exists() else shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed (scripts/install-deps.sh installs it)")
    return found


def run(*command: str) -> bytes:
    return subprocess.run(command, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout
