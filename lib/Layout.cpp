#include "lib/Layout.h"

#include <sys/mman.h>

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

// Samples moved with byte-aligned loads and stores: the caller's memory may
// put a 16-bit sample at any address.
typedef uint16_t Sample16 __attribute__((aligned(1), may_alias));

template <typename T>
struct UnalignedOf {
  typedef T Type;
};
template <>
struct UnalignedOf<uint16_t> {
  typedef Sample16 Type;
};

// One row of n planes, interleaved: to[x * n + p] = from[p][x].
template <typename T, int N>
void InterleaveRowOf(const uint8_t* const* from, uint8_t* to, size_t columns) {
  typedef typename UnalignedOf<T>::Type U;
  const U* s[N];
  for (int p = 0; p < N; ++p) s[p] = reinterpret_cast<const U*>(from[p]);
  U* d = reinterpret_cast<U*>(to);
  for (size_t x = 0; x < columns; ++x) {
    for (int p = 0; p < N; ++p) d[x * N + p] = s[p][x];
  }
}

// The plane counts of common images get loops the compiler can vectorize.
template <typename T>
void InterleaveRow(const uint8_t* const* from, int planes, uint8_t* to, size_t columns) {
  switch (planes) {
    case 2:
      return InterleaveRowOf<T, 2>(from, to, columns);
    case 3:
      return InterleaveRowOf<T, 3>(from, to, columns);
    case 4:
      return InterleaveRowOf<T, 4>(from, to, columns);
    default:
      break;
  }
  typedef typename UnalignedOf<T>::Type U;
  U* d = reinterpret_cast<U*>(to);
  const size_t n = static_cast<size_t>(planes);
  for (size_t p = 0; p < n; ++p) {
    const U* s = reinterpret_cast<const U*>(from[p]);
    for (size_t x = 0; x < columns; ++x) d[x * n + p] = s[x];
  }
}

// One row of n interleaved planes split apart: to[p][x] = from[x * n + p],
// 16-bit samples through toHost when there is one.
template <typename T, int N>
void SplitRowOf(const uint8_t* from, uint8_t* const* to, size_t columns, const uint16_t* toHost) {
  typedef typename UnalignedOf<T>::Type U;
  const U* s = reinterpret_cast<const U*>(from);
  U* d[N];
  for (int p = 0; p < N; ++p) d[p] = reinterpret_cast<U*>(to[p]);
  if (sizeof(T) == 2 && toHost != nullptr) {
    for (size_t x = 0; x < columns; ++x) {
      for (int p = 0; p < N; ++p) d[p][x] = static_cast<T>(toHost[s[x * N + p]]);
    }
    return;
  }
  for (size_t x = 0; x < columns; ++x) {
    for (int p = 0; p < N; ++p) d[p][x] = s[x * N + p];
  }
}

