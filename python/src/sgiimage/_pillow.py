"""Pillow's SGI format through the SGI module.

``register()`` replaces Pillow's SGI opener and saver. Files of 1 to 4
planes, from paths and file objects alike, are read through the module:
8-bit ones as L, LA, RGB or RGBA; 16-bit gray as ``I;16`` with the file's
values; 16-bit files of 2 to 4 planes as LA, RGB or RGBA, the nearest modes
Pillow has, each sample rounded to 8 bits from the file's range. Only a file
the module refuses goes on to Pillow's own reader; the image's
``info["sgiimage"]`` then holds the module's reason. The size is known
before anything is decoded, so Pillow's decompression-bomb guard sees it.
"""
from __future__ import annotations

from typing import Any, Callable, Optional, Tuple

import numpy
from PIL import Image, ImageFile

from . import _header_size, info, read, write
from ._errors import SgiError

_TOO_LARGE = 14  # the library's SGI_ERR_TOO_LARGE

# (bits, planes) -> Pillow mode.
_MODES = {(8, 1): "L", (8, 2): "LA", (8, 3): "RGB", (8, 4): "RGBA", (16, 1): "I;16",
          (16, 2): "LA", (16, 3): "RGB", (16, 4): "RGBA"}
_SAVED_MODES = frozenset(("L", "LA", "RGB", "RGBA", "I;16"))

_own_open: Optional[Tuple[Callable[..., Any], Optional[Callable[[bytes], Any]]]] = None
_registered = False


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"\x01\xda"


def _to_8_bits(array: numpy.ndarray, pixmax: int) -> numpy.ndarray:
    """16-bit samples rounded to 0..255 from the file's range: 0..pixmax when
    the header's pixmax is a 16-bit maximum that no sample exceeds, else
    0..65535."""
    top = pixmax if 256 <= pixmax <= 65535 and int(array.max(initial=0)) <= pixmax else 65535
    wide = array.astype(numpy.uint32)
    return ((wide * 255 + top // 2) // top).astype(numpy.uint8)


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
            described = info(self.fp)
        except SgiError as error:
            if error.status == _TOO_LARGE:
                raise  # not a file for Pillow's own reader either
            raise SyntaxError(str(error)) from error
        planes, depth = described["planes"], described["depth"]
        mode = _MODES.get((depth, planes))
        if mode is None:
            raise SyntaxError(f"an SGI image of {planes} planes has no Pillow mode")
        self._sgi_pending = True
        self._sgi_pixmax = described["pixmax"] if depth == 16 and mode != "I;16" else None
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow releases where mode is read-only
        else:
            self.mode = mode
        self._size = (described["columns"], described["rows"])
        self.info["compression"] = "rle" if described["storage"] else "none"
        self.info["imagename"] = described["imagename"]
        if depth == 16:
            self.info["bits"] = 16
        self.tile = []

    def load(self) -> Any:
        if getattr(self, "_sgi_pending", False):
            self._sgi_pending = False
            self.fp.seek(0)
            array = read(self.fp)
            if self._sgi_pixmax is not None:
                array = _to_8_bits(array, self._sgi_pixmax)
            array = numpy.ascontiguousarray(array)
            decoded = Image.frombuffer(self.mode, self.size, array, "raw", self.mode, 0, 1)
            self.im = decoded.im
            self.readonly = decoded.readonly
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
                self.fp = None
        return ImageFile.ImageFile.load(self)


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
