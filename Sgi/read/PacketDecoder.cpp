#include "Sgi/read/PacketDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Sgi/cores/ProcessorDispatch.h"
#include "Sgi/format/ByteOrder.h"
#include "Sgi/format/SgiLayout.h"

#if SGI_HAVE_AVX2
#include <immintrin.h>
#endif

// Both paths are built from the same inline code below; the AVX2 one is
// compiled for that processor, so its fixed-width copies and swaps become
// 32-byte moves and shuffles, and its 8-bit short packets take one shuffled
// store each (WindowStep).
//
// A packet is written with fixed-width copies only: a literal or run of
// n <= 32 bytes gets two overlapping copies of every width 1, 2, 4, 8 and 16
// that fits in n (the widest two cover it), and one of a width that does
// not fit goes to a sink instead, so the path has no branch on n. Longer
// packets take 32-byte copies, the last one ending exactly at the packet's
// end. No store touches a byte past the packet's output. The short
// literal's loads may reach up to 32 bytes past its start, so it is taken
// only where the loaded data holds that many; near the end a plain loop
// copies.

namespace {

// Bytes readable ahead of the input position that the short literal path
// needs, and the longest packet, in bytes, that it writes.
constexpr size_t ShortSpan = 32;
// Width of the long paths' copies.
constexpr size_t Chunk = 32;

// The one input bound: bytes more units may be read from in.
SGI_ALWAYS_INLINE bool Fits(const uint8_t* in, const uint8_t* end, size_t bytes) {
  return static_cast<size_t>(end - in) >= bytes;
}

// A big-endian word as it lies, to host order.
SGI_ALWAYS_INLINE uint16_t LoadWord(const uint8_t* in) {
  uint16_t word;
  std::memcpy(&word, in, sizeof(word));
  return Swap16(word);
}

SGI_ALWAYS_INLINE uint32_t Take(uint32_t n, uint32_t budget) {
  return n < budget ? n : budget;
}

// Where the copies of a width that does not fit go. Hidden from the
// optimiser, so that its stores are not seen as dead.
struct Sink {
  alignas(32) uint8_t bytes[Chunk];
  uint8_t* at;
  SGI_ALWAYS_INLINE Sink() : bytes(), at(bytes) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(at));
#endif
  }
};

// All ones when c, else 0; opaque to the optimiser, so that the selects
// built from it stay arithmetic instead of turning into branches on the
// packet's length.
SGI_ALWAYS_INLINE size_t MaskOf(bool c) {
  size_t mask = 0 - static_cast<size_t>(c);
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(mask));
#endif
  return mask;
}

// W bytes, as they lie, or with the two bytes of every 16-bit unit
// exchanged.
template <size_t W>
SGI_ALWAYS_INLINE void CopyUnit(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, W);
}

template <size_t W>
SGI_ALWAYS_INLINE void SwapVector(uint8_t* to, const uint8_t* from) {
#if defined(__GNUC__) || defined(__clang__)
  // One vector of W bytes: two SSE2 registers or one AVX2 register for 32.
  typedef uint16_t Lanes __attribute__((vector_size(W)));
  Lanes v;
  std::memcpy(&v, from, W);
  v = (v >> 8) | (v << 8);
  std::memcpy(to, &v, W);
#else
  uint16_t v[W / 2];
  std::memcpy(v, from, W);
  for (size_t k = 0; k < W / 2; ++k) v[k] = static_cast<uint16_t>((v[k] >> 8) | (v[k] << 8));
  std::memcpy(to, v, W);
#endif
}

template <size_t W>
SGI_ALWAYS_INLINE void SwapUnit(uint8_t* to, const uint8_t* from) {
  if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, from, 2);
    v = Swap16(v);
    std::memcpy(to, &v, 2);
  } else if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, from, 4);
    v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
    std::memcpy(to, &v, 4);
  } else if constexpr (W == 8) {
    uint64_t v;
    std::memcpy(&v, from, 8);
    v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
    std::memcpy(to, &v, 8);
  } else {
    SwapVector<W>(to, from);
  }
}

