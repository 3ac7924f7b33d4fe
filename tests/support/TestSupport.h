// Helpers the test suites share: temporary folders and files, the module
// loaded the way a host loads it, and small SGI file builders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/RefHost.h"

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

// Sets SGI_THREADS to value for this process, or unsets it for null. The
// module's pool reads it when it next starts.
void SetThreadsVariable(const char* value);

// The built module beside the test executable, loaded once per process.
const refhost::Module& LoadedModule();

// Big-endian appenders for building files byte by byte.
void PutBe16(std::vector<uint8_t>* out, uint16_t value);
void PutBe32(std::vector<uint8_t>* out, uint32_t value);

// A 512-byte SGI header with the given fields, everything else 0.
struct HeaderFields {
  uint16_t magic = 474;
  uint8_t storage = 0;
  uint8_t bpc = 1;
  uint16_t dimension = 3;
  uint16_t xsize = 1;
  uint16_t ysize = 1;
  uint16_t zsize = 1;
  uint32_t pixmin = 0;
  uint32_t pixmax = 255;
  uint32_t colormap = 0;
};
std::vector<uint8_t> MakeHeader(const HeaderFields& fields);

}  // namespace testsupport
