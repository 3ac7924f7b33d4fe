// The Python binding of libsgiimage: NumPy arrays read into memory the
// binding allocates and hands to NumPy, written from theirs, with the GIL
// released while the library works.
//
// Arguments arrive checked and converted by the package's Python code; the
// functions here take paths as bytes and files as descriptors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sgiimage.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---- operations and the interpreter's exit ----
//
// The GIL is let go for the whole of a library call and taken back only once
// the call has returned; nothing inside the call needs Python (a callback
// that took the GIL inside the library's lock would also hang a fork, which
// waits for that lock while the forking thread holds the GIL). Interpreter
// exit does not wait for daemon threads: the package's exit hook waits a
// while for the operations in flight, and a thread whose operation ends
// after that never returns to Python (taking the GIL back in a finalizing
// interpreter ends the thread by unwinding its stack, and an unwind through a
// destructor ends the process).
std::mutex flightLock;
std::condition_variable flightDone;
int inFlight = 0;
bool closing = false;  // the exit hook has begun: other threads' new operations wait forever
bool gaveUp = false;   // the exit hook stopped waiting
bool exitThreadKnown = false;
pthread_t exitThread;  // the thread that runs the exit hook and then finalizes

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// With flightLock held.
bool IsExitThread() {
  return exitThreadKnown && pthread_equal(pthread_self(), exitThread) != 0;
}

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

// The forking thread holds the GIL, so none of its own operations is in
// flight; the child has none of the other threads.
void LockBeforeFork() {
  flightLock.lock();
}
void UnlockInParent() {
  flightLock.unlock();
}
void ForgetOperationsInChild() {
  inFlight = 0;
  flightLock.unlock();
}

// Runs call (a library call, which does not throw) with the GIL released.
// The thread that exits the interpreter (exit handlers, finalizers) always
// goes on; any other thread goes no further once the exit hook has begun or
// has stopped waiting for it.
template <class Call>
sgi_status WithoutGil(Call call) {
  bool wait;
  {
    std::lock_guard<std::mutex> hold(flightLock);
    wait = closing && !IsExitThread();
    if (!wait) ++inFlight;
  }
  if (wait) {
    PyEval_SaveThread();
    WaitForever();
  }
  PyThreadState* const thread = PyEval_SaveThread();
  const sgi_status status = call();
  bool stay;
  {
    std::lock_guard<std::mutex> hold(flightLock);
    stay = !IsExitThread() && (gaveUp || (exitThreadKnown && InterpreterFinalizing()));
  }
  if (stay) WaitForever();
  // Not in a destructor: should the interpreter be finalizing after all, the
  // unwind that ends this thread passes through frames that let it.
  PyEval_RestoreThread(thread);
  {
    std::lock_guard<std::mutex> hold(flightLock);
    --inFlight;
  }
  flightDone.notify_all();
  return status;
}

// The package's exit hook: waits up to `seconds` for the operations of other
// threads to end (false when some did not).
bool WaitForOperations(double seconds) {
  PyThreadState* const thread = PyEval_SaveThread();
  bool finished;
  {
    std::unique_lock<std::mutex> hold(flightLock);
    closing = true;
    exitThread = pthread_self();
    exitThreadKnown = true;
    finished = flightDone.wait_for(hold, std::chrono::duration<double>(seconds),
                                   [] { return inFlight == 0; });
    if (!finished) gaveUp = true;
  }
  PyEval_RestoreThread(thread);
  return finished;
}

// ---- errors ----

// The library's message for a failed call. The library names a file it was
// handed as a descriptor by its number; `name`, when given, is what the
// caller knows it as.
py::object Message(const sgi_error& error, int fd, const py::object& name) {
  std::string message(error.message);
  if (fd >= 0 && !name.is_none()) {
    const std::string number = "descriptor " + std::to_string(fd);
    const std::string known =
        py::str(name).attr("encode")("utf-8", "surrogateescape").cast<std::string>();
    for (size_t at = message.find(number); at != std::string::npos;
         at = message.find(number, at + known.size())) {
      const size_t end = at + number.size();
      if (end < message.size() && message[end] >= '0' && message[end] <= '9') continue;
      message.replace(at, number.size(), known);
    }
  }
  // Paths are the system's bytes; undecodable ones come back as os.fsdecode gives them.
  return py::bytes(message).attr("decode")("utf-8", "surrogateescape");
}

