// Builders for small SGI files and a read driven phase by phase through the
// reference host, recording what a test compares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

namespace readtest {

using Bytes = std::vector<uint8_t>;

// Header and samples as they lie in a verbatim file.
Bytes Verbatim(const testsupport::HeaderFields& fields, const Bytes& data);

// A run-length file. Without starts: one table entry per row, rows in table
// order (plane-major, bottom row first), packed in that order. With starts:
// the rows are only packed bytes, and the table has one entry per start,
// each relative to the packed data's first byte (B). tail follows the
// packed data.
Bytes Rle(testsupport::HeaderFields fields, const std::vector<Bytes>& rows,
          const std::vector<int64_t>& starts = {}, const Bytes& tail = {});

// Big-endian 16-bit words.
Bytes Words(std::initializer_list<uint16_t> values);
// 16-bit samples as the host holds them, host byte order.
Bytes HostWords(std::initializer_list<uint16_t> values);

// Marks the host's fields so that a test can tell what the module wrote.
void MarkFields(FormatParams* params);
bool FieldsMarked(const FormatParams& params);
constexpr int32_t MarkedSampleMaximum = 0x5A5A;

struct ReadRecord {
  int16_t startCode = 0;
  int16_t code = 0;  // the first failure, or ResultOk
  int16_t failedSelector = 0;
  int16_t finishCode = 0;
  FormatParams after{};       // the host's fields after ReadStart
  Bytes stateAfterStart;      // the record's 40 bytes after ReadStart
  std::vector<Bytes> planes;  // each plane as handed over
  std::vector<int16_t> firstPlanes;
  std::vector<int16_t> lastPlanes;
  int16_t nextPlaneAtEnd = 0;
  bool dataNullAtEnd = false;
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::vector<uint32_t> allocateSizes;
  int liveAfterStart = 0;
  int liveAfterFinish = 0;
  int releaseCalls = 0;
};

// Prepare, start, continue until data is null or a call fails, finish.
// The host is reset and its fields marked first; its faults stay as set.
ReadRecord ReadFile(refhost::Host& host, const std::string& path);

// The pointer stored at a record field's offset.
uint64_t StatePointer(const Bytes& record, size_t offset);
int16_t StateNextPlane(const Bytes& record);

}  // namespace readtest
