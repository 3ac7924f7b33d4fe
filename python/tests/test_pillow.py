"""The Pillow plugin: Image.open through the module, img.save run-length,
and Pillow's own reader for what the plugin does not take."""
import io

import numpy
import pytest
from PIL import Image

import sgiimage
from conftest import exact16, make_image
from sgiimage import _pillow

MODES = [("L", 1, numpy.uint8), ("LA", 2, numpy.uint8), ("RGB", 3, numpy.uint8),
         ("RGBA", 4, numpy.uint8), ("I;16", 1, numpy.uint16)]


@pytest.fixture(autouse=True)
def registered():
    sgiimage.register_pillow()
    sgiimage.register_pillow()  # twice is once


@pytest.mark.parametrize("mode, planes, dtype", MODES, ids=[m[0] for m in MODES])
def test_image_open_reads_through_the_module(tmp_path, mode, planes, dtype):
    image = make_image(31, 45, planes, dtype, seed=planes)
    if dtype == numpy.uint16:
        image = exact16(image)
    path = tmp_path / "x.sgi"
    sgiimage.write(path, image)
    with Image.open(path) as im:
        assert isinstance(im, _pillow.SgiModuleImageFile)
        assert im.format == "SGI"
        assert im.mode == mode
        assert im.size == (45, 31)
        numpy.testing.assert_array_equal(numpy.asarray(im), image)


def test_loading_closes_the_file_pillow_opened(tmp_path):
    path = tmp_path / "closed.sgi"
    sgiimage.write(path, make_image(8, 9, 3, numpy.uint8))
    im = Image.open(path)
    assert im.fp is not None
    im.load()
    assert im.fp is None
    im.close()


@pytest.mark.parametrize("mode, planes, dtype", MODES, ids=[m[0] for m in MODES])
def test_save_writes_run_length_through_the_module(tmp_path, mode, planes, dtype):
    image = make_image(17, 23, planes, dtype, seed=10 + planes)
    if dtype == numpy.uint16:
        image = exact16(image)
    path = tmp_path / "saved.sgi"
    Image.fromarray(image, mode).save(path)
    assert sgiimage.info(path)["storage"] == 1
    numpy.testing.assert_array_equal(sgiimage.read(path), image)


def test_other_sgi_files_and_memory_go_to_pillows_own_reader(tmp_path):
    # 16-bit RGB has no Pillow mode of its own: Pillow's reader cuts it to 8 bits.
    image = make_image(9, 10, 3, numpy.uint16, seed=5)
    path = tmp_path / "rgb16.sgi"
    sgiimage.write(path, image)
    with Image.open(path) as im:
        assert not isinstance(im, _pillow.SgiModuleImageFile)
        assert im.mode == "RGB"
    # A file in memory has no descriptor to hand the module.
    small = make_image(5, 6, 3, numpy.uint8, seed=6)
    sgiimage.write(tmp_path / "small.sgi", small)
    with Image.open(io.BytesIO((tmp_path / "small.sgi").read_bytes())) as im:
        assert not isinstance(im, _pillow.SgiModuleImageFile)
        numpy.testing.assert_array_equal(numpy.asarray(im), small)


def test_save_to_memory_and_refused_modes(tmp_path):
    image = make_image(6, 7, 3, numpy.uint8, seed=8)
    buffer = io.BytesIO()
    Image.fromarray(image, "RGB").save(buffer, format="SGI")
    (tmp_path / "m.sgi").write_bytes(buffer.getvalue())
    assert sgiimage.info(tmp_path / "m.sgi")["storage"] == 1
    numpy.testing.assert_array_equal(sgiimage.read(tmp_path / "m.sgi"), image)
    with pytest.raises(ValueError):
        Image.new("CMYK", (2, 2)).save(tmp_path / "c.sgi")


def test_other_formats_still_open(tmp_path):
    Image.new("RGB", (3, 2), (1, 2, 3)).save(tmp_path / "x.png")
    with Image.open(tmp_path / "x.png") as im:
        assert im.format == "PNG"
