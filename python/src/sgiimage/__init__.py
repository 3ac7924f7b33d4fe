"""SGI images as NumPy arrays, through the SGI module.

Every operation goes through the SGI module (``libSGI.so``) by way of
``libsgiimage``, both carried inside this package. Arrays are H x W (one
plane) or H x W x C (C planes), of ``uint8`` or ``uint16``; 16-bit samples
are read as the file holds them. The GIL is released while the module works,
and operations from several threads run one after the other inside the
module (it takes one operation at a time in a process).

A file is named by a path (``str``, ``bytes`` or ``os.PathLike``) or given
as an open, seekable file descriptor (``int``), read and written from its
first byte. A write by path replaces the file only when it succeeded.
"""
from __future__ import annotations

import os
from typing import Any, Dict, Union

import numpy

from . import _native
from ._errors import SgiError

__all__ = ["SgiError", "info", "is_sgi", "module_path", "read", "register_pillow", "write"]
__version__ = _native.version()

FileTarget = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", int]


def _target(file: FileTarget) -> Union[bytes, int]:
    if isinstance(file, bool):
        raise TypeError("a path or a file descriptor, not a bool")
    if isinstance(file, int):
        return file
    return os.fsencode(file)


def read(file: FileTarget) -> numpy.ndarray:
    """Reads an SGI image into a new array.

    Returns an H x W array for one plane, H x W x C for C planes, of
    ``uint8`` for 8-bit files and ``uint16`` for 16-bit ones (the file's
    values, unscaled). Raises SgiError when the file cannot be read.
    """
    return _native.read(_target(file))


def write(file: FileTarget, array: Any, rle: bool = True, sample_maximum: int = 0) -> None:
    """Writes an H x W or H x W x C ``uint8``/``uint16`` array as an SGI file.

    ``rle`` chooses run-length storage (the default) or verbatim. 16-bit
    samples run from 0 to ``sample_maximum`` (0: 65535); the module keeps
    32769 levels of that range, so full-range samples read back within 1.
    Raises SgiError when the file cannot be written; TypeError or ValueError
    for an array of another type or shape.
    """
    if not isinstance(array, numpy.ndarray):
        array = numpy.asarray(array)
    _native.write(_target(file), array, bool(rle), int(sample_maximum))


def info(file: FileTarget) -> Dict[str, Any]:
    """Describes an SGI file without reading its planes.

    The keys: the header's fields as the file holds them (``magic``,
    ``storage``, ``bpc``, ``dimension``, ``xsize``, ``ysize``, ``zsize``,
    ``pixmin``, ``pixmax``, ``colormap``, ``imagename``), ``file_size``, and
    the image as the module describes it (``mode``, ``columns``, ``rows``,
    ``depth``, ``planes``, ``row_stride``, ``sample_maximum``).
    """
    return _native.info(_target(file))


def is_sgi(file: FileTarget) -> bool:
    """Whether the module takes the file for an SGI image (its quick test).

    Raises SgiError only when the test cannot be made (a missing file).
    """
    return _native.is_sgi(_target(file))


def module_path() -> str:
    """The SGI module this package uses."""
    return _native.module_path()


def register_pillow() -> None:
    """Makes Pillow open and save SGI files through the module.

    After it, ``PIL.Image.open("x.sgi")`` reads 8-bit images of 1 to 4 planes
    (modes L, LA, RGB, RGBA) and 16-bit gray ones (``I;16``) through the
    module, other SGI files through Pillow's own reader; ``img.save("x.sgi")``
    writes those modes run-length.
    """
    from . import _pillow

    _pillow.register()
