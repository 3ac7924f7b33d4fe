/*
 * Moves planes of samples between the module's buffers and the caller's memory, row by row, with
 * the bands of rows shared out over a copy team. ResolveLayout comes first: it turns the caller's
 * strides into the byte steps that the copies use without checking them again. A read then hands
 * its planes to a PlaneGather, which parks them or falls back on CopyPlaneOut; a write fetches
 * planes with CopyPlaneIn. Parking keeps its state in the gather object and its data in the
 * caller's own rows.
 */
#include "lib/Layout.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "lib/RowKernels.h"

namespace sgiimage {

namespace {

// a * b + c, false when it does not fit size_t.
bool MulAdd(size_t a, size_t b, size_t c, size_t* result) {
  // A product that overflows returns before result is written; an overflowing sum has already
  // stored its wrapped value, so result counts only when this returns true.
  size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  return !__builtin_add_overflow(product, c, result);
}

// Rows of parked planes longer than this are not parked: the last plane
// copies a row of them into each thread's scratch.
constexpr size_t ParkedRowLimit = size_t{1} << 20;

}  // namespace

// The shape must have at least one column, row and plane, because the spans below subtract 1 from
// unsigned counts. The layout is written only on success.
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
  // Three planes of 2-byte samples give a pixelStep of 6 when interleaved and 2 when planar.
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
  // The last row counts only up to its last sample, so the padding of a long stride is not
  // demanded after it. For 10 x 4 interleaved pixels of 3 one-byte planes, tight rows give 3 * 30
  // + 30 - 3 + 1 = 118, and the planes' offset of 2 below makes 120. With a row_stride of 32 the
  // total is 126, not 128.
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
    // The stride is held against one row and not a whole plane, so planes may alternate row by
    // row: a plane_stride of one row with a row_stride of three. With a single plane the step is
    // only ever multiplied by 0.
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
                  const Layout& layout, int planeIndex, CopyTeam* team) {
  const size_t columns = static_cast<size_t>(shape.columns);
  // For interleaved memory planeStep is one sample, so target already points at this plane's
  // sample in the first pixel. That is why InsertRow below is given plane 0.
  uint8_t* target = layout.base + static_cast<size_t>(planeIndex) * layout.planeStep;
  const size_t rowBytes = columns * layout.sampleBytes;
  // This also holds for an interleaved image of one plane, whose rows are then plain copies.
  const bool planar = layout.pixelStep == layout.sampleBytes;
  // Rows end to end on both sides: each band is one copy, which the C
  // library makes with the stores that suit a block of its size.
  const bool whole = planar && layout.rowStep == rowBytes && moduleRowStride == rowBytes;
  // An interleaved plane is spread over the caller's whole row, so the bands are sized by that
  // row's stride and not by the plane's own bytes.
  const Bands bands = BandsOf(shape.rows, planar ? rowBytes : layout.rowStep);
  auto band = [&](int32_t piece, int32_t) {
    const int32_t first = bands.First(piece), end = bands.End(piece);
    if (whole) {
      const size_t at = static_cast<size_t>(first) * rowBytes;
      std::memcpy(target + at, plane + at, static_cast<size_t>(end - first) * rowBytes);
      return;
    }
    for (int32_t y = first; y < end; ++y) {
      const uint8_t* from = plane + static_cast<size_t>(y) * moduleRowStride;
      uint8_t* to = target + static_cast<size_t>(y) * layout.rowStep;
      if (planar) {
        std::memcpy(to, from, rowBytes);
      } else {
        InsertRow(from, shape.planes, 0, layout.sampleBytes, to, columns);
      }
    }
  };
  team->Run(bands.pieces, team->ThreadsFor(rowBytes * static_cast<size_t>(shape.rows)), band);
}

