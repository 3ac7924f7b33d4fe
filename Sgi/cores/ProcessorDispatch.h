// Where the module's AVX2 paths are built and how they are chosen.
//
// Built with -mavx2 (the Windows DLL): the AVX2 paths are the only ones used.
// Native x86-64 builds without it: the AVX2 functions carry their own target
// attribute and are chosen once, at first use, when the processor has AVX2.
// Anything else: the plain paths alone.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SGI_HAVE_AVX2 1
#include <immintrin.h>
#if defined(__AVX2__)
#define SGI_AVX2_TARGET
#else
#define SGI_AVX2_TARGET __attribute__((target("avx2")))
#endif
#else
#define SGI_HAVE_AVX2 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define SGI_ALWAYS_INLINE inline __attribute__((always_inline))
#define SGI_NOINLINE __attribute__((noinline))
#else
#define SGI_ALWAYS_INLINE inline
#define SGI_NOINLINE
#endif

namespace simd {

// True when the AVX2 paths may run on this processor; asked once.
inline bool ProcessorHasAvx2() {
#if SGI_HAVE_AVX2
#if defined(__AVX2__)
  return true;
#else
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#endif
#else
  return false;
#endif
}

}  // namespace simd
