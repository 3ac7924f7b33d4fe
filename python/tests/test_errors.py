"""Failures arrive as SgiError carrying the library's status, the module's
result code, the system's errno and words that say what failed."""
import errno
import struct

import numpy
import pytest

import sgiimage
from conftest import make_image

# The library's statuses (sgi_status).
OPEN, NOT_SGI, CORRUPT, TRUNCATED, IO = 3, 5, 6, 7, 8


def damaged_offset(path):
    data = bytearray(path.read_bytes())
    struct.pack_into(">I", data, 512 + 4 * 3, len(data) + 4096)  # a row's start past the end
    path.write_bytes(bytes(data))


def cut_planes(path):
    path.write_bytes(path.read_bytes()[:600])


def foreign(path):
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))


@pytest.mark.parametrize("damage, rle, status, module_result, words", [
    (damaged_offset, True, CORRUPT, -30501, "does not fit the format"),
    (cut_planes, False, TRUNCATED, -39, "ends too early"),
    (foreign, True, NOT_SGI, -30501, "is not an SGI image"),
], ids=["run-length offset past the end", "verbatim planes cut short", "a PNG file"])
def test_damaged_files_raise_with_their_code_and_words(tmp_path, damage, rle, status,
                                                       module_result, words):
    path = tmp_path / "bad.sgi"
    sgiimage.write(path, make_image(20, 30, 3, numpy.uint8), rle=rle)
    damage(path)
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.read(path)
    error = caught.value
    assert error.status == status
    assert error.module_result == module_result
    assert words in str(error)
    assert str(path) in str(error)
    assert error.status_text and error.system_error == 0


def test_missing_files_and_folders_give_the_systems_reason(tmp_path):
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.info(tmp_path / "missing.sgi")
    assert caught.value.status == OPEN
    assert caught.value.system_error == errno.ENOENT
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.is_sgi(tmp_path / "missing.sgi")
    assert caught.value.system_error == errno.ENOENT
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.write(tmp_path / "no" / "folder.sgi", numpy.zeros((2, 2), numpy.uint8))
    assert caught.value.status == OPEN and caught.value.system_error == errno.ENOENT


def test_a_failed_write_keeps_the_existing_file(tmp_path):
    (tmp_path / "keep.sgi").mkdir()  # a folder where the file should go
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.write(tmp_path / "keep.sgi", numpy.zeros((2, 2), numpy.uint8))
    assert caught.value.system_error == errno.EISDIR
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_the_quick_test_answers_without_raising(tmp_path):
    foreign(tmp_path / "a.png")
    assert sgiimage.is_sgi(tmp_path / "a.png") is False
    (tmp_path / "empty").write_bytes(b"")
    assert sgiimage.is_sgi(tmp_path / "empty") is False
    (tmp_path / "magic").write_bytes(b"\x01\xda")
    assert sgiimage.is_sgi(tmp_path / "magic") is True


def test_bad_arguments_raise_python_errors():
    with pytest.raises(TypeError):
        sgiimage.read(True)
    with pytest.raises(ValueError):
        sgiimage.read("a\0b")
    with pytest.raises(TypeError):
        sgiimage.read(3.5)
