"""SGI frame sequences as Dask arrays.

``imread`` makes one array of many files, frames along the first axis, from
their headers alone; ``imwrite`` writes an array's frames as files, each
through the library's writer (a whole file or none), in parallel. Both run
on Dask's threaded scheduler, its processes scheduler (fork or spawn) and a
``distributed`` cluster: a task carries paths, numbers and its frames, and
the package loads in each worker process once, as any import does.

Importing this module imports Dask; ``import sgiimage`` alone does not.
"""
from __future__ import annotations

import glob
import os
import re
import sys
import uuid
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

import dask
import dask.array
import numpy
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

import sgiimage

from . import _native
from ._errors import error_for

__all__ = ["imread", "imwrite"]

Files = Union[str, bytes, "os.PathLike[str]", Sequence[Any]]
Frames = Union[None, str, int, range, Iterable[int]]

# As sgitool counts them: the most digits a frame number has, the most
# frames a range names.
_MOST_DIGITS = 18
_MOST_FRAMES = 1000000
_GLOB_MAGIC = re.compile(r"[*?[]")
_NUMBERS = re.compile(r"(\d+)")


# ---- numbered names ----

class _Pattern:
    """A name with one frame number in its last component: %d, %0Nd, or a
    run of N '#' (as %0Nd)."""

    def __init__(self, before: str, width: int, after: str, text: str) -> None:
        self.before, self.width, self.after, self.text = before, width, after, text

    def name(self, frame: int) -> str:
        return f"{self.before}{str(frame).zfill(self.width)}{self.after}"

    def frame_of(self, name: str) -> Optional[int]:
        """The frame number a name gives, or None when it does not match:
        digits padded to the width, or longer without a leading zero."""
        if len(name) <= len(self.before) + len(self.after):
            return None
        if not (name.startswith(self.before) and name.endswith(self.after)):
            return None
        digits = name[len(self.before):len(name) - len(self.after)]
        if not digits.isascii() or not digits.isdigit() or len(digits) > _MOST_DIGITS:
            return None
        width = max(self.width, 1)
        if len(digits) < width or (len(digits) > width and digits[0] == "0"):
            return None
        return int(digits)


def _pattern_at(name: str, at: int) -> Optional[Tuple[int, int]]:
    """(width, characters) of the frame number pattern at name[at], or None."""
    if name[at] == "#":
        end = at
        while end < len(name) and name[end] == "#":
            end += 1
        return (end - at, end - at) if end - at <= _MOST_DIGITS else None
    if name[at] != "%":
        return None
    found = re.match(r"%(?:0([0-9]+))?d", name[at:])
    if found is None:
        return None
    width = int(found.group(1)) if found.group(1) is not None else 0
    if found.group(1) is not None and not 1 <= width <= _MOST_DIGITS:
        return None
    return width, found.end()


def _parse_pattern(text: str) -> Optional[_Pattern]:
    """The numbered pattern a path holds in its last component, or None;
    ValueError for a path that holds more than one."""
    folder, name = os.path.split(text)
    folder = os.path.join(folder, "") if folder else ""
    pattern = None
    at = 0
    while at < len(name):
        found = _pattern_at(name, at)
        if found is None:
            at += 1
            continue
        if pattern is not None:
            raise ValueError(f"{text} holds more than one frame number")
        width, length = found
        pattern = _Pattern(folder + name[:at], width, name[at + length:], text)
        at += length
    return pattern


def _frame_numbers(frames: Frames) -> List[int]:
    """A range's frames: "FIRST-LAST" or "N" as sgitool's --frames takes
    them, an int, or any iterable of whole numbers (a range)."""
    if isinstance(frames, str):
        found = re.fullmatch(r"\s*([0-9]+)\s*(?:-\s*([0-9]+)\s*)?", frames)
        if found is None:
            raise ValueError(f"frames is FIRST-LAST or one frame number, not {frames!r}")
        first = int(found.group(1))
        last = int(found.group(2)) if found.group(2) is not None else first
        if last < first:
            raise ValueError(f"frames {frames!r} ends before it starts")
        numbers = range(first, last + 1)
    elif isinstance(frames, int) and not isinstance(frames, bool):
        numbers = range(frames, frames + 1)
    else:
        numbers = frames  # type: ignore[assignment]
    chosen = []
    for number in numbers:
        if len(chosen) == _MOST_FRAMES:
            raise ValueError(f"frames names more than {_MOST_FRAMES} frames")
        if isinstance(number, bool) or not isinstance(number, (int, numpy.integer)):
            raise TypeError(f"a frame number is a whole number, not {type(number).__name__}")
        if number < 0:
            raise ValueError(f"a frame number is 0 or more, not {number}")
        chosen.append(int(number))
    if not chosen:
        raise ValueError("frames names no frame")
    return chosen


