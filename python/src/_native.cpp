// The Python binding of libsgiimage: NumPy arrays read straight into their
// own memory, written from theirs, with the GIL released while the module
// works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sgiimage.h>

#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Raises sgiimage.SgiError for a failed call.
[[noreturn]] void Raise(const sgi_error& error) {
  py::object type = py::module_::import("sgiimage._errors").attr("SgiError");
  py::object instance =
      type(std::string(error.message), static_cast<int>(error.status),
           std::string(sgi_status_text(error.status)), error.module_result, error.system_error);
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// The array a read makes once the image is described; runs with the GIL
// taken back, inside the library's operation.
struct ReadTarget {
  py::object array;
  bool failed = false;
};

int ChooseArray(void* user, const sgi_info* info, sgi_pixels* target) {
  auto* read = static_cast<ReadTarget*>(user);
  py::gil_scoped_acquire gil;
  try {
    const py::dtype type = info->depth == 16 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
    std::vector<py::ssize_t> shape = {info->rows, info->columns};
    if (info->planes > 1) shape.push_back(info->planes);
    py::array array(type, shape);
    target->data = array.mutable_data();
    target->size = static_cast<size_t>(array.nbytes());
    target->layout = SGI_INTERLEAVED;
    target->row_stride = 0;
    target->plane_stride = 0;
    read->array = std::move(array);
    return 0;
  } catch (py::error_already_set& e) {
    // Kept as the thread's error, raised once the read has returned.
    e.restore();
    read->failed = true;
    return 1;
  } catch (...) {
    PyErr_SetString(PyExc_MemoryError, "cannot make the array for the image");
    read->failed = true;
    return 1;
  }
}

py::object Read(const char* path, int fd) {
  ReadTarget read;
  sgi_info info{};
  sgi_error error{};
  sgi_status status;
  {
    py::gil_scoped_release release;
    status = path != nullptr
                 ? sgi_read_with(nullptr, path, ChooseArray, &read, &info, nullptr, &error)
                 : sgi_read_with_fd(nullptr, fd, ChooseArray, &read, &info, nullptr, &error);
  }
  if (status != SGI_OK) {
    read.array = py::object();
    if (read.failed) throw py::error_already_set();
    Raise(error);
  }
  return read.array;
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
  d["imagename"] = py::bytes(info.imagename).attr("decode")("latin-1");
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

py::dict Info(const char* path, int fd) {
  sgi_info info{};
  sgi_error error{};
  sgi_status status;
  {
    py::gil_scoped_release release;
    status = path != nullptr ? sgi_describe(nullptr, path, &info, &error)
                             : sgi_describe_fd(nullptr, fd, &info, &error);
  }
  if (status != SGI_OK) Raise(error);
  return InfoDict(info);
}

bool IsSgi(const char* path, int fd) {
  int answer = 0;
  sgi_error error{};
  sgi_status status;
  {
    py::gil_scoped_release release;
    status = path != nullptr ? sgi_is_sgi(nullptr, path, &answer, &error)
                             : sgi_is_sgi_fd(nullptr, fd, &answer, &error);
  }
  if (status != SGI_OK) Raise(error);
  return answer != 0;
}

// The caller's array as the library's memory: H x W or H x W x C of uint8
// or uint16, samples of a pixel side by side or each plane a block of its
// own; anything else is copied to a C-ordered array first.
void Write(const char* path, int fd, py::array array, bool rle, uint32_t sampleMaximum) {
  const bool sixteen = array.dtype().is(py::dtype::of<uint16_t>());
  if (!sixteen && !array.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error("sgiimage.write takes uint8 or uint16 arrays, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 2 && array.ndim() != 3) {
    throw py::value_error("sgiimage.write takes an H x W or H x W x C array, not " +
                          std::to_string(array.ndim()) + " dimensions");
  }
  const py::ssize_t item = sixteen ? 2 : 1;
  const py::ssize_t rows = array.shape(0), columns = array.shape(1);
  const py::ssize_t planes = array.ndim() == 3 ? array.shape(2) : 1;
  if (rows < 1 || columns < 1 || planes < 1) throw py::value_error("the array is empty");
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
  if (rows > INT32_MAX || columns > INT32_MAX || planes > INT32_MAX) {
    throw py::value_error("the array is too large for an SGI image");
  }
  sgi_error error{};
  sgi_status status;
  {
    py::gil_scoped_release release;
    const int storage = rle ? SGI_STORAGE_RLE : SGI_STORAGE_VERBATIM;
    status = path != nullptr ? sgi_write(nullptr, path, &image, storage, nullptr, &error)
                             : sgi_write_fd(nullptr, fd, &image, storage, nullptr, &error);
  }
  if (status != SGI_OK) Raise(error);
}

const char* PathOf(const py::object& target, int* fd, std::string* storage) {
  if (py::isinstance<py::int_>(target)) {
    *fd = target.cast<int>();
    return nullptr;
  }
  *storage = target.cast<std::string>();  // bytes from os.fsencode
  if (storage->find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return storage->c_str();
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "SGI images through the SGI module (libsgiimage).";
  m.def(
      "read",
      [](const py::object& target) {
        int fd = -1;
        std::string storage;
        const char* path = PathOf(target, &fd, &storage);
        return Read(path, fd);
      },
      py::arg("target"));
  m.def(
      "info",
      [](const py::object& target) {
        int fd = -1;
        std::string storage;
        const char* path = PathOf(target, &fd, &storage);
        return Info(path, fd);
      },
      py::arg("target"));
  m.def(
      "is_sgi",
      [](const py::object& target) {
        int fd = -1;
        std::string storage;
        const char* path = PathOf(target, &fd, &storage);
        return IsSgi(path, fd);
      },
      py::arg("target"));
  m.def(
      "write",
      [](const py::object& target, py::array array, bool rle, uint32_t sampleMaximum) {
        int fd = -1;
        std::string storage;
        const char* path = PathOf(target, &fd, &storage);
        Write(path, fd, std::move(array), rle, sampleMaximum);
      },
      py::arg("target"), py::arg("array"), py::arg("rle") = true, py::arg("sample_maximum") = 0);
  m.def("module_path", [] { return std::string(sgi_default_module_path()); });
  m.def("version", [] { return std::string(sgi_version()); });
}
