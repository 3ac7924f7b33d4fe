"""SGI images as NumPy arrays, through the SGI module.

Every operation goes through the SGI module (``libSGI.so``) by way of
``libsgiimage``, both carried inside this package. Arrays are H x W (one
plane) or H x W x C (C planes), of ``uint8`` or ``uint16``; 16-bit samples
are read as the file holds them. The GIL is released while the module works,
and operations from several threads run one after the other inside the
module (it takes one operation at a time in a process).

A file is any of:

- a path: ``str``, ``os.PathLike`` or ``bytes`` holding no zero byte (what
  ``os.fsencode`` gives). A write by path replaces the file only when it
  succeeded, following symbolic links and keeping the old file's
  permission bits;
- an open, seekable file descriptor (``int``), read and written from its
  first byte (a write cuts a regular file to the length written);
- a binary file object: one with ``read`` (and ``seek``, for ``info`` and
  ``is_sgi``) to read from, or with ``write`` to write to: files from
  ``open``, ``io.BytesIO``, ``tempfile`` files, ``gzip`` files and the like.
  A read takes the object's bytes from its position to its end and leaves
  it at the end; a write writes at its position and leaves it after the
  image; ``info`` and ``is_sgi`` leave it where it was;
- for reading, the file's contents as ``bytes``, ``bytearray`` or
  ``memoryview`` (``bytes`` that are empty, hold a zero byte, as every SGI
  file does, or begin with the SGI magic number's first byte are contents,
  not a path).
  ``encode`` gives a file's contents as ``bytes``.

Errors name the file as the caller gave it: its path, the name of a file
object, the path a descriptor is open on, or ``<bytes>`` and the like.
``SgiError`` is an ``OSError``: one the system reported is also the
``OSError`` subclass of its errno (``FileNotFoundError``,
``PermissionError``, ...) with ``errno`` and ``filename``; a file that is
no SGI image raises ``UnidentifiedImageError`` (Pillow's own too, where
Pillow is installed).

``sgiimage.dask`` reads frame sequences as Dask arrays and writes them
back, frame by frame; it imports Dask, which this package alone does not.
"""
from __future__ import annotations

import atexit
import errno
import fcntl
import io
import operator
import os
import select
import stat
import tempfile
from contextlib import contextmanager
from typing import Any, Dict, Iterator, Optional, Tuple, Union

import numpy

from . import _native
from ._errors import SgiError, UnidentifiedImageError, error_for

__all__ = ["NO_MEMORY_LIMIT", "SgiError", "UnidentifiedImageError", "check", "copy_threads",
           "default_memory_limit", "encode", "info", "is_sgi", "memory_limit", "module_path",
           "parallel_operations", "read", "read_header", "register_pillow", "set_copy_threads",
           "set_memory_limit", "set_parallel_operations", "write"]
__version__ = _native.package_version

FileTarget = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", int, Any]

_MAGIC = b"\x01\xda"

#: ``max_memory`` and ``set_memory_limit`` take it for no limit at all.
NO_MEMORY_LIMIT: int = _native.NO_MEMORY_LIMIT
_NAME_BYTES = 79
_CHUNK = 1 << 20

# Interpreter exit does not wait for daemon threads; this waits a while for
# their operations, so that none is cut off inside the module (a write by
# path then leaves no half-made file behind).
_EXIT_WAIT_SECONDS = 10.0
atexit.register(_native.wait_for_operations, _EXIT_WAIT_SECONDS)


# ---- where a file comes from and goes to ----

def _descriptor_name(fd: int) -> str:
    """The path a descriptor is open on, or "descriptor N"."""
    try:
        path = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        return f"descriptor {fd}"
    if path.startswith("/") and not path.endswith(" (deleted)"):
        return path
    return f"descriptor {fd}"


def _object_name(file: Any) -> str:
    name = getattr(file, "name", None)
    if isinstance(name, (str, bytes)) and name:
        return os.fsdecode(name)
    if isinstance(name, int) and not isinstance(name, bool):
        return _descriptor_name(name)
    return f"<{type(file).__name__}>"


