// The one place where sgitool reaches the SGI module, through the image
// library (libsgiimage) like every other program: it loads the module and
// runs the file test, the header of any file as the library reads it, the
// description, a whole read into a Raster, a read that only verifies, and a
// whole write from a Raster. The words of every failure are the library's.
// Everything else in sgitool works on Rasters and descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "include/sgiimage.h"
#include "tools/sgitool/Raster.h"

namespace sgitool {

// The library's words in a message, less the "cannot read NAME: " (or
// "cannot write NAME: ") before them, which sgitool says with its own name
// for the file.
std::string LibraryWords(const char* message);

// The header of a file as the library reads it (as far as the file holds
// one) and what the library says of it: status SGI_OK, or its first fault
// in words, without the "cannot read NAME: " the caller says in its own way.
struct SgiHeader {
  sgi_header fields{};
  sgi_status status = SGI_OK;
  std::string words;
  bool whole() const { return fields.header_bytes == 512; }
};
SgiHeader ReadSgiHeader(int fd);

// The outcome of one operation: the library's status and the module's code
// (SGI_RESULT_OK when it reported none), and the library's words for the
// failure (without "cannot read NAME: "), the system's for a failed read or
// write among them.
struct ModuleOutcome {
  sgi_status status = SGI_OK;
  int16_t code = 0;
  std::string words;
  bool cancelled = false;
  bool ok() const { return status == SGI_OK && !cancelled; }
};

// Told after each plane the module reports.
using PlaneProgress = std::function<void(int32_t done, int32_t total)>;

// Given the whole image while the module's buffer still holds its last
// plane (lent to the raster, see Raster::lent): true to go on, false to
// stop the read (the caller keeps its own reason).
using LastPlane = std::function<bool(Raster& raster, const sgi_info& info)>;

// Fills plane `plane` of an image to write: its rows, top first, rowStride
// bytes apart, samples as a Raster holds them (0..maxval). False stops the
// write (the caller keeps its reason).
using PlaneFill = std::function<bool(uint32_t plane, uint8_t* data, size_t rowStride)>;

// What a write stores besides the image.
struct SgiWriteSettings {
  bool runLength = true;
  bool hasImagename = false;  // false: the module's own text
  std::string imagename;      // at most 79 bytes
};

class SgiModule {
 public:
  SgiModule();
  ~SgiModule();
  SgiModule(const SgiModule&) = delete;
  SgiModule& operator=(const SgiModule&) = delete;

  // Loads the module (empty path: the one installed beside the library,
  // which is installed beside sgitool). False, with the reason, when it
  // cannot be loaded or carries no property list.
  bool Load(const std::string& path, std::string* error);
  // What the module's property list announces.
  const sgi_module_properties& properties() const { return properties_; }

  // The module's quick test of the file's first bytes: SGI_RESULT_OK, or
  // the module's answer.
  int16_t Test(int fd);
  // The read's start and finish phases: what the module makes of the file.
  ModuleOutcome Describe(int fd, sgi_info* info);
  // Every plane into raster (8- or 16-bit, host order, top row first). info
  // receives the description (the header's fields too).
  ModuleOutcome Read(int fd, Raster* raster, sgi_info* info, const PlaneProgress& progress);
  // The same, but the last plane the module hands over is not copied: it is
  // lent to raster for the call of `last`, which uses the whole image there
  // (writes it out), so that sgitool holds one plane less than the image.
  // The loan ends with the call. A read whose `last` answers false ends
  // cancelled.
  ModuleOutcome ReadLendingLast(int fd, Raster* raster, sgi_info* info,
                                const PlaneProgress& progress, const LastPlane& last);
  // Every plane and every packet read and checked, nothing kept; with
  // repairs, a strict read that also tells the rows the module repaired.
  ModuleOutcome Verify(int fd, const PlaneProgress& progress, sgi_repairs* repairs = nullptr);
  // Whether the library writes an image of this size at all (a file of 2
  // GiB or more, or an image beyond the module's largest, it refuses before
  // anything is written): asked before an input is decoded. False, with the
  // library's words, when it would refuse it.
  bool Writable(uint32_t columns, uint32_t rows, uint32_t planes, int bits, bool runLength,
                std::string* words);
  // The raster as an SGI file at the start of fd. Each plane's memory is
  // given back once the module has taken it, so that the image and the
  // module's blocks do not all stand at once; the raster keeps its size
  // and loses its planes.
  ModuleOutcome Write(int fd, Raster* raster, const SgiWriteSettings& settings,
                      const PlaneProgress& progress);
  // An image of shape's size, planes, bits and maxval (its planes unused)
  // as an SGI file at the start of fd, each plane filled by `fill` when the
  // module asks for it. A fill that answers false ends the write cancelled.
  ModuleOutcome WritePlanes(int fd, const Raster& shape, const PlaneFill& fill,
                            const SgiWriteSettings& settings, const PlaneProgress& progress);

 private:
  struct Unload {
    void operator()(sgi_module* module) const { sgi_module_unload(module); }
  };
  std::unique_ptr<sgi_module, Unload> module_;
  sgi_module_properties properties_{};
};

}  // namespace sgitool
