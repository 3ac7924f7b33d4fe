"""Frame sequences as Dask arrays: arrays built from headers alone, exact
pixels and bytes on every scheduler, and a cluster that loses a worker in
the middle of a write."""
import logging
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy
import pytest

import sgiimage
from conftest import make_image

dask = pytest.importorskip("dask", reason="python3-dask is not installed "
                           "(scripts/install-deps.sh installs it)")
distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed "
                                  "(scripts/install-deps.sh installs it)")
import dask.array  # noqa: E402

import sgiimage.dask  # noqa: E402

ROWS, COLUMNS = 24, 40


def frames_of(count, planes=3, dtype=numpy.uint8, rows=ROWS, columns=COLUMNS):
    """Frames that differ from one another."""
    return [make_image(rows, columns, planes, dtype, seed=index) for index in range(count)]


def write_sequence(folder, frames, name="shot.{:04d}.sgi", first=1, rle=True):
    folder.mkdir(exist_ok=True)
    paths = []
    for index, frame in enumerate(frames):
        path = folder / name.format(first + index)
        sgiimage.write(path, frame, rle=rle)
        paths.append(path)
    return paths


def damage_offsets(path):
    """Points the first row's start past the end of the file: the header
    stays whole, the data cannot be read."""
    data = bytearray(path.read_bytes())
    data[512:516] = struct.pack(">I", 0xFFFFFF00)
    path.write_bytes(bytes(data))


def cut_inside_data(path):
    data = path.read_bytes()
    path.write_bytes(data[:len(data) - 40])


# ---- which files, in which order ----

def test_a_list_of_paths_is_sorted_by_the_numbers_in_the_names(tmp_path):
    frames = frames_of(11)
    names = [tmp_path / f"f{index}.sgi" for index in range(1, 12)]
    for name, frame in zip(names, frames):
        sgiimage.write(name, frame)
    shuffled = [names[9], names[1], names[10], names[0]] + names[2:9]
    array = sgiimage.dask.imread([str(path) for path in shuffled])
    assert numpy.array_equal(array.compute(), numpy.stack(frames))
    # A glob gives the same order: f2 before f10.
    globbed = sgiimage.dask.imread(str(tmp_path / "f*.sgi"))
    assert numpy.array_equal(globbed.compute(), numpy.stack(frames))


PATTERNS = {
    "%04d, the files there are": ("shot.%04d.sgi", None, [1, 2, 3, 4, 5, 12345]),
    "####, the files there are": ("shot.####.sgi", None, [1, 2, 3, 4, 5, 12345]),
    "%04d, a range as words": ("shot.%04d.sgi", "2-4", [2, 3, 4]),
    "####, a range": ("shot.####.sgi", range(3, 6), [3, 4, 5]),
    "####, one frame": ("shot.####.sgi", 5, [5]),
    "%d, the files there are": ("shot.%d.sgi", None, []),
}


@pytest.mark.parametrize("case", list(PATTERNS))
def test_a_numbered_pattern_names_its_frames_in_frame_order(tmp_path, case):
    pattern, frames, numbers = PATTERNS[case]
    images = {number: make_image(8, 6, 1, numpy.uint8, seed=number)
              for number in (1, 2, 3, 4, 5, 12345)}
    for number, image in images.items():
        sgiimage.write(tmp_path / f"shot.{number:04d}.sgi", image)
    # Neither is a frame of shot.%04d.sgi: a leading zero past the width,
    # and too few digits.
    sgiimage.write(tmp_path / "shot.01234.sgi", images[1])
    sgiimage.write(tmp_path / "shot.77.sgi", images[1])
    if not numbers:  # %d: no padding, so only the unpadded names match
        array = sgiimage.dask.imread(str(tmp_path / pattern))
        assert array.shape[0] == 2 and numpy.array_equal(array[1].compute(), images[12345])
        return
    array = sgiimage.dask.imread(str(tmp_path / pattern), frames=frames)
    assert numpy.array_equal(array.compute(), numpy.stack([images[n] for n in numbers]))