// The two copies of width W over the first bytes of out (W <= bytes <= 2W
// covers them all), or both into the sink when bytes < W. The second copy's
// source is from + (its offset AND step): step is all ones for a literal,
// 0 for a fill from a pattern.
template <size_t W, bool Swap>
SGI_ALWAYS_INLINE void Pair(uint8_t* out, const uint8_t* from, size_t bytes, size_t step,
                            uint8_t* sink) {
  const size_t mask = MaskOf(bytes >= W);
  const uintptr_t row = reinterpret_cast<uintptr_t>(out);
  const uintptr_t away = reinterpret_cast<uintptr_t>(sink);
  uint8_t* const to = reinterpret_cast<uint8_t*>(away ^ ((row ^ away) & mask));
  const size_t last = (bytes - W) & mask;
  const uint8_t* const lastFrom = from + (last & step);
  if constexpr (Swap) {
    SwapUnit<W>(to, from);
    SwapUnit<W>(to + last, lastFrom);
  } else {
    CopyUnit<W>(to, from);
    CopyUnit<W>(to + last, lastFrom);
  }
}

// bytes (1 to 16; even when Swap) to out, with no branch on bytes. from
// holds 16 readable bytes (a literal) or a 16-byte pattern (step 0).
template <bool Swap>
SGI_ALWAYS_INLINE void ShortHalf(uint8_t* out, const uint8_t* from, size_t bytes, size_t step,
                                 uint8_t* sink) {
  if constexpr (!Swap) CopyUnit<1>(out, from);  // bytes 1; the pairs cover the rest
  Pair<2, Swap>(out, from, bytes, step, sink);
  Pair<4, Swap>(out, from, bytes, step, sink);
  Pair<8, Swap>(out, from, bytes, step, sink);
}

// bytes (1 to 32; even when Swap) to out, with no branch on bytes. from
// holds 32 readable bytes (a literal) or a 16-byte pattern (step 0).
template <bool Swap>
SGI_ALWAYS_INLINE void Short(uint8_t* out, const uint8_t* from, size_t bytes, size_t step,
                             uint8_t* sink) {
  ShortHalf<Swap>(out, from, bytes, step, sink);
  Pair<16, Swap>(out, from, bytes, step, sink);
}

// bytes (more than 32) to out in 32-byte copies, the last one overlapping
// so that it ends at out + bytes. A fill (Step false) needs a 32-byte
// pattern.
template <bool Swap, bool Step>
SGI_ALWAYS_INLINE void Long(uint8_t* out, const uint8_t* from, size_t bytes) {
  size_t at = 0;
  do {
    if constexpr (Swap) {
      SwapUnit<Chunk>(out + at, Step ? from + at : from);
    } else {
      CopyUnit<Chunk>(out + at, Step ? from + at : from);
    }
    at += Chunk;
  } while (at + Chunk < bytes);
  const size_t last = bytes - Chunk;
  if constexpr (Swap) {
    SwapUnit<Chunk>(out + last, Step ? from + last : from);
  } else {
    CopyUnit<Chunk>(out + last, Step ? from + last : from);
  }
}

// Bytes bytes of the sample unit at in, as it lies.
template <size_t Unit, size_t Bytes>
SGI_ALWAYS_INLINE void Repeat(uint8_t* pattern, const uint8_t* in) {
  if constexpr (Unit == 1) {
    std::memset(pattern, *in, Bytes);
  } else {
    uint16_t raw;
    std::memcpy(&raw, in, sizeof(raw));
    uint16_t words[Bytes / 2];
    for (uint16_t& w : words) w = raw;
    std::memcpy(pattern, words, Bytes);
  }
}

// Where a row's decoding stands between its loops.
struct Cursor {
  const uint8_t* in;
  uint8_t* out;
  uint32_t budget;
};

// A row whose packets end before its budget: the samples it did not get are
// set to 0, so that nothing the host's block held before shows through. A
// well-formed row meets its budget and never comes here.
template <size_t Unit>
SGI_ALWAYS_INLINE int16_t EndedEarly(uint8_t* out, uint32_t budget) {
  std::memset(out, 0, static_cast<size_t>(budget) * Unit);
  return ResultOk;
}

// A whole packet of the longest kind, plus the short copies' reach.
template <size_t Unit>
constexpr size_t WholePacket = (1 + SgiLargestCount) * Unit + ShortSpan;

// Where a row stands inside the unchecked region. While the data holds a
// whole packet of the longest kind past the input position (plus the short
// copies' reach) and the row has room for the longest packet, no count, run
// sample or literal can pass end and every packet is written whole: the
// steps there need no check per packet. inLast and outLast are the last
// positions for which that holds.
struct Region {
  const uint8_t* in;
  uint8_t* out;
  const uint8_t* inLast;
  uint8_t* outLast;
#if SGI_HAVE_AVX2
  __m128i kept;  // the window step's last 16 bytes of the row
#endif
};

