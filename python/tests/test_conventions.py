"""Python's conventions for failures: SgiError is an OSError, the system's
errors arrive as their OSError subclasses, a file that is no SGI image as
the UnidentifiedImageError Pillow users catch; and read_header, the header
of any file with its first fault."""
import ctypes
import errno
import os
import pickle
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy
import PIL
import pytest

import sgiimage
from conftest import make_image

NOT_SGI, TRUNCATED, BAD_HEADER, TOO_LARGE = 5, 7, 15, 14


def test_a_missing_file_is_a_file_not_found_error_carrying_the_library_fields(tmp_path):
    missing = tmp_path / "no" / "x.sgi"
    calls = {"read": sgiimage.read, "info": sgiimage.info, "is_sgi": sgiimage.is_sgi,
             "read_header": sgiimage.read_header,
             "check": lambda f: sgiimage.check(f, deep=True),
             "write": lambda f: sgiimage.write(f, numpy.zeros((2, 2), numpy.uint8))}
    for call in calls.values():
        with pytest.raises(FileNotFoundError) as caught:
            call(missing)
        error = caught.value
        assert isinstance(error, sgiimage.SgiError) and isinstance(error, OSError)
        assert error.errno == errno.ENOENT == error.system_error
        assert error.filename == str(missing)
        assert error.status == 3 and error.module_result == 0
        assert str(error).startswith("cannot open ") and \
            str(error).endswith(": No such file or directory"), str(error)
    # A descriptor of no file is one the system refuses too.
    with pytest.raises(OSError) as caught:
        sgiimage.read(987654)
    assert caught.value.errno == errno.EBADF


def test_a_file_the_user_may_not_read_is_a_permission_error(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root, to become the user nobody")
    # A folder anyone may pass through, which pytest's own are not.
    folder = tempfile.mkdtemp(prefix="sgiimage-permission-")
    try:
        os.chmod(folder, 0o755)
        secret, open_one = os.path.join(folder, "secret.sgi"), os.path.join(folder, "open.sgi")
        for path, bits in ((secret, 0o600), (open_one, 0o644)):
            sgiimage.write(path, make_image(3, 4, 1, numpy.uint8))
            os.chmod(path, bits)
        # The package (in a folder nobody may not read) and the module are
        # loaded first, by a read; then the process becomes nobody.
        script = ("import os, pwd, sys, sgiimage\n"
                  "sgiimage.read(sys.argv[2])\n"
                  "user = pwd.getpwnam('nobody')\n"
                  "os.setgroups([]); os.setgid(user.pw_gid); os.setuid(user.pw_uid)\n"
                  "sgiimage.read(sys.argv[2])\n"
                  "try:\n    sgiimage.read(sys.argv[1])\n"
                  "except PermissionError as e:\n"
                  "    print(type(e).__mro__[1].__name__, e.errno, e.filename)\n")
        done = subprocess.run([sys.executable, "-c", script, secret, open_one],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert done.stdout.split() == ["SgiError", str(errno.EACCES), secret], done.stderr
    finally:
        shutil.rmtree(folder)


def test_a_file_that_is_no_sgi_image_is_pillows_unidentified_image_error(tmp_path):
    png = tmp_path / "a.png"
    png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(600))
    for call in (sgiimage.read, sgiimage.info, lambda f: sgiimage.check(f, deep=True)):
        with pytest.raises(PIL.UnidentifiedImageError) as caught:
            call(png)
        assert isinstance(caught.value, sgiimage.UnidentifiedImageError)
        assert isinstance(caught.value, sgiimage.SgiError)
        assert caught.value.status == NOT_SGI and caught.value.errno is None
        assert str(caught.value).startswith(f"{png} is not an SGI image")


def test_errors_survive_pickling_as_what_they_are(tmp_path):
    with pytest.raises(sgiimage.SgiError) as caught:
        sgiimage.read(tmp_path / "missing.sgi")
    back = pickle.loads(pickle.dumps(caught.value))
    assert type(back) is type(caught.value) and isinstance(back, FileNotFoundError)
    assert (back.status, back.errno, back.filename, str(back)) == \
        (caught.value.status, caught.value.errno, caught.value.filename, str(caught.value))


def header(columns=5, rows=3, planes=2, bpc=1, dimension=3, storage=0, colormap=0,
           name=b"fields"):
    data = bytearray(512)
    struct.pack_into(">HBBHHHHII", data, 0, 474, storage, bpc, dimension, columns, rows, planes,
                     0, 255 if bpc == 1 else 65535)
    data[24:24 + len(name)] = name
    struct.pack_into(">I", data, 104, colormap)
    return bytes(data)


WHOLE = header() + bytes(5 * 3 * 2)
# (contents, header_bytes, status of the first fault or None, words it holds)
HEADERS = {
    "a whole header": (WHOLE, 512, None, None),
    "a header cut short": (WHOLE[:100], 100, TRUNCATED, "ends inside its header"),
    "an empty file": (b"", 0, TRUNCATED, "the file is empty"),
    "no magic number": (b"GIF89a" + bytes(600), 512, NOT_SGI, "is not an SGI image"),
    "dimension 4": (header(dimension=4), 512, BAD_HEADER, "dimension 4"),
    "colormap 2": (header(colormap=2), 512, BAD_HEADER, "colormap 2"),
    "40000 planes": (header(planes=40000), 512, TOO_LARGE, "40000 planes"),
}


class CHeader(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint16), ("storage", ctypes.c_uint8), ("bpc", ctypes.c_int8),
                ("dimension", ctypes.c_uint16), ("xsize", ctypes.c_uint16),
                ("ysize", ctypes.c_uint16), ("zsize", ctypes.c_uint16),
                ("pixmin", ctypes.c_uint32), ("pixmax", ctypes.c_uint32),
                ("colormap", ctypes.c_uint32), ("imagename", ctypes.c_char * 80),
                ("file_size", ctypes.c_int64), ("header_bytes", ctypes.c_int),
                ("columns", ctypes.c_int), ("rows", ctypes.c_int), ("planes", ctypes.c_int)]


