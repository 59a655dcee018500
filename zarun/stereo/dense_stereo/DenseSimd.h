#pragma once
// Build-time choice of the vectorised kernels of the dense matcher.
//
// On x86 the kernels are compiled for SSE4.1 (which brings SSE2 and SSSE3)
// unless the build defines ZARUN_NO_SSE; there is no run-time check, so a
// binary built with them needs a processor that has SSE4.1. Functions that use
// the intrinsics carry ZARUN_SIMD_TARGET so they compile whether or not the
// whole build targets SSE4.1. Without the kernels the vectorised classes fall
// back to the plain forms.

#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZARUN_NO_SSE)
#define ZARUN_DENSE_SIMD 1
#include <immintrin.h>
#if defined(__SSE4_1__)
#define ZARUN_SIMD_TARGET
#else
#define ZARUN_SIMD_TARGET __attribute__((target("sse4.1")))
#endif
#else
#define ZARUN_DENSE_SIMD 0
#define ZARUN_SIMD_TARGET
#endif
