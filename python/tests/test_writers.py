"""Writes to file objects that do not take every byte at once: a pipe that
does not block, objects whose write() takes nothing, files open for
appending; every byte arrives or the write raises."""
import fcntl
import io
import os
import threading
import time

import numpy
import pytest

import sgiimage
from conftest import make_image

# Large enough to fill a pipe's buffer many times over.
IMAGE = make_image(700, 701, 3, numpy.uint8, seed=24)
EXPECTED = sgiimage.encode(IMAGE, rle=False)


def drain(fd, into, pause):
    while True:
        if pause:
            time.sleep(pause)
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return
        into.extend(chunk)


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
def test_a_pipe_that_does_not_block_receives_every_byte(buffering):
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
    got = bytearray()
    # A slow reader, so that the pipe is full when the writer comes back.
    reader = threading.Thread(target=drain, args=(r, got, 0.002))
    reader.start()
    try:
        with os.fdopen(w, "wb", buffering=buffering) as f:
            sgiimage.write(f, IMAGE, rle=False)
            if buffering:
                while True:  # what the buffered object still holds
                    try:
                        f.flush()
                        break
                    except BlockingIOError:
                        time.sleep(0.01)
    finally:
        reader.join()
        os.close(r)
    assert len(got) == len(EXPECTED) and bytes(got) == EXPECTED


class Stalled(io.RawIOBase):
    """A raw object without a descriptor that takes `first` bytes, then
    nothing: write() answers `then` (None: not for now; 0: none at all)."""

    def __init__(self, first, then):
        self.data, self.first, self.then, self.calls = bytearray(), first, then, 0

    def writable(self):
        return True

    def write(self, chunk):
        self.calls += 1
        assert self.calls < 1000, "write() is called again and again"
        if self.first:
            taken = bytes(chunk[:self.first])
            self.first -= len(taken)
            self.data += taken
            return len(taken)
        return self.then


def test_a_write_that_takes_nothing_for_now_without_a_descriptor_raises_blocking_io_error():
    target = Stalled(5000, None)
    with pytest.raises(BlockingIOError) as caught:
        sgiimage.write(target, IMAGE)
    assert caught.value.characters_written == 5000 == len(target.data)


def test_a_write_that_takes_no_bytes_raises_os_error():
    target = Stalled(3000, 0)
    with pytest.raises(OSError) as caught:
        sgiimage.write(target, IMAGE)
    assert not isinstance(caught.value, BlockingIOError)
    assert "took none of" in str(caught.value) and "3000 bytes were written" in str(caught.value)


def test_a_write_answering_no_count_raises_type_error():
    class Odd(io.RawIOBase):
        def writable(self):
            return True

        def write(self, chunk):
            return "all"

    with pytest.raises(TypeError, match="not a count of bytes"):
        sgiimage.write(Odd(), IMAGE)


@pytest.mark.parametrize("before", [b"", b"kept"], ids=["empty", "with bytes"])
def test_a_file_open_for_appending_gets_the_image_after_what_it_holds(tmp_path, before):
    path = tmp_path / "appended.sgi"
    path.write_bytes(before)
    with open(path, "ab") as f:
        sgiimage.write(f, IMAGE, rle=False)
    assert path.read_bytes() == before + EXPECTED
    if not before:
        numpy.testing.assert_array_equal(sgiimage.read(path), IMAGE)
