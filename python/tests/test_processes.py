"""The package across process boundaries: interpreter exit while daemon
threads are inside operations, and children forked while other threads of
the parent are reading and writing."""
import faulthandler
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy
import pytest

import sgiimage
from conftest import make_image

# Each script starts a daemon thread that stays inside the library, then
# lets the interpreter exit.
EXIT_SCRIPTS = {
    "reading in a loop": """
        image = numpy.zeros((1500, 1500, 3), numpy.uint8)
        image[::3] = 200
        sgiimage.write(folder / "big.sgi", image)
        def work():
            while True:
                sgiimage.read(folder / "big.sgi")
        """,
    "writing by path in a loop": """
        image = numpy.zeros((1500, 1500, 3), numpy.uint8)
        image[::3] = 200
        def work():
            while True:
                sgiimage.write(folder / "out.sgi", image)
        """,
    "several threads reading and writing": """
        image = numpy.zeros((1500, 1500, 3), numpy.uint8)
        image[::3] = 200
        sgiimage.write(folder / "big.sgi", image)
        def one(k):
            while True:
                sgiimage.write(folder / f"out{k}.sgi", image[k:])
                sgiimage.read(folder / "big.sgi")
        def work():
            for k in range(3):
                threading.Thread(target=one, args=(k,), daemon=True).start()
            one(3)
        """,
    "waiting for a FIFO's writer": """
        import atexit, os
        os.mkfifo(folder / "fifo.sgi")
        # The exit hook stops waiting sooner than it does for real work.
        atexit.unregister(sgiimage._native.wait_for_operations)
        atexit.register(sgiimage._native.wait_for_operations, 0.5)
        def work():
            sgiimage.read(folder / "fifo.sgi")
        """,
}


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("kind", list(EXIT_SCRIPTS))
def test_exit_is_clean_while_a_daemon_thread_is_inside_an_operation(tmp_path, kind, run):
    script = "import pathlib, sys, threading, time, numpy, sgiimage\n"
    script += "folder = pathlib.Path(sys.argv[1])\n"
    script += textwrap.dedent(EXIT_SCRIPTS[kind])
    script += textwrap.dedent("""
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2 + 0.05 * int(sys.argv[2]))
        print("leaving", flush=True)
        """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path), str(run)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"
    assert done.stderr == ""
    if kind.startswith("writing"):
        # The write in flight was finished: a whole file, nothing beside it.
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.sgi"]
        assert sgiimage.read(tmp_path / "out.sgi").shape == (1500, 1500, 3)
    if kind.startswith("several"):
        # Each write in flight was finished or never placed: whole files only.
        names = sorted(p.name for p in tmp_path.iterdir())
        assert set(names) <= {"big.sgi", "out0.sgi", "out1.sgi", "out2.sgi", "out3.sgi"}, names
        for name in names:
            k = int(name[3]) if name.startswith("out") else 0
            assert sgiimage.read(tmp_path / name).shape == (1500 - k, 1500, 3)


def test_exit_handlers_that_run_after_the_packages_own_still_read_and_write(tmp_path):
    # Registered before the package is imported, the handler runs after the
    # package's exit hook, while a daemon thread is still reading.
    script = textwrap.dedent("""
        import atexit, pathlib, sys, threading
        folder = pathlib.Path(sys.argv[1])

        def last_words():
            image = sgiimage.read(folder / "in.sgi")
            sgiimage.write(folder / "out.sgi", image)
            print("written", flush=True)

        atexit.register(last_words)
        import numpy, sgiimage
        sgiimage.write(folder / "in.sgi", numpy.full((900, 900, 3), 7, numpy.uint8))

        def work():
            while True:
                sgiimage.read(folder / "in.sgi")

        threading.Thread(target=work, daemon=True).start()
        """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "written\n", "")
    assert sgiimage.read(tmp_path / "out.sgi").shape == (900, 900, 3)


def forked_child(folder, k, queue, shape):
    image = make_image(40 + k, 50, 3, numpy.uint8, seed=k)
    path = os.path.join(folder, f"child{k}.sgi")
    sgiimage.write(path, image)
    back = sgiimage.read(path)
    same = bool(numpy.array_equal(back, image)) and sgiimage.read(
        os.path.join(folder, "shared.sgi")).shape == shape
    queue.put((k, same))


# The larger image's planes are copied on the library's own threads while
# the children are forked. With several threads, the others write and read
# files of their own, so the fork finds an operation going and others waiting.
@pytest.mark.parametrize("threads", [1, 4], ids=["one thread", "four threads"])
@pytest.mark.parametrize("shape", [(600, 700, 3), (1900, 2400, 3)], ids=["small", "threaded"])
def test_forked_children_read_and_write_while_a_parent_thread_reads(tmp_path, shape, threads):
    shared = make_image(*shape, numpy.uint8, seed=1)
    sgiimage.write(tmp_path / "shared.sgi", shared)
    stop = threading.Event()
    reads = []
    own = [make_image(300 + k, 200, 3, numpy.uint8, seed=k) for k in range(threads)]
    wrong = []

    def reader():
        while not stop.is_set():
            reads.append(sgiimage.read(tmp_path / "shared.sgi").shape)

    def writer(k):
        while not stop.is_set():
            sgiimage.write(tmp_path / f"parent{k}.sgi", own[k])
            if not numpy.array_equal(sgiimage.read(tmp_path / f"parent{k}.sgi"), own[k]):
                wrong.append(k)

    # A fork that waits for the reader, while the reader waits for something
    # the forking thread holds (the GIL), would hang here.
    faulthandler.dump_traceback_later(120, exit=True)
    workers = [threading.Thread(target=reader)]
    workers += [threading.Thread(target=writer, args=(k,)) for k in range(1, threads)]
    for thread in workers:
        thread.start()
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    children = []
    try:
        while not reads:  # the reader has been through the library at least once
            stop.wait(0.01)
        for k in range(6):
            child = context.Process(target=forked_child, args=(str(tmp_path), k, queue, shape))
            child.start()
            children.append(child)
        deadline = time.monotonic() + 60  # against a hang
        for child in children:
            child.join(timeout=max(0.0, deadline - time.monotonic()))
    finally:
        stop.set()
        for thread in workers:
            thread.join()
        faulthandler.cancel_dump_traceback_later()
        hung = [child.pid for child in children if child.is_alive()]
        for child in children:
            if child.is_alive():
                child.kill()
                child.join()
    assert hung == [], f"children {hung} did not finish"
    assert [child.exitcode for child in children] == [0] * 6
    assert sorted(queue.get(timeout=10) for _ in children) == [(k, True) for k in range(6)]
    assert wrong == []
