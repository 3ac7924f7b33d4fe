/*
 * Supports the tests with scratch folders, whole-file reads and writes, the SGI_THREADS setting,
 * one loaded module and raw SGI headers. MakeHeader builds its bytes with the big-endian
 * appenders; WriteBytes can then save them at a path from TempDir::File. The state shared across a
 * process is the environment variable and the module LoadedModule keeps.
 */
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device device;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A name already taken makes create_directory return false, so another number is drawn. Only a
    // folder made here reaches path_, because the destructor deletes everything under it.
    const fs::path candidate = base / ("sgitest-" + std::to_string(device()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void SetThreadsVariable(const char* value) {
#if defined(_WIN32)
  SetEnvironmentVariableA("SGI_THREADS", value);
#else
  if (value == nullptr) {
    unsetenv("SGI_THREADS");
  } else {
    setenv("SGI_THREADS", value, 1);
  }
#endif
}

const refhost::Module& LoadedModule() {
  // Runs on the first call only; a failed load ends the whole test process.
  static std::unique_ptr<refhost::Module> module = [] {
    std::string error;
    auto loaded = refhost::Module::Load(refhost::DefaultModulePath(), &error);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    return loaded;
  }();
  return *module;
}

// High byte first: 474 is 0x01DA and is appended as 01 DA.
void PutBe16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void PutBe32(std::vector<uint8_t>* out, uint32_t value) {
  PutBe16(out, static_cast<uint16_t>(value >> 16));
  PutBe16(out, static_cast<uint16_t>(value));
}

std::vector<uint8_t> MakeHeader(const HeaderFields& f) {
  std::vector<uint8_t> h;
  PutBe16(&h, f.magic);
  h.push_back(f.storage);
  h.push_back(f.bpc);
  PutBe16(&h, f.dimension);
  PutBe16(&h, f.xsize);
  PutBe16(&h, f.ysize);
  PutBe16(&h, f.zsize);
  PutBe32(&h, f.pixmin);
  PutBe32(&h, f.pixmax);
  // The fields so far take 20 bytes; padding to 104 puts colormap at bytes 104 to 107.
  h.resize(104, 0);
  PutBe32(&h, f.colormap);
  h.resize(512, 0);
  return h;
}

}  // namespace testsupport
