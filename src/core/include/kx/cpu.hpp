// The vector kernels' one test for the CPU: KX_X86 says whether x86-64
// intrinsics and per-function targets compile here (<immintrin.h> is then
// included), and kx::cpu tells at run time which instruction sets the
// kernels may use, asked once per module. Everywhere else the portable
// loops run.
//
// The environment variable KX_SIMD caps what is reported ("avx512", "avx2"
// or "scalar"), so every road can be tested and timed on one machine; it
// never reports what the machine lacks. Unset or empty: no cap; any other
// value caps nothing either, and each module warns of it when it is made.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define KX_X86 1
#include <immintrin.h>
#endif
#ifndef KX_X86
#define KX_X86 0
#endif

// The target each vector level's code is compiled for (kx/simd.hpp); avx2()
// and avx512() below test every instruction set these name.
#define KX_AVX2_TARGET "avx2,f16c"
#define KX_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512dq"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kx::cpu {

enum class Level { scalar = 0, avx2 = 1, avx512 = 2 };

// The cap KX_SIMD names, read once per module (every module reads the same
// environment at its first vector call, or at its creation: see
// unknown_cap). A value that names no level caps nothing and is kept, to be
// told of.
struct Cap {
    Level level = Level::avx512;
    std::string unknown;
};

inline const Cap &read_cap() {
    static const Cap read = [] {
        Cap c;
        const char *v = std::getenv("KX_SIMD");
        if (v == nullptr || *v == '\0') return c;
        // Any case: AVX2 as avx2.
        std::string lower(v);
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "avx512") return c;
        if (lower == "scalar")
            c.level = Level::scalar;
        else if (lower == "avx2")
            c.level = Level::avx2;
        else
            c.unknown = v;
        return c;
    }();
    return read;
}

inline Level cap() { return read_cap().level; }

// The KX_SIMD value that names no level, or empty. Asked at module creation,
// under the GIL, which warns of it: the kernels may first ask for the level
// without the GIL.
inline const std::string &unknown_cap() { return read_cap().unknown; }

inline bool avx2() {
#if KX_X86
    static const bool yes =
        cap() >= Level::avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return yes;
#else
    return false;
#endif
}

// An AMD CPU: a road whose prefetching measured differently there asks.
inline bool amd() {
#if KX_X86
    static const bool yes = __builtin_cpu_is("amd");
    return yes;
#else
    return false;
#endif
}

// A build whose checks run capped to AVX2 (the sanitized one, KX_NO_AVX512)
// compiles no 512-bit kernel: a third of the vector code it would compile
// and never run.
#if KX_X86 && !defined(KX_NO_AVX512)
inline constexpr bool kAvx512Built = true;
#else
inline constexpr bool kAvx512Built = false;
#endif

// The AVX-512 subsets the 512-bit kernels use: F, BW, VL and DQ (over AVX2's).
inline bool avx512() {
#if KX_X86 && !defined(KX_NO_AVX512)
    static const bool yes = cap() >= Level::avx512 && avx2() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512dq");
    return yes;
#else
    return false;
#endif
}

// The level in force: what the machine has, under the cap.
inline Level level() { return avx512() ? Level::avx512 : avx2() ? Level::avx2 : Level::scalar; }

inline const char *level_name() {
    switch (level()) {
    case Level::avx512: return "avx512";
    case Level::avx2: return "avx2";
    default: return "scalar";
    }
}

}  // namespace kx::cpu