def _natural(path: str) -> Tuple[Any, ...]:
    """Sorts names by their numbers: f2 before f10."""
    parts = _NUMBERS.split(path)
    return tuple(int(part) if index % 2 else part for index, part in enumerate(parts)), path


def _matching(pattern: _Pattern) -> List[str]:
    """The files there are that a numbered pattern names, in frame order."""
    folder = os.path.dirname(pattern.before) or "."
    found = []
    try:
        names = os.listdir(folder)
    except OSError as error:
        raise FileNotFoundError(error.errno, f"cannot list the frames of {pattern.text}: "
                                f"{error.strerror}", folder) from None
    prefix = os.path.dirname(pattern.before)
    for name in names:
        path = os.path.join(prefix, name) if prefix else name
        frame = pattern.frame_of(path)
        if frame is not None:
            found.append((frame, path))
    if not found:
        raise FileNotFoundError(2, f"no file matches {pattern.text}", pattern.text)
    found.sort()
    return [path for _, path in found]


def _frame_paths(files: Files, frames: Frames) -> List[str]:
    if isinstance(files, (str, bytes, os.PathLike)):
        text = os.fsdecode(files)
        if os.path.lexists(text):
            if frames is not None:
                raise ValueError(f"frames applies to a numbered pattern (shot.%04d.sgi or "
                                 f"shot.####.sgi); {text} is a file")
            return [text]  # an existing name is always the file it names
        pattern = _parse_pattern(text)
        if pattern is not None:
            if frames is None:
                return _matching(pattern)
            return [pattern.name(frame) for frame in _frame_numbers(frames)]
        if frames is not None:
            raise ValueError(f"frames applies to a numbered pattern (shot.%04d.sgi or "
                             f"shot.####.sgi), not {text}")
        if _GLOB_MAGIC.search(text):
            matched = glob.glob(text)
            if not matched:
                raise FileNotFoundError(2, f"no file matches {text}", text)
            return sorted(matched, key=_natural)
        return [text]  # reading its header says why it is missing
    if frames is not None:
        raise ValueError("frames applies to a numbered pattern, not a list of files")
    try:
        paths = [os.fsdecode(path) for path in files]
    except TypeError:
        raise TypeError("files is a glob, a numbered pattern or a list of paths, not "
                        f"{type(files).__name__}") from None
    if not paths:
        raise ValueError("the list of files is empty")
    return sorted(paths, key=_natural)


# ---- reading ----

class _Frame:
    """What a frame's header says of it."""

    def __init__(self, path: str) -> None:
        fields = sgiimage.read_header(path)  # raises for a file that cannot be opened
        if fields["error"] is not None:
            raise fields["error"]
        self.path = path
        self.columns = fields["columns"]
        self.rows = max(fields["rows"], 1)
        self.planes = max(fields["planes"], 1)
        self.depth = 8 * fields["bpc"]
        stat = os.stat(path)
        self.token = (os.path.abspath(path), stat.st_size, stat.st_mtime_ns)

    @property
    def shape(self) -> Tuple[int, ...]:
        if self.planes == 1:
            return self.rows, self.columns
        return self.rows, self.columns, self.planes

    @property
    def dtype(self) -> numpy.dtype:
        return numpy.dtype(numpy.uint8 if self.depth == 8 else numpy.uint16)

    def differences(self, first: "_Frame") -> List[str]:
        said = []
        if (self.columns, self.rows) != (first.columns, first.rows):
            said.append(f"it is {self.columns} x {self.rows}, not {first.columns} x {first.rows}")
        if self.planes != first.planes:
            said.append(f"it has {self.planes} plane{'s' if self.planes != 1 else ''}, "
                        f"not {first.planes}")
        if self.depth != first.depth:
            said.append(f"it is {self.depth}-bit, not {first.depth}-bit")
        return said


def _too_large(path: str, words: str) -> Exception:
    return error_for(f"cannot read {path}: too large: {words}", _native.ERR_TOO_LARGE,
                     _native.status_text(_native.ERR_TOO_LARGE), filename=path)