// The exception for a failed call: sgiimage.SgiError, or the subclass of it
// that is also the OSError subclass of the system's errno (FileNotFoundError
// for ENOENT), or UnidentifiedImageError for a file that is no SGI image.
// filename is the file as the caller named it, or None.
py::object ErrorFor(const sgi_error& error, int fd, const py::object& name,
                    const py::object& filename) {
  return py::module_::import("sgiimage._errors")
      .attr("error_for")(Message(error, fd, name), static_cast<int>(error.status),
                         std::string(sgi_status_text(error.status)), error.module_result,
                         error.system_error, filename);
}

[[noreturn]] void RaiseError(const py::object& instance) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw py::error_already_set();
}

struct File {
  std::string path;  // empty: fd
  int fd = -1;
  py::object name;  // for messages, or None

  const char* Path() const { return fd < 0 ? path.c_str() : nullptr; }
  // The file as the caller named it: the path as os.fsdecode gives it, or name.
  py::object Filename() const {
    if (fd >= 0) return name;
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path.c_str()));
  }
};

// Raises the exception for a failed call on file: ValueError for a sample
// above the write's sample_maximum (an argument the caller gave), else as
// ErrorFor.
[[noreturn]] void Raise(const sgi_error& error, const File& file) {
  if (error.status == SGI_ERR_SAMPLE_RANGE) {
    PyErr_SetObject(PyExc_ValueError, Message(error, file.fd, file.name).ptr());
    throw py::error_already_set();
  }
  RaiseError(ErrorFor(error, file.fd, file.name, file.Filename()));
}