// Decides once whether planes can be parked. park_ stays false for planar memory, a single plane,
// parked rows over the limit or a failed allocation, and Take then places each plane directly.
// Three one-byte planes park up to 524288 columns, where two parked rows make exactly 1 MiB.
PlaneGather::PlaneGather(const ImageShape& shape, const Layout& layout, CopyTeam* team)
    : shape_(shape), layout_(layout), team_(team) {
  rowBytes_ = static_cast<size_t>(shape.columns) * layout.sampleBytes;
  const bool interleaved = layout.pixelStep != layout.sampleBytes;
  if (!interleaved || shape.planes < 2) return;
  const size_t parkedRow = static_cast<size_t>(shape.planes - 1) * rowBytes_;
  if (parkedRow > ParkedRowLimit) return;
  // Taken before the first plane: a copy must not fail half way, with
  // planes parked.
  try {
    // Asking for the largest possible job gives the most threads a later copy could use, and so
    // one scratch for each worker number.
    scratch_.resize(static_cast<size_t>(team->ThreadsFor(SIZE_MAX)));
    for (Scratch& s : scratch_) {
      s.parked.resize(parkedRow);
      s.rows.resize(static_cast<size_t>(shape.planes));
    }
  } catch (const std::bad_alloc&) {
    scratch_.clear();
    return;
  }
  park_ = true;
}

// Plane 1 of a 10-column, 3-plane, one-byte image goes to bytes 10 to 19 of each 30-byte row. The
// slot fits because ResolveLayout made rowStep at least a full row of pixels.
void PlaneGather::Park(const uint8_t* plane, size_t moduleRowStride, int planeIndex) {
  const size_t slot = static_cast<size_t>(planeIndex) * rowBytes_;
  const Bands bands = BandsOf(shape_.rows, rowBytes_);
  auto band = [&](int32_t piece, int32_t) {
    for (int32_t y = bands.First(piece); y < bands.End(piece); ++y) {
      std::memcpy(layout_.base + static_cast<size_t>(y) * layout_.rowStep + slot,
                  plane + static_cast<size_t>(y) * moduleRowStride, rowBytes_);
    }
  };
  team_->Run(bands.pieces, team_->ThreadsFor(rowBytes_ * static_cast<size_t>(shape_.rows)), band);
}

// Needs planes 0 to last - 1 parked in every row.
void PlaneGather::InterleaveLast(const uint8_t* plane, size_t moduleRowStride) {
  const int last = shape_.planes - 1;
  const size_t parkedRow = static_cast<size_t>(last) * rowBytes_;
  const size_t pixelRow = parkedRow + rowBytes_;
  const Bands bands = BandsOf(shape_.rows, pixelRow);
  auto band = [&](int32_t piece, int32_t worker) {
    Scratch& s = scratch_[static_cast<size_t>(worker)];
    // The parked pointers stay the same for every row of the band; only the last plane's pointer
    // moves, straight through the module's buffer.
    for (int p = 0; p < last; ++p) s.rows[static_cast<size_t>(p)] = s.parked.data() + p * rowBytes_;
    for (int32_t y = bands.First(piece); y < bands.End(piece); ++y) {
      uint8_t* row = layout_.base + static_cast<size_t>(y) * layout_.rowStep;
      // The copy must come before the interleaving, which writes over the parked bytes: the first
      // 3-plane pixel alone covers plane 0's samples for columns 1 and 2.
      std::memcpy(s.parked.data(), row, parkedRow);
      s.rows[static_cast<size_t>(last)] = plane + static_cast<size_t>(y) * moduleRowStride;
      InterleaveRow(s.rows.data(), shape_.planes, layout_.sampleBytes, row,
                    static_cast<size_t>(shape_.columns));
    }
  };
  // The worker number indexes scratch_, so the thread count may not exceed its size.
  const int threads = std::min(team_->ThreadsFor(pixelRow * static_cast<size_t>(shape_.rows)),
                               static_cast<int>(scratch_.size()));
  team_->Run(bands.pieces, threads, band);
}

