"""The library's copies between the module's planes and an array's pixels,
on the calling thread alone and on the library's own threads: the same
arrays and the same files at any count, at sizes that do not divide into
the copies' bands of rows, and arrays large enough for memory of their own."""
import numpy
import pytest

import sgiimage
from conftest import make_image

# rows, columns, planes, dtype: one pixel, one column, one row, odd sizes,
# and images of some MiB whose copies run on several threads (one for every
# 4 MiB written).
SHAPES = [(1, 1, 1, numpy.uint8), (5, 7, 2, numpy.uint8), (2000, 1, 3, numpy.uint8),
          (1, 3001, 4, numpy.uint16), (487, 641, 5, numpy.uint8), (1733, 2531, 3, numpy.uint8),
          (1399, 1601, 4, numpy.uint16), (1201, 2099, 2, numpy.uint16),
          (1499, 3001, 1, numpy.uint8)]


def image_of(rows, columns, planes, dtype, seed):
    """make_image's runs and noise, made in the array's own type so that a
    large image takes no more memory than itself."""
    rng = numpy.random.default_rng(seed)
    image = rng.integers(0, numpy.iinfo(dtype).max, size=(rows, columns, planes), dtype=dtype,
                         endpoint=True)
    half = columns // 2
    image[:, :half, :] = ((numpy.arange(half) // 5 * 37) % 251).astype(dtype)[None, :, None]
    return image[:, :, 0] if planes == 1 else image


@pytest.fixture
def copy_threads():
    """Sets the library's thread count for a test and restores the default."""
    yield sgiimage.set_copy_threads
    sgiimage.set_copy_threads(None)


@pytest.mark.parametrize("rle", [True, False], ids=["rle", "verbatim"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s[:3])) + (
    "-16" if s[3] == numpy.uint16 else "-8"))
def test_one_thread_and_many_give_the_same_arrays_and_files(tmp_path, copy_threads, shape, rle):
    rows, columns, planes, dtype = shape
    image = image_of(rows, columns, planes, dtype, seed=rows + columns)
    files, arrays = [], []
    for threads in (1, 8):
        copy_threads(threads)
        path = tmp_path / f"t{threads}.sgi"
        sgiimage.write(path, image, rle=rle)
        files.append(path.read_bytes())
        arrays.append(sgiimage.read(path))
    assert files[0] == files[1]
    for back in arrays:
        assert back.dtype == dtype and back.shape == image.shape
        numpy.testing.assert_array_equal(back, image)


def test_large_arrays_are_the_callers_to_keep_change_and_drop(tmp_path):
    # Above 2 MiB an array's memory is a mapping of its own.
    image = make_image(1100, 1300, 3, numpy.uint8, seed=5)
    sgiimage.write(tmp_path / "big.sgi", image)
    first = sgiimage.read(tmp_path / "big.sgi")
    second = sgiimage.read(tmp_path / "big.sgi")
    assert first.flags.writeable and first.flags.c_contiguous and first.flags.owndata is False
    first[:] = 0
    numpy.testing.assert_array_equal(second, image)
    view = second[100:200, 5:9]
    del second
    numpy.testing.assert_array_equal(view, image[100:200, 5:9])
    del first, view
    for _ in range(20):  # each array's memory goes with it
        assert sgiimage.read(tmp_path / "big.sgi").shape == image.shape


def test_the_thread_count_is_a_count_or_none(copy_threads):
    default = sgiimage.copy_threads()
    assert 1 <= default <= 8
    copy_threads(1)
    assert sgiimage.copy_threads() == 1
    copy_threads(3)
    assert sgiimage.copy_threads() == 3
    copy_threads(10**12)
    assert sgiimage.copy_threads() == 8
    copy_threads(None)
    assert sgiimage.copy_threads() == default
    with pytest.raises(ValueError, match="1 or more"):
        copy_threads(0)
    with pytest.raises(TypeError, match="a count, not str"):
        copy_threads("2")
    assert sgiimage.copy_threads() == default