File FileOf(const py::object& target, const py::object& name) {
  File file;
  file.name = name;
  if (py::isinstance<py::int_>(target)) {
    file.fd = target.cast<int>();
    return file;
  }
  file.path = target.cast<std::string>();  // bytes from os.fsencode
  if (file.path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return file;
}

// ---- reading ----

// Memory for an image array, taken inside the library's operation without
// Python and handed to NumPy once the read has returned. Large images are
// mapped on a huge-page boundary and asked for huge pages, so the fresh
// memory faults in once per 2 MiB instead of once per 4 KiB page: it is
// faulted in as the library's threads write it, each band once; smaller
// ones come from the C heap.
constexpr size_t HugePageBytes = size_t{2} << 20;

struct ArrayMemory {
  void* data = nullptr;     // the image's first byte
  void* mapping = nullptr;  // null: data is the C heap's
  size_t mapped = 0;

  ArrayMemory() = default;
  ~ArrayMemory() { Release(); }
  ArrayMemory(const ArrayMemory&) = delete;
  ArrayMemory& operator=(const ArrayMemory&) = delete;
  bool Take(size_t size);
  void Release();
  // Takes over other's memory, which then holds none.
  void TakeOver(ArrayMemory* other) {
    Release();
    std::swap(data, other->data);
    std::swap(mapping, other->mapping);
    std::swap(mapped, other->mapped);
  }
};

bool ArrayMemory::Take(size_t size) {
  if (size < HugePageBytes) {
    data = std::malloc(size);
    return data != nullptr;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t rounded = (size + page - 1) / page * page;
  if (rounded < size || rounded > SIZE_MAX - HugePageBytes) return false;
  // Mapped a huge page longer, then cut down to the aligned part.
  const size_t spare = rounded + HugePageBytes;
  void* const p = mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = aligned + rounded;
  if (start + spare > end) munmap(reinterpret_cast<void*>(end), start + spare - end);
  mapping = reinterpret_cast<void*>(aligned);
  mapped = rounded;
#if defined(MADV_HUGEPAGE)
  (void)madvise(mapping, mapped, MADV_HUGEPAGE);
#endif
  data = mapping;
  return true;
}

void ArrayMemory::Release() {
  if (mapping != nullptr) {
    munmap(mapping, mapped);
  } else {
    std::free(data);
  }
  data = mapping = nullptr;
  mapped = 0;
}

struct ReadTarget {
  ArrayMemory memory;
  size_t size = 0;
  bool noMemory = false;
};

int ChooseMemory(void* user, const sgi_info* info, sgi_pixels* target) {
  auto* read = static_cast<ReadTarget*>(user);
  const size_t size = sgi_image_bytes(info->columns, info->rows, info->planes, info->depth);
  if (size == 0 || !read->memory.Take(size)) {
    read->noMemory = true;
    return 1;
  }
  read->size = size;
  target->data = read->memory.data;
  target->size = size;
  target->layout = SGI_INTERLEAVED;
  target->row_stride = 0;
  target->plane_stride = 0;
  return 0;
}

// maxMemory: the read's limit in bytes, or 0 for the process's.
py::object Read(const File& file, size_t maxMemory) {
  ReadTarget read;
  sgi_info info{};
  sgi_error error{};
  sgi_read_options options{};
  options.max_memory = maxMemory;
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_read_with_ex(nullptr, file.Path(), ChooseMemory, &read, &info,
                                          &options, nullptr, &error)
                       : sgi_read_with_ex_fd(nullptr, file.fd, ChooseMemory, &read, &info, &options,
                                             nullptr, &error);
  });
  if (status != SGI_OK) {
    if (read.noMemory) {
      const std::string what = "not enough memory for the image: " + std::to_string(info.rows) +
                               " x " + std::to_string(info.columns) + " pixels of " +
                               std::to_string(info.planes) + " " + std::to_string(info.depth) +
                               "-bit planes";
      const py::object name = file.Filename();
      PyErr_SetObject(PyExc_MemoryError, py::str("cannot read {}: {}").format(name, what).ptr());
      throw py::error_already_set();
    }
    Raise(error, file);
  }
  const py::dtype type = info.depth == 16 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
  std::vector<py::ssize_t> shape = {info.rows, info.columns};
  if (info.planes > 1) shape.push_back(info.planes);
  // The capsule owns the memory from here on and releases it with the array.
  std::unique_ptr<ArrayMemory> kept(new ArrayMemory);
  kept->TakeOver(&read.memory);
  py::capsule owner(kept.get(), [](void* memory) { delete static_cast<ArrayMemory*>(memory); });
  ArrayMemory* const memory = kept.release();
  return py::array(type, shape, memory->data, owner);
}

// ---- reading into a Pillow image ----
//
// The image's rows are Pillow's own memory: an array of row pointers, each
// row `columns` pixels of pixelBytes bytes. Each plane the module decodes is
// scattered straight into them, so nothing but the module's plane buffer is
// held besides the image.
struct LinesTarget {
  char* const* lines = nullptr;
  int columns = 0, rows = 0, planes = 0, depth = 0;
  int pixelBytes = 0;
  std::vector<std::vector<int>> places;  // per plane: the bytes of a pixel it fills
  int fillAt = -1;                       // a byte of every pixel set to fillValue, or -1
  uint8_t fillValue = 0;
  uint32_t top = 65535;  // 16-bit samples into 8-bit places: rounded from 0..top
  int handed = 0;        // planes written
  bool changed = false;  // the file describes another image than expected
  bool overTop = false;  // a sample lies above top: the read stopped
};