def _is_contents(file: Any) -> bool:
    if isinstance(file, (bytearray, memoryview)):
        return True
    # No path is empty, holds a zero byte or begins with the magic number's first byte.
    return isinstance(file, bytes) and (not file or b"\0" in file or file[:1] == _MAGIC[:1])


def _is_path(file: Any) -> bool:
    return isinstance(file, (str, bytes, os.PathLike))


def _own_descriptor(file: Any) -> Optional[int]:
    """The descriptor of a file object that is a view of exactly that
    descriptor's bytes (a file from open(), or a tempfile wrapper of one),
    when it is a seekable regular file; None for any other object (a gzip
    file's descriptor is that of its compressed bytes)."""
    inner = getattr(file, "file", None)
    if isinstance(inner, io.IOBase) and not isinstance(file, io.IOBase):
        file = inner  # tempfile's wrappers
    raw = getattr(file, "raw", file)
    if type(raw) is not io.FileIO or raw.closed:
        return None
    try:
        fd = raw.fileno()
        if not stat.S_ISREG(os.fstat(fd).st_mode) or not file.seekable():
            return None
    except (OSError, ValueError):
        return None
    return fd


def _appends(fd: int) -> bool:
    return bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND)


def _binary(data: Any, file: Any) -> Any:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{_object_name(file)} is not a binary file: its read gave "
                        f"{type(data).__name__}, not bytes")
    return data


def _anonymous_file() -> int:
    """A descriptor of a new file that has no name."""
    if hasattr(os, "memfd_create"):
        try:
            return os.memfd_create("sgiimage", os.MFD_CLOEXEC)
        except OSError:
            pass
    with tempfile.TemporaryFile() as made:
        return os.dup(made.fileno())


def _write_all(fd: int, data: Any) -> None:
    with memoryview(data) as view, view.cast("B") as flat:
        at = 0
        while at < len(flat):
            at += os.write(fd, flat[at:at + _CHUNK])


def _wait_until_writable(file: Any) -> bool:
    """Waits until the descriptor under a file object can take more bytes;
    False when the object has no descriptor to wait on."""
    try:
        fd = file.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    if not isinstance(fd, int) or isinstance(fd, bool) or fd < 0:
        return False
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    poller.poll()  # a hung-up or failed descriptor wakes it too: the next write says why
    return True


def _copy_out(source: int, file: Any, name: str) -> None:
    """Copies the descriptor source, from where it stands to its end, into the
    file object. A write() that takes nothing for now (None from a raw file
    that does not block, or BlockingIOError from a buffered one) waits until
    the descriptor under the object can take more, or raises BlockingIOError
    with the bytes written so far when it has none; one that takes 0 bytes
    raises OSError. Every byte is taken or the copy raises."""
    total = 0
    while True:
        chunk = os.read(source, _CHUNK)
        if not chunk:
            return
        view = memoryview(chunk)
        while view:
            try:
                written = file.write(view)
            except BlockingIOError as blocked:
                written = blocked.characters_written
                total += written
                view = view[written:]
                if not _wait_until_writable(file):
                    blocked.characters_written = total
                    raise
                continue
            if written is None:
                if _wait_until_writable(file):
                    continue
                raise BlockingIOError(errno.EAGAIN, f"cannot write {name}: its write() took "
                                      f"none of the image for now, {total} bytes were written",
                                      total)
            if isinstance(written, bool) or not isinstance(written, int) or \
                    not 0 <= written <= len(view):
                raise TypeError(f"cannot write {name}: its write() answered {written!r}, not "
                                f"a count of bytes from 0 to {len(view)}")
            if written == 0:
                raise OSError(f"cannot write {name}: its write() took none of {len(view)} "
                              f"bytes, {total} bytes were written")
            total += written
            view = view[written:]


@contextmanager
def _contents_file(data: Any) -> Iterator[int]:
    fd = _anonymous_file()
    try:
        _write_all(fd, data)
        yield fd
    finally:
        os.close(fd)


