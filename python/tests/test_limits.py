"""The memory limit of reads, outputs that are devices and FIFOs, and
Pillow's decompression-bomb guard before the module takes any memory."""
import os
import stat
import subprocess
import sys
import textwrap
import threading

import numpy
import pytest

import sgiimage

MiB = 1 << 20


def claim(columns, rows, planes, bpc):
    """A small run-length file that claims a large image: every row points
    at one packet that ends it at once."""
    header = bytearray(512)
    header[0:2] = (474).to_bytes(2, "big")
    header[2], header[3] = 1, bpc
    header[4:6] = (3).to_bytes(2, "big")
    header[6:8] = columns.to_bytes(2, "big")
    header[8:10] = rows.to_bytes(2, "big")
    header[10:12] = planes.to_bytes(2, "big")
    entries = rows * planes
    data = 512 + 8 * entries
    starts = data.to_bytes(4, "big") * entries
    lengths = bpc.to_bytes(4, "big") * entries
    return bytes(header) + starts + lengths + bytes(bpc)


# In a child whose address space is 512 MiB above what it uses already, so
# that a read which did take the memory would fail for want of it: the
# refusal's status and words, and the peak resident size.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import sgiimage
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    room = pages * resource.getpagesize() + 512 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (room, room))
    path, how = sys.argv[1], sys.argv[2]
    try:
        if how == "per-call":
            sgiimage.read(path, max_memory=64 * 2**20)
        elif how == "process":
            sgiimage.set_memory_limit(64 * 2**20)
            sgiimage.read(path)
        elif how == "pillow":
            from PIL import Image
            sgiimage.register_pillow()
            Image.open(path)
        else:
            sgiimage.read(path)
        outcome = ["read", 0, ""]
    except sgiimage.SgiError as error:
        outcome = ["SgiError", error.status, str(error)]
    except Exception as error:
        outcome = [type(error).__name__, 0, str(error)]
    # The peak of this process's own memory (KiB): its ru_maxrss counts the
    # peak of the process that started it too, whose memory it shared
    # until the exec.
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print(json.dumps(outcome + [peak]))
""")

CASES = [
    # The findings: 241 KB claiming 30000 x 30000, 961 KB claiming 30000 x
    # 30000 x 4 planes of 16 bits (refused by default: 8.4 GiB).
    ("241 KB, per call", (30000, 30000, 1, 1), "per-call",
     "too large: 30000 x 30000 x 1 needs 1.7 GiB, the limit is 64 MiB"),
    ("241 KB, process-wide", (30000, 30000, 1, 1), "process",
     "too large: 30000 x 30000 x 1 needs 1.7 GiB, the limit is 64 MiB"),
    ("961 KB, by default", (30000, 30000, 4, 2), "default", "too large: 30000 x 30000 x 4 needs"),
]


@pytest.mark.parametrize("name, shape, how, words", CASES, ids=[c[0] for c in CASES])
def test_large_claims_are_refused_before_any_memory_is_taken(tmp_path, name, shape, how, words):
    import json
    path = tmp_path / "claim.sgi"
    path.write_bytes(claim(*shape))
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), how], capture_output=True,
                          text=True, timeout=300, check=True)
    kind, status, message, peak = json.loads(done.stdout)
    assert (kind, status) == ("SgiError", 14), message
    assert message.startswith(f"cannot read {path}: {words}")
    assert peak < 200 * 1024, f"peak resident size {peak} KiB"


def test_the_limit_by_default_per_process_and_per_call(tmp_path):
    path = tmp_path / "small.sgi"
    image = numpy.arange(32 * 64 * 3, dtype=numpy.uint8).reshape(32, 64, 3)
    sgiimage.write(path, image)
    assert sgiimage.memory_limit() == sgiimage.default_memory_limit()
    assert sgiimage.default_memory_limit() <= 4 << 30
    with pytest.raises(sgiimage.SgiError) as refused:
        sgiimage.read(path, max_memory=1000)
    assert refused.value.status == 14
    assert "needs" in str(refused.value) and "the limit is 1000 B" in str(refused.value)
    try:
        sgiimage.set_memory_limit(1000)
        assert sgiimage.memory_limit() == 1000
        with pytest.raises(sgiimage.SgiError):
            sgiimage.read(path)
        numpy.testing.assert_array_equal(sgiimage.read(path, max_memory=sgiimage.NO_MEMORY_LIMIT),
                                         image)
    finally:
        sgiimage.set_memory_limit(None)
    assert sgiimage.memory_limit() == sgiimage.default_memory_limit()
    numpy.testing.assert_array_equal(sgiimage.read(path), image)
    for wrong in (0, -1, 1 << 70):
        with pytest.raises(ValueError):
            sgiimage.read(path, max_memory=wrong)
    with pytest.raises(TypeError):
        sgiimage.read(path, max_memory=1.5)


def test_pillows_bomb_guard_comes_before_the_modules_memory(tmp_path):
    pytest.importorskip("PIL")
    import json
    path = tmp_path / "bomb.sgi"
    path.write_bytes(claim(30000, 30000, 4, 2))
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), "pillow"], capture_output=True,
                          text=True, timeout=300, check=True)
    kind, _, message, peak = json.loads(done.stdout)
    assert kind == "DecompressionBombError", message
    assert peak < 200 * 1024


def test_a_file_over_the_limit_does_not_go_to_pillows_own_reader(tmp_path, monkeypatch):
    Image = pytest.importorskip("PIL.Image")
    sgiimage.register_pillow()
    path = tmp_path / "big.sgi"
    path.write_bytes(claim(3000, 3000, 1, 1))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    try:
        sgiimage.set_memory_limit(MiB)
        with pytest.raises(sgiimage.SgiError) as refused:
            Image.open(path)
        assert refused.value.status == 14
    finally:
        sgiimage.set_memory_limit(None)


class FifoReader(threading.Thread):
    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.data = path, None
        self.start()

    def run(self):
        with open(self.path, "rb") as f:
            self.data = f.read()


@pytest.mark.parametrize("kind", ["device", "fifo", "link to a fifo"])
@pytest.mark.parametrize("rle", [True, False])
def test_devices_and_fifos_are_written_where_they_are(tmp_path, kind, rle):
    image = numpy.arange(9 * 21 * 3, dtype=numpy.uint8).reshape(9, 21, 3)
    node = tmp_path / "node"
    if kind == "device":
        os.mknod(node, stat.S_IFCHR | 0o666, os.stat("/dev/null").st_rdev)
    else:
        os.mkfifo(node)
    path = tmp_path / "link" if kind.startswith("link") else node
    if path != node:
        os.symlink("node", path)
    before = os.stat(node)
    reader = FifoReader(node) if kind != "device" else None
    sgiimage.write(path, image, rle=rle)
    if reader is not None:
        reader.join(120)
        assert reader.data == sgiimage.encode(image, rle=rle)
    after = os.stat(node)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode,
                                                            before.st_rdev)
    assert sorted(os.listdir(tmp_path)) == sorted({"node", path.name})
