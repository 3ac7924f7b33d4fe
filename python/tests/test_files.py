"""Every kind of file the package takes, in and out: paths, descriptors, file
objects with and without a descriptor of their own, bytes; where a file
object is left; and errors that name the file as the caller gave it."""
import gzip
import io
import os
import re
import tempfile

import numpy
import pytest

import sgiimage
from conftest import make_image

IMAGE = make_image(13, 17, 3, numpy.uint8, seed=21)
PREFIX = b"some bytes before the image"


@pytest.fixture
def sgi_file(tmp_path):
    path = tmp_path / "image.sgi"
    sgiimage.write(path, IMAGE)
    return path


class ReadOnly:
    """A file object with read() alone: no seek, no fileno."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, size=-1):
        return self._data.read(size)


class WriteOnly:
    """A file object with write() alone, which takes a few bytes at a time."""

    def __init__(self):
        self.data = bytearray()

    def write(self, chunk):
        taken = bytes(chunk[:1000])
        self.data += taken
        return len(taken)


def after_prefix(path, keep=None):
    data = path.read_bytes()
    f = io.BytesIO(PREFIX + data)
    f.seek(len(PREFIX))
    return f


# What is handed to read, made from the path of an SGI file; what needs
# closing is handed to keep.
SOURCES = {
    "str path": lambda p, keep: str(p),
    "pathlib path": lambda p, keep: p,
    "bytes path": lambda p, keep: os.fsencode(p),
    "descriptor": lambda p, keep: keep(os.open(p, os.O_RDONLY), os.close),
    "open(rb)": lambda p, keep: keep(open(p, "rb"), lambda f: f.close()),
    "open(rb), unbuffered": lambda p, keep: keep(open(p, "rb", buffering=0), lambda f: f.close()),
    "open(r+b) with writes pending": lambda p, keep: keep(open(p, "r+b"), lambda f: f.close()),
    "a file object positioned after other bytes": lambda p, keep: after_prefix(p),
    "BytesIO": lambda p, keep: io.BytesIO(p.read_bytes()),
    "bytes": lambda p, keep: p.read_bytes(),
    "bytearray": lambda p, keep: bytearray(p.read_bytes()),
    "memoryview": lambda p, keep: memoryview(p.read_bytes()),
    "gzip file": lambda p, keep: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(p.read_bytes()))),
    "a file object with read alone": lambda p, keep: ReadOnly(p.read_bytes()),
    "NamedTemporaryFile": lambda p, keep: keep(copy_to(tempfile.NamedTemporaryFile(), p),
                                                lambda f: f.close()),
    "SpooledTemporaryFile": lambda p, keep: copy_to(tempfile.SpooledTemporaryFile(), p),
}


def copy_to(f, path):
    f.write(path.read_bytes())
    f.seek(0)
    return f


@pytest.fixture
def keep():
    closers = []

    def keep(thing, close):
        closers.append((thing, close))
        return thing

    yield keep
    for thing, close in closers:
        close(thing)


@pytest.mark.parametrize("kind", list(SOURCES))
def test_read_takes_every_kind_of_source(sgi_file, keep, kind):
    numpy.testing.assert_array_equal(sgiimage.read(SOURCES[kind](sgi_file, keep)), IMAGE)


@pytest.mark.parametrize("kind", [k for k in SOURCES if "alone" not in k])
def test_info_and_is_sgi_take_every_kind_of_source(sgi_file, keep, kind):
    source = SOURCES[kind](sgi_file, keep)
    assert sgiimage.is_sgi(source)
    described = sgiimage.info(source)
    assert (described["rows"], described["columns"], described["planes"]) == IMAGE.shape
    assert described["file_size"] == sgi_file.stat().st_size


@pytest.mark.parametrize("kind", ["open(rb)", "BytesIO", "a file object positioned after other bytes"])
def test_a_read_leaves_a_file_object_at_its_end_and_info_where_it_was(sgi_file, keep, kind):
    f = SOURCES[kind](sgi_file, keep)
    start = f.tell()
    f.read(5)  # a buffered object's buffer is filled
    f.seek(start)
    sgiimage.info(f)
    assert f.tell() == start
    assert sgiimage.is_sgi(f)
    assert f.tell() == start
    sgiimage.read(f)
    assert f.tell() == start + sgi_file.stat().st_size
    assert f.read() == b""


def test_bytes_written_through_a_file_object_are_read_back(tmp_path):
    # Bytes still in the object's buffer reach the file before the library reads it.
    with open(tmp_path / "w.sgi", "w+b") as f:
        f.write(sgiimage.encode(IMAGE))
        f.seek(0)
        numpy.testing.assert_array_equal(sgiimage.read(f), IMAGE)


# (how to make a destination, how to get the bytes written back)
def open_for(mode, before=b"", buffering=-1):
    def make(folder, keep):
        path = folder / "out.sgi"
        path.write_bytes(before)
        f = keep(open(path, mode, buffering=buffering), lambda f: f.close())
        return f, lambda: (f.flush(), path.read_bytes())[1]
    return make


def bytes_io(before=b""):
    def make(folder, keep):
        f = io.BytesIO()
        f.write(before)
        return f, f.getvalue
    return make


def gzip_out(folder, keep):
    raw = io.BytesIO()
    f = gzip.GzipFile(fileobj=raw, mode="wb")
    return f, lambda: (f.close(), gzip.decompress(raw.getvalue()))[1]


def write_only(folder, keep):
    f = WriteOnly()
    return f, lambda: bytes(f.data)


def descriptor_out(folder, keep):
    path = folder / "fd.sgi"
    fd = keep(os.open(path, os.O_RDWR | os.O_CREAT, 0o644), os.close)
    return fd, path.read_bytes


DESTINATIONS = {
    "descriptor": (descriptor_out, b""),
    "open(wb)": (open_for("wb"), b""),
    "open(w+b)": (open_for("w+b"), b""),
    "open(wb), unbuffered": (open_for("wb", buffering=0), b""),
    "open(ab) after other bytes": (open_for("ab", before=PREFIX), PREFIX),
    "open(r+b) of a longer file": (open_for("r+b", before=b"x" * 5000), None),
    "BytesIO after other bytes": (bytes_io(PREFIX), PREFIX),
    "gzip file": (gzip_out, b""),
    "a file object with write alone": (write_only, b""),
}


@pytest.mark.parametrize("kind", list(DESTINATIONS))
def test_write_takes_every_kind_of_destination(tmp_path, keep, kind):
    make, before = DESTINATIONS[kind]
    expected = sgiimage.encode(IMAGE, imagename="kinds")
    target, written = make(tmp_path, keep)
    sgiimage.write(target, IMAGE, imagename="kinds")
    data = written()
    if before is None:  # written over the start, as a file object's write does
        assert data[:len(expected)] == expected and len(data) == 5000
    else:
        assert data == before + expected
    numpy.testing.assert_array_equal(sgiimage.read(data[len(before or b""):]), IMAGE)


def test_a_write_leaves_a_file_object_after_the_image(tmp_path):
    expected = sgiimage.encode(IMAGE)
    with open(tmp_path / "two.sgi", "w+b") as f:
        sgiimage.write(f, IMAGE)
        assert f.tell() == len(expected)
        f.write(b"after")
    assert (tmp_path / "two.sgi").read_bytes() == expected + b"after"


def test_encode_gives_the_bytes_write_writes(tmp_path):
    image = make_image(20, 30, 2, numpy.uint16, seed=3, maximum=4095)
    sgiimage.write(tmp_path / "e.sgi", image, rle=False, sample_maximum=4095)
    data = sgiimage.encode(image, rle=False, sample_maximum=4095)
    assert isinstance(data, bytes)
    assert data == (tmp_path / "e.sgi").read_bytes()


@pytest.mark.parametrize("source, error, words", [
    (io.StringIO("text"), TypeError, "text mode"),
    (3.5, TypeError, "not float"),
    (True, TypeError, "not a bool"),
    (object(), TypeError, "not object"),
], ids=["text file", "float", "bool", "object"])
def test_what_is_no_file_is_refused_in_words(source, error, words):
    with pytest.raises(error, match=words):
        sgiimage.read(source)


def test_a_text_file_is_refused_for_writing(tmp_path):
    with open(tmp_path / "t.sgi", "w") as f, pytest.raises(TypeError, match="binary mode"):
        sgiimage.write(f, IMAGE)


# How the caller hands over a damaged file, and the name the error must carry.
NAMED = {
    "path": (lambda p, keep: p, lambda p: str(p)),
    "descriptor": (lambda p, keep: keep(os.open(p, os.O_RDONLY), os.close), lambda p: str(p)),
    "open(rb)": (lambda p, keep: keep(open(p, "rb"), lambda f: f.close()), lambda p: str(p)),
    "a file object after other bytes": (after_prefix, lambda p: "<BytesIO>"),
    "BytesIO": (lambda p, keep: io.BytesIO(p.read_bytes()), lambda p: "<BytesIO>"),
    "bytes": (lambda p, keep: p.read_bytes(), lambda p: "<bytes>"),
    "gzip file": (lambda p, keep: gzip.GzipFile(str(p) + ".gz", fileobj=io.BytesIO(
        gzip.compress(p.read_bytes()))), lambda p: str(p) + ".gz"),
}


@pytest.mark.parametrize("kind", list(NAMED))
def test_errors_name_the_file_as_the_caller_gave_it(tmp_path, keep, kind):
    path = tmp_path / "cut.sgi"
    sgiimage.write(path, IMAGE, rle=False)
    path.write_bytes(path.read_bytes()[:100])  # inside the header
    give, name = NAMED[kind]
    for call in (sgiimage.read, sgiimage.check):
        source = give(path, keep)
        with pytest.raises(sgiimage.SgiError) as caught:
            call(source)
        message = str(caught.value)
        assert name(path) in message, message
        assert not re.search(r"descriptor \d", message), message
        assert caught.value.filename == name(path)
    # info() describes the cut header under the same name.
    described = sgiimage.info(give(path, keep))
    assert described["file"] == name(path)
    assert described["error"] == "truncated: the file ends inside its header"


def test_a_failed_write_to_a_descriptor_names_its_file(tmp_path):
    path = tmp_path / "ro.sgi"
    path.write_bytes(b"")
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(sgiimage.SgiError) as caught:
            sgiimage.write(fd, IMAGE)
    finally:
        os.close(fd)
    assert str(path) in str(caught.value)
    assert not re.search(r"descriptor \d", str(caught.value))