@contextmanager
def _source(file: Any, peek: bool) -> Iterator[Tuple[Union[bytes, int], Optional[str]]]:
    """(what _native takes, the name for messages) for a file to read. A
    file object is left at its end, or where it was when peek."""
    if isinstance(file, bool):
        raise TypeError("a file is a path, a descriptor, a file object or bytes, not a bool")
    if isinstance(file, int):
        yield file, _descriptor_name(file)
        return
    if _is_contents(file):
        with _contents_file(file) as fd:
            yield fd, "<bytes>" if isinstance(file, bytes) else f"<{type(file).__name__}>"
        return
    if _is_path(file):
        yield os.fsencode(file), None
        return
    if not callable(getattr(file, "read", None)):
        raise TypeError("a file is a path, a descriptor, a file object with read() or bytes, "
                        f"not {type(file).__name__}")
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"{_object_name(file)} is open in text mode; open it in binary mode "
                        "('rb')")
    name = _object_name(file)
    seekable = callable(getattr(file, "seekable", None)) and file.seekable()
    start = file.tell() if seekable else None
    fd = _own_descriptor(file)
    if fd is not None and start == 0:
        if callable(getattr(file, "flush", None)):
            file.flush()  # bytes written through the object reach the descriptor
        try:
            yield fd, name
        finally:
            # A seek from the end reaches the descriptor (one inside a
            # buffered object's buffer would not), which the library moved.
            file.seek(0, os.SEEK_END)
            if peek:
                file.seek(start)
        return
    data = _binary(file.read(), file)
    if peek and start is not None:
        file.seek(start)
    with _contents_file(data) as fd:
        yield fd, name


# ---- arguments ----

def _array(array: Any) -> numpy.ndarray:
    if not isinstance(array, numpy.ndarray):
        array = numpy.asarray(array)
    if array.dtype.kind != "u" or array.dtype.itemsize not in (1, 2):
        raise TypeError(f"sgiimage.write takes uint8 or uint16 arrays, not {array.dtype}")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    if array.ndim not in (2, 3):
        raise ValueError("sgiimage.write takes an H x W or H x W x C array, not one of "
                         f"{array.ndim} dimension{'s' if array.ndim != 1 else ''}")
    rows, columns = array.shape[:2]
    planes = array.shape[2] if array.ndim == 3 else 1
    if rows < 1 or columns < 1 or planes < 1:
        raise ValueError(f"the array of shape {array.shape} holds no samples")
    return array


def _sample_maximum(value: Any, depth: int) -> int:
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"sample_maximum is a whole number, not {type(value).__name__}") from None
    if not 0 <= value <= 65535:
        raise ValueError(f"sample_maximum is the largest 16-bit sample, 1 to 65535 (or 0 for "
                         f"65535), not {value}")
    if depth == 8 and value not in (0, 255):
        raise ValueError(f"sample_maximum is for 16-bit arrays; 8-bit samples run to 255, "
                         f"not {value}")
    return value


def _imagename(name: Any) -> bytes:
    """The bytes the header stores for a name: a str's UTF-8 (characters a
    bytes name was decoded to with surrogateescape come back as those
    bytes), bytes as they are; none: empty."""
    if name is None:
        return b""
    if isinstance(name, str):
        try:
            name = name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raise ValueError(f"the image name {name!r} holds a lone surrogate, which UTF-8 "
                             "does not encode") from None
    elif isinstance(name, (bytes, bytearray)):
        name = bytes(name)
    else:
        raise TypeError(f"the image name is a str or bytes, not {type(name).__name__}")
    if b"\0" in name:
        raise ValueError("the image name holds a zero byte")
    if len(name) > _NAME_BYTES:
        raise ValueError(f"the image name takes at most {_NAME_BYTES} bytes, not {len(name)}")
    return name


def _text(name: bytes) -> str:
    """A name the header holds, as text: UTF-8, other bytes as surrogateescape
    gives them (so that name.encode("utf-8", "surrogateescape") gives the
    bytes back)."""
    return name.decode("utf-8", "surrogateescape")


# ---- the operations ----

