"""The exceptions the package raises for a failed operation.

``SgiError`` is an ``OSError``. A failure the system reported (a file that
cannot be opened, created, read or written) arrives as the ``OSError``
subclass Python gives that errno, made an ``SgiError`` too: a missing file
is caught by ``except FileNotFoundError``, a refused one by
``except PermissionError``. A file that is no SGI image is an
``UnidentifiedImageError``, which is Pillow's own where Pillow is installed.
"""
from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple, Type

try:
    from PIL import UnidentifiedImageError as _PillowUnidentified
except ImportError:  # Pillow is optional
    _PillowUnidentified = None

from . import _native


class SgiError(OSError):
    """An SGI operation failed.

    ``str(error)`` says what failed and why, in one line. ``status`` is the
    library's status code (an ``sgi_status``), ``status_text`` its words,
    ``module_result`` the SGI module's own result code when the module
    reported the failure (else 0). ``errno`` and ``system_error`` are the
    system's error number where the system gave one (else None and 0),
    ``strerror`` its words, and ``filename`` the file as the caller named it.
    """

    def __init__(self, message: str, status: int = 0, status_text: str = "",
                 module_result: int = 0, system_error: int = 0,
                 filename: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.status_text = status_text
        self.module_result = module_result
        self.system_error = system_error
        self.errno = system_error or None
        self.strerror = os.strerror(system_error) if system_error else None
        self.filename = filename

    def __str__(self) -> str:
        return self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_rebuilt, (self.message, self.status, self.status_text, self.module_result,
                           self.system_error, self.filename))


if _PillowUnidentified is not None:
    class UnidentifiedImageError(SgiError, _PillowUnidentified):
        """The file is not an SGI image (Pillow's ``UnidentifiedImageError``
        too)."""
else:
    class UnidentifiedImageError(SgiError):  # type: ignore[no-redef]
        """The file is not an SGI image."""


_BY_ERRNO: Dict[int, Type[SgiError]] = {}


def _class_for(status: int, system_error: int) -> Type[SgiError]:
    if status == _native.ERR_NOT_SGI:
        return UnidentifiedImageError
    if not system_error:
        return SgiError
    made = _BY_ERRNO.get(system_error)
    if made is None:
        # The subclass OSError itself chooses for this errno.
        system = type(OSError(system_error, os.strerror(system_error)))
        if system is OSError:
            made = SgiError
        else:
            made = type(f"Sgi{system.__name__}", (SgiError, system),
                        {"__module__": __name__, "__doc__": f"SgiError and {system.__name__}."})
        _BY_ERRNO[system_error] = made
    return made


def error_for(message: str, status: int, status_text: str, module_result: int = 0,
              system_error: int = 0, filename: Optional[str] = None) -> SgiError:
    """The exception for a failure of the library: SgiError, or the subclass
    that also is the system's OSError subclass for system_error."""
    return _class_for(status, system_error)(message, status, status_text, module_result,
                                            system_error, filename)


def _rebuilt(*fields: Any) -> SgiError:
    return error_for(*fields)

