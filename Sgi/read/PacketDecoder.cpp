#include "Sgi/read/PacketDecoder.h"

#include <cstddef>
#include <cstring>

#include "Sgi/format/SgiLayout.h"
#include "Sgi/host/FileServices.h"

namespace {

// The one input bound: bytes more units may be read from in.
inline bool Fits(const uint8_t* in, const uint8_t* end, size_t bytes) {
  return static_cast<size_t>(end - in) >= bytes;
}

// A big-endian word as it lies, to host order.
inline uint16_t LoadWord(const uint8_t* in) {
  uint16_t word;
  std::memcpy(&word, in, sizeof(word));
  return Swap16(word);
}

inline void StoreWord(uint8_t* out, uint16_t value) {
  std::memcpy(out, &value, sizeof(value));
}

inline uint32_t Take(uint32_t n, uint32_t budget) {
  return n < budget ? n : budget;
}

}  // namespace

int16_t DecodeRow8(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  constexpr size_t unit = 1;
  while (budget > 0) {
    if (!Fits(in, end, unit)) return PacketPastEnd;  // count
    const uint8_t count = *in;
    in += unit;
    const uint32_t n = count & SgiCountMask;
    if (n == 0) return ResultOk;
    const uint32_t take = Take(n, budget);
    if (count & SgiPacketLiteral) {
      if (!Fits(in, end, n * unit)) return PacketPastEnd;  // literal
      std::memcpy(out, in, take);
      in += n * unit;
    } else {
      if (!Fits(in, end, unit)) return PacketPastEnd;  // run sample
      std::memset(out, *in, take);
      in += unit;
    }
    out += take;
    budget -= take;
  }
  return ResultOk;
}

int16_t DecodeRow16(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  constexpr size_t unit = 2;
  while (budget > 0) {
    if (!Fits(in, end, unit)) return PacketPastEnd;  // count
    const uint16_t count = LoadWord(in);
    in += unit;
    const uint32_t n = count & SgiCountMask;
    if (n == 0) return ResultOk;
    const uint32_t take = Take(n, budget);
    if (count & SgiPacketLiteral) {
      if (!Fits(in, end, n * unit)) return PacketPastEnd;  // literal
      for (uint32_t i = 0; i < take; ++i) StoreWord(out + i * unit, LoadWord(in + i * unit));
      in += n * unit;
    } else {
      if (!Fits(in, end, unit)) return PacketPastEnd;  // run sample
      const uint16_t sample = LoadWord(in);
      for (uint32_t i = 0; i < take; ++i) StoreWord(out + i * unit, sample);
      in += unit;
    }
    out += take * unit;
    budget -= take;
  }
  return ResultOk;
}
