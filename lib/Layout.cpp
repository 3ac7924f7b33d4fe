#include "lib/Layout.h"

#include <cstring>
#include <string>

namespace sgiimage {

namespace {

// a * b + c, false when it does not fit size_t.
bool MulAdd(size_t a, size_t b, size_t c, size_t* result) {
  size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, result);
}

}  // namespace

Outcome ResolveLayout(const sgi_pixels& pixels, const ImageShape& shape, Layout* layout) {
  if (pixels.data == nullptr) return Failure(SGI_ERR_ARGUMENT, "the pixel memory is null");
  if (pixels.layout != SGI_INTERLEAVED && pixels.layout != SGI_PLANAR) {
    return Failure(SGI_ERR_ARGUMENT, "unknown layout " + std::to_string(pixels.layout));
  }
  const bool interleaved = pixels.layout == SGI_INTERLEAVED;
  const size_t columns = static_cast<size_t>(shape.columns);
  const size_t rows = static_cast<size_t>(shape.rows);
  const size_t planes = static_cast<size_t>(shape.planes);
  const size_t sample = static_cast<size_t>(shape.sampleBytes);

  Layout out;
  out.base = static_cast<uint8_t*>(pixels.data);
  out.sampleBytes = sample;
  out.pixelStep = interleaved ? planes * sample : sample;
  size_t rowBytes = 0;
  if (!MulAdd(columns, out.pixelStep, 0, &rowBytes)) {
    return Failure(SGI_ERR_ARGUMENT, "the image's rows do not fit in memory");
  }
  out.rowStep = pixels.row_stride != 0 ? pixels.row_stride : rowBytes;
  if (out.rowStep < rowBytes) {
    return Failure(SGI_ERR_ARGUMENT, "row_stride " + std::to_string(out.rowStep) +
                                         " is shorter than a row of " + std::to_string(rowBytes) +
                                         " bytes");
  }
  // The bytes of one plane, from its first sample to its last.
  size_t planeSpan = 0;
  if (!MulAdd(rows - 1, out.rowStep, rowBytes - out.pixelStep + sample, &planeSpan)) {
    return Failure(SGI_ERR_ARGUMENT, "the image does not fit in memory");
  }
  if (interleaved) {
    out.planeStep = sample;
  } else {
    size_t tight = 0;
    if (!MulAdd(rows, out.rowStep, 0, &tight)) {
      return Failure(SGI_ERR_ARGUMENT, "the image does not fit in memory");
    }
    out.planeStep = pixels.plane_stride != 0 ? pixels.plane_stride : tight;
    if (planes > 1 && out.planeStep < columns * sample) {
      return Failure(SGI_ERR_ARGUMENT, "plane_stride " + std::to_string(out.planeStep) +
                                           " is shorter than a row of one plane");
    }
  }
  size_t span = 0;
  if (!MulAdd(planes - 1, out.planeStep, planeSpan, &span)) {
    return Failure(SGI_ERR_ARGUMENT, "the image does not fit in memory");
  }
  if (span > pixels.size) {
    return Failure(SGI_ERR_BUFFER_SIZE, "the image needs " + std::to_string(span) +
                                            " bytes of memory, " + std::to_string(pixels.size) +
                                            " were given");
  }
  *layout = out;
  return Outcome{};
}

void CopyPlaneOut(const uint8_t* plane, size_t moduleRowStride, const ImageShape& shape,
                  const Layout& layout, int planeIndex) {
  const size_t columns = static_cast<size_t>(shape.columns);
  uint8_t* target = layout.base + static_cast<size_t>(planeIndex) * layout.planeStep;
  for (int y = 0; y < shape.rows; ++y) {
    const uint8_t* from = plane + static_cast<size_t>(y) * moduleRowStride;
    uint8_t* to = target + static_cast<size_t>(y) * layout.rowStep;
    if (layout.pixelStep == layout.sampleBytes) {
      std::memcpy(to, from, columns * layout.sampleBytes);
    } else if (layout.sampleBytes == 1) {
      for (size_t x = 0; x < columns; ++x) to[x * layout.pixelStep] = from[x];
    } else {
      for (size_t x = 0; x < columns; ++x) std::memcpy(to + x * layout.pixelStep, from + 2 * x, 2);
    }
  }
}

void CopyPlaneIn(const Layout& layout, const ImageShape& shape, int planeIndex,
                 const uint16_t* toHost, uint8_t* plane, size_t moduleRowStride) {
  const size_t columns = static_cast<size_t>(shape.columns);
  const uint8_t* source = layout.base + static_cast<size_t>(planeIndex) * layout.planeStep;
  for (int y = 0; y < shape.rows; ++y) {
    const uint8_t* from = source + static_cast<size_t>(y) * layout.rowStep;
    uint8_t* to = plane + static_cast<size_t>(y) * moduleRowStride;
    if (toHost != nullptr) {
      for (size_t x = 0; x < columns; ++x) {
        uint16_t v;
        std::memcpy(&v, from + x * layout.pixelStep, 2);
        v = toHost[v];
        std::memcpy(to + 2 * x, &v, 2);
      }
    } else if (layout.pixelStep == layout.sampleBytes) {
      std::memcpy(to, from, columns * layout.sampleBytes);
    } else if (layout.sampleBytes == 1) {
      for (size_t x = 0; x < columns; ++x) to[x] = from[x * layout.pixelStep];
    } else {
      for (size_t x = 0; x < columns; ++x) std::memcpy(to + 2 * x, from + x * layout.pixelStep, 2);
    }
  }
}

}  // namespace sgiimage