def _memory_bytes(value: Any, what: str) -> int:
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} is a number of bytes, not {type(value).__name__}") from None
    if not 1 <= value <= NO_MEMORY_LIMIT:
        raise ValueError(f"{what} is a number of bytes from 1 to NO_MEMORY_LIMIT, not {value}")
    return value


def read(file: FileTarget, max_memory: Optional[int] = None) -> numpy.ndarray:
    """Reads an SGI image into a new array.

    Returns an H x W array for one plane, H x W x C for C planes, of
    ``uint8`` for 8-bit files and ``uint16`` for 16-bit ones (the file's
    values, unscaled). Raises SgiError when the file cannot be read
    (FileNotFoundError and the like when the system refused it,
    UnidentifiedImageError when it is no SGI image).

    ``max_memory`` is the most bytes the read may take (the array, the
    module's plane buffer and, for a run-length file, its tables and packed
    data); None: the process's limit (``memory_limit()``); NO_MEMORY_LIMIT:
    none. A file whose header asks for more is refused before any of it is
    taken, with SgiError of status 14 ("too large: ...").
    """
    limit = 0 if max_memory is None else _memory_bytes(max_memory, "max_memory")
    with _source(file, peek=False) as (target, name):
        return _native.read(target, name, limit)


def set_memory_limit(max_memory: Optional[int]) -> None:
    """Sets the process's limit for every read and write (and ``info``)
    that gives none: bytes, NO_MEMORY_LIMIT for none, or None for the
    default (``default_memory_limit()``)."""
    _native.set_memory_limit(0 if max_memory is None else _memory_bytes(max_memory, "the limit"))


def memory_limit() -> int:
    """The process's limit in bytes (NO_MEMORY_LIMIT: none)."""
    return _native.memory_limit()


def default_memory_limit() -> int:
    """Half the machine's physical memory, at most 4 GiB."""
    return _native.default_memory_limit()


def set_copy_threads(threads: Optional[int]) -> None:
    """Sets the most threads of the library's own that a read into an array
    and a write from one use to move the samples between the module's
    planes and the array's pixels, the calling thread included: 1 for the
    calling thread alone, None for the default (the processors the process
    may run on decide). The bytes are the same at any count. The module's
    own threads are another matter (the SGI_THREADS environment variable)."""
    if threads is None:
        _native.set_copy_threads(0)
        return
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads is a count, not {type(threads).__name__}") from None
    if count < 1:
        raise ValueError(f"threads is a count of 1 or more, or None, not {count}")
    _native.set_copy_threads(min(count, 2**31 - 1))


def copy_threads() -> int:
    """The most threads of the library's own an operation started now uses."""
    return _native.copy_threads()


def set_parallel_operations(operations: Optional[int]) -> None:
    """Sets how many reads and writes may run at the same time in this
    process, each in an instance of the module of its own (threads of a
    ThreadPoolExecutor, Dask's threaded scheduler): 1 runs them one after
    another, None the default (the processors the process may run on). At
    most MAX_PARALLEL_OPERATIONS; a larger count runs that many. The bytes
    and arrays are the same at any count."""
    if operations is None:
        _native.set_parallel_operations(0)
        return
    try:
        count = operator.index(operations)
    except TypeError:
        raise TypeError(f"operations is a count, not {type(operations).__name__}") from None
    if count < 1:
        raise ValueError(f"operations is a count of 1 or more, or None, not {count}")
    _native.set_parallel_operations(min(count, _native.MAX_PARALLEL_OPERATIONS))


def parallel_operations() -> int:
    """How many reads and writes may run at the same time now."""
    return _native.parallel_operations()


