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


# Each thread's own file: depths, storages and plane counts that take the
# module's different paths.
OWN_FILES = [
    ((700, 900, 3), numpy.uint8, True),
    ((640, 480, 4), numpy.uint16, True),
    ((500, 800, 1), numpy.uint8, False),
    ((300, 1200, 3), numpy.uint16, False),
    ((1100, 1000, 3), numpy.uint8, True),
    ((64, 64, 2), numpy.uint8, True),
]


def test_threads_reading_and_writing_files_at_once_give_the_bytes_of_one_after_another(
        tmp_path):
    images = [make_image(*shape, dtype, seed=k) for k, (shape, dtype, _) in enumerate(OWN_FILES)]
    storage = [rle for _, _, rle in OWN_FILES]
    alone = [sgiimage.encode(image, rle=rle) for image, rle in zip(images, storage)]
    for k, data in enumerate(alone):
        (tmp_path / f"in{k}.sgi").write_bytes(data)
    start = threading.Barrier(len(images))
    outcome = {}

    def work(k):
        start.wait()
        try:
            for turn in range(4):
                other = (k + turn) % len(images)
                read = sgiimage.read(tmp_path / f"in{other}.sgi")
                if not numpy.array_equal(read, images[other]):
                    raise AssertionError(f"thread {k} read in{other}.sgi wrongly")
                sgiimage.write(tmp_path / f"out{k}-{turn}.sgi", images[k], rle=storage[k])
        except BaseException as error:  # reported by the main thread
            outcome[k] = error

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcome == {}
    for k in range(len(images)):
        for turn in range(4):
            assert (tmp_path / f"out{k}-{turn}.sgi").read_bytes() == alone[k], (k, turn)


@pytest.fixture
def parallel_operations():
    yield sgiimage.set_parallel_operations
    sgiimage.set_parallel_operations(None)


def test_the_parallel_setting_is_taken_and_any_count_gives_the_same_arrays(
        tmp_path, parallel_operations):
    parallel_operations(1)
    assert sgiimage.parallel_operations() == 1
    parallel_operations(10**6)
    assert sgiimage.parallel_operations() == sgiimage._native.MAX_PARALLEL_OPERATIONS
    parallel_operations(None)
    assert sgiimage.parallel_operations() == min(len(os.sched_getaffinity(0)),
                                                 sgiimage._native.MAX_PARALLEL_OPERATIONS)
    for bad, error in ((0, ValueError), (-3, ValueError), (2.5, TypeError)):
        with pytest.raises(error):
            parallel_operations(bad)
    images = [make_image(120 + 7 * k, 90, 1 + k % 4, numpy.uint8 if k % 2 else numpy.uint16,
                         seed=k) for k in range(8)]
    arrays = {}
    for count in (1, 4):
        parallel_operations(count)
        paths = [tmp_path / f"{count}-{k}.sgi" for k in range(len(images))]
        threads = [threading.Thread(target=sgiimage.write, args=(p, image))
                   for p, image in zip(paths, images)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = [None] * len(paths)

        def reader(k, paths=paths, got=got):
            got[k] = sgiimage.read(paths[k])

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(len(paths))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        arrays[count] = [p.read_bytes() for p in paths]
        for image, array in zip(images, got):
            numpy.testing.assert_array_equal(array, image)
    assert arrays[1] == arrays[4]
