// The same reads and writes through Pillow, the Python imaging library, in an
// interpreter embedded in this process: numpy.asarray(Image.open(path)) for a
// read, Image.frombuffer(...).save(path, "SGI") for a write (Pillow writes
// verbatim files only). Without Python at configure time, or without Pillow
// and NumPy at run time, the rows are still registered and say why they are
// skipped.
#include <cstring>
#include <string>
#include <vector>

#include "bench/Bench.h"

#if defined(SGI_BENCH_HAVE_PYTHON)
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

namespace sgibench {
namespace {

#if defined(SGI_BENCH_HAVE_PYTHON)

// Runs as the body of __main__. Image.open reads only the header, so it is numpy.asarray that
// makes Pillow decode the samples inside the timed call. The write passes stride 0, meaning rows
// without padding, and orientation 1, meaning the first row given is the top one. The mode table
// has no entry for 2 planes: such an image raises KeyError, which comes back as an error text and
// skips the row.
constexpr const char* kSetup = R"(
import numpy
from PIL import Image

def pillow_read(path):
    return numpy.asarray(Image.open(path))

def pillow_read_bytes(path):
    return numpy.ascontiguousarray(pillow_read(path)).tobytes()

def pillow_write(path, data, width, height, planes):
    mode = {1: "L", 3: "RGB", 4: "RGBA"}[planes]
    Image.frombuffer(mode, (width, height), data, "raw", mode, 0, 1).save(path, format="SGI")

def pillow_version():
    import PIL
    return PIL.__version__
)";

// The interpreter and the setup's functions, made once; empty why on success.
struct Python {
  // These three are borrowed from the __main__ dictionary, which keeps the functions alive, so
  // nothing here releases them. They stay null when why is set.
  PyObject* read = nullptr;
  PyObject* readBytes = nullptr;
  PyObject* write = nullptr;
  std::string version;
  std::string why;
};

// Takes the pending exception out of the interpreter, which leaves none set for the next call, and
// turns its value into text. If str() of the value fails too, the plain "Python failed" remains.
// The three fetched references belong to this function, and any of them may be null, hence the
// Py_XDECREF calls.
std::string PythonError() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  std::string text = "Python failed";
  if (value != nullptr) {
    if (PyObject* words = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(words)) text += std::string(": ") + utf8;
      Py_DECREF(words);
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  PyErr_Clear();
  return text;
}

const Python& Interpreter() {
  // A static local, so the interpreter starts on the first row that needs it and later rows share
  // the result, including a failed one.
  static Python py = [] {
    Python made;
    // The 0 keeps Python from installing its signal handlers, so an interrupt still acts on the
    // benchmark process in the usual way.
    Py_InitializeEx(0);
    PyObject* module = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(module);
    // The same dictionary serves as globals and locals, so the imports and functions land where
    // the functions look names up and where the code below fetches them.
    PyObject* ran = PyRun_String(kSetup, Py_file_input, globals, globals);
    if (ran == nullptr) {
      made.why = "Pillow or NumPy is not importable: " + PythonError();
      return made;
    }
    Py_DECREF(ran);
    made.read = PyDict_GetItemString(globals, "pillow_read");
    made.readBytes = PyDict_GetItemString(globals, "pillow_read_bytes");
    made.write = PyDict_GetItemString(globals, "pillow_write");
    PyObject* version = PyObject_CallNoArgs(PyDict_GetItemString(globals, "pillow_version"));
    if (version != nullptr) {
      made.version = PyUnicode_AsUTF8(version);
      Py_DECREF(version);
    }
    return made;
  }();
  return py;
}

// Calls f(args...) and drops the result; empty on success.
std::string Call(PyObject* f, PyObject* args, std::vector<uint8_t>* bytes = nullptr) {
  // The call does not take over args, so one tuple serves every iteration and the caller releases
  // it.
  PyObject* got = PyObject_CallObject(f, args);
  if (got == nullptr) return PythonError();
  if (bytes != nullptr) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(got, &data, &length) == 0) {
      // data points into the bytes object, so the copy has to come before got is released.
      bytes->assign(data, data + length);
    }
  }
  Py_DECREF(got);
  return {};
}

