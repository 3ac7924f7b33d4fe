/*
 * Turns a sample function into a host image, has the host write it to disk, and decodes the
 * resulting bytes independently to compare them with the image. Samples stay in the machine's byte
 * order in memory and are read high byte first from the file, whose rows run from the bottom up.
 * The decoder reports a malformed file through its result's error text, and the comparison passes
 * that on. The same decoder supplies the row tables from which the expected remains of an
 * interrupted write are worked out.
 */
#include "tests/write/WriteTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace writetest {

// Two planes still count as gray; RGB starts at three and also serves for more.
int16_t ModeFor(int planes, bool wide) {
  if (planes >= 3) return wide ? ModeRGB16 : ModeRGB;
  return wide ? ModeGray16 : ModeGray;
}

refhost::Image MakeImage(int16_t mode, int rows, int cols, int planes, const SampleFn& sample) {
  refhost::Image image;
  image.mode = mode;
  image.rows = static_cast<int16_t>(rows);
  image.cols = static_cast<int16_t>(cols);
  image.planes = static_cast<int16_t>(planes);
  const int bpc = refhost::BytesPerSample(mode);
  image.depth = static_cast<int16_t>(8 * bpc);
  // Rows are packed without padding, in bytes: five 16-bit columns give a stride of 10, so row 2,
  // column 3 starts at byte 26.
  image.rowStride = cols * bpc;
  image.sampleStride = static_cast<int16_t>(bpc);
  image.planeData.resize(planes);
  for (int p = 0; p < planes; ++p) {
    auto& plane = image.planeData[p];
    plane.resize(static_cast<size_t>(rows) * image.rowStride);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // Called once per sample in plane, row, column order, so a function that keeps state gives
        // repeatable images. For 8-bit modes only the low byte of its value is kept.
        const uint16_t v = sample(p, r, c);
        uint8_t* at = plane.data() + static_cast<size_t>(r) * image.rowStride + c * bpc;
        if (bpc == 2) {
          std::memcpy(at, &v, 2);
        } else {
          *at = static_cast<uint8_t>(v);
        }
      }
    }
  }
  return image;
}

uint16_t SampleAt(const refhost::Image& image, int plane, int row, int col) {
  const int bpc = refhost::BytesPerSample(image.mode);
  const uint8_t* at =
      image.planeData[plane].data() + static_cast<size_t>(row) * image.rowStride + col * bpc;
  if (bpc == 1) return *at;
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

// The field offsets are not multiples of eight, hence the copy. Null means either a null field or
// a record too short to hold it.
void* StatePointer(const refhost::Host& host, size_t offset) {
  const std::vector<uint8_t> bytes = host.StateBytes();
  void* p = nullptr;
  if (bytes.size() >= offset + sizeof(p)) std::memcpy(&p, bytes.data() + offset, sizeof(p));
  return p;
}

int16_t StateNextPlane(const refhost::Host& host) {
  const std::vector<uint8_t> bytes = host.StateBytes();
  int16_t v = -1;
  // The field takes bytes 36 and 37, so 38 bytes are needed; a shorter record gives -1.
  if (bytes.size() >= 38) std::memcpy(&v, bytes.data() + 36, 2);
  return v;
}

uint16_t Scaled(uint16_t v) {
  // The unsigned constant matters: v alone is promoted to int, and 65535 * 65535 would overflow
  // it. 32768 scales to 65535.
  return static_cast<uint16_t>((v * 65535u + 16384u) >> 15);
}

WriteResult WriteFile(refhost::Host* host, const std::string& path, const refhost::Image& image,
                      bool runLength) {
  WriteResult result;
  host->SetCompression(runLength);
  host->ResetCounters();
  // A failed open returns code 0 with no bytes, so only the recorded test failure tells it from a
  // successful write.
  if (!host->OpenWrite(path)) {
    ADD_FAILURE() << "cannot open " << path;
    return result;
  }
  result.code = host->WriteImage(image);
  host->CloseFile();
  // Read only after the close, and whatever the code was, so a failed write still yields the bytes
  // it left behind.
  result.file = testsupport::ReadBytes(path);
  return result;
}

namespace {

uint32_t Be16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint32_t>(f[at] << 8 | f[at + 1]);
}

uint32_t Be32(const std::vector<uint8_t>& f, size_t at) {
  // Widened before the shift, as a byte of 0x80 or more moved up 24 places would not fit a signed
  // int.
  return static_cast<uint32_t>(f[at]) << 24 | static_cast<uint32_t>(f[at + 1]) << 16 |
         static_cast<uint32_t>(f[at + 2]) << 8 | f[at + 3];
}

}  // namespace

