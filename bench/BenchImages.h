// Test images, SGI files and the module for the benchmarks: generated
// deterministically once per process, kept in memory and in a temporary
// folder in the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/RefHost.h"

namespace sgibench {

// Run-wide settings, from the command line and the environment.
struct Settings {
  int size = 4096;        // rows and columns of every test image
  std::string folder;     // where the SGI files live (created on demand)
  bool coldHeap = false;  // leave glibc's default heap behaviour alone
  // Sides of the extra RGB photo cases (SizedCases); empty leaves them out.
  std::vector<int> extraSizes = {512, 1024};
  // Sides of the thread matrix (--matrix); empty: no matrix rows.
  std::vector<int> matrixSizes;
};
Settings& CurrentSettings();

enum class Content { Photo, Flat };

// One test image: its name in benchmark names, its host mode and content,
// and its side (0: the run's size).
struct ImageCase {
  const char* name;
  int16_t mode;
  int16_t planes;
  int16_t depth;
  Content content;
  int size;
};
const std::vector<ImageCase>& ImageCases();
// The RGB 8-bit photo again at each of the run's extra sizes, named
// rgb8_photo_<side>: the thread and baseline rows only, so that small images
// on the pool can be told from one thread.
const std::vector<ImageCase>& SizedCases();

// An image as the host holds it: planes of rows * rowStride bytes, top row
// first; 16-bit samples are host-order words from 0 to 32768.
struct Pixels {
  int16_t mode = 0;
  int16_t rows = 0;
  int16_t cols = 0;
  int16_t depth = 8;
  int16_t planes = 0;
  int32_t rowStride = 0;
  std::vector<std::vector<uint8_t>> plane;

  size_t PlaneBytes() const { return static_cast<size_t>(rows) * static_cast<size_t>(rowStride); }
  size_t PixelBytes() const { return PlaneBytes() * static_cast<size_t>(planes); }
};

// The image of a case, generated on first use.
const Pixels& PixelsOf(const ImageCase& image);
// The file's samples interleaved (RGBRGB...), as libraries that work by
// pixel want them: 16-bit samples scaled as the module's writer scales them,
// in host byte order. Top row first.
const std::vector<uint8_t>& InterleavedOf(const ImageCase& image);

// The 16-bit value a file holds for a host value: the writer's scaling
// (v * 65535 + 16384) >> 15.
inline uint16_t FileValue16(uint16_t host) {
  return static_cast<uint16_t>((static_cast<uint32_t>(host) * 65535u + 16384u) >> 15);
}

// A complete SGI file of the image, verbatim or run-length, encoded the way
// the module's writer encodes (greedy packets, rows bottom first, tables
// plane-major). Used to check the module's output and to provide files to
// read before the module's writer works.
std::vector<uint8_t> EncodeSgi(const Pixels& image, bool runLength);
// EncodeSgi of a case's image, made once.
const std::vector<uint8_t>& ReferenceOf(const ImageCase& image, bool runLength);

// The module, loaded once per process; null (with the reason) if it failed.
const refhost::Module* LoadedModule(std::string* error);

// The SGI file of an image to read: written once per process through the
// module when its output matches the reference encoding, otherwise by the
// bench's own encoder.
struct SgiFile {
  std::string path;
  uint64_t bytes = 0;
  std::string writtenBy;  // "module" or "bench encoder"
  std::string error;      // non-empty when there is no file
};
const SgiFile& FileOf(const ImageCase& image, bool runLength);

// Whether the module reads the file back to the image's samples; checked once
// per file. Empty when it does, else what went wrong.
const std::string& ModuleReadCheck(const ImageCase& image, bool runLength);

// One write of the image through the module (null: the loaded one) into
// path; its result. workers, when given: the most threads beyond those
// before the write that the process had whenever the module reported
// progress (inside its phases, while the pool's workers live).
int16_t ModuleWriteTo(const Pixels& image, bool runLength, const std::string& path,
                      const refhost::Module* module = nullptr, int* workers = nullptr);

// Whether the module's write of the image gives the reference encoding;
// checked once per image and storage. Empty when it does.
const std::string& ModuleWriteCheck(const ImageCase& image, bool runLength);

// The same checks through a given module (null: the loaded one), uncached;
// the write check writes into path. workers as for ModuleWriteTo: whether
// the module's pool ran at all.
std::string ReadCheckWith(const refhost::Module& module, const ImageCase& image, bool runLength,
                          int* workers = nullptr);
std::string WriteCheckWith(const refhost::Module* module, const ImageCase& image, bool runLength,
                           const std::string& path, int* workers = nullptr);

// Threads of this process now.
int ProcessThreads();

// A path in the bench folder for outputs.
std::string OutputPath(const std::string& name);

// Whole-file helpers.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Compares an SGI file with the reference encoding: the first 12 header
// bytes, pixmax, and everything from byte 512. Empty when they agree.
std::string CompareWithReference(const std::vector<uint8_t>& file,
                                 const std::vector<uint8_t>& reference);

// Drops what was made for the image (pixels, encodings, checks) and removes
// its files to read, so a run over many large images holds one at a time;
// the next use makes them again.
void ForgetImage(const ImageCase& image);

// A buffer whose pages are already mapped, so the first touch is not timed.
std::vector<uint8_t> TouchedBuffer(size_t bytes);

}  // namespace sgibench
