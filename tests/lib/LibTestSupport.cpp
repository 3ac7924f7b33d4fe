/*
 * Builds test images, lays them out in memory as the image library's calls expect, and turns such
 * memory back into plain samples for comparison. MakePlanes produces the content, MakeBuffer the
 * layout, and BufferOf joins the two; PlanesOf is the way back. All access to a buffer's samples
 * goes through Buffer::Offset, so the steps MakeBuffer sets decide where each sample lies. ImageOf
 * wraps a buffer for a write without copying its bytes, so the buffer must outlive the
 * description.
 */
#if defined(SGIIMAGE_AVAILABLE)
#include "tests/lib/LibTestSupport.h"

#include <cstring>

namespace libtest {

Planes MakePlanes(int columns, int rows, int planes, int depth, uint32_t seed, uint32_t maximum) {
  Planes out;
  out.columns = columns;
  out.rows = rows;
  out.planes = planes;
  out.depth = depth;
  out.samples.resize(static_cast<size_t>(columns) * rows * planes);
  const uint32_t top = maximum != 0 ? maximum : (depth == 16 ? 65535u : 255u);
  // The multiplication wraps at 32 bits. The 1 added keeps seed 0 from giving state 0, from which
  // the shifts below would yield zeros for ever.
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int p = 0; p < planes; ++p) {
    for (int y = 0; y < rows; ++y) {
      // With 19 columns, x below 9 counts as the left half. At 8 bits, plane 1, row 2, x = 8 gives
      // (1 + 2 + 31) * 37 = 1258, and 1258 % 256 = 234.
      for (int x = 0; x < columns; ++x) {
        // Runs in the left half of the rows, noise in the right half.
        const uint32_t v =
            x < columns / 2 ? (static_cast<uint32_t>(x / 7 + y + p * 31) * 37u) : next();
        out.At(p, y, x) = static_cast<uint16_t>(v % (top + 1));
      }
    }
  }
  return out;
}

size_t Buffer::Offset(int p, int y, int x) const {
  return static_cast<size_t>(p) * planeStep + static_cast<size_t>(y) * rowStride +
         static_cast<size_t>(x) * pixelStep;
}

uint16_t Buffer::Sample(int p, int y, int x) const {
  const size_t at = Offset(p, y, x);
  if (sampleBytes == 1) return bytes[at];
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

// At 8 bits only the low byte of the value is kept.
void Buffer::SetSample(int p, int y, int x, uint16_t v) {
  const size_t at = Offset(p, y, x);
  if (sampleBytes == 1) {
    bytes[at] = static_cast<uint8_t>(v);
  } else {
    std::memcpy(bytes.data() + at, &v, 2);
  }
}

Buffer MakeBuffer(const Planes& shape, int layout, size_t rowPadding, size_t planePadding) {
  Buffer b;
  b.sampleBytes = shape.depth / 8;
  const size_t sample = static_cast<size_t>(b.sampleBytes);
  const size_t columns = static_cast<size_t>(shape.columns);
  const size_t rows = static_cast<size_t>(shape.rows);
  const size_t planes = static_cast<size_t>(shape.planes);
  // For 20 x 10 with 3 planes of 8 bits and no padding, interleaved gives a pixel step of 3 and
  // rows of 60 bytes; planar gives rows of 20 bytes and planes of 200. Both take 600 bytes.
  if (layout == SGI_INTERLEAVED) {
    b.pixelStep = planes * sample;
    b.planeStep = sample;
    b.rowStride = columns * b.pixelStep + rowPadding;
    b.bytes.assign(rows * b.rowStride, Fill);
  } else {
    b.pixelStep = sample;
    b.rowStride = columns * sample + rowPadding;
    b.planeStride = rows * b.rowStride + planePadding;
    b.planeStep = b.planeStride;
    b.bytes.assign(planes * b.planeStride, Fill);
  }
  // The pointer is taken after the bytes have their final size. Copying a Buffer would leave the
  // copy's pixels pointing at the original's bytes.
  b.pixels.data = b.bytes.data();
  b.pixels.size = b.bytes.size();
  b.pixels.layout = layout;
  // A stride of 0 in the description means tight, while the buffer's own fields keep the real
  // value for Offset.
  b.pixels.row_stride = rowPadding != 0 ? b.rowStride : 0;
  b.pixels.plane_stride = planePadding != 0 ? b.planeStride : 0;
  return b;
}

Buffer BufferOf(const Planes& image, int layout, size_t rowPadding, size_t planePadding) {
  Buffer b = MakeBuffer(image, layout, rowPadding, planePadding);
  for (int p = 0; p < image.planes; ++p)
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.columns; ++x) b.SetSample(p, y, x, image.At(p, y, x));
  return b;
}

Planes PlanesOf(const Buffer& buffer, int columns, int rows, int planes, int depth) {
  Planes out;
  out.columns = columns;
  out.rows = rows;
  out.planes = planes;
  out.depth = depth;
  out.samples.resize(static_cast<size_t>(columns) * rows * planes);
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) out.At(p, y, x) = buffer.Sample(p, y, x);
  return out;
}

bool OutsideUntouched(const Buffer& buffer, int columns, int rows, int planes) {
  // Marks every byte that belongs to a sample, both bytes at 16 bits; what stays unmarked is
  // padding and must still hold Fill.
  std::vector<bool> inside(buffer.bytes.size(), false);
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        for (int k = 0; k < buffer.sampleBytes; ++k) inside[buffer.Offset(p, y, x) + k] = true;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (!inside[i] && buffer.bytes[i] != Fill) return false;
  }
  return true;
}

sgi_image ImageOf(const Planes& image, const Buffer& buffer, uint32_t sampleMaximum) {
  sgi_image out{};
  out.columns = image.columns;
  out.rows = image.rows;
  out.planes = image.planes;
  out.depth = image.depth;
  out.sample_maximum = sampleMaximum;
  out.pixels = buffer.pixels;
  return out;
}

std::string Describe(const sgi_error& error) {
  return std::string(sgi_status_text(error.status)) + " / module " +
         std::to_string(error.module_result) + " / " + error.message;
}

}  // namespace libtest
#endif  // SGIIMAGE_AVAILABLE
