"""SGI files written by other programs (Pillow, ImageMagick, netpbm, run as
black boxes) read to the same arrays those programs decode them to."""
import numpy
import pytest
from PIL import Image, SgiImagePlugin

import sgiimage
from conftest import make_image, parse_pnm, run, tool, write_pnm

CASES = [(1, numpy.uint8), (3, numpy.uint8), (4, numpy.uint8), (1, numpy.uint16),
         (3, numpy.uint16)]
IDS = ["gray8", "rgb8", "rgba8", "gray16", "rgb16"]


def pillows_own_array(path):
    # Pillow's own SGI reader, whatever register_pillow() did to Image.open.
    with SgiImagePlugin.SgiImageFile(str(path)) as im:
        return numpy.asarray(im)


@pytest.mark.parametrize("mode, planes", [("L", 1), ("RGB", 3), ("RGBA", 4)])
def test_files_pillow_writes(tmp_path, mode, planes):
    image = make_image(37, 41, planes, numpy.uint8, seed=planes)
    path = tmp_path / "pillow.sgi"
    Image.fromarray(image, mode).save(path, format="SGI")
    expected = pillows_own_array(path)
    numpy.testing.assert_array_equal(expected, image)
    numpy.testing.assert_array_equal(sgiimage.read(path), expected)


@pytest.mark.parametrize("compress", ["RLE", "None"])
@pytest.mark.parametrize("planes, dtype", CASES, ids=IDS)
def test_files_imagemagick_writes(tmp_path, planes, dtype, compress):
    convert = tool("convert")
    image = make_image(29, 33, planes, dtype, seed=7 + planes)
    source = tmp_path / ("in.pam" if planes == 4 else "in.pnm")
    write_pnm(source, image)
    path = tmp_path / "magick.sgi"
    depth = "16" if dtype == numpy.uint16 else "8"
    run(convert, str(source), "-depth", depth, "-compress", compress, f"SGI:{path}")
    kind = "pam" if planes == 4 else ("pgm" if planes == 1 else "ppm")
    expected = parse_pnm(run(convert, f"SGI:{path}", "-depth", depth, f"{kind}:-"))
    numpy.testing.assert_array_equal(expected, image)
    got = sgiimage.read(path)
    # ImageMagick writes 16-bit files verbatim, whatever -compress asks.
    rle = compress == "RLE" and dtype == numpy.uint8
    assert sgiimage.info(path)["storage"] == (1 if rle else 0)
    numpy.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("storage", ["-rle", "-verbatim"])
@pytest.mark.parametrize("planes, dtype", [c for c in CASES if c[0] != 4],
                         ids=[i for i in IDS if i != "rgba8"])
def test_files_netpbm_writes(tmp_path, planes, dtype, storage):
    pnmtosgi, sgitopnm = tool("pnmtosgi"), tool("sgitopnm")
    image = make_image(23, 27, planes, dtype, seed=11 + planes)
    source = tmp_path / "in.pnm"
    write_pnm(source, image)
    path = tmp_path / "netpbm.sgi"
    path.write_bytes(run(pnmtosgi, storage, str(source)))
    assert sgiimage.info(path)["storage"] == (1 if storage == "-rle" else 0)
    expected = parse_pnm(run(sgitopnm, str(path)))
    numpy.testing.assert_array_equal(expected, image)
    numpy.testing.assert_array_equal(sgiimage.read(path), expected)
