"""Arrays written and read back: every shape and depth, both storages, any
memory layout NumPy gives, and the arrays the package refuses."""
import io
import os
import pickle

import numpy
import pytest

import sgiimage
from conftest import make_image

SHAPES = [(1, 1, 1), (1, 9, 3), (7, 1, 1), (23, 17, 1), (23, 17, 2), (23, 17, 3), (16, 31, 4),
          (9, 13, 5), (5, 6, 9)]


@pytest.mark.parametrize("rle", [True, False], ids=["rle", "verbatim"])
@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16], ids=["8-bit", "16-bit"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_round_trip_gives_back_the_array(tmp_path, shape, dtype, rle):
    rows, columns, planes = shape
    image = make_image(rows, columns, planes, dtype, seed=rows * 100 + planes)
    path = tmp_path / "image.sgi"
    sgiimage.write(path, image, rle=rle)
    back = sgiimage.read(path)
    assert back.dtype == dtype
    assert back.shape == image.shape
    numpy.testing.assert_array_equal(back, image)
    described = sgiimage.info(path)
    assert described["storage"] == (1 if rle else 0)
    assert (described["rows"], described["columns"], described["planes"]) == shape
    assert described["depth"] == (16 if dtype == numpy.uint16 else 8)


@pytest.mark.parametrize("rle", [True, False], ids=["rle", "verbatim"])
def test_every_16_bit_sample_comes_back_as_written(tmp_path, rle):
    image = numpy.arange(65536, dtype=numpy.uint16).reshape(256, 256)
    sgiimage.write(tmp_path / "full.sgi", image, rle=rle)
    numpy.testing.assert_array_equal(sgiimage.read(tmp_path / "full.sgi"), image)
    assert sgiimage.info(tmp_path / "full.sgi")["sample_maximum"] == 65535


def test_a_smaller_sample_range_is_stored_as_it_is_with_its_maximum(tmp_path):
    image = numpy.array([[0, 500, 1000, 1000]], dtype=numpy.uint16)
    sgiimage.write(tmp_path / "r.sgi", image, sample_maximum=1000)
    numpy.testing.assert_array_equal(sgiimage.read(tmp_path / "r.sgi"), image)
    described = sgiimage.info(tmp_path / "r.sgi")
    assert described["pixmax"] == described["sample_maximum"] == 1000


# (planes, the sample the refusal names first, where)
ABOVE = [(1, 40000, "plane 0, row 2, column 3"), (3, 1001, "plane 0, row 3, column 0")]


@pytest.mark.parametrize("planes, sample, where", ABOVE, ids=["1 plane", "3 planes"])
def test_a_sample_above_sample_maximum_is_refused_before_anything_is_written(tmp_path, planes,
                                                                             sample, where):
    image = numpy.zeros((4, 5, planes), numpy.uint16)
    image[2, 3, planes - 1] = 40000
    image[3, 0, 0] = 1001
    image = image[:, :, 0] if planes == 1 else image
    words = rf"sample {sample} \({where}\) lies above the sample maximum 1000"
    for target in (tmp_path / "refused.sgi", io.BytesIO()):
        with pytest.raises(ValueError, match=words):
            sgiimage.write(target, image, sample_maximum=1000)
    assert list(tmp_path.iterdir()) == [] and target.getvalue() == b""
    with pytest.raises(ValueError, match="sample 32768 "):
        sgiimage.encode(numpy.array([[0, 100, 32768, 40000, 65535]], numpy.uint16),
                        sample_maximum=1000)
    image[image > 1000] = 1000  # a sample at the maximum is taken
    numpy.testing.assert_array_equal(sgiimage.read(sgiimage.encode(image, sample_maximum=1000)),
                                     image)


def test_a_single_plane_array_of_three_dimensions_reads_back_flat(tmp_path):
    image = make_image(4, 5, 1, numpy.uint8)[:, :, None]
    sgiimage.write(tmp_path / "g.sgi", image)
    numpy.testing.assert_array_equal(sgiimage.read(tmp_path / "g.sgi"), image[:, :, 0])


# Views of one image in other memory layouts; each must write the same file.
LAYOUTS = {
    "planes apart (C x H x W transposed)": lambda a: numpy.ascontiguousarray(
        a.transpose(2, 0, 1)).transpose(1, 2, 0),
    "Fortran order": numpy.asfortranarray,
    "every other column": lambda a: numpy.repeat(a, 2, axis=1)[:, ::2, :],
    "rows upside down": lambda a: a[::-1][::-1],
    "padded rows": lambda a: numpy.pad(a, ((0, 0), (0, 3), (0, 0)))[:, :-3, :],
    "reversed columns twice": lambda a: numpy.ascontiguousarray(a[:, ::-1])[:, ::-1],
}


@pytest.mark.parametrize("dtype", [numpy.uint8, numpy.uint16])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_any_memory_layout_writes_the_same_file(tmp_path, layout, dtype):
    image = make_image(19, 21, 3, dtype, seed=4)
    view = LAYOUTS[layout](image)
    numpy.testing.assert_array_equal(view, image)
    sgiimage.write(tmp_path / "plain.sgi", image)
    sgiimage.write(tmp_path / "view.sgi", view)
    assert (tmp_path / "view.sgi").read_bytes() == (tmp_path / "plain.sgi").read_bytes()


def test_descriptors_and_path_kinds(tmp_path):
    image = make_image(8, 9, 3, numpy.uint8, seed=2)
    path = tmp_path / "fd.sgi"
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        sgiimage.write(fd, image)
        os.lseek(fd, 17, os.SEEK_SET)
        numpy.testing.assert_array_equal(sgiimage.read(fd), image)
        assert sgiimage.is_sgi(fd)
        assert sgiimage.info(fd)["planes"] == 3
    finally:
        os.close(fd)
    for name in (str(path), os.fsencode(path), path):
        numpy.testing.assert_array_equal(sgiimage.read(name), image)


@pytest.mark.parametrize("array, error", [
    (numpy.zeros((4, 4), dtype=numpy.float32), TypeError),
    (numpy.zeros((4, 4), dtype=numpy.int16), TypeError),
    (numpy.zeros(16, dtype=numpy.uint8), ValueError),
    (numpy.zeros((2, 2, 2, 2), dtype=numpy.uint8), ValueError),
    (numpy.zeros((0, 4), dtype=numpy.uint8), ValueError),
    (numpy.zeros((4, 4, 0), dtype=numpy.uint8), ValueError),
], ids=["float32", "int16", "1-D", "4-D", "no rows", "no planes"])
def test_arrays_that_are_no_image_are_refused_and_nothing_is_written(tmp_path, array, error):
    with pytest.raises(error):
        sgiimage.write(tmp_path / "x.sgi", array)
    assert list(tmp_path.iterdir()) == []


def pickled(array):
    # Unpickled arrays carry dtype objects of their own, equal to NumPy's but not the same.
    return pickle.loads(pickle.dumps(array))


IMAGE8 = make_image(6, 7, 3, numpy.uint8, seed=9)
IMAGE16 = make_image(6, 7, 3, numpy.uint16, seed=9)

# Arrays equal in value to uint8 and uint16 arrays, whatever their dtype object is.
SAME_VALUES = {
    "unpickled uint8": (pickled(IMAGE8), IMAGE8),
    "unpickled uint16": (pickled(IMAGE16), IMAGE16),
    "big-endian uint16": (IMAGE16.astype(">u2"), IMAGE16),
    "dtype('H')": (IMAGE16.astype(numpy.dtype("H")), IMAGE16),
    "uint16 field of a structured array": (IMAGE16.view([("v", "<u2")])["v"], IMAGE16),
}


@pytest.mark.parametrize("kind", list(SAME_VALUES))
def test_dtypes_are_compared_by_value(tmp_path, kind):
    given, expected = SAME_VALUES[kind]
    sgiimage.write(tmp_path / "v.sgi", given)
    back = sgiimage.read(tmp_path / "v.sgi")
    assert back.dtype == expected.dtype
    numpy.testing.assert_array_equal(back, expected)


# Wrong arguments: the exception, and words it must hold.
WRONG = [
    (dict(sample_maximum=-1), ValueError, "sample_maximum is the largest 16-bit sample"),
    (dict(sample_maximum=65536), ValueError, "not 65536"),
    (dict(sample_maximum=2 ** 40), ValueError, "not 1099511627776"),
    (dict(sample_maximum=1.5), TypeError, "whole number, not float"),
    (dict(sample_maximum="10"), TypeError, "whole number, not str"),
    (dict(sample_maximum=1000, dtype=numpy.uint8), ValueError, "for 16-bit arrays"),
    (dict(imagename="x" * 80), ValueError, "at most 79 bytes, not 80"),
    (dict(imagename=b"a\0b"), ValueError, "zero byte"),
    (dict(imagename="\u00e9" * 40), ValueError, "at most 79 bytes, not 80"),
    (dict(imagename="\ud800"), ValueError, "lone surrogate"),
    (dict(imagename=5), TypeError, "str or bytes, not int"),
    (dict(dtype=numpy.int16), TypeError, "uint8 or uint16 arrays, not int16"),
    (dict(dtype=numpy.float64), TypeError, "uint8 or uint16 arrays, not float64"),
    (dict(dtype=numpy.uint32), TypeError, "uint8 or uint16 arrays, not uint32"),
]


@pytest.mark.parametrize("arguments, error, words", WRONG,
                         ids=[f"{k}={v!r}"[:40] for a, _, _ in WRONG for k, v in a.items()
                              if k != "dtype" or len(a) == 1])
def test_wrong_arguments_raise_in_plain_words(tmp_path, arguments, error, words):
    arguments = dict(arguments)
    dtype = arguments.pop("dtype", numpy.uint16)
    image = numpy.zeros((3, 4), dtype=dtype)
    with pytest.raises(error) as caught:
        sgiimage.write(tmp_path / "x.sgi", image, **arguments)
    message = str(caught.value)
    assert words in message
    # Not the binding's overload listing, nor the array's text.
    assert "overload" not in message and "array(" not in message and len(message) < 200
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, stored", [
    ("pil_rgb8", "pil_rgb8"),
    ("caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"),
    (b"bytes \xe9t\xe9", "bytes \udce9t\udce9"),
    ("bytes \udce9t\udce9", "bytes \udce9t\udce9"),
    ("", ""),
    ("n" * 79, "n" * 79),
    ("\u00e9" * 39 + "n", "\u00e9" * 39 + "n"),
], ids=["a name", "UTF-8", "bytes not UTF-8", "surrogateescape", "empty", "79 bytes",
        "79 bytes of UTF-8"])