// Spreads the planes parked so far to their final places, row by row through the scratch for the
// same reason as in InterleaveLast. It does nothing when the first plane to arrive is already out
// of order.
void PlaneGather::Unpark() {
  if (parked_ == 0) return;
  const size_t parkedRow = static_cast<size_t>(parked_) * rowBytes_;
  const Bands bands = BandsOf(shape_.rows, layout_.rowStep);
  auto band = [&](int32_t piece, int32_t worker) {
    Scratch& s = scratch_[static_cast<size_t>(worker)];
    for (int32_t y = bands.First(piece); y < bands.End(piece); ++y) {
      uint8_t* row = layout_.base + static_cast<size_t>(y) * layout_.rowStep;
      std::memcpy(s.parked.data(), row, parkedRow);
      for (int p = 0; p < parked_; ++p) {
        InsertRow(s.parked.data() + static_cast<size_t>(p) * rowBytes_, shape_.planes, p,
                  layout_.sampleBytes, row, static_cast<size_t>(shape_.columns));
      }
    }
  };
  const int threads = std::min(team_->ThreadsFor(parkedRow * static_cast<size_t>(shape_.rows)),
                               static_cast<int>(scratch_.size()));
  team_->Run(bands.pieces, threads, band);
  parked_ = 0;
}

// Parking lasts while planes arrive as 0, 1, 2 and so on. If four planes come as 0, 1, 3, 2, the
// third call finds parked_ at 2, unparks planes 0 and 1, and places 3 and then 2 directly.
void PlaneGather::Take(const uint8_t* plane, size_t moduleRowStride, int planeIndex) {
  if (park_ && planeIndex != parked_) {
    // This has to run before the new plane is copied, whose samples would land on the parked rows.
    Unpark();
    park_ = false;
  }
  if (!park_) {
    CopyPlaneOut(plane, moduleRowStride, shape_, layout_, planeIndex, team_);
    return;
  }
  if (planeIndex < shape_.planes - 1) {
    Park(plane, moduleRowStride, planeIndex);
    ++parked_;
    return;
  }
  // Here planeIndex equals parked_ and is the last plane, so all the others are parked.
  InterleaveLast(plane, moduleRowStride);
  parked_ = 0;
  park_ = false;  // the image is complete
}

// toHost may be given only with 2-byte samples, since sampleBytes is not checked before the
// mapping.
void CopyPlaneIn(const Layout& layout, const ImageShape& shape, int planeIndex,
                 const uint16_t* toHost, uint8_t* plane, size_t moduleRowStride, CopyTeam* team) {
  const size_t columns = static_cast<size_t>(shape.columns);
  const size_t rowBytes = columns * layout.sampleBytes;
  const bool planar = layout.pixelStep == layout.sampleBytes;
  // Unlike in CopyPlaneOut, an interleaved source stays at the start of the pixel row, because
  // ExtractRow is told the plane. Adding the plane's offset here as well would count it twice.
  const uint8_t* source =
      layout.base + (planar ? static_cast<size_t>(planeIndex) * layout.planeStep : 0);
  const Bands bands = BandsOf(shape.rows, planar ? rowBytes : layout.rowStep);
  auto band = [&](int32_t piece, int32_t) {
    for (int32_t y = bands.First(piece); y < bands.End(piece); ++y) {
      const uint8_t* from = source + static_cast<size_t>(y) * layout.rowStep;
      uint8_t* to = plane + static_cast<size_t>(y) * moduleRowStride;
      if (planar) {
        std::memcpy(to, from, rowBytes);
      } else {
        ExtractRow(from, shape.planes, planeIndex, layout.sampleBytes, to, columns);
      }
      // The mapping works in place on the module's row, after the copy, so the caller's pixels are
      // left as they were.
      if (toHost != nullptr) MapRow16(to, columns, toHost);
    }
  };
  team->Run(bands.pieces, team->ThreadsFor(rowBytes * static_cast<size_t>(shape.rows)), band);
}

}  // namespace sgiimage