def write(file: FileTarget, array: Any, rle: bool = True, sample_maximum: int = 0,
          imagename: Optional[Union[str, bytes]] = None) -> None:
    """Writes an H x W or H x W x C ``uint8``/``uint16`` array as an SGI file.

    ``rle`` chooses run-length storage (the default) or verbatim. 16-bit
    samples run from 0 to ``sample_maximum`` (0: 65535); a sample above it
    raises ValueError before anything is written. ``imagename`` is the name
    the header stores: a ``str`` as its UTF-8 bytes (characters that
    ``surrogateescape`` made of bytes as those bytes), ``bytes`` as they
    are, at most 79 bytes (a longer name raises ValueError; it is never
    cut); None stores an empty name.

    To a file object the image goes through its ``write()``, every byte of
    it: a write that takes nothing for now (None from a raw file that does
    not block, BlockingIOError from a buffered one) waits until the
    object's descriptor can take more, and raises BlockingIOError (its
    ``characters_written`` the bytes written) when the object has no
    descriptor; a ``write()`` that takes 0 bytes raises OSError.
    Raises SgiError when the file cannot be written; TypeError or ValueError
    for an array of another type or shape, or another wrong argument.
    """
    array = _array(array)
    maximum = _sample_maximum(sample_maximum, 8 * array.dtype.itemsize)
    name_bytes = _imagename(imagename)
    if isinstance(file, bool):
        raise TypeError("a file is a path, a descriptor or a file object, not a bool")
    if isinstance(file, int):
        _native.write(file, array, bool(rle), maximum, name_bytes, _descriptor_name(file))
        return
    if _is_path(file):
        _native.write(os.fsencode(file), array, bool(rle), maximum, name_bytes)
        return
    if not callable(getattr(file, "write", None)):
        raise TypeError("a file is a path, a descriptor or a file object with write(), "
                        f"not {type(file).__name__}")
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"{_object_name(file)} is open in text mode; open it in binary mode "
                        "('wb')")
    name = _object_name(file)
    fd = _own_descriptor(file)
    if fd is not None and file.tell() == 0 and os.fstat(fd).st_size == 0 and not _appends(fd):
        file.flush()
        _native.write(fd, array, bool(rle), maximum, name_bytes, name)
        file.seek(0, os.SEEK_END)
        return
    made = _anonymous_file()
    try:
        _native.write(made, array, bool(rle), maximum, name_bytes, name)
        os.lseek(made, 0, os.SEEK_SET)
        _copy_out(made, file, name)
    finally:
        os.close(made)


def encode(array: Any, rle: bool = True, sample_maximum: int = 0,
           imagename: Optional[Union[str, bytes]] = None) -> bytes:
    """The SGI file ``write`` would write for the array, as ``bytes``."""
    buffer = io.BytesIO()
    write(buffer, array, rle=rle, sample_maximum=sample_maximum, imagename=imagename)
    return buffer.getvalue()


_HEADER_KEYS = ("magic", "storage", "bpc", "dimension", "xsize", "ysize", "zsize", "pixmin",
                "pixmax", "colormap", "imagename")
_HEADER_BYTES = 512
# Failures that leave no header to show: the file cannot be opened or read,
# or no module to describe it with.
_NO_HEADER = frozenset((_native.ERR_ARGUMENT, _native.ERR_OPEN, _native.ERR_MODULE_LOAD,
                        _native.ERR_IO, _native.ERR_DESCRIPTOR, _native.ERR_CALLBACK))


def _storage_name(storage: int) -> str:
    return "verbatim" if storage == 0 else "run-length"


def _mode_name(mode: int, planes: int) -> str:
    """The image in words, as sgitool names it (the library's words):
    "gray", "gray + alpha", "RGB", "RGB + alpha", "RGB + 2 extra planes",
    the 16-bit modes as gray16 and RGB16."""
    return _native.planes_name(mode, planes)


def _words(error: SgiError, name: str) -> str:
    """A failure's words without the file's name before them and the
    module's code after them, as sgitool's JSON holds them."""
    words = str(error)
    for prefix in (f"cannot read {name}: ", f"cannot test {name}: "):
        if words.startswith(prefix):
            words = words[len(prefix):]
            break
    code = f" (result code {error.module_result})"
    if error.module_result and words.endswith(code):
        words = words[:-len(code)]
    return words


