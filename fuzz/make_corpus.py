#!/usr/bin/env python3
"""Writes the seed corpus of ReadFuzz: small valid SGI files of each kind and
hostile ones that aim at each check of the reader. Run it from anywhere; it
rewrites fuzz/corpus/ReadFuzz/. Every file is described in fuzz/README.md."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "ReadFuzz")


def header(storage=0, bpc=1, dimension=3, xsize=1, ysize=1, zsize=1, pixmax=255,
           colormap=0, magic=474):
    h = struct.pack(">HBBHHHHII", magic, storage, bpc & 0xFF, dimension, xsize, ysize, zsize,
                    0, pixmax)
    h += b"\0" * 4 + b"seed".ljust(80, b"\0") + struct.pack(">I", colormap)
    return h + b"\0" * (512 - len(h))


def rle(rows, bpc=1, dimension=3, xsize=1, ysize=1, zsize=1, pixmax=255, storage=1,
        starts=None, tail=b""):
    """rows: packed rows in table order (plane-major, bottom row first);
    starts, when given, are the start entries relative to the packed data."""
    n = len(rows)
    base = 512 + 8 * n
    data, offsets, lengths = b"", [], []
    for row in rows:
        offsets.append(base + len(data))
        lengths.append(len(row))
        data += row
    if starts is not None:
        offsets = [(base + s) & 0xFFFFFFFF for s in starts]
    out = header(storage, bpc, dimension, xsize, ysize, zsize, pixmax)
    out += b"".join(struct.pack(">I", o & 0xFFFFFFFF) for o in offsets)
    out += b"".join(struct.pack(">I", l) for l in lengths)
    return out + data + tail


def w16(*values):
    return b"".join(struct.pack(">H", v) for v in values)


def seeds():
    yield "verbatim-gray8-3x2", header(0, 1, 2, 3, 2, 1) + bytes(range(1, 7))
    yield "verbatim-rgb8-2x2x3", header(0, 1, 3, 2, 2, 3) + bytes(range(12))
    yield "verbatim-rgba16-2x2x4", header(0, 2, 3, 2, 2, 4, 65535) + w16(*range(0, 16000, 1000))
    yield "verbatim-row-dim1", header(0, 1, 1, 4, 5, 3) + b"\x10\x20\x30\x40"
    yield "verbatim-zsize0", header(0, 1, 3, 2, 2, 0)
    yield "rle-gray8-3x2", rle([b"\x03\x07\x00", b"\x82\x01\x02\x01\x05\x00"], 1, 2, 3, 2)
    yield "rle-gray16-pixmax4095", rle([w16(0x83, 1, 2, 4095, 0), w16(0x05, 7, 0)], 2, 2, 3, 2,
                                       pixmax=4095)
    yield "rle-rgb8-shared-rows", rle([b"\x02\x09\x00"] * 6, 1, 3, 2, 2, 3,
                                      starts=[0, 0, 3, 3, 6, 0])
    yield "rle-storage5-dim1", rle([b"\x83\x01\x02\x03"], 1, 1, 3, 9, 9, storage=5)
    yield "rle-1x1-523-bytes", rle([b"\x01\x2a\x00"], 1, 2, 1, 1)
    yield "rle-run-overruns-row", rle([b"\x7f\x01\x00"], 1, 2, 3, 1)
    yield "rle-row-ends-early", rle([b"\x01\x04\x00"], 1, 2, 3, 1)
    # Hostile.
    yield "bad-offset-below-data", rle([b"\x03\x07\x00"], 1, 2, 3, 1, starts=[-1])
    yield "bad-offset-last-byte", rle([b"\x03\x07\x00"], 1, 2, 3, 1, starts=[2])
    yield "bad-offset-huge", rle([b"\x03\x07\x00"], 1, 2, 3, 1, starts=[0x7FFFFFF0])
    yield "bad-literal-past-end", rle([b"\x85\x01\x02"], 1, 2, 5, 1)
    yield "bad-run-sample-past-end", rle([b"\x81\x05\x03"], 1, 2, 3, 1)
    yield "bad-count16-straddles-end", rle([w16(0x01, 5) + b"\x00"], 2, 2, 3, 1)
    yield "bad-literal16-past-end", rle([w16(0x84, 1, 2)], 2, 2, 4, 1)
    yield "bad-ends-in-start-table", rle([b"\x01\x01\x00"] * 4, 1, 2, 1, 4)[:520]
    yield "bad-ends-in-length-table", rle([b"\x01\x01\x00"] * 4, 1, 2, 1, 4)[:540]
    yield "bad-no-packed-data", rle([b""], 1, 2, 1, 1)
    yield "bad-rle-zsize0", header(1, 1, 3, 2, 2, 0) + b"\0" * 8
    yield "bad-xsize-40000", header(0, 1, 2, 40000, 1, 1) + b"\0" * 64
    yield "bad-bpc-negative", header(0, 0x81, 2, 2, 2, 1) + b"\0" * 8
    yield "bad-bpc-3", header(0, 3, 2, 2, 2, 1) + b"\0" * 24
    yield "bad-bpc-0", header(0, 0, 2, 2, 2, 1)
    yield "bad-dimension-4", header(0, 1, 4, 2, 2, 1) + b"\0" * 4
    yield "bad-colormap-1", header(0, 1, 2, 1, 1, 1, colormap=1) + b"\0"
    yield "bad-magic-little-endian", header(0, 1, 2, 1, 1, 1, magic=0xDA01) + b"\0"
    yield "bad-truncated-header", header(0, 1, 2, 1, 1, 1)[:300]
    yield "bad-verbatim-truncated-plane", header(0, 1, 3, 4, 4, 2) + bytes(20)
    yield "bad-table-bomb", header(1, 1, 3, 200, 32767, 32767) + b"\0" * 64
    # Planes large enough to be decoded across the worker pool: 1024 x 1024
    # rows that all share one packed row (8 runs of 127 and 8 more samples),
    # 8-bit and 16-bit; in the hostile one the bottom row (the last handed
    # over) and the middle row start at a literal that runs past the end.
    row8 = b"\x7f\x05" * 8 + b"\x08\x06\x00"
    row16 = w16(*([0x7f, 5] * 8), 0x08, 6, 0)
    yield "rle-gray8-1024-shared-rows", rle([row8], 1, 2, 1024, 1024, 1, starts=[0] * 1024)
    yield "rle-gray16-1024-shared-rows", rle([row16], 2, 2, 1024, 1024, 1,
                                             starts=[0] * 1024)
    past = [0] * 1024
    past[0] = past[512] = len(row8)
    yield "bad-pooled-literal-past-end", rle([row8], 1, 2, 1024, 1024, 1, starts=past,
                                             tail=b"\xff\x01\x02")


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    for name, data in seeds():
        with open(os.path.join(OUT, name + ".sgi"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
