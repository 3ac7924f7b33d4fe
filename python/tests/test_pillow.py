"""The Pillow plugin: Image.open through the module, img.save run-length,
and Pillow's own reader for what the plugin does not take."""
import io
import struct
import subprocess
import sys

import numpy
import pytest
from PIL import Image, ImageFile

import sgiimage
from conftest import make_image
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
    path = tmp_path / "saved.sgi"
    Image.fromarray(image, mode).save(path)
    assert sgiimage.info(path)["storage"] == 1
    numpy.testing.assert_array_equal(sgiimage.read(path), image)


def rounded_to_8_bits(image, top=65535):
    return ((image.astype(numpy.uint32) * 255 + top // 2) // top).astype(numpy.uint8)


# 16-bit files of 2 to 4 planes: the nearest Pillow mode, from the module.
WIDE = [("LA", 2), ("RGB", 3), ("RGBA", 4)]


@pytest.mark.parametrize("rle", [True, False], ids=["rle", "verbatim"])
@pytest.mark.parametrize("mode, planes", WIDE, ids=[m for m, _ in WIDE])
def test_16_bit_colour_opens_through_the_module_rounded_to_8_bits(tmp_path, mode, planes, rle):
    image = make_image(9, 10, planes, numpy.uint16, seed=5)
    path = tmp_path / "wide16.sgi"
    sgiimage.write(path, image, rle=rle)
    with Image.open(path) as im:
        assert isinstance(im, _pillow.SgiModuleImageFile)
        assert im.mode == mode and im.info["bits"] == 16
        got = numpy.asarray(im)
    numpy.testing.assert_array_equal(got, rounded_to_8_bits(image))
    # Pillow's own reader keeps each sample's high byte, which rounding does not.
    assert numpy.any(got != (image >> 8).astype(numpy.uint8))


def test_16_bit_samples_are_rounded_from_the_files_range(tmp_path):
    # A verbatim 12-bit file: pixmax 4095, three planes of 3 x 4 samples.
    rows, columns, planes = 3, 4, 3
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, 2, 3, columns, rows, planes, 0, 4095)
    samples = numpy.tile(numpy.array([0, 2048, 4095], dtype=">u2")[:, None, None],
                         (1, rows, columns))
    path = tmp_path / "12bit.sgi"
    path.write_bytes(bytes(header) + samples.tobytes())
    stored = sgiimage.read(path)
    with Image.open(path) as im:
        got = numpy.asarray(im)
    numpy.testing.assert_array_equal(got, rounded_to_8_bits(stored, 4095))
    assert got[0, 0].tolist() == [0, 128, 255]


def sources(path):
    data = path.read_bytes()
    return {"path": lambda: path, "open(rb)": lambda: open(path, "rb"),
            "BytesIO": lambda: io.BytesIO(data)}


@pytest.mark.parametrize("source", ["path", "open(rb)", "BytesIO"])
@pytest.mark.parametrize("mode, planes, dtype", MODES + [("RGB", 3, numpy.uint16)],
                         ids=[m[0] for m in MODES] + ["RGB16"])
def test_paths_and_file_objects_open_through_the_module(tmp_path, source, mode, planes, dtype):
    image = make_image(12, 14, planes, dtype, seed=planes)
    path = tmp_path / "src.sgi"
    sgiimage.write(path, image)
    given = sources(path)[source]()
    try:
        with Image.open(given) as im:
            assert isinstance(im, _pillow.SgiModuleImageFile)
            assert im.mode == mode
            expected = image if mode != "RGB" or dtype == numpy.uint8 else rounded_to_8_bits(image)
            numpy.testing.assert_array_equal(numpy.asarray(im), expected)
    finally:
        if hasattr(given, "close"):
            given.close()


def test_a_file_the_module_refuses_goes_to_pillows_reader_saying_why(tmp_path):
    # A colour-map field of 1: Pillow's reader ignores it, the module does not.
    image = make_image(5, 6, 3, numpy.uint8, seed=6)
    path = tmp_path / "colormap.sgi"
    sgiimage.write(path, image, rle=False)
    data = bytearray(path.read_bytes())
    data[104:108] = (1).to_bytes(4, "big")
    path.write_bytes(bytes(data))
    with Image.open(path) as im:
        assert not isinstance(im, _pillow.SgiModuleImageFile)
        assert im.info["sgiimage"].startswith("read by Pillow's own reader: ")
        assert str(path) in im.info["sgiimage"]
        numpy.testing.assert_array_equal(numpy.asarray(im), image)


def test_the_decompression_bomb_guard_sees_the_size_before_decoding(tmp_path, monkeypatch):
    path = tmp_path / "bomb.sgi"
    sgiimage.write(path, numpy.zeros((40, 50), numpy.uint8))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 40 * 50 // 2 - 1)
    for given in (path, io.BytesIO(path.read_bytes())):
        with pytest.raises(Image.DecompressionBombError):
            Image.open(given)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 40 * 50 - 1)
    with pytest.warns(Image.DecompressionBombWarning):
        Image.open(path).close()


