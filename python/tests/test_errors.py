"""Failures arrive as SgiError carrying the library's status, the module's
result code, the system's errno and words that say what failed."""
import ctypes
import errno
import os
import struct
from pathlib import Path

import numpy
import pytest

import sgiimage
from conftest import make_image

# The library's statuses (sgi_status).
OPEN, NOT_SGI, CORRUPT, TRUNCATED, IO, TOO_LARGE, BAD_HEADER = 3, 5, 6, 7, 8, 14, 15


def damaged_offset(path):
    data = bytearray(path.read_bytes())
    struct.pack_into(">I", data, 512 + 4 * 3, len(data) + 4096)  # a row's start past the end
    path.write_bytes(bytes(data))


def cut_planes(path):
    path.write_bytes(path.read_bytes()[:600])


def foreign(path):
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))


def header_field(offset, layout, value):
    def damage(path):
        data = bytearray(path.read_bytes())
        struct.pack_into(layout, data, offset, value)
        path.write_bytes(bytes(data))
    return damage


def cut_to(length):
    def damage(path):
        path.write_bytes(path.read_bytes()[:length])
    return damage


# (damage, run-length, status, module result, words the message holds after the name)
DAMAGES = {
    "run-length offset past the end": (damaged_offset, True, CORRUPT, -30501,
                                       "damaged: a packet or offset lies outside the file"),
    "verbatim planes cut short": (cut_planes, False, TRUNCATED, -39,
                                  "truncated: the file ends inside its data"),
    "run-length tables cut short": (cut_to(520), True, TRUNCATED, -39,
                                    "truncated: the file ends inside its tables"),
    "header cut short": (cut_to(100), True, TRUNCATED, -39,
                         "truncated: the file ends inside its header"),
    "an empty file": (cut_to(0), True, TRUNCATED, -39, "truncated: the file is empty"),
    "a PNG file": (foreign, True, NOT_SGI, -30501, "is not an SGI image"),
    "dimension 4": (header_field(4, ">H", 4), False, BAD_HEADER, -30501, "dimension 4"),
    "bpc 3": (header_field(3, ">B", 3), False, BAD_HEADER, -30501, "bpc 3"),
    "colormap 1": (header_field(104, ">I", 1), False, BAD_HEADER, -30501, "colormap 1"),
    "40000 columns": (header_field(6, ">H", 40000), False, TOO_LARGE, 0,
                      "too large: the image is 40000 x 20 pixels"),
    "40000 planes": (header_field(10, ">H", 40000), False, TOO_LARGE, 0,
                     "too large: the header gives 40000 planes"),
}


@pytest.mark.parametrize("kind", list(DAMAGES))
def test_damaged_files_raise_with_their_code_and_words(tmp_path, kind):
    damage, rle, status, module_result, words = DAMAGES[kind]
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
    # The library's own words, as a C caller gets them.
    assert str(error) == c_library_message(path)


class CError(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("module_result", ctypes.c_int),
                ("system_error", ctypes.c_int), ("message", ctypes.c_char * 256)]


class CPixels(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("layout", ctypes.c_int),
                ("row_stride", ctypes.c_size_t), ("plane_stride", ctypes.c_size_t)]


def c_library_message(path):
    """What sgi_read of the package's own libsgiimage says of the file."""
    library = ctypes.CDLL(str(Path(sgiimage.__file__).parent / "libsgiimage.so.1"))
    memory = ctypes.create_string_buffer(1 << 20)
    target = CPixels(ctypes.cast(memory, ctypes.c_void_p), len(memory), 0, 0, 0)
    error = CError()
    library.sgi_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(CPixels),
                                 ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(CError)]
    status = library.sgi_read(None, os.fsencode(path), ctypes.byref(target), None, None,
                              ctypes.byref(error))
    assert status == error.status != 0
    return error.message.decode()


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


def test_a_tiny_file_claiming_a_huge_image_fails_without_taking_its_memory(tmp_path):
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, 2, 3, 30000, 30000, 1000, 0, 65535)
    path = tmp_path / "bomb.sgi"
    path.write_bytes(bytes(header) + bytes(100))
    # 1.6 TiB: refused from the header by the memory limit, before anything
    # is asked for; without a limit, refused by the allocator, or (where the
    # system promises any amount) found short before a plane is decoded.
    with pytest.raises(sgiimage.SgiError) as refused:
        sgiimage.read(path)
    assert refused.value.status == 14
    assert str(refused.value).startswith(f"cannot read {path}: too large: 30000 x 30000 x 1000 "
                                         "needs 1.6 TiB, the limit is ")
    with pytest.raises((MemoryError, sgiimage.SgiError)) as caught:
        sgiimage.read(path, max_memory=sgiimage.NO_MEMORY_LIMIT)
    if isinstance(caught.value, MemoryError):
        assert str(caught.value) == (f"cannot read {path}: not enough memory for the image: "
                                     "30000 x 30000 pixels of 1000 16-bit planes")
    else:
        assert caught.value.status == TRUNCATED