ParsedSgi ParseSgi(const std::vector<uint8_t>& f) {
  ParsedSgi s;
  if (f.size() < 512) {
    s.error = "shorter than a header";
    return s;
  }
  if (Be16(f, 0) != 474) {
    s.error = "bad magic";
    return s;
  }
  s.storage = f[2];
  s.bpc = f[3];
  s.dimension = static_cast<int>(Be16(f, 4));
  s.xsize = static_cast<int>(Be16(f, 6));
  s.ysize = static_cast<int>(Be16(f, 8));
  s.zsize = static_cast<int>(Be16(f, 10));
  s.pixmin = Be32(f, 12);
  s.pixmax = Be32(f, 16);
  s.colormap = Be32(f, 104);
  // The name field may fill all 80 bytes without a terminator, so the length is capped.
  s.name.assign(reinterpret_cast<const char*>(f.data() + 24),
                strnlen(reinterpret_cast<const char*>(f.data() + 24), 80));
  // Size fields beyond the stated dimension are ignored: one dimension means a single row, and
  // fewer than three a single plane.
  const int P = s.dimension == 3 ? s.zsize : 1;
  const int R = s.dimension == 1 ? 1 : s.ysize;
  const size_t n = static_cast<size_t>(P) * R;
  const size_t bpc = static_cast<size_t>(s.bpc);
  s.planes.assign(P, std::vector<uint16_t>(static_cast<size_t>(R) * s.xsize));
  auto sample = [&](size_t at) -> uint16_t {
    return bpc == 2 ? static_cast<uint16_t>(Be16(f, at)) : f[at];
  };
  if (s.storage == 0) {
    // The size must match exactly, so trailing bytes fail too. Three planes of two rows, four
    // 16-bit samples wide, need 512 + 6 * 4 * 2 = 560 bytes.
    const size_t want = 512 + n * s.xsize * bpc;
    if (f.size() != want) {
      s.error =
          "verbatim file of " + std::to_string(f.size()) + " bytes, not " + std::to_string(want);
      return s;
    }
    for (int p = 0; p < P; ++p) {
      for (int y = 0; y < R; ++y) {
        for (int x = 0; x < s.xsize; ++x) {
          s.planes[p][static_cast<size_t>(y) * s.xsize + x] =
              sample(512 + ((static_cast<size_t>(p) * R + y) * s.xsize + x) * bpc);
        }
      }
    }
    s.ok = true;
    return s;
  }
  if (f.size() < 512 + 8 * n) {
    s.error = "file ends inside the tables";
    return s;
  }
  // All starts come first, then all lengths. With six rows the starts begin at 512, the lengths at
  // 536, and packed data may begin at 560.
  for (size_t k = 0; k < n; ++k) {
    s.starts.push_back(Be32(f, 512 + 4 * k));
    s.lengths.push_back(Be32(f, 512 + 4 * n + 4 * k));
  }
  for (int p = 0; p < P; ++p) {
    for (int y = 0; y < R; ++y) {
      const size_t k = static_cast<size_t>(p) * R + y;
      size_t at = s.starts[k];
      const size_t end = at + s.lengths[k];
      if (at < 512 + 8 * n || end > f.size()) {
        s.error = "row " + std::to_string(k) + " lies outside the packed data";
        return s;
      }
      int x = 0;
      for (;;) {
        if (at + bpc > end) {
          s.error = "row " + std::to_string(k) + " has no terminator within its length";
          return s;
        }
        const uint32_t c = sample(at);
        at += bpc;
        // Counts are as wide as samples, two bytes in 16-bit files. The low seven bits hold the
        // number and 0x80 marks literals: 0x83 is followed by three samples, 0x03 by one sample to
        // repeat three times.
        const uint32_t count = c & 0x7F;
        if (count == 0) break;
        // Checked before anything is stored, which keeps x inside the row.
        if (x + static_cast<int>(count) > s.xsize) {
          s.error = "row " + std::to_string(k) + " decodes past its width";
          return s;
        }
        if (c & 0x80) {
          for (uint32_t j = 0; j < count; ++j, at += bpc) {
            if (at + bpc > end) {
              s.error = "literal passes the row's length";
              return s;
            }
            s.planes[p][static_cast<size_t>(y) * s.xsize + x++] = sample(at);
          }
        } else {
          if (at + bpc > end) {
            s.error = "run passes the row's length";
            return s;
          }
          const uint16_t v = sample(at);
          at += bpc;
          for (uint32_t j = 0; j < count; ++j)
            s.planes[p][static_cast<size_t>(y) * s.xsize + x++] = v;
        }
      }
      // The terminator must be the last thing within the row's length, and the row must be full.
      if (at != end || x != s.xsize) {
        s.error = "row " + std::to_string(k) + " length or width does not match";
        return s;
      }
    }
  }
  s.ok = true;
  return s;
}