@pytest.mark.parametrize("mode, planes, dtype", MODES, ids=[m[0] for m in MODES])
def test_save_to_file_objects_through_the_module(tmp_path, mode, planes, dtype):
    image = make_image(8, 11, planes, dtype, seed=3)
    buffer = io.BytesIO()
    Image.fromarray(image, mode).save(buffer, format="SGI")
    with open(tmp_path / "f.sgi", "wb") as f:
        Image.fromarray(image, mode).save(f, format="SGI", rle=False)
    assert buffer.getvalue() == sgiimage.encode(image)
    assert (tmp_path / "f.sgi").read_bytes() == sgiimage.encode(image, rle=False)


def test_re_encoding_keeps_the_image_name(tmp_path):
    image = make_image(6, 7, 3, numpy.uint8, seed=4)
    sgiimage.write(tmp_path / "named.sgi", image, imagename="pil_rgb8")
    with Image.open(tmp_path / "named.sgi") as im:
        assert im.info["imagename"] == "pil_rgb8"
        im.save(tmp_path / "again.sgi")
        im.save(tmp_path / "renamed.sgi", imagename="another")
    assert sgiimage.info(tmp_path / "again.sgi")["imagename"] == "pil_rgb8"
    assert sgiimage.info(tmp_path / "renamed.sgi")["imagename"] == "another"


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


def truncated(tmp_path, rle, keep):
    """An RGB file of 40 x 50 cut to `keep` bytes (a negative `keep`: that many
    bytes off its end), and the image it held."""
    image = make_image(40, 50, 3, numpy.uint8, seed=12)
    path = tmp_path / "cut.sgi"
    data = sgiimage.encode(image, rle=rle)
    path.write_bytes(data[:keep])
    return path, image


# (run-length, bytes kept, planes whole before the cut)
CUTS = {
    "verbatim, in plane 0": (False, 600, 0),
    "verbatim, in plane 1": (False, 512 + 2000 + 1000, 1),
    "verbatim, in plane 2": (False, -100, 2),
    "run-length, in the tables": (True, 600, 0),
    "run-length, in the last plane": (True, -100, 2),
}


@pytest.mark.parametrize("kind", list(CUTS))
def test_a_truncated_file_raises_os_error_or_loads_what_it_holds(tmp_path, monkeypatch, kind):
    rle, keep, whole = CUTS[kind]
    path, image = truncated(tmp_path, rle, keep)
    with Image.open(path) as im:
        assert isinstance(im, _pillow.SgiModuleImageFile)
        assert (im.mode, im.size) == ("RGB", (50, 40))
        with pytest.raises(OSError) as caught:
            im.load()
        assert "truncated" in str(caught.value) and str(path) in str(caught.value)
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as im:
        got = numpy.asarray(im)
        assert im.info["sgiimage"].startswith(f"truncated: {whole} of 3 planes read")
    # The planes before the cut as they were; the module hands over no part
    # of the plane it could not read, so from there on the planes are 0.
    numpy.testing.assert_array_equal(got[:, :, :whole], image[:, :, :whole])
    assert not got[:, :, whole:].any()