def _header_record(fields: Dict[str, Any], name: str) -> Dict[str, Any]:
    record: Dict[str, Any] = {"file": name, "file_size": fields["file_size"]}
    if fields["header_bytes"] < _HEADER_BYTES:
        record["header_bytes"] = fields["header_bytes"]
    for key in _HEADER_KEYS:
        record[key] = fields[key]
        if key == "storage":
            record["storage_name"] = _storage_name(fields["storage"])
    record["imagename"] = _text(fields["imagename"])
    return record


def _file_name(file: Any, name: Optional[str]) -> str:
    if name is not None:
        return name
    return os.fsdecode(file) if _is_path(file) else _object_name(file)


def read_header(file: FileTarget) -> Dict[str, Any]:
    """The 512-byte header of any file as far as the file holds one, read by
    the library alone (the module is not asked), and the first fault found.

    The keys: ``file`` (the file as named), ``file_size`` (-1 when the system
    cannot tell), ``header_bytes`` (how much of a header the file holds, 0 to
    512), the fields as the file holds them (``magic``, ``storage``, ``bpc``,
    ``dimension``, ``xsize``, ``ysize``, ``zsize``, ``pixmin``, ``pixmax``,
    ``colormap``: numbers; ``imagename``: text), the image they describe
    (``columns``, ``rows``, ``planes``; 0 for a dimension the format does not
    have), and ``error``: None when every field is one the format allows and
    the image one the module can take, else the first fault as the exception
    the package would raise for it (not raised: its ``status`` and words say
    which: a file cut short, no magic number, a field the format does not
    allow, an image too large). Fields past the end of a short file are 0.
    Raises only when the file cannot be opened or read.
    """
    with _source(file, peek=True) as (target, name):
        fields, fault = _native.read_header(target, name)
        shown = _file_name(file, name)
    if fault is not None and fault.status in _NO_HEADER:
        raise fault
    fields["file"] = shown
    fields["imagename"] = _text(fields["imagename"])
    fields["error"] = fault
    return fields


def info(file: FileTarget) -> Dict[str, Any]:
    """Describes an SGI file without reading its planes, with the keys and
    types of ``sgitool info --json``.

    The keys: ``file`` (the file as named) and ``file_size``; the header's
    fields as the file holds them (``magic``, ``storage``, ``bpc``,
    ``dimension``, ``xsize``, ``ysize``, ``zsize``, ``pixmin``, ``pixmax``,
    ``colormap``: numbers; ``storage_name``: "verbatim" or "run-length";
    ``imagename``: text, UTF-8 with other bytes as surrogateescape gives
    them); and the image as the module describes it (``mode``, ``mode_name``,
    ``columns``, ``rows``, ``depth``, ``planes``, ``row_stride``, and for
    16-bit images ``sample_maximum``).

    A file the module refuses (cut short, damaged tables, a field the format
    does not allow, too large) is described as far as its header goes,
    without the module's keys, with ``error`` (why, in the library's words)
    and ``code`` (the module's result code, where it gave one); a file
    shorter than a header also gets ``header_bytes``. A file that cannot be
    opened raises SgiError (FileNotFoundError, PermissionError, ...), and
    one that is no SGI image at all UnidentifiedImageError.
    """
    return _describe(file)[0]


def _describe(file: FileTarget) -> Tuple[Dict[str, Any], Optional[SgiError],
                                         Optional[Dict[str, Any]]]:
    """(info()'s record, the module's refusal of a file it refuses or None,
    and the header's fields when the refused file's header is whole and
    every field one the module takes, else None)."""
    with _source(file, peek=True) as (target, name):
        shown = _file_name(file, name)
        try:
            described = _native.info(target, name)
        except SgiError as refused:
            if refused.status in _NO_HEADER:
                raise
            fields, fault = _native.read_header(target, name)
            if refused.status == _native.ERR_NOT_SGI and (
                    fault is None or fault.status != _native.ERR_TRUNCATED):
                raise
            record = _header_record(fields, shown)
            record["error"] = _words(refused, shown)
            if refused.module_result:
                record["code"] = refused.module_result
            return record, refused, fields if fault is None else None
    record = {"file": shown, "file_size": described["file_size"]}
    for key in _HEADER_KEYS:
        record[key] = described[key]
        if key == "storage":
            record["storage_name"] = _storage_name(described["storage"])
    record["imagename"] = _text(described["imagename"])
    record["mode"] = described["mode"]
    record["mode_name"] = _mode_name(described["mode"], described["planes"])
    for key in ("columns", "rows", "depth", "planes", "row_stride"):
        record[key] = described[key]
    if described["depth"] == 16:
        record["sample_maximum"] = described["sample_maximum"]
    return record, None, None


