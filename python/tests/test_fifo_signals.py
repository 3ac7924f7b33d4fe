"""Ctrl-C reaches a write into a FIFO: one that no reader ever opens, and
one whose reader opens it and never reads. The write is stopped by the
signal and raises KeyboardInterrupt; the FIFO stays a FIFO."""
import fcntl
import os
import signal
import stat
import subprocess
import sys
import termios
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent("""
    import sys
    import numpy
    import sgiimage
    rng = numpy.random.default_rng(5)
    image = rng.integers(0, 256, size=(1200, 1200, 3), dtype=numpy.uint8)
    print("ready", flush=True)
    try:
        sgiimage.write(sys.argv[1], image, rle=False)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("returned", flush=True)
    """)


def queued(fd: int) -> int:
    """Bytes waiting in a FIFO for its reader."""
    answer = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(answer, sys.byteorder)


@pytest.mark.parametrize("reader", ["none", "never reads"])
def test_ctrl_c_reaches_a_write_into_a_fifo(tmp_path, reader):
    fifo = tmp_path / "out.sgi"
    os.mkfifo(fifo)
    held = None
    if reader == "never reads":
        held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, str(fifo)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        # Into the wait: for the reader, or for room once the FIFO is full.
        deadline = time.monotonic() + 20
        while held is not None and queued(held) == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if held is not None:
            os.close(held)
    assert child.returncode == 3, (out, err)
    assert "interrupted" in out
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