int TakePlaneIntoLines(void* user, const sgi_info* info, int plane, const void* data,
                       size_t rowStride) {
  auto* t = static_cast<LinesTarget*>(user);
  if (info->columns != t->columns || info->rows != t->rows || info->planes != t->planes ||
      info->depth != t->depth || plane < 0 || plane >= t->planes) {
    t->changed = true;
    return 1;
  }
  const auto* from = static_cast<const uint8_t*>(data);
  const std::vector<int>& places = t->places[static_cast<size_t>(plane)];
  const size_t columns = static_cast<size_t>(t->columns);
  const size_t step = static_cast<size_t>(t->pixelBytes);
  const bool wide = t->depth == 16;
  const bool keep16 = wide && t->pixelBytes == 2;
  if (wide && !keep16) {
    for (int r = 0; r < t->rows; ++r) {
      const auto* row =
          reinterpret_cast<const uint16_t*>(from + static_cast<size_t>(r) * rowStride);
      for (size_t c = 0; c < columns; ++c) {
        if (row[c] > t->top) {
          t->overTop = true;
          return 1;
        }
      }
    }
  }
  for (int r = 0; r < t->rows; ++r) {
    auto* out = reinterpret_cast<uint8_t*>(t->lines[r]);
    const uint8_t* in = from + static_cast<size_t>(r) * rowStride;
    if (!wide) {
      for (const int at : places) {
        uint8_t* o = out + at;
        for (size_t c = 0; c < columns; ++c, o += step) *o = in[c];
      }
    } else if (keep16) {
      const auto* samples = reinterpret_cast<const uint16_t*>(in);
      for (size_t c = 0; c < columns; ++c) {  // Pillow's I;16 is little-endian
        out[2 * c] = static_cast<uint8_t>(samples[c] & 0xFF);
        out[2 * c + 1] = static_cast<uint8_t>(samples[c] >> 8);
      }
    } else {
      const auto* samples = reinterpret_cast<const uint16_t*>(in);
      const uint32_t top = t->top;
      for (size_t c = 0; c < columns; ++c) {
        const auto v = static_cast<uint8_t>((samples[c] * 255u + top / 2) / top);
        for (const int at : places) out[c * step + static_cast<size_t>(at)] = v;
      }
    }
    if (plane == 0 && t->fillAt >= 0) {
      uint8_t* o = out + t->fillAt;
      for (size_t c = 0; c < columns; ++c, o += step) *o = t->fillValue;
    }
  }
  ++t->handed;
  return 0;
}

// (exception or None, planes written, whether a sample lay above top).
py::tuple ReadIntoLines(const File& file, uintptr_t lines, int columns, int rows, int planes,
                        int depth, int pixelBytes, const std::vector<std::vector<int>>& places,
                        int fillAt, int fillValue, uint32_t top) {
  if (lines == 0 || columns < 1 || rows < 1 || planes < 1 ||
      places.size() != static_cast<size_t>(planes) || pixelBytes < 1 || pixelBytes > 4 || top < 1 ||
      top > 65535 || fillAt >= pixelBytes)
    throw py::value_error("the Pillow image does not fit the file");
  for (const auto& bytes : places) {
    for (const int at : bytes) {
      if (at < 0 || at >= pixelBytes || (depth == 16 && pixelBytes == 2 && at != 0))
        throw py::value_error("the Pillow image does not fit the file");
    }
  }
  LinesTarget target;
  target.lines = reinterpret_cast<char* const*>(lines);
  target.columns = columns;
  target.rows = rows;
  target.planes = planes;
  target.depth = depth;
  target.pixelBytes = pixelBytes;
  target.places = places;
  target.fillAt = fillAt;
  target.fillValue = static_cast<uint8_t>(fillValue);
  target.top = top;
  sgi_info info{};
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_read_planes_ex(nullptr, file.Path(), TakePlaneIntoLines, &target,
                                            &info, nullptr, nullptr, &error)
                       : sgi_read_planes_ex_fd(nullptr, file.fd, TakePlaneIntoLines, &target, &info,
                                               nullptr, nullptr, &error);
  });
  if (target.changed) throw py::value_error("the file describes another image than when opened");
  py::object fault = py::none();
  if (status != SGI_OK && !target.overTop)
    fault = ErrorFor(error, file.fd, file.name, file.Filename());
  return py::make_tuple(fault, target.handed, target.overTop);
}

// A strict read of every plane, which keeps none of them: (exception or
// None, rows repaired, the first repair's plane, row and kind, its words).
int SkipPlane(void*, const sgi_info*, int, const void*, size_t) {
  return 0;
}

py::tuple CheckDeep(const File& file) {
  sgi_repairs repairs{};
  repairs.first_plane = repairs.first_row = -1;
  sgi_read_options options{};
  options.repairs = &repairs;
  sgi_info info{};
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_read_planes_ex(nullptr, file.Path(), SkipPlane, nullptr, &info,
                                            &options, nullptr, &error)
                       : sgi_read_planes_ex_fd(nullptr, file.fd, SkipPlane, nullptr, &info,
                                               &options, nullptr, &error);
  });
  const py::object fault = status == SGI_OK ? py::object(py::none())
                                            : ErrorFor(error, file.fd, file.name, file.Filename());
  return py::make_tuple(fault, repairs.rows, repairs.first_plane, repairs.first_row,
                        repairs.first_repair, std::string(sgi_repair_text(repairs.first_repair)));
}