def test_a_damaged_file_raises_also_when_truncated_images_load(tmp_path, monkeypatch):
    image = make_image(10, 12, 3, numpy.uint8, seed=13)
    data = bytearray(sgiimage.encode(image))
    struct.pack_into(">I", data, 512 + 4 * 3, len(data) + 4096)  # a row's start past the end
    (tmp_path / "bad.sgi").write_bytes(bytes(data))
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(tmp_path / "bad.sgi") as im:
        with pytest.raises(OSError, match="damaged"):
            im.load()


def test_the_image_is_decoded_into_memory_of_its_own(tmp_path):
    image = make_image(20, 30, 3, numpy.uint8, seed=14)
    sgiimage.write(tmp_path / "own.sgi", image)
    with Image.open(tmp_path / "own.sgi") as im:
        im.load()
        assert im.readonly == 0  # not a view of an array that Pillow would copy on change
        im.putpixel((0, 0), (1, 2, 3))
        assert im.getpixel((0, 0)) == (1, 2, 3)
        numpy.testing.assert_array_equal(numpy.asarray(im)[1:], image[1:])
        # The padding byte of Pillow's RGB pixels is what Pillow's own decoders leave.
        assert set(im.tobytes("raw", "RGBX")[3::4]) == {255}


def test_16_bit_samples_above_the_headers_pixmax_are_rounded_from_the_full_range(tmp_path):
    rows, columns, planes = 2, 3, 3
    header = bytearray(512)
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, 2, 3, columns, rows, planes, 0, 4095)
    samples = numpy.full((planes, rows, columns), 2048, dtype=">u2")
    samples[2, 1, 2] = 60000  # in the last plane, after two planes rounded from 0..4095
    path = tmp_path / "over.sgi"
    path.write_bytes(bytes(header) + samples.tobytes())
    with Image.open(path) as im:
        got = numpy.asarray(im)
    numpy.testing.assert_array_equal(got, rounded_to_8_bits(sgiimage.read(path)))


PEAK = r"""
import sys
from PIL import Image
if sys.argv[2] == "plugin":
    import sgiimage
    sgiimage.register_pillow()
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
with Image.open(sys.argv[1]) as im:
    im.load()
    print(type(im).__name__, peak() - before)
"""


def test_loading_a_run_length_rgb_file_peaks_below_pillows_own_reader(tmp_path):
    # Each load in an interpreter of its own; its high-water mark (VmHWM)
    # starts afresh at exec, where ru_maxrss would keep this process's.
    image = make_image(1500, 2500, 3, numpy.uint8, seed=15)
    sgiimage.write(tmp_path / "big.sgi", image)
    del image
    peaks = {}
    for route in ("plugin", "pillow"):
        out = subprocess.run([sys.executable, "-c", PEAK, str(tmp_path / "big.sgi"), route],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        peaks[out[0]] = int(out[1])
    # Pillow's own: its image (4 bytes a pixel) and the whole file; the
    # plugin: the image and the module's plane buffer (1 byte a pixel).
    assert peaks["SgiModuleImageFile"] < 0.9 * peaks["SgiImageFile"], peaks


def test_a_pillow_that_does_not_tell_its_rows_loads_through_an_array(tmp_path, monkeypatch):
    monkeypatch.setattr(_pillow, "_lines", lambda core: 0)
    for planes, dtype in ((1, numpy.uint8), (3, numpy.uint8), (4, numpy.uint16)):
        image = make_image(9, 11, planes, dtype)
        sgiimage.write(tmp_path / "a.sgi", image)
        with Image.open(tmp_path / "a.sgi") as im:
            expected = image if dtype == numpy.uint8 else rounded_to_8_bits(image)
            numpy.testing.assert_array_equal(numpy.asarray(im), expected)
    path, _ = truncated(tmp_path, False, 600)
    with Image.open(path) as im, pytest.raises(OSError, match="truncated"):
        im.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as im:
        assert not numpy.asarray(im).any()
