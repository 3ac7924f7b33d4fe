/*
 * Turns a size typed by the user into bytes, bytes into readable text, and an image's dimensions
 * into the memory a job takes. The default limit, the wording of sizes and the cost of a write are
 * asked of the image library; the parsing and the adding up of the image's own samples are done
 * here. No function here compares a need with a limit: TooLargeText only words the refusal.
 */
#include "tools/sgitool/MemoryLimit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "include/sgiimage.h"

namespace sgitool {

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

}  // namespace

uint64_t DefaultMemoryLimit() {
  return sgi_default_memory_limit();
}

bool ParseMemorySize(const std::string& text, uint64_t* bytes) {
  // Digits, at most one decimal point among them, then the unit: no sign,
  // exponent, hexadecimal or space.
  size_t digitsEnd = 0;
  bool point = false;
  while (digitsEnd < text.size() && ((text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ||
                                     (text[digitsEnd] == '.' && !point))) {
    point = point || text[digitsEnd] == '.';
    ++digitsEnd;
  }
  // The first character must be a digit: ".5G" is refused, while "1.5G" and "1.G" pass.
  if (digitsEnd == 0 || !(text[0] >= '0' && text[0] <= '9')) return false;
  const double number = std::strtod(text.substr(0, digitsEnd).c_str(), nullptr);
  std::string unit = text.substr(digitsEnd);
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // "GIB" shrinks to "G" here and "GB" on the next line, so both mean the binary unit. A lone "B"
  // is too short for either and is accepted below.
  if (unit.size() == 3 && unit.substr(1) == "IB") unit = unit.substr(0, 1);
  if (unit.size() == 2 && unit[1] == 'B') unit = unit.substr(0, 1);
  double scale = 1;
  if (unit == "K") {
    scale = 1024.0;
  } else if (unit == "M") {
    scale = double(MiB);
  } else if (unit == "G") {
    scale = double(GiB);
  } else if (unit == "T") {
    scale = double(GiB) * 1024.0;
  } else if (!unit.empty() && unit != "B") {
    return false;
  }
  const double value = number * scale;
  // The upper bound lies under 2^64 (about 1.845e19), which keeps the cast defined. "1.5K" gives
  // 1536, a fraction of a byte is dropped, and "0" is refused. On failure *bytes stays untouched.
  if (!std::isfinite(value) || value < 1 || value > 1.8e19) return false;
  *bytes = static_cast<uint64_t>(value);
  return true;
}

std::string MemoryText(uint64_t bytes) {
  char text[64];
  sgi_memory_text(bytes, text, sizeof(text));
  return text;
}

uint64_t EncodeNeeds(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                     bool runLength) {
  return cols * rows * bytesPerSample * planes +
         WriteNeeds(cols, rows, planes, bytesPerSample, runLength);
}

uint64_t WriteNeeds(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t bytesPerSample,
                    bool runLength) {
  return sgi_write_needs(cols, rows, planes, bytesPerSample, runLength ? 1 : 0);
}

std::string TooLargeText(uint64_t cols, uint64_t rows, uint64_t planes, uint64_t needs,
                         uint64_t limit) {
  return "too large: " + std::to_string(cols) + " x " + std::to_string(rows) + " x " +
         std::to_string(planes) + " needs " + MemoryText(needs) + ", the limit is " +
         MemoryText(limit) + " (see --max-memory)";
}

}  // namespace sgitool