py::dict InfoDict(const sgi_info& info) {
  py::dict d;
  d["magic"] = info.magic;
  d["storage"] = info.storage;
  d["bpc"] = info.bpc;
  d["dimension"] = info.dimension;
  d["xsize"] = info.xsize;
  d["ysize"] = info.ysize;
  d["zsize"] = info.zsize;
  d["pixmin"] = info.pixmin;
  d["pixmax"] = info.pixmax;
  d["colormap"] = info.colormap;
  d["imagename"] = py::bytes(info.imagename);
  d["file_size"] = info.file_size;
  d["mode"] = info.mode;
  d["columns"] = info.columns;
  d["rows"] = info.rows;
  d["depth"] = info.depth;
  d["planes"] = info.planes;
  d["row_stride"] = info.row_stride;
  d["sample_maximum"] = info.sample_maximum;
  return d;
}

py::dict Info(const File& file) {
  sgi_info info{};
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_describe(nullptr, file.Path(), &info, &error)
                       : sgi_describe_fd(nullptr, file.fd, &info, &error);
  });
  if (status != SGI_OK) Raise(error, file);
  return InfoDict(info);
}

// The header of any file as the library reads it, without the module:
// (fields, exception or None). The fields are those the file holds (0 past
// its end); the exception is the first fault the library found, not raised.
py::tuple ReadHeader(const File& file) {
  sgi_header h{};
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_read_header(file.Path(), &h, &error)
                       : sgi_read_header_fd(file.fd, &h, &error);
  });
  py::dict d;
  d["magic"] = h.magic;
  d["storage"] = h.storage;
  d["bpc"] = h.bpc;
  d["dimension"] = h.dimension;
  d["xsize"] = h.xsize;
  d["ysize"] = h.ysize;
  d["zsize"] = h.zsize;
  d["pixmin"] = h.pixmin;
  d["pixmax"] = h.pixmax;
  d["colormap"] = h.colormap;
  d["imagename"] = py::bytes(h.imagename);
  d["file_size"] = h.file_size;
  d["header_bytes"] = h.header_bytes;
  d["columns"] = h.columns;
  d["rows"] = h.rows;
  d["planes"] = h.planes;
  const py::object fault = status == SGI_OK ? py::object(py::none())
                                            : ErrorFor(error, file.fd, file.name, file.Filename());
  return py::make_tuple(d, fault);
}

// The header's extent as the library reads it, without the module and
// without memory: (columns, rows), 0 where the header gives none.
py::tuple HeaderSize(const File& file) {
  sgi_header header{};
  sgi_error error{};
  WithoutGil([&] {
    return file.fd < 0 ? sgi_read_header(file.Path(), &header, &error)
                       : sgi_read_header_fd(file.fd, &header, &error);
  });
  return py::make_tuple(header.columns, header.rows);
}

bool IsSgi(const File& file) {
  int answer = 0;
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_is_sgi(nullptr, file.Path(), &answer, &error)
                       : sgi_is_sgi_fd(nullptr, file.fd, &answer, &error);
  });
  if (status != SGI_OK) Raise(error, file);
  return answer != 0;
}

// ---- writing ----

