"""Pillow's SGI format through the SGI module.

``register()`` replaces Pillow's SGI opener and saver. Files of 1 to 4
planes, from paths and file objects alike, are read through the module:
8-bit ones as L, LA, RGB or RGBA; 16-bit gray as ``I;16`` with the file's
values; 16-bit files of 2 to 4 planes as LA, RGB or RGBA, the nearest modes
Pillow has, each sample rounded to 8 bits from the file's range. Only a file
the module refuses goes on to Pillow's own reader; the image's
``info["sgiimage"]`` then holds the module's reason. The size is known
before anything is decoded, so Pillow's decompression-bomb guard sees it.

Each plane the module decodes is written straight into the image's own
memory (Pillow's rows), so a load holds the image and the module's one
plane buffer, no array of the whole image beside it. A file cut short opens
from its header; its load raises the read's error (an OSError), or with
``ImageFile.LOAD_TRUNCATED_IMAGES`` keeps the planes read before the cut.
"""
from __future__ import annotations

from typing import Any, Callable, Optional, Tuple

import numpy
from PIL import Image, ImageFile

from . import _describe, _header_size, _native, _source, read, write
from ._errors import SgiError

_TRUNCATED = _native.ERR_TRUNCATED
_TOO_LARGE = _native.ERR_TOO_LARGE

# (bits, planes) -> Pillow mode.
_MODES = {(8, 1): "L", (8, 2): "LA", (8, 3): "RGB", (8, 4): "RGBA", (16, 1): "I;16",
          (16, 2): "LA", (16, 3): "RGB", (16, 4): "RGBA"}
_SAVED_MODES = frozenset(("L", "LA", "RGB", "RGBA", "I;16"))

# How Pillow's image memory holds a pixel of each mode: (bytes a pixel, the
# bytes each plane fills, a byte set in every pixel and its value, or None).
# LA keeps L in its first three bytes and alpha in the fourth; RGB a padding
# byte of 255.
_LAYOUTS = {
    "L": (1, [[0]], None),
    "LA": (4, [[0, 1, 2], [3]], None),
    "RGB": (4, [[0], [1], [2]], (3, 255)),
    "RGBA": (4, [[0], [1], [2], [3]], None),
    "I;16": (2, [[0]], None),
}

_own_open: Optional[Tuple[Callable[..., Any], Optional[Callable[[bytes], Any]]]] = None
_registered = False


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"\x01\xda"


def _top(pixmax: int) -> int:
    """The range 16-bit samples are rounded to 8 bits from: 0..pixmax when
    the header's pixmax is a 16-bit maximum, else 0..65535 (also when a
    sample turns out to exceed it)."""
    return pixmax if 256 <= pixmax <= 65535 else 65535


