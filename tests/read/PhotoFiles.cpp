/*
 * Builds deterministic SGI image files in memory, so a test can ask for a given size, sample
 * width, row layout and set of broken rows and get the same bytes for the same seed. RleFile packs
 * each row on its own, places the packed rows in the order the layout asks for while noting each
 * start, then hands chunks and starts to Rle, which builds the file. VerbatimFile skips packing
 * and only trims the end. Starts count from the first packed byte, not from the start of the file.
 */
#include "tests/read/PhotoFiles.h"

#include <algorithm>
#include <random>
#include <utility>

namespace readtest {

using testsupport::HeaderFields;

namespace {

// Photo-like samples: a smooth ramp with noise, so rows pack into a mix of
// runs and literals.
std::vector<uint16_t> PhotoSamples(size_t count, uint16_t maximum, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    // Each ramp value holds for seven samples (0 to 6 give 0, 7 to 13 give 1), which yields the
    // runs; the noise replacing about one sample in four breaks them up. The 1u keeps the modulus
    // unsigned, 65536 for wide samples.
    const uint32_t ramp = static_cast<uint32_t>((i / 7) % (maximum + 1u));
    samples[i] = (random() % 4 == 0) ? static_cast<uint16_t>(random() % (maximum + 1u))
                                     : static_cast<uint16_t>(ramp);
  }
  return samples;
}

// Packet counts and terminators go through here too, since in a wide file they are 16-bit words
// like the samples. A narrow value must fit in a byte, as the cast drops the rest.
void PutUnit(Bytes* out, uint16_t value, bool wide) {
  if (wide) {
    testsupport::PutBe16(out, value);
  } else {
    out->push_back(static_cast<uint8_t>(value));
  }
}

// A plain greedy packing: runs of two or more, literals of the rest, at
// most 127 a packet, then the terminator.
Bytes PackTestRow(const uint16_t* samples, size_t count, bool wide) {
  Bytes out;
  size_t i = 0;
  while (i < count) {
    size_t run = 1;
    while (i + run < count && run < 127 && samples[i + run] == samples[i]) ++run;
    if (run >= 2) {
      PutUnit(&out, static_cast<uint16_t>(run), wide);
      PutUnit(&out, samples[i], wide);
      i += run;
      continue;
    }
    size_t literal = 1;
    // A literal stops before a sample that equals its successor, leaving that pair to start the
    // next run.
    while (i + literal < count && literal < 127 &&
           !(i + literal + 1 < count && samples[i + literal] == samples[i + literal + 1])) {
      ++literal;
    }
    PutUnit(&out, static_cast<uint16_t>(0x80 | literal), wide);
    for (size_t k = 0; k < literal; ++k) PutUnit(&out, samples[i + k], wide);
    i += literal;
  }
  PutUnit(&out, 0, wide);
  return out;
}

HeaderFields FieldsOf(uint8_t storage, bool wide, uint16_t cols, uint16_t rows, uint16_t planes) {
  HeaderFields fields;
  fields.storage = storage;
  fields.bpc = wide ? 2 : 1;
  fields.dimension = planes == 1 ? 2 : 3;
  fields.xsize = cols;
  fields.ysize = rows;
  fields.zsize = planes;
  fields.pixmax = wide ? 65535 : 255;
  return fields;
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "well formed";
    case Fault::EndsEarly:
      return "ends early";
    case Fault::OffsetBelow:
      return "offset below the data";
    case Fault::OffsetPast:
      return "offset at the length - 1";
    case Fault::PastEnd:
      return "literal past the end";
  }
  return "?";
}

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::Ascending:
      return "ascending";
    case Layout::PlanesReversed:
      return "planes reversed";
    case Layout::SharedRows:
      return "rows sharing bytes";
    case Layout::Interleaved:
      return "rows interleaved across planes";
    case Layout::RowsReversed:
      return "rows reversed";
    case Layout::Shuffled:
      return "rows shuffled";
  }
  return "?";
}

bool LayoutAscends(Layout layout) {
  return layout == Layout::Ascending || layout == Layout::PlanesReversed ||
         layout == Layout::SharedRows || layout == Layout::Interleaved;
}

bool LayoutReadInWindows(Layout layout, uint32_t planes, uint32_t rows) {
  // With one plane or one row, interleaving leaves the rows in plain table order.
  if (layout == Layout::Interleaved) return planes == 1 || rows == 1;
  return LayoutAscends(layout);
}

