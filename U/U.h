// U: the sibling utility library that the module imports.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(U_BUILDING)
#define U_API __declspec(dllexport)
#else
#define U_API __declspec(dllimport)
#endif
#else
#define U_API __attribute__((visibility("default")))
#endif

extern "C" {
// The value with its four bytes in reverse order.
U_API uint32_t U_LongSwap(uint32_t value);
// The value with its two bytes exchanged.
U_API uint16_t U_ShortSwap(uint16_t value);
}