// False when the cursor is not inside the region.
template <size_t Unit>
SGI_ALWAYS_INLINE bool Enter(Region* region, const Cursor& c, const uint8_t* end) {
  if (c.budget < SgiLargestCount || !Fits(c.in, end, WholePacket<Unit>)) return false;
  region->in = c.in;
  region->out = c.out;
  region->inLast = end - WholePacket<Unit>;
  region->outLast = c.out + (c.budget - SgiLargestCount) * Unit;
  return true;
}

SGI_ALWAYS_INLINE bool Inside(const Region& region) {
  return region.in <= region.inLast && region.out <= region.outLast;
}

template <size_t Unit>
SGI_ALWAYS_INLINE void Leave(Cursor* c, const Region& region) {
  c->budget -= static_cast<uint32_t>(static_cast<size_t>(region.out - c->out) / Unit);
  c->in = region.in;
  c->out = region.out;
}

// One packet inside the region; a run is a literal whose source is a
// pattern of its sample. False when a count of 0 ended the row.
template <size_t Unit>
struct WholeStep {
  uint8_t* sink;
  uint8_t* pattern;

  SGI_ALWAYS_INLINE bool operator()(Region* region) const {
    constexpr bool swap = Unit == 2;
    const uint8_t* const in = region->in;
    uint8_t* const out = region->out;
    const uint32_t count = Unit == 2 ? LoadWord(in) : *in;
    const uint32_t n = count & SgiCountMask;
    if (n == 0) {
      region->in = in + Unit;
      return false;
    }
    const uint8_t* const body = in + Unit;
    const size_t literal = MaskOf((count & SgiPacketLiteral) != 0);
    // The short copies read 16 bytes of the pattern; a long run repeats it
    // to 32 first.
    Repeat<Unit, 16>(pattern, body);
    const size_t bytes = n * Unit;
    if (bytes <= ShortSpan) {
      const uintptr_t own = reinterpret_cast<uintptr_t>(body);
      const uintptr_t fill = reinterpret_cast<uintptr_t>(pattern);
      const auto* from = reinterpret_cast<const uint8_t*>(fill ^ ((own ^ fill) & literal));
      // Most packets are 16 bytes or less; two 16-byte copies do the rest.
      if (bytes <= 16) {
        ShortHalf<swap>(out, from, bytes, literal, sink);
      } else {
        Pair<16, swap>(out, from, bytes, literal, sink);
      }
    } else if (literal) {
      Long<swap, true>(out, body, bytes);
    } else {
      Repeat<Unit, Chunk>(pattern, body);
      Long<swap, false>(out, pattern, bytes);
    }
    region->in = body + Unit + ((bytes - Unit) & literal);
    region->out = out + bytes;
    return true;
  }
};

// Whole packets for as long as the region lasts. True when a count of 0
// ended the row. With Until, the loop also stops once until bytes of the
// row are written.
template <size_t Unit, bool Until>
SGI_ALWAYS_INLINE bool WholePackets(Cursor* c, const uint8_t* end, size_t until, uint8_t* sink,
                                    uint8_t* pattern) {
  Region region;
  if (!Enter<Unit>(&region, *c, end)) return false;
  const WholeStep<Unit> step{sink, pattern};
  uint8_t* const first = c->out;
  bool ended = false;
  while (Inside(region) && (!Until || static_cast<size_t>(region.out - first) < until)) {
    if (!step(&region)) {
      ended = true;
      break;
    }
  }
  Leave<Unit>(c, region);
  return ended;
}

// The rest of the row: each unit tested against end before it is read, as
// the format asks, and the last packet cut to the budget.
template <size_t Unit>
SGI_ALWAYS_INLINE int16_t CheckedPackets(Cursor* c, const uint8_t* end, uint8_t* sink,
                                         uint8_t* pattern) {
  constexpr bool swap = Unit == 2;
  const uint8_t* in = c->in;
  uint8_t* out = c->out;
  uint32_t budget = c->budget;
  while (budget > 0) {
    if (!Fits(in, end, Unit)) return PacketPastEnd;  // count
    const uint32_t count = Unit == 2 ? LoadWord(in) : *in;
    in += Unit;
    const uint32_t n = count & SgiCountMask;
    if (n == 0) return EndedEarly<Unit>(out, budget);
    const uint32_t take = Take(n, budget);
    const size_t bytes = take * Unit;
    if (count & SgiPacketLiteral) {
      if (!Fits(in, end, n * Unit)) return PacketPastEnd;  // literal
      if (bytes > ShortSpan) {
        Long<swap, true>(out, in, bytes);
      } else if (Fits(in, end, ShortSpan)) {
        Short<swap>(out, in, bytes, ~size_t{0}, sink);
      } else {
        for (size_t i = 0; i < bytes; i += Unit) {
          if constexpr (swap) {
            SwapUnit<2>(out + i, in + i);
          } else {
            out[i] = in[i];
          }
        }
      }
      in += n * Unit;
    } else {
      if (!Fits(in, end, Unit)) return PacketPastEnd;  // run sample
      Repeat<Unit, Chunk>(pattern, in);
      if (bytes > ShortSpan) {
        Long<swap, false>(out, pattern, bytes);
      } else {
        Short<swap>(out, pattern, bytes, 0, sink);
      }
      in += Unit;
    }
    out += bytes;
    budget -= take;
  }
  return ResultOk;
}

