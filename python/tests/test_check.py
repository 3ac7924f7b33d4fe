"""check(): the module describes the file, and with deep=True decodes every
plane strictly, failing a file whose rows it had to repair."""
import struct

import numpy
import pytest

import sgiimage
from conftest import make_image

CORRUPT, TRUNCATED = 6, 7


def run_length_file(rows):
    """A one-plane 8-bit run-length file of width 50 whose rows are the given
    packet bytes."""
    count = len(rows)
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 1, 1, 2, 50, count, 1, 0, 255)
    data, starts = b"", []
    first = 512 + 8 * count
    for row in rows:
        starts.append(first + len(data))
        data += row
    tables = struct.pack(f">{count}I", *starts) + struct.pack(f">{count}I", *map(len, rows))
    return bytes(header) + tables + data


WHOLE_ROW = bytes([50, 7, 0])  # a run of 50 sevens, then the terminator


@pytest.mark.parametrize("rle", [True, False], ids=["rle", "verbatim"])
def test_a_whole_file_passes_both_checks(tmp_path, rle):
    path = tmp_path / "whole.sgi"
    sgiimage.write(path, make_image(30, 40, 3, numpy.uint8), rle=rle)
    for deep in (False, True):
        assert sgiimage.check(path, deep=deep) == {"file": str(path), "deep": deep,
                                                    "repairs": 0, "first_repair": None}
    # Rows whose packets give exactly their width, with no terminator, are whole.
    (tmp_path / "bare.sgi").write_bytes(run_length_file([bytes([50, 7]), WHOLE_ROW]))
    assert sgiimage.check(tmp_path / "bare.sgi", deep=True)["repairs"] == 0


def test_a_deep_check_fails_files_whose_planes_do_not_read(tmp_path):
    path = tmp_path / "cut.sgi"
    data = sgiimage.encode(make_image(30, 40, 3, numpy.uint8), rle=False)
    path.write_bytes(data[:-10])
    assert sgiimage.check(path)["repairs"] == 0  # the header and size are fine
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.check(path, deep=True)
    assert caught.value.status == TRUNCATED
    damaged = bytearray(sgiimage.encode(make_image(30, 40, 3, numpy.uint8)))
    struct.pack_into(">I", damaged, 512 + 4 * 3, len(damaged) + 4096)
    path.write_bytes(bytes(damaged))
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.check(path, deep=True)
    assert caught.value.status == CORRUPT


def test_a_deep_check_fails_a_file_with_repaired_rows_naming_the_first(tmp_path):
    # Row 0 (the bottom row in the file, the last from the top) holds a run of
    # 127 in a row of 50; row 1 is whole.
    path = tmp_path / "overlong.sgi"
    path.write_bytes(run_length_file([bytes([127, 5, 0]), WHOLE_ROW]))
    assert sgiimage.check(path)["repairs"] == 0  # a plain check decodes nothing
    numpy.testing.assert_array_equal(sgiimage.read(path)[1], numpy.full(50, 5))  # repaired
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.check(path, deep=True)
    error = caught.value
    assert error.status == CORRUPT and error.repairs == 1
    assert error.first_repair == {"plane": 0, "row": 1, "repair": 1,
                                  "words": "a packet runs past the row's width"}
    assert str(error) == (f"cannot read {path}: damaged: 1 row repaired, the first in plane "
                          "0, row 1: a packet runs past the row's width")
