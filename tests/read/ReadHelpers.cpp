/*
 * Joins bytes into image files and drives one whole read of such a file, keeping what the host
 * saw. Verbatim and Rle put a header before the data, and Rle works out the row tables between
 * them. ReadFile marks the host's fields, then calls prepare, start, continue until no plane is
 * handed over, and finish, taking snapshots between the calls. StatePointer and StateNextPlane
 * pick fields out of the saved state bytes.
 */
#include "tests/read/ReadHelpers.h"

#include <cstring>

namespace readtest {

using testsupport::HeaderFields;
using testsupport::MakeHeader;
using testsupport::PutBe16;
using testsupport::PutBe32;

Bytes Verbatim(const HeaderFields& fields, const Bytes& data) {
  Bytes file = MakeHeader(fields);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Bytes Rle(HeaderFields fields, const std::vector<Bytes>& rows, const std::vector<int64_t>& starts,
          const Bytes& tail) {
  // Other nonzero storage values stay as given, which lets a case write 5.
  if (fields.storage == 0) fields.storage = 1;
  Bytes file = MakeHeader(fields);
  const size_t entries = starts.empty() ? rows.size() : starts.size();
  // 512 header bytes, then a 4-byte start and a 4-byte length per entry: four entries put the
  // packed data at 544.
  const int64_t base = 512 + 8 * static_cast<int64_t>(entries);
  Bytes packed;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> lengths;
  for (const Bytes& row : rows) {
    offsets.push_back(static_cast<uint32_t>(base + static_cast<int64_t>(packed.size())));
    lengths.push_back(static_cast<uint32_t>(row.size()));
    packed.insert(packed.end(), row.begin(), row.end());
  }
  // With starts given, the table follows them and not the chunks, so three chunks can serve four
  // entries. A start counts from the packed data and may be negative: with one entry, -1 becomes
  // 520 - 1 = 519.
  if (!starts.empty()) {
    offsets.clear();
    for (int64_t s : starts) offsets.push_back(static_cast<uint32_t>(base + s));
    lengths.assign(entries, 0);  // the reader never reads them
  }
  for (uint32_t offset : offsets) PutBe32(&file, offset);
  for (uint32_t length : lengths) PutBe32(&file, length);
  file.insert(file.end(), packed.begin(), packed.end());
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

Bytes Words(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) PutBe16(&out, v);
  return out;
}

Bytes HostWords(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    uint8_t bytes[2];
    std::memcpy(bytes, &v, 2);
    out.push_back(bytes[0]);
    out.push_back(bytes[1]);
  }
  return out;
}

// data is cleared, not marked, and FieldsMarked leaves it out.
void MarkFields(FormatParams* p) {
  p->imageMode = 77;
  p->imageRows = 77;
  p->imageCols = 77;
  p->depth = 77;
  p->planes = 77;
  p->sampleStride = 77;
  p->rowStride = 77;
  p->area = {77, 77, 77, 77};
  p->sampleMaximum = MarkedSampleMaximum;
  p->data = nullptr;
}

bool FieldsMarked(const FormatParams& p) {
  return p.imageMode == 77 && p.imageRows == 77 && p.imageCols == 77 && p.depth == 77 &&
         p.planes == 77 && p.sampleStride == 77 && p.rowStride == 77 && p.area.top == 77 &&
         p.area.left == 77 && p.area.bottom == 77 && p.area.right == 77 &&
         p.sampleMaximum == MarkedSampleMaximum;
}

ReadRecord ReadFile(refhost::Host& host, const std::string& path) {
  ReadRecord record;
  host.ResetCounters();
  MarkFields(&host.params());
  if (!host.OpenRead(path)) {
    record.code = record.startCode = ResultIoFailure;
    return record;
  }
  // Keeps the first failure only, since later selectors still run after one.
  auto fail = [&](int16_t selector, int16_t code) {
    if (record.code == ResultOk && code != ResultOk) {
      record.code = code;
      record.failedSelector = selector;
    }
  };
  fail(SelectorReadPrepare, host.Call(SelectorReadPrepare));
  record.startCode = host.Call(SelectorReadStart);
  fail(SelectorReadStart, record.startCode);
  record.after = host.params();
  record.stateAfterStart = host.StateBytes();
  record.liveAfterStart = host.heap.liveHandles;
  if (record.startCode == ResultOk) {
    // More calls than planes would be a fault of the module's; stop anyway.
    for (int guard = 0; guard < 40000; ++guard) {
      const int16_t code = host.Call(SelectorReadContinue);
      const FormatParams& p = host.params();
      if (p.data == nullptr && code == ResultOk) {
        record.dataNullAtEnd = true;
        break;
      }
      const size_t bytes = static_cast<size_t>(p.imageRows) * static_cast<size_t>(p.rowStride);
      const auto* data = static_cast<const uint8_t*>(p.data);
      // Copied before code is looked at, so a plane handed over along with a cancel is kept as
      // well.
      record.planes.emplace_back(data, data + bytes);
      record.firstPlanes.push_back(p.firstPlane);
      record.lastPlanes.push_back(p.lastPlane);
      if (code != ResultOk) {
        fail(SelectorReadContinue, code);
        break;
      }
    }
  }
  // Must come before finish, which gives the blocks back; the release counts below must come after
  // it.
  record.nextPlaneAtEnd = StateNextPlane(host.StateBytes());
  record.progress = host.progress;
  record.finishCode = host.Call(SelectorReadFinish);
  record.allocateSizes = host.heap.allocateSizes;
  record.liveAfterFinish = host.heap.liveHandles;
  record.releaseCalls = host.heap.releaseCalls;
  host.CloseFile();
  return record;
}

uint64_t StatePointer(const Bytes& record, size_t offset) {
  if (record.size() < offset + 8) return 0;
  uint64_t value;
  std::memcpy(&value, record.data() + offset, 8);
  return value;
}

int16_t StateNextPlane(const Bytes& record) {
  // -1 can't be mistaken for a plane index. The field takes bytes 36 and 37, so this offset has to
  // follow any change to SgiState's layout.
  if (record.size() < 38) return -1;
  int16_t value;
  std::memcpy(&value, record.data() + 36, 2);
  return value;
}

}  // namespace readtest