def check(file: FileTarget, deep: bool = False) -> Dict[str, Any]:
    """Checks that the file is an SGI image the module takes.

    Without ``deep`` the module describes the file (its header, and for a
    run-length file its tables); with ``deep`` every plane is decoded too,
    strictly: the module, which repairs rows whose packets do not fit them
    when it reads, says which it had to repair. Returns a report: ``file``,
    ``deep``, ``repairs`` (rows repaired; 0 without ``deep``) and
    ``first_repair`` (None). Raises the read's SgiError when the file
    cannot be read; with ``deep``, a file with any repaired row raises
    SgiError (status 6) whose ``repairs`` is the count and ``first_repair``
    the first (``plane``, ``row`` from the top, ``repair``: the library's
    ``SGI_REPAIR_*`` number, ``words``).
    """
    with _source(file, peek=True) as (target, name):
        shown = _file_name(file, name)
        if not deep:
            _native.info(target, name)
            return {"file": shown, "deep": False, "repairs": 0, "first_repair": None}
        fault, rows, plane, row, repair, words = _native.check_deep(target, name)
    if fault is not None:
        raise fault
    if rows == 0:
        return {"file": shown, "deep": True, "repairs": 0, "first_repair": None}
    first = {"plane": plane, "row": row, "repair": repair, "words": words}
    repaired = error_for(f"cannot read {shown}: damaged: {rows} row{'s' if rows != 1 else ''} "
                         f"repaired, the first in plane {plane}, row {row}: {words}",
                         _native.ERR_CORRUPT, _native.status_text(_native.ERR_CORRUPT))
    repaired.repairs = rows
    repaired.first_repair = first
    raise repaired


def is_sgi(file: FileTarget) -> bool:
    """Whether the module takes the file for an SGI image (its quick test).

    Raises SgiError only when the test cannot be made (a missing file).
    """
    with _source(file, peek=True) as (target, name):
        return _native.is_sgi(target, name)


def _header_size(file: FileTarget) -> Tuple[int, int]:
    """(columns, rows) as the header gives them, read without the module;
    0 where it gives none. A file object is left where it was."""
    with _source(file, peek=True) as (target, name):
        return _native.header_size(target, name)


def module_path() -> str:
    """The SGI module this package uses."""
    return _native.module_path()


def register_pillow() -> None:
    """Makes Pillow open and save SGI files through the module.

    After it, ``PIL.Image.open`` reads SGI files of 1 to 4 planes through
    the module, from paths and file objects alike: 8-bit ones as L, LA, RGB
    and RGBA, 16-bit gray as ``I;16`` (the file's values), and 16-bit files
    of 2 to 4 planes as LA, RGB and RGBA, each sample rounded to 8 bits from
    the file's range (``sgiimage.read`` gives their 16-bit values). A file
    the module refuses goes on to Pillow's own reader, and the image's
    ``info["sgiimage"]`` tells why. The planes are decoded straight into
    the image's own memory, one after the other. A file cut short opens,
    and ``load()`` raises its SgiError (an OSError); with
    ``ImageFile.LOAD_TRUNCATED_IMAGES`` it loads the planes read before
    the cut and leaves the rest 0 (the module hands over no part of a
    plane it could not read), saying so in ``info["sgiimage"]``.
    ``img.save`` writes the modes L, LA, RGB, RGBA and ``I;16`` run-length
    (``rle=False``: verbatim), keeping the image's ``info["imagename"]``
    unless ``imagename=`` is given.
    """
    from . import _pillow

    _pillow.register()