template <typename T>
void SplitRow(const uint8_t* from, int planes, uint8_t* const* to, size_t columns,
              const uint16_t* toHost) {
  switch (planes) {
    case 2:
      return SplitRowOf<T, 2>(from, to, columns, toHost);
    case 3:
      return SplitRowOf<T, 3>(from, to, columns, toHost);
    case 4:
      return SplitRowOf<T, 4>(from, to, columns, toHost);
    default:
      break;
  }
  typedef typename UnalignedOf<T>::Type U;
  const U* s = reinterpret_cast<const U*>(from);
  const size_t n = static_cast<size_t>(planes);
  for (size_t p = 0; p < n; ++p) {
    U* d = reinterpret_cast<U*>(to[p]);
    for (size_t x = 0; x < columns; ++x) {
      const T v = s[x * n + p];
      d[x] = sizeof(T) == 2 && toHost != nullptr ? static_cast<T>(toHost[v]) : v;
    }
  }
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
  const size_t rowBytes = columns * layout.sampleBytes;
  if (layout.pixelStep == layout.sampleBytes && layout.rowStep == rowBytes &&
      moduleRowStride == rowBytes) {
    // Rows end to end on both sides: one copy, which the C library makes
    // with the stores that suit a block of this size.
    std::memcpy(target, plane, rowBytes * static_cast<size_t>(shape.rows));
    return;
  }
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

SideMemory::~SideMemory() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

bool SideMemory::Map(size_t bytes) {
  if (bytes == 0) return false;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  data_ = static_cast<uint8_t*>(p);
  bytes_ = bytes;
  return true;
}

PlaneGather::PlaneGather(const ImageShape& shape, const Layout& layout)
    : shape_(shape), layout_(layout) {
  const bool interleaved = layout.pixelStep != layout.sampleBytes;
  if (!interleaved || shape.planes < 2) return;
  planeBytes_ = static_cast<size_t>(shape.rows) * static_cast<size_t>(shape.columns) *
                static_cast<size_t>(shape.sampleBytes);
  const size_t waitingPlanes = static_cast<size_t>(shape.planes - 1);
  if (planeBytes_ != 0 && waitingPlanes > SIZE_MAX / planeBytes_) return;
  scatter_ = !waiting_.Map(planeBytes_ * waitingPlanes);
}

void PlaneGather::ScatterWaiting() {
  const size_t rowBytes = static_cast<size_t>(shape_.columns) * layout_.sampleBytes;
  for (int p = 0; p < waitingCount_; ++p) {
    CopyPlaneOut(waiting_.get() + static_cast<size_t>(p) * planeBytes_, rowBytes, shape_, layout_,
                 p);
  }
  waitingCount_ = 0;
  scatter_ = true;
}

void PlaneGather::Take(const uint8_t* plane, size_t moduleRowStride, int planeIndex) {
  if (!scatter_ && planeIndex != waitingCount_) ScatterWaiting();
  if (scatter_) {
    CopyPlaneOut(plane, moduleRowStride, shape_, layout_, planeIndex);
    return;
  }
  const size_t rowBytes = static_cast<size_t>(shape_.columns) * layout_.sampleBytes;
  if (planeIndex < shape_.planes - 1) {
    uint8_t* to = waiting_.get() + static_cast<size_t>(planeIndex) * planeBytes_;
    for (int y = 0; y < shape_.rows; ++y) {
      std::memcpy(to + static_cast<size_t>(y) * rowBytes,
                  plane + static_cast<size_t>(y) * moduleRowStride, rowBytes);
    }
    ++waitingCount_;
    return;
  }
  // The last plane: every row of every plane, interleaved in one pass.
  std::vector<const uint8_t*> rows(static_cast<size_t>(shape_.planes));
  for (int y = 0; y < shape_.rows; ++y) {
    for (int p = 0; p < shape_.planes - 1; ++p) {
      rows[p] =
          waiting_.get() + static_cast<size_t>(p) * planeBytes_ + static_cast<size_t>(y) * rowBytes;
    }
    rows[shape_.planes - 1] = plane + static_cast<size_t>(y) * moduleRowStride;
    uint8_t* to = layout_.base + static_cast<size_t>(y) * layout_.rowStep;
    if (layout_.sampleBytes == 1) {
      InterleaveRow<uint8_t>(rows.data(), shape_.planes, to, static_cast<size_t>(shape_.columns));
    } else {
      InterleaveRow<uint16_t>(rows.data(), shape_.planes, to, static_cast<size_t>(shape_.columns));
    }
  }
  waitingCount_ = 0;
  scatter_ = true;  // the image is complete
}

PlaneSplit::PlaneSplit(const ImageShape& shape, const Layout& layout, const uint16_t* toHost)
    : shape_(shape), layout_(layout), toHost_(toHost) {
  const bool interleaved = layout.pixelStep != layout.sampleBytes;
  if (!interleaved || shape.planes < 2) return;
  planeBytes_ = static_cast<size_t>(shape.rows) * static_cast<size_t>(shape.columns) *
                static_cast<size_t>(shape.sampleBytes);
  const size_t waitingPlanes = static_cast<size_t>(shape.planes - 1);
  if (planeBytes_ != 0 && waitingPlanes > SIZE_MAX / planeBytes_) return;
  gather_ = !waiting_.Map(planeBytes_ * waitingPlanes);
}

void PlaneSplit::Give(int planeIndex, uint8_t* plane, size_t moduleRowStride) {
  const size_t rowBytes = static_cast<size_t>(shape_.columns) * layout_.sampleBytes;
  if (!gather_ && !split_ && planeIndex == 0) {
    // Every row split into the module's buffer (plane 0) and the waiting planes.
    std::vector<uint8_t*> rows(static_cast<size_t>(shape_.planes));
    for (int y = 0; y < shape_.rows; ++y) {
      rows[0] = plane + static_cast<size_t>(y) * moduleRowStride;
      for (int p = 1; p < shape_.planes; ++p) {
        rows[p] = waiting_.get() + static_cast<size_t>(p - 1) * planeBytes_ +
                  static_cast<size_t>(y) * rowBytes;
      }
      const uint8_t* from = layout_.base + static_cast<size_t>(y) * layout_.rowStep;
      if (layout_.sampleBytes == 1) {
        SplitRow<uint8_t>(from, shape_.planes, rows.data(), static_cast<size_t>(shape_.columns),
                          nullptr);
      } else {
        SplitRow<uint16_t>(from, shape_.planes, rows.data(), static_cast<size_t>(shape_.columns),
                           toHost_);
      }
    }
    split_ = true;
    return;
  }
  if (split_ && planeIndex >= 1 && planeIndex < shape_.planes) {
    const uint8_t* from = waiting_.get() + static_cast<size_t>(planeIndex - 1) * planeBytes_;
    for (int y = 0; y < shape_.rows; ++y) {
      std::memcpy(plane + static_cast<size_t>(y) * moduleRowStride,
                  from + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    return;
  }
  gather_ = true;
  CopyPlaneIn(layout_, shape_, planeIndex, toHost_, plane, moduleRowStride);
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
