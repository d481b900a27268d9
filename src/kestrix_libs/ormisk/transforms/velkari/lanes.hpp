// The vector lanes of the native runs' kernels (fused.cpp, blocked.cpp):
// float64 and float32 at 256 and 512 bits behind one interface, and the
// loops written once over it for either float type. Each level's loop
// carries its own target, so an AVX2 loop never holds an AVX-512
// instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kx/cpu.hpp"

namespace kx::velkari {

// What a lane loop computes from the input vector a at row r:
//   sqrt, round: sqrt(a) or a rounded in the current mode (numpy's rint),
//                both exact, so the bits are the scalar loop's;
//   given:       the value at r of a run of results computed already.
enum class LaneOp { sqrt, round, given };

#if KX_X86
#define KX_AVX2 __attribute__((target("avx2"), always_inline))
#define KX_AVX512 __attribute__((target("avx512f,avx512dq"), always_inline))

// 256-bit lanes. special(v): the lanes whose exponent bits are all set (NaN
// and infinities), a mask that either() joins, any() reads and
// keep_finite() zeroes those lanes by.
template <class T>
struct Lanes256;
template <>
struct Lanes256<double> {
    using V = __m256d;
    using M = __m256i;
    static constexpr size_t n = 4;
    KX_AVX2 static V load(const double *p) { return _mm256_loadu_pd(p); }
    KX_AVX2 static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    KX_AVX2 static V sqrt(V v) { return _mm256_sqrt_pd(v); }
    KX_AVX2 static V round(V v) { return _mm256_round_pd(v, _MM_FROUND_CUR_DIRECTION); }
    KX_AVX2 static M special(V v) {
        const __m256i e = _mm256_set1_epi64x(0x7ff0000000000000LL);
        return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(v), e), e);
    }
    KX_AVX2 static V keep_finite(V v, M bad) { return _mm256_andnot_pd(_mm256_castsi256_pd(bad), v); }
    KX_AVX2 static M none() { return _mm256_setzero_si256(); }
    KX_AVX2 static M either(M a, M b) { return _mm256_or_si256(a, b); }
    KX_AVX2 static bool any(M m) { return !_mm256_testz_si256(m, m); }
    // x0 v0 x1 v1 ... at o: x and v side by side.
    KX_AVX2 static void store_pairs(double *o, V x, V v) {
        const V lo = _mm256_unpacklo_pd(x, v), hi = _mm256_unpackhi_pd(x, v);  // x0 v0 x2 v2, x1 v1 x3 v3
        _mm256_storeu_pd(o, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    }
};
template <>
struct Lanes256<float> {
    using V = __m256;
    using M = __m256i;
    static constexpr size_t n = 8;
    KX_AVX2 static V load(const float *p) { return _mm256_loadu_ps(p); }
    KX_AVX2 static void store(float *p, V v) { _mm256_storeu_ps(p, v); }
    KX_AVX2 static V sqrt(V v) { return _mm256_sqrt_ps(v); }
    KX_AVX2 static V round(V v) { return _mm256_round_ps(v, _MM_FROUND_CUR_DIRECTION); }
    KX_AVX2 static M special(V v) {
        const __m256i e = _mm256_set1_epi32(0x7f800000);
        return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), e), e);
    }
    KX_AVX2 static V keep_finite(V v, M bad) { return _mm256_andnot_ps(_mm256_castsi256_ps(bad), v); }
    KX_AVX2 static M none() { return _mm256_setzero_si256(); }
    KX_AVX2 static M either(M a, M b) { return _mm256_or_si256(a, b); }
    KX_AVX2 static bool any(M m) { return !_mm256_testz_si256(m, m); }
    KX_AVX2 static void store_pairs(float *o, V x, V v) {
        const V lo = _mm256_unpacklo_ps(x, v), hi = _mm256_unpackhi_ps(x, v);  // x0 v0 x1 v1 x4.., x2 v2 x3 v3 x6..
        _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
};

// 512-bit lanes; special(v) by fpclass 0x99 (quiet NaN, +inf, -inf,
// signalling NaN), as a mask register.
template <class T>
struct Lanes512;
template <>
struct Lanes512<double> {
    using V = __m512d;
    using M = __mmask8;
    static constexpr size_t n = 8;
    KX_AVX512 static V load(const double *p) { return _mm512_loadu_pd(p); }
    KX_AVX512 static void store(double *p, V v) { _mm512_storeu_pd(p, v); }
    KX_AVX512 static V sqrt(V v) { return _mm512_sqrt_pd(v); }
    KX_AVX512 static V round(V v) { return _mm512_roundscale_pd(v, _MM_FROUND_CUR_DIRECTION); }
    KX_AVX512 static M special(V v) { return _mm512_fpclass_pd_mask(v, 0x99); }
    KX_AVX512 static V keep_finite(V v, M bad) { return _mm512_maskz_mov_pd(static_cast<M>(~bad), v); }
    KX_AVX512 static M none() { return 0; }
    KX_AVX512 static M either(M a, M b) { return static_cast<M>(a | b); }
    KX_AVX512 static bool any(M m) { return m != 0; }
    KX_AVX512 static void store_pairs(double *o, V x, V v) {
        const __m512i lo = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
        const __m512i hi = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
        _mm512_storeu_pd(o, _mm512_permutex2var_pd(x, lo, v));
        _mm512_storeu_pd(o + 8, _mm512_permutex2var_pd(x, hi, v));
    }
};
template <>
struct Lanes512<float> {
    using V = __m512;
    using M = __mmask16;
    static constexpr size_t n = 16;
    KX_AVX512 static V load(const float *p) { return _mm512_loadu_ps(p); }
    KX_AVX512 static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    KX_AVX512 static V sqrt(V v) { return _mm512_sqrt_ps(v); }
    KX_AVX512 static V round(V v) { return _mm512_roundscale_ps(v, _MM_FROUND_CUR_DIRECTION); }
    KX_AVX512 static M special(V v) { return _mm512_fpclass_ps_mask(v, 0x99); }
    KX_AVX512 static V keep_finite(V v, M bad) { return _mm512_maskz_mov_ps(static_cast<M>(~bad), v); }
    KX_AVX512 static M none() { return 0; }
    KX_AVX512 static M either(M a, M b) { return static_cast<M>(a | b); }
    KX_AVX512 static bool any(M m) { return m != 0; }
    KX_AVX512 static void store_pairs(float *o, V x, V v) {
        const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        _mm512_storeu_ps(o, _mm512_permutex2var_ps(x, lo, v));
        _mm512_storeu_ps(o + 16, _mm512_permutex2var_ps(x, hi, v));
    }
};

// The loops, written once for both levels (each with its own target) and
// both float types. Each returns how many elements it did, whole vectors
// only: the caller does the tail. `bad` records a value that is not finite.
//
// row: o[k] = f(x[k]) along a row; with Copy, each input vector is also
// stored at cp, so X's own copy into the output is written in the same pass.
// column: a column of n rows into an output of rows of two, x and f(x) side
// by side (Pairs), or of f(x) alone; with Clean, values that are not finite
// are written as 0 (their conditions are known otherwise).
#define KX_LANE_VALUE(a, given, r) \
    (Op == LaneOp::sqrt ? L::sqrt(a) : Op == LaneOp::round ? L::round(a) : L::load(given + r))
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