Bytes RleFile(uint16_t cols, uint16_t rows, uint16_t planes, bool wide,
              const std::vector<Flaw>& flaws, uint32_t seed, Layout layout) {
  const size_t entries = static_cast<size_t>(rows) * planes;
  std::vector<Bytes> own(entries);
  std::vector<Fault> faults(entries, Fault::None);
  for (size_t e = 0; e < entries; ++e) {
    const int plane = static_cast<int>(e / rows);
    // The table runs bottom row first while flaws count from the top, so with 4 rows entry 0 is
    // output row 3.
    const int outputRow = rows - 1 - static_cast<int>(e % rows);
    for (const Flaw& flaw : flaws) {
      if (flaw.plane == plane && flaw.row == outputRow) faults[e] = flaw.fault;
    }
    const auto samples = PhotoSamples(cols, wide ? 65535 : 255, seed + static_cast<uint32_t>(e));
    if (faults[e] == Fault::None) own[e] = PackTestRow(samples.data(), samples.size(), wide);
    if (faults[e] == Fault::EndsEarly) own[e] = PackTestRow(samples.data(), cols / 2, wide);
  }
  // The order the rows' packets are placed in, by table index.
  std::vector<size_t> order(entries);
  for (size_t e = 0; e < entries; ++e) order[e] = e;
  auto byPlaneAndRow = [&](bool planesDown, bool rowsDown) {
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const size_t pa = a / rows, pb = b / rows, ya = a % rows, yb = b % rows;
      if (pa != pb) return planesDown ? pa > pb : pa < pb;
      return rowsDown ? ya > yb : ya < yb;
    });
  };
  if (layout == Layout::PlanesReversed) byPlaneAndRow(true, false);
  if (layout == Layout::Interleaved) {
    // Stability keeps the planes in order within a row: 2 rows in 3 planes give 0, 2, 4, 1, 3, 5.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return a % rows < b % rows; });
  }
  if (layout == Layout::RowsReversed) byPlaneAndRow(false, true);
  if (layout == Layout::Shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  // Odd rows borrow the row below, so e - 1 stays in the same plane. Both rows must be flawless,
  // or the borrowed start would carry the other row's flaw.
  auto shares = [&](size_t e) {
    return layout == Layout::SharedRows && e % rows % 2 == 1 && faults[e] == Fault::None &&
           faults[e - 1] == Fault::None;
  };

  std::vector<Bytes> chunks;
  std::vector<int64_t> starts(entries);
  Bytes last;  // the past-end row, placed after every other
  std::vector<size_t> lastEntries;
  int64_t at = 0;
  for (const size_t e : order) {
    // A break goes on to place the row's bytes; a continue moves to the next row, leaving none in
    // the file for this one.
    switch (faults[e]) {
      case Fault::None:
      case Fault::EndsEarly:
        break;
      case Fault::OffsetBelow:
        starts[e] = -1;
        continue;
      case Fault::OffsetPast:
        starts[e] = -2;  // set once the length is known
        continue;
      case Fault::PastEnd:
        lastEntries.push_back(e);
        continue;
    }
    if (shares(e)) continue;
    starts[e] = at;
    at += static_cast<int64_t>(own[e].size());
    chunks.push_back(std::move(own[e]));
  }
  for (size_t e = 0; e < entries; ++e) {
    if (shares(e)) starts[e] = starts[e - 1];
  }
  if (!lastEntries.empty()) {
    // Whole packets up to the last few samples, then a literal of 127 with
    // only half of its samples in the file.
    const auto samples = PhotoSamples(cols, wide ? 65535 : 255, seed);
    // At 300 columns this packs 200 samples, so the row still needs 100 when the literal offers
    // only 60 before the file ends.
    last = PackTestRow(samples.data(), cols > 200 ? cols - 100 : 1, wide);
    last.resize(last.size() - (wide ? 2 : 1));  // no terminator
    PutUnit(&last, 0x80 | 127, wide);
    for (int k = 0; k < 60; ++k) PutUnit(&last, static_cast<uint16_t>(k), wide);
    // Every past-end row points at this single copy, since only one can lie last.
    for (size_t e : lastEntries) starts[e] = at;
    at += static_cast<int64_t>(last.size());
    chunks.push_back(last);
  }
  // This waits until the past-end row is counted in at, so that at - 1 is the last byte of the
  // packed data.
  for (int64_t& start : starts) {
    if (start == -2) start = at - 1;
  }
  return Rle(FieldsOf(1, wide, cols, rows, planes), chunks, starts);
}

Bytes VerbatimFile(uint16_t cols, uint16_t rows, uint16_t planes, bool wide, size_t cut,
                   uint32_t seed) {
  const size_t count = static_cast<size_t>(cols) * rows * planes;
  const auto samples = PhotoSamples(count, wide ? 65535 : 255, seed);
  Bytes data;
  for (uint16_t s : samples) PutUnit(&data, s, wide);
  // cut may not exceed the data's size, or the unsigned subtraction wraps round.
  data.resize(data.size() - cut);
  return Verbatim(FieldsOf(0, wide, cols, rows, planes), data);
}

}  // namespace readtest
