// format_job IN OUT [--verbatim]: one conversion between SGI and another format, the way
// sgitool does it (the module through the reference host on the SGI side,
// sgitool's format code on the other), as a whole process for
// formats-bench.py. The SGI side is known by content (input) or by name
// (output); SGI output is run-length unless --verbatim.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/RefHost.h"
#include "platform/WinFile.h"
#include "tools/sgitool/Raster.h"
#include "tools/sgitool/formats/Formats.h"

namespace {

// Converts one image file through a Raster, the form both directions share. The first bytes of the
// input choose the path: SGI input is decoded by the module's host, repacked into the Raster and
// written by the format code, while other input is read into the Raster and fed to the module
// plane by plane. Failures that the code detects print one line to stderr and give exit status 1.
int Fail(const std::string& what) {
  std::fprintf(stderr, "format_job: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Any other third argument leaves this false and ends in the usage message.
  const bool verbatim = argc == 4 && std::strcmp(argv[3], "--verbatim") == 0;
  if (argc != 3 && !verbatim) return Fail("usage: format_job IN OUT [--verbatim]");
  const std::string in = argv[1], out = argv[2];
  std::string error;
  // Declared before the host, which is built on it, and so destroyed after it.
  auto module = refhost::Module::Load(refhost::DefaultModulePath(), &error);
  if (!module) return Fail(error);
  const int inFd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (inFd < 0) return Fail("cannot open " + in);
  uint8_t head[16];
  // pread leaves the file position at the start, so ReadImage can later read the same descriptor
  // from the first byte. An error counts as zero bytes of content.
  const ssize_t got = pread(inFd, head, sizeof(head), 0);
  const sgitool::FileKind inKind = sgitool::KindFromContent(head, got < 0 ? 0 : size_t(got));
  const sgitool::FileKind outKind = sgitool::KindFromName(out);
  const int outFd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) return Fail("cannot create " + out);
  refhost::Host host(*module);
  sgitool::Raster raster;
  if (inKind == sgitool::FileKind::Sgi) {
    // The host opens the input again by its path.
    close(inFd);
    refhost::Image image;
    if (!host.OpenRead(in) || host.ReadImage(&image) != ResultOk) return Fail("cannot read " + in);
    raster.width = static_cast<uint32_t>(image.cols);
    raster.height = static_cast<uint32_t>(image.rows);
    raster.planes = static_cast<uint32_t>(image.planes);
    raster.bits = image.depth;
    raster.maxval = image.depth == 16 ? 65535 : 255;
    raster.plane.assign(raster.planes, {});
    const size_t rowBytes = size_t{raster.width} * raster.BytesPerSample();
    for (uint32_t p = 0; p < raster.planes; ++p) {
      raster.plane[p].resize(rowBytes * raster.height);
      for (uint32_t y = 0; y < raster.height; ++y) {
        // Rows are copied singly to drop padding: with 10 bytes of samples in a stride of 12, row
        // 2 comes from offset 24 and lands at 20.
        std::memcpy(raster.plane[p].data() + y * rowBytes,
                    image.planeData[p].data() + size_t{y} * static_cast<size_t>(image.rowStride),
                    rowBytes);
      }
    }
    if (!sgitool::WriteImage(outFd, outKind, raster, {}, &error)) return Fail(error);
    close(outFd);
    return 0;
  }
  if (!sgitool::ReadImage(inFd, inKind, {}, &raster, &error)) return Fail(error);
  close(inFd);
  host.SetCompression(!verbatim);
  host.UseFile(HandleFromDescriptor(outFd));
  const int16_t mode = sgitool::EncodeMode(raster.planes, raster.bits);
  const int16_t code = host.Write(
      mode, static_cast<int16_t>(raster.height), static_cast<int16_t>(raster.width),
      static_cast<int16_t>(raster.bits), static_cast<int16_t>(raster.planes),
      [&raster](int plane, uint8_t* data, const FormatParams& p) {
        // Here the Raster's rows are the tight ones, and the destination follows the module's
        // stride.
        const size_t rowBytes = size_t{raster.width} * raster.BytesPerSample();
        for (uint32_t y = 0; y < raster.height; ++y) {
          uint8_t* row = data + size_t{y} * static_cast<size_t>(p.rowStride);
          const uint8_t* from = raster.plane[static_cast<size_t>(plane)].data() + y * rowBytes;
          if (raster.bits == 16) {
            for (uint32_t x = 0; x < raster.width; ++x) {
              uint16_t v;
              // Going through memcpy avoids reading 16-bit values from a byte buffer by pointer
              // cast. Each sample is converted with the Raster's maxval, whereas the other branch
              // copies its rows unchanged.
              std::memcpy(&v, from + 2 * x, 2);
              const uint16_t h = sgitool::HostSample16(v, raster.maxval);
              std::memcpy(row + 2 * x, &h, 2);
            }
          } else {
            std::memcpy(row, from, rowBytes);
          }
        }
      });
  // Detaches the descriptor before it is closed, so the host does not keep a handle to a closed
  // file. Both steps come before the result is checked and so also happen after a refused write.
  host.UseFile(nullptr);
  close(outFd);
  if (code != ResultOk) return Fail("the module refused the write: " + std::to_string(code));
  return 0;
}