def test_a_frame_missing_from_a_range_raises_at_once_naming_it(tmp_path):
    write_sequence(tmp_path, frames_of(3))
    with pytest.raises(FileNotFoundError, match="shot.0004.sgi"):
        sgiimage.dask.imread(str(tmp_path / "shot.%04d.sgi"), frames="1-4")
    with pytest.raises(FileNotFoundError, match="no file matches"):
        sgiimage.dask.imread(str(tmp_path / "take.####.sgi"))


# ---- building the graph from headers ----

def test_building_the_array_reads_headers_only(tmp_path, monkeypatch):
    frames = frames_of(4)
    paths = write_sequence(tmp_path, frames)
    damage_offsets(paths[2])

    def no_decoding(*args, **kwargs):
        raise AssertionError("the graph was built by decoding a frame")

    with monkeypatch.context() as patched:
        patched.setattr(sgiimage, "read", no_decoding)
        patched.setattr(sgiimage._native, "read", no_decoding)
        array = sgiimage.dask.imread(str(tmp_path / "shot.%04d.sgi"))
    assert array.shape == (4, ROWS, COLUMNS, 3) and array.dtype == numpy.uint8
    assert numpy.array_equal(array[:2].compute(scheduler="sync"), numpy.stack(frames[:2]))
    with pytest.raises(sgiimage.SgiError, match=f"{paths[2]}: damaged") as raised:
        array.compute(scheduler="sync")
    assert raised.value.status == sgiimage._native.ERR_CORRUPT


MISMATCHES = {
    "size": (dict(rows=ROWS + 1), f"it is {COLUMNS} x {ROWS + 1}, not {COLUMNS} x {ROWS}"),
    "planes": (dict(planes=4), "it has 4 planes, not 3"),
    "depth": (dict(dtype=numpy.uint16), "it is 16-bit, not 8-bit"),
}


@pytest.mark.parametrize("what", list(MISMATCHES))
def test_a_frame_that_differs_is_refused_at_once_naming_it_and_what_differs(tmp_path, what):
    change, words = MISMATCHES[what]
    paths = write_sequence(tmp_path, frames_of(5))
    odd = frames_of(1, **{"planes": 3, **change})[0]
    sgiimage.write(paths[3], odd)
    with pytest.raises(ValueError) as raised:
        sgiimage.dask.imread(str(tmp_path / "shot.####.sgi"))
    assert f"frame 3, {paths[3]}, does not match the first frame, {paths[0]}" in str(raised.value)
    assert words in str(raised.value)


def test_a_file_whose_header_is_refused_raises_at_once(tmp_path):
    paths = write_sequence(tmp_path, frames_of(3))
    paths[1].write_bytes(paths[1].read_bytes()[:100])
    with pytest.raises(sgiimage.SgiError, match=str(paths[1])):
        sgiimage.dask.imread(str(tmp_path / "shot.####.sgi"))


