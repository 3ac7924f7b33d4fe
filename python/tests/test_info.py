"""info(): the header's fields where the file holds them, and the image as
the module describes it, under the keys the command-line tool prints."""
import struct

import numpy

import sgiimage

KEYS = {"magic", "storage", "bpc", "dimension", "xsize", "ysize", "zsize", "pixmin", "pixmax",
        "colormap", "imagename", "file_size", "mode", "columns", "rows", "depth", "planes",
        "row_stride", "sample_maximum"}


def verbatim_file(columns, rows, planes, bpc, pixmin, pixmax, name):
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, bpc, 3, columns, rows, planes, pixmin,
                     pixmax)
    header[24:24 + len(name)] = name
    samples = numpy.arange(columns * rows * planes, dtype=">u2" if bpc == 2 else numpy.uint8)
    return bytes(header) + samples.tobytes(), samples


def test_every_field_comes_from_its_place(tmp_path):
    data, _ = verbatim_file(5, 3, 2, 2, 7, 4095, b"a name of its own")
    path = tmp_path / "fields.sgi"
    path.write_bytes(data)
    described = sgiimage.info(path)
    assert set(described) == KEYS
    assert described == {
        "magic": 474, "storage": 0, "bpc": 2, "dimension": 3, "xsize": 5, "ysize": 3,
        "zsize": 2, "pixmin": 7, "pixmax": 4095, "colormap": 0,
        "imagename": "a name of its own", "file_size": len(data),
        "mode": 11, "columns": 5, "rows": 3, "depth": 16, "planes": 2, "row_stride": 10,
        "sample_maximum": 4095}


def test_samples_are_handed_over_unscaled_top_row_first(tmp_path):
    data, samples = verbatim_file(4, 3, 1, 2, 0, 4095, b"")
    path = tmp_path / "rows.sgi"
    path.write_bytes(data)
    # The file stores its bottom row first.
    expected = samples.astype(numpy.uint16).reshape(3, 4)[::-1]
    numpy.testing.assert_array_equal(sgiimage.read(path), expected)