::testing::AssertionResult FileHoldsImage(const ParsedSgi& parsed, const refhost::Image& image) {
  if (!parsed.ok) return ::testing::AssertionFailure() << "unreadable file: " << parsed.error;
  const bool wide = refhost::BytesPerSample(image.mode) == 2;
  if (parsed.xsize != image.cols || parsed.ysize != image.rows ||
      static_cast<int>(parsed.planes.size()) != image.planes) {
    return ::testing::AssertionFailure() << "size differs";
  }
  for (int p = 0; p < image.planes; ++p) {
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        const uint16_t host = SampleAt(image, p, r, c);
        const uint16_t want = wide ? Scaled(host) : host;
        // Host row 0 is the top and file row 0 the bottom: with ten rows, host row 0 is file row
        // 9.
        const uint16_t got = parsed.At(p, image.rows - 1 - r, c);
        if (got != want) {
          return ::testing::AssertionFailure() << "plane " << p << " row " << r << " col " << c
                                               << ": " << got << ", want " << want;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<size_t> PlaneEnds(const std::vector<uint8_t>& whole) {
  const ParsedSgi parsed = ParseSgi(whole);
  const size_t rows = static_cast<size_t>(parsed.ysize);
  std::vector<size_t> ends(parsed.planes.size(), 0);
  for (size_t k = 0; k < parsed.starts.size(); ++k) {
    const size_t end = static_cast<size_t>(parsed.starts[k]) + parsed.lengths[k];
    // Rows are numbered plane by plane, so with four rows k = 5 belongs to plane 1. Taking the
    // maximum makes the order of rows within a plane irrelevant.
    if (end > ends[k / rows]) ends[k / rows] = end;
  }
  return ends;
}

std::vector<uint8_t> StoppedFile(const std::vector<uint8_t>& whole, size_t kept) {
  const ParsedSgi parsed = ParseSgi(whole);
  const size_t base = 512 + 8 * parsed.starts.size();
  std::vector<uint8_t> file(whole.begin(), whole.begin() + static_cast<long>(kept));
  // With six rows this clears bytes 512 to 559; the second bound covers a cut inside the tables.
  // kept must not exceed the whole file's size.
  for (size_t i = 512; i < base && i < kept; ++i) file[i] = 0;
  return file;
}

std::vector<uint8_t> StoppedAfterPlanes(const std::vector<uint8_t>& whole, int planesDone) {
  // Handled apart because there is no previous plane whose end could be looked up; two planes done
  // use the end at index 1.
  if (planesDone == 0) return std::vector<uint8_t>(whole.begin(), whole.begin() + 512);
  return StoppedFile(whole, PlaneEnds(whole)[static_cast<size_t>(planesDone - 1)]);
}

}  // namespace writetest