def test_the_arrays_name_follows_each_files_path_size_and_modification_time(tmp_path):
    frames = frames_of(3)
    paths = write_sequence(tmp_path, frames)
    pattern = str(tmp_path / "shot.%04d.sgi")
    first = sgiimage.dask.imread(pattern)
    assert sgiimage.dask.imread(pattern).name == first.name
    assert sgiimage.dask.imread(pattern, frames_per_chunk=2).name != first.name
    stat = os.stat(paths[1])
    os.utime(paths[1], ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
    touched = sgiimage.dask.imread(pattern)
    assert touched.name != first.name
    sgiimage.write(paths[1], frames[0])
    os.utime(paths[1], ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
    assert sgiimage.dask.imread(pattern).name != touched.name  # same time, another size
    assert numpy.array_equal(sgiimage.dask.imread(pattern)[1].compute(), frames[0])


def test_frames_per_chunk_groups_frames_and_keeps_every_pixel(tmp_path):
    frames = frames_of(7, planes=1, dtype=numpy.uint16)
    write_sequence(tmp_path, frames)
    array = sgiimage.dask.imread(str(tmp_path / "shot.####.sgi"), frames_per_chunk=3)
    assert array.chunks == ((3, 3, 1), (ROWS,), (COLUMNS,))
    assert array.dtype == numpy.uint16
    computed = array.compute()
    for index, path in enumerate(sorted(tmp_path.iterdir())):
        assert numpy.array_equal(computed[index], sgiimage.read(path))


def test_max_memory_refuses_a_chunk_now_and_a_frame_from_its_header_when_computed(tmp_path):
    write_sequence(tmp_path, frames_of(4))
    pattern = str(tmp_path / "shot.####.sgi")
    frame_bytes = ROWS * COLUMNS * 3
    with pytest.raises(sgiimage.SgiError, match="too large") as raised:
        sgiimage.dask.imread(pattern, frames_per_chunk=4, max_memory=3 * frame_bytes)
    assert raised.value.status == sgiimage._native.ERR_TOO_LARGE
    # The array fits, the module's blocks beside it do not.
    array = sgiimage.dask.imread(pattern, max_memory=frame_bytes + 1)
    with pytest.raises(sgiimage.SgiError, match="cannot read .*shot.0001.sgi: too large"):
        array.compute(scheduler="sync")


def test_importing_the_package_imports_no_dask():
    code = "import sys, sgiimage; print(sorted(m for m in sys.modules if m.split('.')[0] in " \
           "('dask', 'distributed')))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    assert done.stdout == "[]\n"


# ---- writing ----

OUTPUT_PATTERNS = {
    "%04d": ("out.%04d.sgi", 0, ["out.0000.sgi", "out.0001.sgi", "out.0002.sgi"]),
    "#### from 1": ("out.####.sgi", 1, ["out.0001.sgi", "out.0002.sgi", "out.0003.sgi"]),
    "%d from 9": ("out.%d.sgi", 9, ["out.9.sgi", "out.10.sgi", "out.11.sgi"]),
    "a callable": (lambda index: f"frame-{'abc'[index]}.sgi", 0,
                   ["frame-a.sgi", "frame-b.sgi", "frame-c.sgi"]),
}


@pytest.mark.parametrize("case", list(OUTPUT_PATTERNS))
def test_imwrite_names_each_frame_by_its_pattern(tmp_path, case, monkeypatch):
    pattern, start, names = OUTPUT_PATTERNS[case]
    monkeypatch.chdir(tmp_path)
    frames = numpy.stack(frames_of(3))
    written = sgiimage.dask.imwrite(frames, pattern, start=start)
    assert written == names
    assert sorted(os.listdir(tmp_path)) == sorted(names)
    for name, frame in zip(names, frames):
        assert numpy.array_equal(sgiimage.read(name), frame)


def test_imwrite_rechunks_to_whole_frames_and_writes_the_bytes_of_one_write_each(tmp_path):
    frames = numpy.stack(frames_of(5, planes=4, dtype=numpy.uint16, rows=30))
    # Chunks that cut frames into bands and planes apart.
    array = dask.array.from_array(frames, chunks=(2, 7, 16, 1))
    (tmp_path / "out").mkdir()
    made = sgiimage.dask.imwrite(array, str(tmp_path / "out" / "f.####.sgi"), rle=False,
                                 imagename="shot", compute=False)
    assert not os.listdir(tmp_path / "out")  # nothing is written before compute
    written = made.compute(scheduler="threads")
    assert written == [str(tmp_path / "out" / f"f.{index:04d}.sgi") for index in range(5)]
    for path, frame in zip(written, frames):
        assert open(path, "rb").read() == sgiimage.encode(frame, rle=False, imagename="shot")


IMWRITE_REFUSALS = {
    "no frame number": (lambda folder: str(folder / "out.sgi"), ValueError, "no frame number"),
    "two frame numbers": (lambda folder: str(folder / "%04d.####.sgi"), ValueError,
                          "more than one"),
    "frames named alike": (lambda folder: (lambda index: str(folder / f"f{index % 2}.sgi")),
                           ValueError, "both be written to"),
}


@pytest.mark.parametrize("case", list(IMWRITE_REFUSALS))
def test_imwrite_refuses_names_before_anything_is_written(tmp_path, case):
    pattern, kind, words = IMWRITE_REFUSALS[case]
    with pytest.raises(kind, match=words):
        sgiimage.dask.imwrite(numpy.stack(frames_of(3)), pattern(tmp_path))
    assert not os.listdir(tmp_path)


def test_a_write_that_fails_raises_naming_the_file_and_leaves_nothing(tmp_path):
    frames = numpy.stack(frames_of(3))
    with pytest.raises(FileNotFoundError, match="missing"):
        sgiimage.dask.imwrite(frames, lambda index: str(tmp_path / ("missing/" * (index == 1))
                                                        / f"f{index}.sgi"))
    assert not (tmp_path / "missing").exists()
    assert set(os.listdir(tmp_path)) <= {"f0.sgi", "f2.sgi"}
    for name in os.listdir(tmp_path):
        assert sgiimage.read(tmp_path / name).shape == frames[0].shape


# ---- the schedulers ----

@pytest.fixture(scope="module")
def cluster_client():
    """A small cluster of worker processes, each held to 400 MiB."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  memory_limit="400MiB", dashboard_address=":0",
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        yield client


SCHEDULERS = ["threads", "processes, spawned", "processes, forked", "distributed"]


@pytest.fixture(params=SCHEDULERS)
def scheduler(request):
    """Runs what computes inside it on one of Dask's schedulers."""
    if request.param == "distributed":
        client = request.getfixturevalue("cluster_client")
        with dask.config.set(scheduler=client):
            yield request.param
        return
    if request.param == "threads":
        with dask.config.set(scheduler="threads"):
            yield request.param
        return
    context = "spawn" if "spawned" in request.param else "fork"
    with dask.config.set({"scheduler": "processes", "num_workers": 2,
                          "multiprocessing.context": context}):
        yield request.param


def test_every_frame_reads_and_writes_exactly_on_each_scheduler(tmp_path, scheduler):
    frames = frames_of(6, planes=3)
    paths = write_sequence(tmp_path / "in", frames)
    array = sgiimage.dask.imread(str(tmp_path / "in" / "shot.%04d.sgi"), frames_per_chunk=2)
    computed = array.compute()
    for index, path in enumerate(paths):
        assert numpy.array_equal(computed[index], sgiimage.read(path))
    assert array.mean(axis=0).compute().shape == (ROWS, COLUMNS, 3)
    (tmp_path / "out").mkdir()
    written = sgiimage.dask.imwrite(array[:, ::-1], str(tmp_path / "out" / "f.####.sgi"),
                                    start=1, imagename="flipped")
    assert sorted(os.listdir(tmp_path / "out")) == [f"f.{n:04d}.sgi" for n in range(1, 7)]
    for path, frame in zip(written, frames):
        assert open(path, "rb").read() == sgiimage.encode(frame[::-1], imagename="flipped")
    # Frames held in memory go a frame to a task.
    written = sgiimage.dask.imwrite(numpy.stack(frames), str(tmp_path / "out" / "m.%02d.sgi"),
                                    rle=False)
    for path, frame in zip(written, frames):
        assert open(path, "rb").read() == sgiimage.encode(frame, rle=False)


@pytest.mark.parametrize("damage", [damage_offsets, cut_inside_data])
def test_a_damaged_frame_raises_the_packages_error_naming_it_on_each_scheduler(
        tmp_path, scheduler, damage):
    paths = write_sequence(tmp_path, frames_of(5))
    damage(paths[3])
    array = sgiimage.dask.imread(str(tmp_path / "shot.####.sgi"))
    with pytest.raises(sgiimage.SgiError) as raised:
        array.sum().compute()
    assert f"cannot read {paths[3]}: " in str(raised.value)
    assert raised.value.status in (sgiimage._native.ERR_CORRUPT, sgiimage._native.ERR_TRUNCATED)


def test_a_workers_memory_limit_refuses_a_frame_from_its_header(tmp_path, cluster_client):
    # A verbatim file whose header claims 20000 x 20000 x 3 and holds a few
    # bytes: the process's own limit would let the read start and find it
    # cut short; the worker's 400 MiB refuses it before anything is taken.
    sgiimage.write(tmp_path / "huge.sgi", numpy.zeros((8, 8, 3), numpy.uint8), rle=False)
    data = bytearray((tmp_path / "huge.sgi").read_bytes())
    data[6:12] = struct.pack(">HHH", 20000, 20000, 3)
    (tmp_path / "huge.sgi").write_bytes(bytes(data))
    array = sgiimage.dask.imread(str(tmp_path / "huge.sgi"))
    assert array.shape == (1, 20000, 20000, 3)
    with pytest.raises(sgiimage.SgiError, match="too large: .*the limit is 400 MiB") as raised:
        cluster_client.compute(array[0, 0, 0]).result(timeout=60)
    assert raised.value.status == sgiimage._native.ERR_TOO_LARGE
    assert str(tmp_path / "huge.sgi") in str(raised.value)


def test_the_same_write_again_writes_again_on_a_cluster(tmp_path, cluster_client):
    frames = sgiimage.dask.imread(write_sequence(tmp_path / "in", frames_of(4)))
    (tmp_path / "out").mkdir()
    pattern = str(tmp_path / "out" / "f.####.sgi")
    names = [f"f.{n:04d}.sgi" for n in range(4)]
    # The first write's result is still held by the cluster when the second
    # asks for the same frames at the same paths.
    first = cluster_client.compute(sgiimage.dask.imwrite(frames, pattern, compute=False))
    for path in first.result(timeout=60):
        os.unlink(path)
    with dask.config.set(scheduler=cluster_client):
        sgiimage.dask.imwrite(frames, pattern)
    assert sorted(os.listdir(tmp_path / "out")) == names
    del first


# ---- a cluster that loses a worker ----

KILLED = "killed.txt"


def kill_self_inside_a_write(flag, prefix, outputs, per_task, dask_worker=None):
    """Started in each worker: the first to be running a write task whose
    first frame is written and whose last is not yet records which task and
    kills its own process, as a machine that is lost."""
    def inside_a_write():
        try:
            running = [str(task.key) for task in list(dask_worker.state.executing)]
        except RuntimeError:  # the set changed while it was copied
            return None
        for key in running:
            if key.startswith(prefix):
                first = int(key.rsplit("-", 1)[1]) * per_task
                if os.path.exists(outputs % first) and \
                        not os.path.exists(outputs % (first + per_task - 1)):
                    return key
        return None

    def watch():
        while True:
            key = inside_a_write()
            if key is not None:
                try:
                    fd = os.open(flag, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
                except FileExistsError:
                    return  # another worker was lost already
                os.write(fd, f"{os.getpid()} {key}".encode())
                os.close(fd)
                os.kill(os.getpid(), signal.SIGKILL)
            time.sleep(0.0002)

    threading.Thread(target=watch, daemon=True).start()
    return os.getpid()


def test_a_worker_killed_in_the_middle_of_a_write_has_its_frames_written_again(tmp_path):
    frames = [make_image(900, 1200, 3, numpy.uint8, seed=index) for index in range(12)]
    write_sequence(tmp_path / "in", frames)
    (tmp_path / "out").mkdir()
    (tmp_path / "one").mkdir()
    for index, frame in enumerate(frames):
        sgiimage.write(tmp_path / "one" / f"f.{index:04d}.sgi", frame[::-1], imagename="up")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as client:
        array = sgiimage.dask.imread(str(tmp_path / "in" / "shot.####.sgi"), frames_per_chunk=3)
        write = sgiimage.dask.imwrite(array[:, ::-1], str(tmp_path / "out" / "f.%04d.sgi"),
                                      imagename="up", compute=False)
        before = set(client.run(kill_self_inside_a_write, str(tmp_path / KILLED),
                                "sgiimage-imwrite-", str(tmp_path / "out" / "f.%04d.sgi"),
                                3).values())
        written = client.compute(write).result(timeout=120)
        client.wait_for_workers(3, timeout=60)
        after = set(client.run(os.getpid).values())
    record = (tmp_path / KILLED).read_text().split()
    killed, key = int(record[0]), record[1]
    assert killed in before and killed not in after, (killed, before, after)
    assert key.startswith("sgiimage-imwrite-")
    assert written == [str(tmp_path / "out" / f"f.{index:04d}.sgi") for index in range(12)]
    assert sorted(os.listdir(tmp_path / "out")) == sorted(os.listdir(tmp_path / "one"))
    for name in os.listdir(tmp_path / "one"):
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "one" / name).read_bytes()