def test_the_image_name_is_stored_in_utf8_and_info_shows_it(tmp_path, name, stored):
    image = make_image(5, 6, 3, numpy.uint8, seed=1)
    for rle in (True, False):
        sgiimage.write(tmp_path / "n.sgi", image, rle=rle, imagename=name)
        assert sgiimage.info(tmp_path / "n.sgi")["imagename"] == stored
        raw = (tmp_path / "n.sgi").read_bytes()[24:104]
        assert raw.rstrip(b"\0") == stored.encode("utf-8", "surrogateescape")
        numpy.testing.assert_array_equal(sgiimage.read(tmp_path / "n.sgi"), image)


def test_without_a_name_the_file_has_none_and_a_copy_can_keep_a_name(tmp_path):
    image = make_image(5, 6, 1, numpy.uint8, seed=2)
    sgiimage.write(tmp_path / "default.sgi", image)
    assert sgiimage.info(tmp_path / "default.sgi")["imagename"] == ""
    assert (tmp_path / "default.sgi").read_bytes()[24:104] == bytes(80)
    sgiimage.write(tmp_path / "named.sgi", image, imagename="pil_rgb8")
    # Re-encoding keeps the name when the caller hands it on.
    source = tmp_path / "named.sgi"
    sgiimage.write(tmp_path / "copy.sgi", sgiimage.read(source),
                   imagename=sgiimage.info(source)["imagename"])
    assert sgiimage.info(tmp_path / "copy.sgi")["imagename"] == "pil_rgb8"