// Scratch of one row's decoding.
struct Scratch {
  Sink sink;
  alignas(32) uint8_t pattern[Chunk];
};

// The row's packets, Unit bytes per unit; 16-bit units are swapped to host
// order as they are written. Both loops give the same bytes and results.
template <size_t Unit>
SGI_ALWAYS_INLINE int16_t Decode(const uint8_t* in, const uint8_t* end, uint8_t* out,
                                 uint32_t budget) {
  Scratch s;
  Cursor c{in, out, budget};
  if (WholePackets<Unit, false>(&c, end, 0, s.sink.at, s.pattern)) {
    return EndedEarly<Unit>(c.out, c.budget);
  }
  return CheckedPackets<Unit>(&c, end, s.sink.at, s.pattern);
}

#if SGI_HAVE_AVX2

// 8-bit packets of up to 16 bytes with one 16-byte store each. The last 16
// bytes written to the row are kept in a register; a packet's store is those
// bytes moved down by n with the packet's n bytes after them, and ends
// exactly at the packet's end. So it writes the packet and rewrites the 15
// or fewer bytes before it, all of them this row's, with the values they
// already hold: nothing past the packet is touched. Needs 16 bytes of the row
// written before it starts.
//
// The shuffle controls: bytes n to n + 15 of DownControls move the kept
// bytes down by n; UpControls, by count byte, places the packet's bytes
// after them: a literal's n bytes from the input, or n copies of a run's
// sample (0x80 clears a byte).
alignas(16) constexpr uint8_t DownControls[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The next count's address, after the 8-bit packet at in with the given
// count byte: in + n + 1 after a literal (count - 0x7F), in + 2 after a run.
// A row's decoding waits on this chain of loads; a conditional move keeps it
// to a subtraction and a move per packet.
SGI_ALWAYS_INLINE const uint8_t* NextPacket8(const uint8_t* in, uint64_t count) {
  uint64_t advance = count - (SgiPacketLiteral - 1);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  const uint64_t run = 2;
  __asm__("cmp %[literal], %[count]\n\tcmovb %[run], %[advance]"
          : [advance] "+r"(advance)
          : [count] "r"(count), [run] "r"(run), [literal] "i"(SgiPacketLiteral)
          : "cc");
#else
  if (count < SgiPacketLiteral) advance = 2;
#endif
  return in + advance;
}

struct UpTable {
  alignas(16) uint8_t control[256][16];
};

constexpr UpTable MakeUpControls() {
  UpTable table{};
  for (uint32_t count = 0; count < 256; ++count) {
    const uint32_t n = count & SgiCountMask;
    const bool literal = (count & SgiPacketLiteral) != 0;
    for (uint32_t j = 0; j < 16; ++j) {
      uint8_t control = 0x80;
      if (n >= 1 && n <= 16 && j >= 16 - n) {
        control = literal ? static_cast<uint8_t>(j - (16 - n)) : 0;
      }
      table.control[count][j] = control;
    }
  }
  return table;
}

constexpr UpTable UpControls = MakeUpControls();

struct WindowStep {
  uint8_t* sink;
  uint8_t* pattern;

  SGI_AVX2_TARGET SGI_ALWAYS_INLINE bool operator()(Region* region) const {
    const uint8_t* const in = region->in;
    uint8_t* const out = region->out;
    const uint64_t count = *in;
    const uint64_t n = count & SgiCountMask;
    if (n == 0) {
      region->in = in + 1;
      return false;
    }
    const uint8_t* const body = in + 1;
    if (n <= 16) {
      const __m128i own = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body));
      const __m128i up =
          _mm_load_si128(reinterpret_cast<const __m128i*>(UpControls.control[count]));
      const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(DownControls + n));
      region->kept = _mm_or_si128(_mm_shuffle_epi8(region->kept, down), _mm_shuffle_epi8(own, up));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), region->kept);
    } else if (count & SgiPacketLiteral) {
      if (n <= ShortSpan) {
        Pair<16, false>(out, body, n, ~size_t{0}, sink);
      } else {
        Long<false, true>(out, body, n);
      }
      region->kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body + n - 16));
    } else {
      Repeat<1, Chunk>(pattern, body);
      if (n <= ShortSpan) {
        Pair<16, false>(out, pattern, n, 0, sink);
      } else {
        Long<false, false>(out, pattern, n);
      }
      region->kept = _mm_set1_epi8(static_cast<char>(*body));
    }
    region->in = NextPacket8(in, count);
    region->out = out + n;
    return true;
  }
};