// The caller's array as the library's memory: H x W or H x W x C of 1- or
// 2-byte unsigned samples in the machine's order, samples of a pixel side by
// side or each plane a block of its own; anything else is copied to a
// C-ordered array first. The package has checked the type and shape.
void Write(const File& file, py::array array, bool rle, uint32_t sampleMaximum,
           const py::object& imagename) {
  const py::ssize_t item = array.itemsize();
  const bool sixteen = item == 2;
  const py::ssize_t rows = array.shape(0), columns = array.shape(1);
  const py::ssize_t planes = array.ndim() == 3 ? array.shape(2) : 1;
  auto fits = [&](const py::array& a, int* layout) {
    const py::ssize_t s0 = a.strides(0), s1 = a.strides(1);
    const py::ssize_t s2 = a.ndim() == 3 ? a.strides(2) : item;
    if (s0 <= 0 || s1 <= 0 || s2 <= 0) return false;
    if (s2 == item && s1 == planes * item) {
      *layout = SGI_INTERLEAVED;
      return s0 >= columns * s1;
    }
    if (s1 == item && s0 >= columns * item && s2 >= rows * s0) {
      *layout = SGI_PLANAR;
      return true;
    }
    return false;
  };
  int layout = SGI_INTERLEAVED;
  if (!fits(array, &layout)) {
    array = py::array::ensure(array, py::array::c_style);
    layout = SGI_INTERLEAVED;
  }
  const py::ssize_t s0 = array.strides(0);
  const py::ssize_t s2 = array.ndim() == 3 ? array.strides(2) : 0;
  sgi_image image{};
  image.columns = static_cast<int>(columns);
  image.rows = static_cast<int>(rows);
  image.planes = static_cast<int>(planes);
  image.depth = sixteen ? 16 : 8;
  image.sample_maximum = sampleMaximum;
  image.pixels.data = const_cast<void*>(array.data());
  image.pixels.layout = layout;
  image.pixels.row_stride = static_cast<size_t>(s0);
  image.pixels.plane_stride = layout == SGI_PLANAR ? static_cast<size_t>(s2) : 0;
  // The bytes from the first sample to one past the last.
  image.pixels.size = static_cast<size_t>(
      (rows - 1) * s0 +
      (layout == SGI_PLANAR ? (planes - 1) * s2 + columns * item : columns * planes * item));
  std::string name;
  sgi_write_options options{};
  options.storage = rle ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
  if (!imagename.is_none()) {
    name = imagename.cast<std::string>();  // bytes, at most 79 and no zero
    options.imagename = name.c_str();
  }
  sgi_error error{};
  const sgi_status status = WithoutGil([&] {
    return file.fd < 0 ? sgi_write_ex(nullptr, file.Path(), &image, &options, nullptr, &error)
                       : sgi_write_ex_fd(nullptr, file.fd, &image, &options, nullptr, &error);
  });
  // A signal stopped a FIFO's wait: its Python handler runs now (Ctrl-C
  // raises KeyboardInterrupt).
  if (status == SGI_ERR_CANCELLED && error.system_error == EINTR && PyErr_CheckSignals() != 0)
    throw py::error_already_set();
  if (status != SGI_OK) Raise(error, file);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "SGI images through the SGI module (libsgiimage).";
  pthread_atfork(LockBeforeFork, UnlockInParent, ForgetOperationsInChild);
  m.def(
      "read",
      [](const py::object& target, const py::object& name, size_t maxMemory) {
        return Read(FileOf(target, name), maxMemory);
      },
      py::arg("target"), py::arg("name") = py::none(), py::arg("max_memory") = 0);
  m.def(
      "set_memory_limit", [](size_t bytes) { sgi_set_memory_limit(bytes); }, py::arg("bytes"));
  m.def("memory_limit", [] { return sgi_memory_limit(); });
  m.def(
      "set_copy_threads", [](int threads) { sgi_set_copy_threads(threads); }, py::arg("threads"));
  m.def("copy_threads", [] { return sgi_copy_threads(); });
  m.def(
      "set_parallel_operations", [](int operations) { sgi_set_parallel_operations(operations); },
      py::arg("operations"));
  m.def("parallel_operations", [] { return sgi_parallel_operations(); });
  m.attr("MAX_PARALLEL_OPERATIONS") = static_cast<int>(SGI_MAX_PARALLEL_OPERATIONS);
  m.def("default_memory_limit", [] { return sgi_default_memory_limit(); });
  // The library's statuses the package tells apart.
  const std::pair<const char*, sgi_status> statuses[] = {{"ERR_ARGUMENT", SGI_ERR_ARGUMENT},
                                                         {"ERR_OPEN", SGI_ERR_OPEN},
                                                         {"ERR_MODULE_LOAD", SGI_ERR_MODULE_LOAD},
                                                         {"ERR_NOT_SGI", SGI_ERR_NOT_SGI},
                                                         {"ERR_CORRUPT", SGI_ERR_CORRUPT},
                                                         {"ERR_TRUNCATED", SGI_ERR_TRUNCATED},
                                                         {"ERR_IO", SGI_ERR_IO},
                                                         {"ERR_TOO_LARGE", SGI_ERR_TOO_LARGE},
                                                         {"ERR_DESCRIPTOR", SGI_ERR_DESCRIPTOR},
                                                         {"ERR_CALLBACK", SGI_ERR_CALLBACK}};
  for (const auto& status : statuses) m.attr(status.first) = static_cast<int>(status.second);
  m.attr("MODE_GRAY") = static_cast<int>(SGI_MODE_GRAY);
  m.attr("MODE_RGB") = static_cast<int>(SGI_MODE_RGB);
  m.attr("MODE_GRAY16") = static_cast<int>(SGI_MODE_GRAY16);
  m.attr("MODE_RGB16") = static_cast<int>(SGI_MODE_RGB16);
  m.attr("NO_MEMORY_LIMIT") = py::int_(static_cast<size_t>(SGI_NO_MEMORY_LIMIT));
  m.def(
      "info",
      [](const py::object& target, const py::object& name) { return Info(FileOf(target, name)); },
      py::arg("target"), py::arg("name") = py::none());
  m.def(
      "is_sgi",
      [](const py::object& target, const py::object& name) { return IsSgi(FileOf(target, name)); },
      py::arg("target"), py::arg("name") = py::none());
  m.def(
      "write",
      [](const py::object& target, py::array array, bool rle, uint32_t sampleMaximum,
         const py::object& imagename, const py::object& name) {
        Write(FileOf(target, name), std::move(array), rle, sampleMaximum, imagename);
      },
      py::arg("target"), py::arg("array"), py::arg("rle"), py::arg("sample_maximum"),
      py::arg("imagename"), py::arg("name") = py::none());
  m.def(
      "header_size",
      [](const py::object& target, const py::object& name) {
        return HeaderSize(FileOf(target, name));
      },
      py::arg("target"), py::arg("name") = py::none());
  m.def(
      "read_header",
      [](const py::object& target, const py::object& name) {
        return ReadHeader(FileOf(target, name));
      },
      py::arg("target"), py::arg("name") = py::none());
  m.def(
      "read_into_lines",
      [](const py::object& target, const py::object& name, uintptr_t lines, int columns, int rows,
         int planes, int depth, int pixelBytes, const std::vector<std::vector<int>>& places,
         int fillAt, int fillValue, uint32_t top) {
        return ReadIntoLines(FileOf(target, name), lines, columns, rows, planes, depth, pixelBytes,
                             places, fillAt, fillValue, top);
      },
      py::arg("target"), py::arg("name"), py::arg("lines"), py::arg("columns"), py::arg("rows"),
      py::arg("planes"), py::arg("depth"), py::arg("pixel_bytes"), py::arg("places"),
      py::arg("fill_at"), py::arg("fill_value"), py::arg("top"));
  m.def(
      "check_deep",
      [](const py::object& target, const py::object& name) {
        return CheckDeep(FileOf(target, name));
      },
      py::arg("target"), py::arg("name") = py::none());
  m.def(
      "status_text", [](int status) { return std::string(sgi_status_text(status)); },
      py::arg("status"));
  m.def(
      "mode_name", [](int mode) { return std::string(sgi_mode_name(mode)); }, py::arg("mode"));
  m.def(
      "planes_name",
      [](int mode, int planes) {
        char text[64];
        sgi_planes_name(mode, planes, text, sizeof text);
        return std::string(text);
      },
      py::arg("mode"), py::arg("planes"));
  m.def("wait_for_operations", &WaitForOperations, py::arg("seconds"));
  m.def("module_path", [] { return std::string(sgi_default_module_path()); });
  m.def("version", [] { return std::string(sgi_version()); });
  m.attr("package_version") = SGIIMAGE_PACKAGE_VERSION;
}