def _worker_memory_limit() -> Optional[int]:
    """The memory limit of the distributed worker running this task, or
    None outside one (or for a worker without a limit)."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        worker = distributed.get_worker()
    except ValueError:
        return None
    manager = getattr(worker, "memory_manager", None)
    limit = getattr(manager, "memory_limit", None) if manager is not None else \
        getattr(worker, "memory_limit", None)
    return int(limit) if limit else None


def _task_limit(max_memory: Optional[int]) -> Optional[int]:
    limits = [limit for limit in (max_memory, _worker_memory_limit()) if limit]
    return min(limits) if limits else None


def _read_frames(paths: Tuple[str, ...], shape: Tuple[int, ...], dtype: str,
                 max_memory: Optional[int]) -> numpy.ndarray:
    """One chunk: the frames of paths, each read through the module under
    the task's memory limit (the caller's, and a worker's own)."""
    limit = _task_limit(max_memory)
    wanted = numpy.dtype(dtype)

    def read(path: str, budget: Optional[int]) -> numpy.ndarray:
        frame = sgiimage.read(path, max_memory=budget)
        if frame.shape != shape or frame.dtype != wanted:
            raise ValueError(f"{path} changed since its array was made: it holds "
                             f"{frame.shape} {frame.dtype}, not {shape} {wanted}")
        return frame

    if len(paths) == 1:
        return read(paths[0], limit)[numpy.newaxis]
    block = numpy.empty((len(paths),) + shape, wanted)
    for index, path in enumerate(paths):
        budget = None
        if limit is not None:
            budget = limit - block.nbytes  # the chunk is held while each frame is read
            if budget < 1:
                raise _too_large(path, f"a chunk of {len(paths)} frames needs {block.nbytes} "
                                 f"B before any is read, the limit is {limit} B")
        block[index] = read(path, budget)
    return block


def imread(files: Files, *, frames: Frames = None, frames_per_chunk: int = 1,
           max_memory: Optional[int] = None) -> dask.array.Array:
    """A frame sequence as one Dask array: frames along the first axis.

    ``files`` is a glob (``shot.*.sgi``), a numbered pattern
    (``shot.%04d.sgi`` or ``shot.####.sgi``: the files there are that match
    it, in frame order, or with ``frames`` the frames it names: a range,
    ``"FIRST-LAST"`` or a list of numbers), or a list of paths; globs and
    lists are sorted by the numbers in the names (``f2`` before ``f10``).
    An existing file's name is that one file.

    The array is (frames, rows, columns) for one-plane files, (frames,
    rows, columns, planes) for others, of ``uint8`` or ``uint16``. Building
    it reads every file's header and nothing else: a file that cannot be
    opened or whose header the module would refuse raises its SgiError at
    once, and a frame whose size, planes or depth differ from the first
    raises ValueError naming both files and what differs. A frame whose
    data is damaged fails when it is computed, with the package's error
    naming the file. Each chunk holds ``frames_per_chunk`` frames; its key
    derives from each file's path, size and modification time, so a
    changed file makes a new array.

    ``max_memory`` is the most bytes a task may take for its chunk and the
    module's blocks; a chunk larger than it is refused now, and each frame
    is refused from its header when computed. On a ``distributed`` worker
    the worker's ``memory_limit`` holds too.
    """
    count = _whole(frames_per_chunk, "frames_per_chunk")
    if max_memory is not None:
        max_memory = sgiimage._memory_bytes(max_memory, "max_memory")
    paths = _frame_paths(files, frames)
    described = [_Frame(path) for path in paths]
    first = described[0]
    for index, frame in enumerate(described[1:], 1):
        differs = frame.differences(first)
        if differs:
            raise ValueError(f"frame {index}, {frame.path}, does not match the first frame, "
                             f"{first.path}: {'; '.join(differs)}")
    shape, dtype = first.shape, first.dtype
    frame_bytes = int(numpy.prod(shape)) * dtype.itemsize
    held = min(count, len(paths))
    if max_memory is not None and max_memory != sgiimage.NO_MEMORY_LIMIT and \
            held * frame_bytes + (frame_bytes if held > 1 else 0) > max_memory:
        raise _too_large(first.path, f"{held} frame{'s' if held != 1 else ''} of "
                         f"{' x '.join(map(str, shape))} {dtype} need "
                         f"{held * frame_bytes} B, the limit is {max_memory} B")
    name = "sgiimage-imread-" + tokenize([frame.token for frame in described], count,
                                          max_memory)
    groups = [tuple(paths[at:at + count]) for at in range(0, len(paths), count)]
    tail = (0,) * len(shape)
    graph = {(name, index) + tail: (_read_frames, group, shape, dtype.str, max_memory)
             for index, group in enumerate(groups)}
    chunks = (tuple(len(group) for group in groups),) + tuple((extent,) for extent in shape)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=())
    return dask.array.Array(layers, name, chunks, dtype=dtype,
                            meta=numpy.empty((0,) * (1 + len(shape)), dtype))


# ---- writing ----