class CError(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("module_result", ctypes.c_int),
                ("system_error", ctypes.c_int), ("message", ctypes.c_char * 256)]


def c_read_header(path):
    """What the package's own libsgiimage's sgi_read_header says of the file."""
    library = ctypes.CDLL(os.path.join(os.path.dirname(sgiimage.__file__), "libsgiimage.so.1"))
    fields, error = CHeader(), CError()
    status = library.sgi_read_header(os.fsencode(path), ctypes.byref(fields),
                                     ctypes.byref(error))
    return fields, status, error.message.decode()


@pytest.mark.parametrize("kind", list(HEADERS))
def test_read_header_gives_any_files_header_and_its_first_fault(tmp_path, kind):
    contents, header_bytes, status, words = HEADERS[kind]
    path = tmp_path / "h.sgi"
    path.write_bytes(contents)
    got = sgiimage.read_header(path)
    c_fields, c_status, c_message = c_read_header(path)
    assert got["header_bytes"] == header_bytes == c_fields.header_bytes
    assert got["file"] == str(path) and got["file_size"] == len(contents)
    for key, _ in CHeader._fields_:
        expected = getattr(c_fields, key)
        if key == "imagename":
            expected = expected.decode("utf-8", "surrogateescape")
        assert got[key] == expected, key
    if status is None:
        assert got["error"] is None and c_status == 0
        assert (got["columns"], got["rows"], got["planes"], got["imagename"]) == (5, 3, 2,
                                                                                 "fields")
    else:
        assert isinstance(got["error"], sgiimage.SgiError)
        assert got["error"].status == status == c_status
        assert words in str(got["error"]) and str(got["error"]) == c_message
    # The same from the file's bytes and from a file object.
    with open(path, "rb") as f:
        assert {k: v for k, v in sgiimage.read_header(f).items() if k not in ("error", "file")} \
            == {k: v for k, v in got.items() if k not in ("error", "file")}
