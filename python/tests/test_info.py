"""info(): the header's fields where the file holds them, and the image as
the module describes it, with the keys and types of sgitool's JSON; a file
the module refuses described as far as its header goes, with its error."""
import io
import struct

import numpy
import pytest

import sgiimage
from conftest import make_image

HEADER_KEYS = ["file", "file_size", "magic", "storage", "storage_name", "bpc", "dimension",
               "xsize", "ysize", "zsize", "pixmin", "pixmax", "colormap", "imagename"]
IMAGE_KEYS = ["mode", "mode_name", "columns", "rows", "depth", "planes", "row_stride"]


def verbatim_file(columns, rows, planes, bpc, pixmin, pixmax, name):
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, bpc, 3, columns, rows, planes, pixmin,
                     pixmax)
    header[24:24 + len(name)] = name
    samples = numpy.arange(columns * rows * planes, dtype=">u2" if bpc == 2 else numpy.uint8)
    return bytes(header) + samples.tobytes(), samples


def test_every_field_comes_from_its_place(tmp_path):
    data, _ = verbatim_file(5, 3, 2, 2, 7, 4095, b"a name of its own")
    path = tmp_path / "fields.sgi"
    path.write_bytes(data)
    described = sgiimage.info(path)
    assert list(described) == HEADER_KEYS + IMAGE_KEYS + ["sample_maximum"]
    assert described == {
        "file": str(path), "file_size": len(data), "magic": 474, "storage": 0,
        "storage_name": "verbatim", "bpc": 2, "dimension": 3, "xsize": 5, "ysize": 3,
        "zsize": 2, "pixmin": 7, "pixmax": 4095, "colormap": 0,
        "imagename": "a name of its own", "mode": 11, "mode_name": "gray16 + alpha", "columns": 5,
        "rows": 3, "depth": 16, "planes": 2, "row_stride": 10, "sample_maximum": 4095}


def sgi(planes, dtype=numpy.uint8, rle=True):
    return sgiimage.encode(make_image(6, 7, planes, dtype), rle=rle)


def cut(data, length):
    return data[:length]


# (contents, keys beyond the header's, what some of them hold)
FILES = {
    "gray run-length": (sgi(1), IMAGE_KEYS,
                        dict(storage=1, storage_name="run-length", mode=1, mode_name="gray")),
    "gray and alpha": (sgi(2), IMAGE_KEYS, dict(mode_name="gray + alpha", planes=2)),
    "RGBA": (sgi(4, rle=False), IMAGE_KEYS,
             dict(storage_name="verbatim", mode=3, mode_name="RGB + alpha")),
    "5 planes": (sgi(5), IMAGE_KEYS, dict(mode_name="RGB + 2 extra planes", planes=5)),
    "16-bit gray": (sgi(1, numpy.uint16), IMAGE_KEYS + ["sample_maximum"],
                    dict(mode=10, mode_name="gray16", depth=16, sample_maximum=65535)),
    "16-bit, 6 planes": (sgi(6, numpy.uint16), IMAGE_KEYS + ["sample_maximum"],
                         dict(mode=11, mode_name="RGB16 + 3 extra planes")),
    "tables cut short": (cut(sgi(3), 520), ["error", "code"],
                         dict(error="truncated: the file ends inside its tables", code=-39)),
    "header cut short": (cut(sgi(3), 100), ["error", "code"],
                         dict(header_bytes=100, xsize=7, ysize=6, zsize=3,
                              error="truncated: the file ends inside its header", code=-39)),
    "an empty file": (b"", ["error", "code"],
                      dict(header_bytes=0, magic=0, error="truncated: the file is empty")),
    "colormap 1": (sgi(3)[:104] + struct.pack(">I", 1) + sgi(3)[108:], ["error", "code"],
                   dict(colormap=1, error="unsupported colormap: colormap 1 (an SGI image "
                                          "has colormap 0)")),
}


@pytest.mark.parametrize("kind", list(FILES))
def test_info_has_sgitools_keys_and_types_for_taken_and_refused_files(tmp_path, kind):
    contents, extra, some = FILES[kind]
    path = tmp_path / "f.sgi"
    path.write_bytes(contents)
    described = sgiimage.info(path)
    keys = list(HEADER_KEYS)
    if "header_bytes" in some:
        keys.insert(2, "header_bytes")  # only for a file shorter than a header
    assert list(described) == keys + extra
    for key, value in described.items():
        text = key in ("file", "storage_name", "imagename", "mode_name", "error")
        assert isinstance(value, str if text else int) and not isinstance(value, bool), key
    assert {key: described[key] for key in some} == some
    # A file object and the file's bytes describe the same, under their own names.
    with open(path, "rb") as f:
        assert sgiimage.info(f) == described
    assert sgiimage.info(bytearray(contents)) == dict(described, file="<bytearray>")


def test_info_raises_only_for_files_it_cannot_open_or_that_are_no_sgi_image(tmp_path):
    with pytest.raises(FileNotFoundError):
        sgiimage.info(tmp_path / "missing.sgi")
    with pytest.raises(sgiimage.UnidentifiedImageError):
        sgiimage.info(io.BytesIO(b"P6\n2 2\n255\n" + bytes(12)))


def test_samples_are_handed_over_unscaled_top_row_first(tmp_path):
    data, samples = verbatim_file(4, 3, 1, 2, 0, 4095, b"")
    path = tmp_path / "rows.sgi"
    path.write_bytes(data)
    # The file stores its bottom row first.
    expected = samples.astype(numpy.uint16).reshape(3, 4)[::-1]
    numpy.testing.assert_array_equal(sgiimage.read(path), expected)


def sgitool():
    """The checkout's own sgitool, when it is built and prints numbers as
    numbers in its JSON; else the test is skipped, saying why."""
    import json
    import subprocess
    from pathlib import Path
    found = Path(__file__).resolve().parents[2] / "build" / "release" / "bin" / "sgitool"
    if not found.is_file():
        pytest.skip(f"{found} is not built")
    probe = sgiimage.encode(numpy.zeros((1, 1), numpy.uint8))
    out = subprocess.run([str(found), "info", "--json", "-"], input=probe,
                         stdout=subprocess.PIPE, check=True).stdout
    if not isinstance(json.loads(out)["storage"], int):
        pytest.skip(f"{found} prints the older JSON, with words in its numbers")
    return found


def test_info_is_what_sgitools_json_says_of_each_file(tmp_path):
    import json
    import subprocess
    tool = sgitool()
    names = []
    for kind, (contents, _, _) in FILES.items():
        names.append(str(tmp_path / f"{len(names)}.sgi"))
        with open(names[-1], "wb") as f:
            f.write(contents)
    named = tmp_path / "named.sgi"
    sgiimage.write(named, make_image(3, 4, 3, numpy.uint8), imagename=b"caf\xc3\xa9 \xff")
    names.append(str(named))
    out = subprocess.run([str(tool), "info", "--json", *names], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, errors="surrogateescape").stdout
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines == [sgiimage.info(name) for name in names]
