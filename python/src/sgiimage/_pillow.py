"""Pillow's SGI format through the SGI module.

``register()`` replaces Pillow's SGI opener and saver. Files the package
hands over as a Pillow mode (8-bit with 1 to 4 planes, 16-bit gray) are read
through the module; other SGI files, and files Pillow reads from memory
rather than from a file descriptor, go on to Pillow's own reader.
"""
from __future__ import annotations

import io
import os
import tempfile
from typing import Any, Callable, Optional, Tuple

import numpy
from PIL import Image, ImageFile

from . import info, read, write
from ._errors import SgiError

# (bits, planes) -> Pillow mode.
_MODES = {(8, 1): "L", (8, 2): "LA", (8, 3): "RGB", (8, 4): "RGBA", (16, 1): "I;16"}
_SAVED_MODES = frozenset(_MODES.values())

_own_open: Optional[Tuple[Callable[..., Any], Optional[Callable[[bytes], Any]]]] = None
_registered = False


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"\x01\xda"


class SgiModuleImageFile(ImageFile.ImageFile):
    """An SGI file read through the SGI module."""

    format = "SGI"
    format_description = "SGI image file (through the SGI module)"

    def _open(self) -> None:
        try:
            fd = self.fp.fileno()
            described = info(fd)
        except (OSError, ValueError, AttributeError, SgiError) as error:
            raise SyntaxError(str(error)) from error
        mode = _MODES.get((described["depth"], described["planes"]))
        if mode is None:
            raise SyntaxError("an SGI image without a Pillow mode of its own")
        self._sgi_fd = fd
        self._sgi_pending = True
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow releases where mode is read-only
        else:
            self.mode = mode
        self._size = (described["columns"], described["rows"])
        self.info["compression"] = "rle" if described["storage"] else "none"
        self.tile = []

    def load(self) -> Any:
        if getattr(self, "_sgi_pending", False):
            self._sgi_pending = False
            array = numpy.ascontiguousarray(read(self._sgi_fd))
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
    except SyntaxError:
        if _own_open is None:
            raise
        fp.seek(0)
        return _own_open[0](fp, filename)


def _save(im: Image.Image, fp: Any, filename: Any) -> None:
    if im.mode not in _SAVED_MODES:
        raise ValueError(f"cannot write mode {im.mode} as SGI")
    array = numpy.asarray(im)
    try:
        fd = fp.fileno()
    except (AttributeError, io.UnsupportedOperation):
        fd = None
    if fd is not None:
        fp.flush()
        write(fd, array, rle=True)
        os.lseek(fd, 0, os.SEEK_END)
        fp.seek(0, os.SEEK_END)
        return
    # A file object without a descriptor: through a file of our own.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.sgi")
        write(path, array, rle=True)
        with open(path, "rb") as written:
            fp.write(written.read())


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