constexpr size_t WindowBytes = 16;

// Window steps for as long as the region lasts; true when a count of 0
// ended the row. Kept out of line, so that the chain of counts has its
// registers to itself.
SGI_AVX2_TARGET SGI_NOINLINE bool WindowPackets8(Cursor* c, const uint8_t* end, Scratch* s) {
  Region region;
  if (!Enter<1>(&region, *c, end)) return false;
  region.kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(region.out - WindowBytes));
  const WindowStep step{s->sink.at, s->pattern};
  bool ended = false;
  while (Inside(region)) {
    if (!step(&region)) {
      ended = true;
      break;
    }
  }
  Leave<1>(c, region);
  return ended;
}

// An 8-bit row: its start written whole until the window has its 16 bytes,
// then window steps, then the checked rest.
SGI_AVX2_TARGET SGI_ALWAYS_INLINE int16_t Decode8Avx2(const uint8_t* in, const uint8_t* end,
                                                      uint8_t* out, uint32_t budget) {
  Scratch s;
  Cursor c{in, out, budget};
  if (WholePackets<1, true>(&c, end, WindowBytes, s.sink.at, s.pattern)) {
    return EndedEarly<1>(c.out, c.budget);
  }
  if (static_cast<size_t>(c.out - out) >= WindowBytes && WindowPackets8(&c, end, &s)) {
    return EndedEarly<1>(c.out, c.budget);
  }
  return CheckedPackets<1>(&c, end, s.sink.at, s.pattern);
}

#endif

}  // namespace

namespace packet {

int16_t DecodeRow8Baseline(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return Decode<1>(in, end, out, budget);
}

int16_t DecodeRow16Baseline(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return Decode<2>(in, end, out, budget);
}

bool HasAvx2() {
  return simd::ProcessorHasAvx2();
}

#if SGI_HAVE_AVX2
SGI_AVX2_TARGET int16_t DecodeRow8Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out,
                                       uint32_t budget) {
  return Decode8Avx2(in, end, out, budget);
}

SGI_AVX2_TARGET int16_t DecodeRow16Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out,
                                        uint32_t budget) {
  return Decode<2>(in, end, out, budget);
}
#else
int16_t DecodeRow8Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return Decode<1>(in, end, out, budget);
}

int16_t DecodeRow16Avx2(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return Decode<2>(in, end, out, budget);
}
#endif

}  // namespace packet

int16_t DecodeRow8(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return packet::HasAvx2() ? packet::DecodeRow8Avx2(in, end, out, budget)
                           : packet::DecodeRow8Baseline(in, end, out, budget);
}

int16_t DecodeRow16(const uint8_t* in, const uint8_t* end, uint8_t* out, uint32_t budget) {
  return packet::HasAvx2() ? packet::DecodeRow16Avx2(in, end, out, budget)
                           : packet::DecodeRow16Baseline(in, end, out, budget);
}

uint32_t InspectRow(const uint8_t* in, const uint8_t* end, uint32_t budget, uint32_t unitBytes,
                    uint64_t* used) {
  const uint8_t* at = in;
  uint32_t left = budget;
  uint32_t repair = RepairNone;
  while (left > 0) {
    if (!Fits(at, end, unitBytes)) break;
    const uint32_t count = unitBytes == 2 ? LoadWord(at) : *at;
    at += unitBytes;
    const uint32_t n = count & SgiCountMask;
    if (n == 0) {
      repair = RepairRowShort;
      break;
    }
    const bool literal = (count & SgiPacketLiteral) != 0;
    // The decoder reads a literal's samples only up to the row's end.
    const uint32_t taken = Take(n, left);
    const size_t bytes = static_cast<size_t>(literal ? taken : 1) * unitBytes;
    if (!Fits(at, end, bytes)) break;
    at += bytes;
    if (n > left) {
      repair = RepairPacketPastRow;
      break;
    }
    left -= n;
  }
  *used = static_cast<uint64_t>(at - in);
  return repair;
}
