// The one place where sgitool reaches the SGI module, through the image
// library (libsgiimage) like every other program: it loads the module and
// runs the file test, the description, a whole read into a Raster, a read
// that only verifies, and a whole write from a Raster. Everything else in
// sgitool works on Rasters and descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "include/sgiimage.h"
#include "tools/sgitool/Raster.h"

namespace sgitool {

// The 512-byte SGI header as the file holds it.
struct SgiHeaderFields {
  uint16_t magic = 0;
  uint8_t storage = 0;
  int8_t bpc = 0;
  uint16_t dimension = 0, xsize = 0, ysize = 0, zsize = 0;
  uint32_t pixmin = 0, pixmax = 0, colormap = 0;
  std::string imagename;  // printable characters only
};

// Reads the header at the start of fd (without moving its position). False
// when the file is shorter than a header.
bool ReadSgiHeader(int fd, SgiHeaderFields* header);

// The rows and planes a header claims, as the module counts them; false for
// a dimension the module refuses.
bool ClaimedExtent(const SgiHeaderFields& header, uint32_t* rows, uint32_t* planes);

// Whether a run-length file's rows run past its end the way a cut file's
// do: the first row that leaves the file starts inside it (or at its end),
// rather than far beyond it as a damaged offset does.
bool RowsRunPastTheEnd(int fd, const SgiHeaderFields& header, int64_t fileSize);

// The image as the module describes it after its read's start phase.
struct ModuleDescription {
  int16_t mode = 0;
  int16_t cols = 0, rows = 0, depth = 0, planes = 0;
  int32_t rowStride = 0;
  int32_t sampleMaximum = 0;
};

// The outcome of one operation: the module's code (ResultOk when it
// succeeded), the errno a failed I/O call left, and sgitool's own reason
// when it refused what the module described.
struct ModuleOutcome {
  int16_t code = 0;
  int errnoAfter = 0;
  std::string refusal;
  bool cancelled = false;
  bool ok() const { return code == 0 && refusal.empty() && !cancelled; }
};

// Told after each plane the module reports.
using PlaneProgress = std::function<void(int32_t done, int32_t total)>;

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

  // The module's quick test of the file's first bytes.
  int16_t Test(int fd);
  // The read's start and finish phases: what the module makes of the file.
  ModuleOutcome Describe(int fd, ModuleDescription* description);
  // Every plane into raster (8- or 16-bit, host order, top row first).
  // sampleMaximum receives what the module reports for 16-bit images.
  ModuleOutcome Read(int fd, Raster* raster, int32_t* sampleMaximum, const PlaneProgress& progress);
  // Every plane and every packet read and checked, nothing kept.
  ModuleOutcome Verify(int fd, const PlaneProgress& progress);
  // The raster as an SGI file at the start of fd.
  ModuleOutcome Write(int fd, const Raster& raster, bool runLength, const PlaneProgress& progress);

 private:
  struct Unload {
    void operator()(sgi_module* module) const { sgi_module_unload(module); }
  };
  std::unique_ptr<sgi_module, Unload> module_;
  sgi_module_properties properties_{};
};

}  // namespace sgitool