void PillowRead(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Python& py = Interpreter();
  if (!py.why.empty()) {
    state.SkipWithError(py.why.c_str());
    return;
  }
  const Pixels& px = PixelsOf(*image);
  const SgiFile& file = FileOf(*image, runLength);
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  PyObject* args = Py_BuildValue("(s)", file.path.c_str());
  // Untimed: Pillow must give back the samples that were written. It hands
  // 16-bit files over cut to 8 bits, so those rows only say so.
  std::vector<uint8_t> got;
  std::string error = Call(py.readBytes, args, &got);
  std::string note = "numpy.asarray(Image.open(path))";
  // Only 8-bit rows are compared: for 16-bit ones Pillow returns one byte a sample, which could
  // never equal the two-byte originals.
  if (error.empty() && px.depth == 8 && got != InterleavedOf(*image)) {
    error = "Pillow read other samples than were written";
  }
  if (px.depth == 16) note += ", samples cut to 8 bits";
  if (!error.empty()) {
    Py_DECREF(args);
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    error = Call(py.read, args);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      // Leaves the loop but not the function, so args is still released below.
      break;
    }
  }
  Py_DECREF(args);
  // The rate counts the image's sample bytes, not the file's size, so the rows of both storages
  // can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel("Pillow " + py.version + " " + note + "; file by " + file.writtenBy);
}

void PillowWrite(benchmark::State& state, const ImageCase* image, bool runLength) {
  const Python& py = Interpreter();
  if (!py.why.empty()) {
    state.SkipWithError(py.why.c_str());
    return;
  }
  const Pixels& px = PixelsOf(*image);
  if (px.depth != 8) {
    state.SkipWithError("Pillow writes SGI files of 8-bit samples only");
    return;
  }
  const std::vector<uint8_t>& data = InterleavedOf(*image);
  const std::string out =
      OutputPath(std::string("out-") + image->name + "-" + StorageName(runLength) + "-pillow.sgi");
  // y# copies the samples into a Python bytes object, once and outside the timing. It reads its
  // length as Py_ssize_t because PY_SSIZE_T_CLEAN is defined before Python.h, so the cast must
  // match that type.
  PyObject* args = Py_BuildValue(
      "(sy#iii)", out.c_str(), reinterpret_cast<const char*>(data.data()),
      static_cast<Py_ssize_t>(data.size()), int{px.cols}, int{px.rows}, int{px.planes});
  // An untimed first write: it brings out errors before the loop and leaves a file to describe in
  // the label. runLength is not passed on; it only goes into the file's name.
  std::string error = Call(py.write, args);
  if (!error.empty()) {
    Py_DECREF(args);
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> written = ReadWholeFile(out);
  // Byte 2 of an SGI header is the storage byte, 0 for verbatim and 1 for run-length. A file of
  // fewer than 3 bytes gives "?".
  const char* storage = written.size() > 2 ? (written[2] ? "rle" : "verbatim") : "?";
  for (auto _ : state) {
    error = Call(py.write, args);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  Py_DECREF(args);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(px.PixelBytes()));
  state.SetLabel("Pillow " + py.version + " Image.save(format=\"SGI\"); wrote " +
                 std::string(storage) + ", " + Mebibytes(written.size()));
}

#else

void Missing(benchmark::State& state) {
  state.SkipWithError("Python was not found when the benchmarks were configured");
}
void PillowRead(benchmark::State& state, const ImageCase*, bool) {
  Missing(state);
}
void PillowWrite(benchmark::State& state, const ImageCase*, bool) {
  Missing(state);
}

#endif

}  // namespace

void RegisterPillowBenchmarks() {
  for (const ImageCase& image : ImageCases()) {
    for (const bool rle : {false, true}) {
      const std::string stem = std::string(image.name) + "/" + StorageName(rle) + "/pillow";
      // The pointer to image is followed only when the row runs, so the cases must stay in place
      // until then. UseRealTime bases the results on wall-clock time instead of CPU time.
      benchmark::RegisterBenchmark(("read/" + stem).c_str(), PillowRead, &image, rle)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("write/" + stem).c_str(), PillowWrite, &image, rle)
          ->UseRealTime();
    }
  }
}

}  // namespace sgibench