def _whole(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise TypeError(f"{what} is a whole number, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{what} is 1 or more, not {value}")
    return int(value)


def _output_paths(pattern: Union[str, "os.PathLike[str]", Callable[[int], Any]], count: int,
                  start: int) -> List[str]:
    if callable(pattern):
        paths = []
        for index in range(count):
            path = pattern(index)
            try:
                paths.append(os.fsdecode(path))
            except TypeError:
                raise TypeError(f"the pattern gave {type(path).__name__} for frame {index}, "
                                "not a path") from None
    else:
        text = os.fsdecode(pattern)
        parsed = _parse_pattern(text)
        if parsed is None:
            raise ValueError(f"{text} holds no frame number (%04d or ####); a callable from "
                             "a frame's index to its path names frames any other way")
        paths = [parsed.name(start + index) for index in range(count)]
    seen = {}
    for index, path in enumerate(paths):
        where = os.path.abspath(path)
        if where in seen:
            raise ValueError(f"frames {seen[where]} and {index} would both be written to {path}")
        seen[where] = index
    return paths


def _write_frames(block: numpy.ndarray, paths: Tuple[str, ...], rle: bool,
                  imagename: Optional[Union[str, bytes]]) -> List[str]:
    """One task: each frame of a block to its path, through the library's
    writer (which replaces a file only with a whole one)."""
    block = numpy.asarray(block)
    if len(block) != len(paths):
        raise ValueError(f"a block of {len(block)} frames for {len(paths)} paths")
    for frame, path in zip(block, paths):
        sgiimage.write(path, frame, rle=rle, imagename=imagename)
    return list(paths)


def _joined(lists: List[List[str]]) -> List[str]:
    return [path for written in lists for path in written]


def imwrite(array: Any, pattern: Union[str, "os.PathLike[str]", Callable[[int], Any]], *,
            rle: bool = True, imagename: Optional[Union[str, bytes]] = None, start: int = 0,
            compute: bool = True) -> Union[List[str], Delayed]:
    """Writes each frame along the array's first axis as an SGI file.

    ``array`` is a Dask array (or a NumPy one, a frame to a task) of ``uint8`` or
    ``uint16``, (frames, rows, columns) or (frames, rows, columns, planes).
    ``pattern`` names frame i: ``%0Nd``, ``%d`` or a run of N ``#`` stand
    for ``start + i``; a callable takes i and gives the path. Two frames
    named alike raise ValueError before anything is written.

    The array is re-chunked so that each task holds whole frames (its
    chunks along the first axis stay), and the tasks write in parallel,
    each frame through the library's writer: a file appears whole or not
    at all, and a write that fails, or a worker lost in the middle of one,
    leaves nothing behind (a task run again writes the same bytes).
    ``rle`` and ``imagename`` are ``sgiimage.write``'s.

    Returns the paths written, in frame order; with ``compute=False`` a
    ``dask.delayed`` object that writes them when computed and gives them.
    """
    in_memory = not isinstance(array, dask.array.Array)
    if in_memory:
        array = numpy.asarray(array)
    if array.dtype.kind != "u" or array.dtype.itemsize not in (1, 2):
        raise TypeError(f"sgiimage.dask.imwrite takes uint8 or uint16 arrays, not {array.dtype}")
    if array.ndim not in (3, 4):
        raise ValueError("sgiimage.dask.imwrite takes an array of frames, (frames, rows, "
                         f"columns[, planes]), not one of {array.ndim} dimensions")
    if not in_memory and any(numpy.isnan(extent) for extent in array.shape):
        raise ValueError("the array's chunk sizes are unknown; compute_chunk_sizes() first")
    if any(extent < 1 for extent in array.shape):
        raise ValueError(f"the array of shape {array.shape} holds no frames")
    sgiimage._imagename(imagename)  # refused now rather than in every task
    if isinstance(start, bool) or not isinstance(start, (int, numpy.integer)) or start < 0:
        raise ValueError(f"start is a frame number, 0 or more, not {start!r}")
    paths = _output_paths(pattern, int(array.shape[0]), int(start))
    # Writing is a deed, not a value: each call's tasks are its own, so a
    # cluster that still holds an earlier call's results writes again.
    token = tokenize(paths, bool(rle), imagename, uuid.uuid4().hex)
    if in_memory:
        # A frame to a task, each task carrying its own frame only.
        blocks, counts = [array[index:index + 1] for index in range(len(array))], \
            [1] * len(array)
    else:
        array = array.rechunk({axis: -1 for axis in range(1, array.ndim)})
        blocks, counts = array.to_delayed().ravel(), array.chunks[0]
    writes = []
    at = 0
    for index, (block, frames) in enumerate(zip(blocks, counts)):
        write = dask.delayed(_write_frames, pure=False)
        writes.append(write(block, tuple(paths[at:at + frames]), bool(rle), imagename,
                            dask_key_name=f"sgiimage-imwrite-{token}-{index}"))
        at += frames
    done = dask.delayed(_joined, pure=False)(writes, dask_key_name=f"sgiimage-imwrite-{token}")
    return done.compute() if compute else done
