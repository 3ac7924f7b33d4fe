/*
 * Reverses byte order with shifts; applying either function twice gives the original value back.
 */
#include "U/U.h"

extern "C" {

uint32_t U_LongSwap(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

uint16_t U_ShortSwap(uint16_t value) {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

}  // extern "C"
