"""Several Python threads at once: each gets its own image, and the GIL is
free while the module works."""
import faulthandler
import os
import threading

import numpy
import pytest

import sgiimage
from conftest import make_image


def test_two_threads_reading_at_once_each_get_their_image(tmp_path):
    images = [make_image(300, 200, 3, numpy.uint8, seed=1),
              make_image(250, 310, 1, numpy.uint16, seed=2)]
    paths = [tmp_path / "a.sgi", tmp_path / "b.sgi"]
    for image, path in zip(images, paths):
        sgiimage.write(path, image)
    start = threading.Barrier(2)
    results = [[], []]

    def reader(k):
        start.wait()
        for _ in range(15):
            results[k].append(sgiimage.read(paths[k]))

    threads = [threading.Thread(target=reader, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in (0, 1):
        assert len(results[k]) == 15
        for got in results[k]:
            numpy.testing.assert_array_equal(got, images[k])


def test_the_gil_is_released_while_the_library_waits(tmp_path):
    # The library's open of a FIFO blocks until a writer comes; the writer is
    # this thread, which runs only if the reading thread let go of the GIL.
    fifo = tmp_path / "fifo.sgi"
    os.mkfifo(fifo)
    outcome = {}

    def reader():
        try:
            sgiimage.read(fifo)
        except sgiimage.SgiError as error:
            outcome["error"] = error

    faulthandler.dump_traceback_later(120, exit=True)  # a held GIL would hang here
    try:
        thread = threading.Thread(target=reader)
        thread.start()
        with open(fifo, "wb") as writer:
            writer.write(b"\x01\xda" + bytes(510))
        thread.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    # A pipe cannot seek back to the header: the module says so.
    assert outcome["error"].module_result == -36
