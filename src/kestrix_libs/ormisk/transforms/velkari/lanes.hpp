// The vector lanes of the native runs' kernels (fused.cpp, blocked.cpp):
// float64 and float32 at 256 and 512 bits behind one interface, and the
// loops written once over it for either float type. Each level's loop
// carries its own target, so an AVX2 loop never holds an AVX-512
// instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kx/cpu.hpp"

namespace kx::velkari {

// What a lane loop computes from the input vector a at row r:
//   sqrt, round: sqrt(a) or a rounded in the current mode (numpy's rint),
//                both exact, so the bits are the scalar loop's;
//   absolute, square, cube: |a| (the sign bit cleared), a * a, (a * a) * a,
//                each product rounded as the scalar loop rounds it;
//   given:       the value at r of a run of results computed already.
enum class LaneOp { sqrt, round, absolute, square, cube, given };

#if KX_X86
#define KX_AVX2 __attribute__((target("avx2"), always_inline))
#define KX_AVX512 __attribute__((target("avx512f,avx512dq"), always_inline))

// Lanes<T> of each level, one definition per level over the intrinsics'
// suffix (pd, ps). special(v): the lanes whose exponent bits are all set
// (NaN and infinities), a mask that either() joins, any() reads and
// keep_finite() zeroes those lanes by. store_pairs(o, x, v): x0 v0 x1 v1 ...
// from o on.
template <class T>
struct Lanes256;
template <class T>
struct Lanes512;

// 256 bits: special() compares the exponent bits (EPI: the integer lanes of
// T's width, EXP: T's exponent mask).
#define KX_LANES256(T, VT, S, EPI, SET1, EXP)                                                           \
    template <>                                                                                         \
    struct Lanes256<T> {                                                                                \
        using V = VT;                                                                                   \
        using M = __m256i;                                                                              \
        static constexpr size_t n = 32 / sizeof(T);                                                     \
        KX_AVX2 static V load(const T *p) { return _mm256_loadu_##S(p); }                               \
        KX_AVX2 static void store(T *p, V v) { _mm256_storeu_##S(p, v); }                               \
        KX_AVX2 static V sqrt(V v) { return _mm256_sqrt_##S(v); }                                       \
        KX_AVX2 static V round(V v) { return _mm256_round_##S(v, _MM_FROUND_CUR_DIRECTION); }           \
        KX_AVX2 static V abs(V v) { return _mm256_andnot_##S(_mm256_set1_##S(-0.0), v); }               \
        KX_AVX2 static V mul(V a, V b) { return _mm256_mul_##S(a, b); }                                 \
        KX_AVX2 static M special(V v) {                                                                 \
            const __m256i e = SET1(EXP);                                                                \
            return _mm256_cmpeq_##EPI(_mm256_and_si256(_mm256_cast##S##_si256(v), e), e);               \
        }                                                                                               \
        KX_AVX2 static V keep_finite(V v, M bad) { return _mm256_andnot_##S(_mm256_castsi256_##S(bad), v); } \
        KX_AVX2 static M none() { return _mm256_setzero_si256(); }                                      \
        KX_AVX2 static M either(M a, M b) { return _mm256_or_si256(a, b); }                             \
        KX_AVX2 static bool any(M m) { return !_mm256_testz_si256(m, m); }                              \
        KX_AVX2 static void store_pairs(T *o, V x, V v) {                                               \
            const V lo = _mm256_unpacklo_##S(x, v), hi = _mm256_unpackhi_##S(x, v); /* by 128-bit half */ \
            _mm256_storeu_##S(o, _mm256_permute2f128_##S(lo, hi, 0x20));                               \
            _mm256_storeu_##S(o + n, _mm256_permute2f128_##S(lo, hi, 0x31));                           \
        }                                                                                               \
    };
KX_LANES256(double, __m256d, pd, epi64, _mm256_set1_epi64x, 0x7ff0000000000000LL)
KX_LANES256(float, __m256, ps, epi32, _mm256_set1_epi32, 0x7f800000)
#undef KX_LANES256

// The lane indices that interleave two vectors of n lanes: x_i at 2i and
// v_i (index n + i) at 2i + 1; `from` n/2 for the upper halves.
template <class I, size_t n>
struct PairIndex {
    alignas(64) I at[n];
    constexpr PairIndex(size_t from) : at{} {
        for (size_t k = 0; k < n; ++k) at[k] = static_cast<I>(from + k / 2 + (k % 2 ? n : 0));
    }
};

// 512 bits: special() by fpclass 0x99 (quiet NaN, +inf, -inf, signalling NaN).
#define KX_LANES512(T, VT, S, MT)                                                                       \
    template <>                                                                                         \
    struct Lanes512<T> {                                                                                \
        using V = VT;                                                                                   \
        using M = MT;                                                                                   \
        static constexpr size_t n = 64 / sizeof(T);                                                     \
        KX_AVX512 static V load(const T *p) { return _mm512_loadu_##S(p); }                             \
        KX_AVX512 static void store(T *p, V v) { _mm512_storeu_##S(p, v); }                             \
        KX_AVX512 static V sqrt(V v) { return _mm512_sqrt_##S(v); }                                     \
        KX_AVX512 static V round(V v) { return _mm512_roundscale_##S(v, _MM_FROUND_CUR_DIRECTION); }    \
        KX_AVX512 static V abs(V v) { return _mm512_abs_##S(v); }                                      \
        KX_AVX512 static V mul(V a, V b) { return _mm512_mul_##S(a, b); }                               \
        KX_AVX512 static M special(V v) { return _mm512_fpclass_##S##_mask(v, 0x99); }                  \
        KX_AVX512 static V keep_finite(V v, M bad) { return _mm512_maskz_mov_##S(static_cast<M>(~bad), v); } \
        KX_AVX512 static M none() { return 0; }                                                         \
        KX_AVX512 static M either(M a, M b) { return static_cast<M>(a | b); }                           \
        KX_AVX512 static bool any(M m) { return m != 0; }                                               \
        KX_AVX512 static void store_pairs(T *o, V x, V v) {                                             \
            using I = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;                             \
            static constexpr PairIndex<I, n> lo(0), hi(n / 2);                                          \
            _mm512_storeu_##S(o, _mm512_permutex2var_##S(x, _mm512_load_si512(lo.at), v));              \
            _mm512_storeu_##S(o + n, _mm512_permutex2var_##S(x, _mm512_load_si512(hi.at), v));          \
        }                                                                                               \
    };
KX_LANES512(double, __m512d, pd, __mmask8)
KX_LANES512(float, __m512, ps, __mmask16)
#undef KX_LANES512

// The loops, written once for both levels (each with its own target) and
// both float types. Each returns how many elements it did, whole vectors
// only: the caller does the tail. `bad` records a value that is not finite.
//
// row: o[k] = f(x[k]) along a row; with Copy, each input vector is also
// stored at cp, so X's own copy into the output is written in the same pass.
// column: a column of n rows into an output of rows of two, x and f(x) side
// by side (Pairs), or of f(x) alone; with Clean, values that are not finite
// are written as 0 (their conditions are known otherwise).
#define KX_LANE_VALUE(a, given, r)                                                                     \
    (Op == LaneOp::sqrt       ? L::sqrt(a)                                                              \
     : Op == LaneOp::round    ? L::round(a)                                                             \
     : Op == LaneOp::absolute ? L::abs(a)                                                               \
     : Op == LaneOp::square   ? L::mul(a, a)                                                            \
     : Op == LaneOp::cube     ? L::mul(L::mul(a, a), a)                                                 \
                              : L::load(given + r))
#define KX_LANE_LOOPS(Level, Lanes, ...)                                                                      \
    template <class T, LaneOp Op, bool Copy = false>                                                          \
    __attribute__((target(__VA_ARGS__))) size_t row_##Level(const T *x, T *o, size_t m, unsigned &bad,        \
                                                            T *cp = nullptr) {                                \
        using L = Lanes<T>;                                                                                   \
        typename L::M acc = L::none();                                                                        \
        size_t k = 0;                                                                                         \
        for (; k + L::n <= m; k += L::n) {                                                                    \
            const typename L::V a = L::load(x + k);                                                           \
            if constexpr (Copy) L::store(cp + k, a);                                                          \
            const typename L::V v = KX_LANE_VALUE(a, x, k);                                                   \
            L::store(o + k, v);                                                                               \
            acc = L::either(acc, L::special(v));                                                              \
        }                                                                                                     \
        bad |= L::any(acc) ? 1u : 0u;                                                                         \
        return k;                                                                                             \
    }                                                                                                         \
    template <class T, LaneOp Op, bool Pairs, bool Clean = false>                                             \
    __attribute__((target(__VA_ARGS__))) size_t column_##Level(const T *x, const T *given, T *o, size_t n,    \
                                                               unsigned &bad) {                               \
        using L = Lanes<T>;                                                                                   \
        typename L::M acc = L::none();                                                                        \
        size_t r = 0;                                                                                         \
        for (; r + L::n <= n; r += L::n) {                                                                    \
            const typename L::V a = L::load(x + r);                                                           \
            typename L::V v = KX_LANE_VALUE(a, given, r);                                                     \
            const typename L::M special = L::special(v);                                                      \
            if constexpr (Clean) v = L::keep_finite(v, special);                                              \
            if constexpr (Pairs) L::store_pairs(o + 2 * r, a, v);                                             \
            else L::store(o + r, v);                                                                          \
            acc = L::either(acc, special);                                                                    \
        }                                                                                                     \
        bad |= L::any(acc) ? 1u : 0u;                                                                         \
        return r;                                                                                             \
    }
KX_LANE_LOOPS(avx2, Lanes256, "avx2")
KX_LANE_LOOPS(avx512, Lanes512, "avx512f,avx512dq")
#undef KX_LANE_LOOPS
#undef KX_LANE_VALUE
#undef KX_AVX2
#undef KX_AVX512
#endif

}  // namespace kx::velkari