def _to_8_bits(array: numpy.ndarray, pixmax: int) -> numpy.ndarray:
    top = _top(pixmax) if int(array.max(initial=0)) <= pixmax else 65535
    wide = array.astype(numpy.uint32)
    return ((wide * 255 + top // 2) // top).astype(numpy.uint8)


def _lines(core: Any) -> int:
    """The address of the image memory's row pointers, or 0 where this
    Pillow does not tell it."""
    try:
        return int(dict(core.unsafe_ptrs).get("image", 0))
    except (AttributeError, TypeError, ValueError, Warning):
        return 0  # a Pillow without it, or one that warns of its end


class SgiModuleImageFile(ImageFile.ImageFile):
    """An SGI file read through the SGI module."""

    format = "SGI"
    format_description = "SGI image file (through the SGI module)"

    def _open(self) -> None:
        # Pillow's decompression-bomb guard, from the header alone, before
        # the module takes any memory for the file; the warning below the
        # error's size Pillow gives itself once the file is open.
        columns, rows = _header_size(self.fp)
        most = Image.MAX_IMAGE_PIXELS
        if most and columns * rows > 2 * most:
            Image._decompression_bomb_check((columns, rows))
        try:
            described, refused, header = _describe(self.fp)
        except SgiError as error:
            raise SyntaxError(str(error)) from error
        if refused is not None:
            if refused.status == _TOO_LARGE:
                raise refused  # not a file for Pillow's own reader either
            # A file cut short whose header is whole opens from the header;
            # loading it says it is truncated, or loads what it holds.
            if refused.status != _TRUNCATED or header is None:
                raise SyntaxError(str(refused)) from refused
            planes, depth = header["planes"], 16 if header["bpc"] == 2 else 8
            size = (header["columns"], header["rows"])
        else:
            planes, depth = described["planes"], described["depth"]
            size = (described["columns"], described["rows"])
        mode = _MODES.get((depth, planes))
        if mode is None:
            raise SyntaxError(f"an SGI image of {planes} planes has no Pillow mode")
        self._sgi_pending = True
        self._sgi_shape = (size[0], size[1], planes, depth)
        self._sgi_pixmax = described["pixmax"] if depth == 16 and mode != "I;16" else None
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow releases where mode is read-only
        else:
            self.mode = mode
        self._size = size
        self.info["compression"] = "rle" if described["storage"] else "none"
        self.info["imagename"] = described["imagename"]
        if depth == 16:
            self.info["bits"] = 16
        self.tile = []

    def _decode_into(self, core: Any, lines: int) -> None:
        """Decodes the file straight into the image memory core."""
        columns, rows, planes, depth = self._sgi_shape
        pixel, places, fill = _LAYOUTS[self.mode]
        top = _top(self._sgi_pixmax) if self._sgi_pixmax is not None else 65535
        fill_at, fill_value = fill if fill is not None else (-1, 0)
        while True:
            self.fp.seek(0)
            with _source(self.fp, peek=False) as (target, name):
                fault, handed, over_top = _native.read_into_lines(
                    target, name, lines, columns, rows, planes, depth, pixel, places, fill_at,
                    fill_value, top)
            if not over_top:
                break
            top = 65535  # a sample above the header's pixmax: the full range
        if fault is not None:
            if fault.status != _TRUNCATED or not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise fault
            # The planes the module handed over before the cut are in the
            # image; the module hands over no part of a plane it could not
            # read whole, so the planes from the cut on stay 0.
            self.info["sgiimage"] = (f"truncated: {handed} of {planes} planes read "
                                     f"({fault})")

    def load(self) -> Any:
        if getattr(self, "_sgi_pending", False):
            self._sgi_pending = False
            core = Image.core.new(self.mode, self.size)
            lines = _lines(core)
            if lines:
                self._decode_into(core, lines)
                self.im = core
                self.readonly = 0
            else:
                self._load_through_array()
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
                self.fp = None
        return ImageFile.ImageFile.load(self)

    def _load_through_array(self) -> None:
        """For a Pillow that does not tell where its image memory lies: the
        image read into an array, then copied into Pillow's memory."""
        self.fp.seek(0)
        try:
            array = read(self.fp)
        except SgiError as fault:
            if fault.status != _TRUNCATED or not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise
            columns, rows, planes, depth = self._sgi_shape
            self.im = Image.core.new(self.mode, self.size)
            self.info["sgiimage"] = f"truncated: 0 of {planes} planes read ({fault})"
            return
        if self._sgi_pixmax is not None:
            array = _to_8_bits(array, self._sgi_pixmax)
        array = numpy.ascontiguousarray(array)
        decoded = Image.frombuffer(self.mode, self.size, array, "raw", self.mode, 0, 1)
        self.im = decoded.im
        self.readonly = decoded.readonly


def _open(fp: Any, filename: Any = None) -> Image.Image:
    try:
        return SgiModuleImageFile(fp, filename)
    except SyntaxError as refused:
        if _own_open is None:
            raise
        fp.seek(0)
        try:
            image = _own_open[0](fp, filename)
        except (SyntaxError, ValueError, IndexError, TypeError):
            raise refused from None
        image.info["sgiimage"] = f"read by Pillow's own reader: {refused}"
        return image


def _save(im: Image.Image, fp: Any, filename: Any) -> None:
    if im.mode not in _SAVED_MODES:
        raise ValueError(f"cannot write mode {im.mode} as SGI; the modes are "
                         f"{', '.join(sorted(_SAVED_MODES))}")
    imagename = im.encoderinfo.get("imagename", im.info.get("imagename"))
    rle = im.encoderinfo.get("rle", True)
    write(fp, numpy.asarray(im), rle=bool(rle), imagename=imagename)


def register() -> None:
    global _own_open, _registered
    if _registered:
        return
    # Pillow's own plugins first, so that none of them replaces ours later.
    Image.init()
    _own_open = Image.OPEN.get("SGI")
    Image.register_open(SgiModuleImageFile.format, _open, _accept)
    Image.register_save(SgiModuleImageFile.format, _save)
    for extension in (".sgi", ".bw", ".rgb", ".rgba"):
        Image.register_extension(SgiModuleImageFile.format, extension)
    _registered = True
