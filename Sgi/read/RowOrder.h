// Puts a verbatim plane, as it lies in the file, into the host's order: the
// rows reversed in place (bottom row first becomes top row first) and, for
// 16-bit samples, the two bytes of every sample exchanged in the same pass.
#pragma once

#include <cstdint>

// rows rows of rowBytes bytes at plane. Each pair of rows i and j takes
// three row copies through scratch (rowBytes bytes): row i to scratch, row j
// to row i, scratch to row j. With swapBytes, the first swapBytes bytes of
// every row (an even count, at most rowBytes) are copied with the bytes of
// each 16-bit sample exchanged; a middle row, or a plane of one row, is
// swapped where it lies. Without, a plane of one row is left unchanged.
void ReverseRows(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                 uint64_t swapBytes);

// The same work cut into parts that may run at once: pair i (row i and row
// rows - 1 - i) for every i in [firstPair, endPair), exchanged without a
// scratch row; the middle row of an odd plane is the last pair, swapped
// where it lies. Every pair from 0 to ReversePairs(rows) - 1, done once
// each in any order and on any threads, gives ReverseRows's bytes.
constexpr uint64_t ReversePairs(uint64_t rows) {
  return (rows + 1) / 2;
}
void ExchangeRowPairs(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                      uint64_t endPair, uint64_t swapBytes);

namespace roworder {

// The paths behind ReverseRows, for the tests and the benchmarks; the AVX2
// one only when HasAvx2().
void ReverseRowsBaseline(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                         uint64_t swapBytes);
bool HasAvx2();
void ReverseRowsAvx2(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint8_t* scratch,
                     uint64_t swapBytes);
void ExchangePairsBaseline(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                           uint64_t endPair, uint64_t swapBytes);
void ExchangePairsAvx2(uint8_t* plane, uint64_t rows, uint64_t rowBytes, uint64_t firstPair,
                       uint64_t endPair, uint64_t swapBytes);

}  // namespace roworder
