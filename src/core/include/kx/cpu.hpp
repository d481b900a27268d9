// The vector kernels' one test for the CPU: KX_X86 says whether x86-64
// intrinsics and per-function targets compile here (<immintrin.h> is then
// included), and kx::cpu tells at run time which instruction sets the machine
// has, asked once per process. Everywhere else the portable loops run.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define KX_X86 1
#include <immintrin.h>
#else
#define KX_X86 0
#endif

namespace kx::cpu {

inline bool avx2() {
#if KX_X86
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

// The AVX-512 subsets the 512-bit kernels use: F, BW, VL and DQ.
inline bool avx512() {
#if KX_X86
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return yes;
#else
    return false;
#endif
}

}  // namespace kx::cpu
