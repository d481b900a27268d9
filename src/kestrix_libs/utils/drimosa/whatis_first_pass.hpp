// The first pass of numpy_whatis's statistics over a float64 column, portable,
// eight rows a step (AVX-512) and four (AVX2). Included by whatis_numeric.cpp only.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kx/cpu.hpp"
#include "kx/numpy.hpp"

#include "drimosa.hpp"

namespace kx::drimosa::whatis {

// The first pass of a float column with statistics: marker mask, kept
// values gathered to the front of a buffer, NaN and zero bookkeeping.
struct FirstPass {
    Py_ssize_t m = 0, nans = 0, masked = 0;
    double nan_value = 0, zero_value = 0;
    bool zero_seen = false, any_nan = false, zero_signs[2] = {false, false};
    uint32_t present = 0;
};

struct FirstPassArgs {
    const double *targets;
    size_t nt;
    bool has_null, nan_kept;
    uint8_t *mk;
    double *out;  // may be written up to the row read: out[m] with m <= i
};

inline void first_row(double x, Py_ssize_t i, const FirstPassArgs &a, FirstPass &s) {
    uint32_t hits = 0;
    for (size_t k = 0; k < a.nt; ++k) hits |= static_cast<uint32_t>(x == a.targets[k]) << k;
    s.present |= hits;
    const bool nan = std::isnan(x);
    s.any_nan |= nan;
    const bool hit = hits != 0 || (nan && a.has_null);
    a.mk[i] = hit;
    s.masked += hit;
    if (a.nan_kept && nan && s.nans++ == 0) s.nan_value = x;
    const bool keep = !hit && !nan;
    if (x == 0 && keep) {
        if (!s.zero_seen) s.zero_seen = true, s.zero_value = x;
        s.zero_signs[std::signbit(x)] = true;
    }
    a.out[s.m] = x;
    s.m += keep;
}

#if KX_X86
// What a vector pass keeps in locals (stores through the output pointers
// would otherwise reload the arguments and the state at every step), with
// the masks of a step as bits, and the work both widths share.
struct StepState {
    bool has_null, nan_kept;
    uint8_t *mk;
    double *out;
    Py_ssize_t m, masked;
    unsigned any_nan = 0, zero_neg = 0, zero_pos = 0;
    StepState(const FirstPassArgs &a, const FirstPass &s)
        : has_null(a.has_null), nan_kept(a.nan_kept), mk(a.mk), out(a.out), m(s.m), masked(s.masked) {}
};

// A step holding a NaN the markers keep: its w rows one by one.
[[gnu::always_inline]] inline void rows_one_by_one(const double *p, Py_ssize_t i, Py_ssize_t w, const FirstPassArgs &a, FirstPass &s,
                            StepState &v) {
    s.m = v.m, s.masked = v.masked;
    // p may be unaligned: its elements are read through memcpy
    for (Py_ssize_t k = i; k < i + w; ++k) first_row(np::load<double>(reinterpret_cast<const char *>(p + k)), k, a, s);
    v.m = s.m, v.masked = s.masked;
}

// Zeros are never NaN, so every one is kept: the first one's sign and both
// signs met are noted.
[[gnu::always_inline]] inline void note_zeros(const double *p, Py_ssize_t i, unsigned zeros, unsigned negative, FirstPass &s,
                       StepState &v) {
    if (!s.zero_seen) {
        const Py_ssize_t k = i + std::countr_zero(zeros);
        s.zero_seen = true, s.zero_value = np::load<double>(reinterpret_cast<const char *>(p + k));
    }
    v.zero_neg |= zeros & negative;
    v.zero_pos |= zeros & ~negative;
}

[[gnu::always_inline]] inline void finish(FirstPass &s, const StepState &v) {
    s.m = v.m, s.masked = v.masked;
    s.any_nan |= v.any_nan != 0;
    s.zero_signs[1] |= v.zero_neg != 0;
    s.zero_signs[0] |= v.zero_pos != 0;
}

// Eight rows a step for a contiguous buffer and no number among the markers
// (a masked row is then a NaN row): a step holding a NaN the markers keep
// goes row by row. Returns the rows done.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) inline Py_ssize_t first_pass_avx512(const double *p,
                                                                                        Py_ssize_t n,
                                                                                        const FirstPassArgs &a,
                                                                                        FirstPass &s) {
    const __m512d zero = _mm512_setzero_pd();
    const __m128i one = _mm_set1_epi8(1);
    StepState v(a, s);
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_loadu_pd(p + i);
        const __mmask8 nan = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
        if (nan && v.nan_kept) [[unlikely]] {
            rows_one_by_one(p, i, 8, a, s, v);
            continue;
        }
        const __mmask8 zeros = _mm512_cmp_pd_mask(x, zero, _CMP_EQ_OQ);
        if (zeros) note_zeros(p, i, zeros, _mm512_movepi64_mask(_mm512_castpd_si512(x)), s, v);
        const __mmask8 hit = v.has_null ? nan : 0;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(v.mk + i), _mm_maskz_mov_epi8(hit, one));
        v.masked += std::popcount(static_cast<unsigned>(hit));
        v.any_nan |= nan;
        const __mmask8 keep = static_cast<__mmask8>(~nan);
        _mm512_storeu_pd(v.out + v.m, _mm512_maskz_compress_pd(keep, x));  // m + 8 <= i + 8 <= n
        v.m += std::popcount(static_cast<unsigned>(keep));
    }
    finish(s, v);
    return i;
}

// The same four rows a step under AVX2: the step's mask bytes from a table,
// and the kept values packed to the front by a permute from a table.
struct FirstPassTables {
    uint32_t bytes[16];   // bit j of the index as byte j (0 or 1)
    int32_t keep[16][8];  // the dwords of the kept doubles first
    constexpr FirstPassTables() : bytes{}, keep{} {
        for (unsigned k = 0; k < 16; ++k) {
            int at = 0;
            for (unsigned j = 0; j < 4; ++j) {
                if (k >> j & 1) {
                    bytes[k] |= uint32_t{1} << (8 * j);
                    keep[k][2 * at] = static_cast<int32_t>(2 * j), keep[k][2 * at + 1] = static_cast<int32_t>(2 * j + 1);
                    ++at;
                }
            }
            for (int r = 2 * at; r < 8; ++r) keep[k][r] = r;
        }
    }
};
alignas(32) inline constexpr FirstPassTables kFirstPass{};

__attribute__((target("avx2"))) inline Py_ssize_t first_pass_avx2(const double *p, Py_ssize_t n,
                                                                  const FirstPassArgs &a, FirstPass &s) {
    const __m256d zero = _mm256_setzero_pd();
    StepState v(a, s);
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(p + i);
        const unsigned nan = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, x, _CMP_UNORD_Q)));
        if (nan && v.nan_kept) [[unlikely]] {
            rows_one_by_one(p, i, 4, a, s, v);
            continue;
        }
        const unsigned zeros = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, zero, _CMP_EQ_OQ)));
        if (zeros) note_zeros(p, i, zeros, static_cast<unsigned>(_mm256_movemask_pd(x)), s, v);
        const unsigned hit = v.has_null ? nan : 0u;
        std::memcpy(v.mk + i, &kFirstPass.bytes[hit], 4);
        v.masked += std::popcount(hit);
        v.any_nan |= nan;
        const unsigned keep = ~nan & 0xfu;
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(kFirstPass.keep[keep]));
        _mm256_storeu_pd(v.out + v.m, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(x), idx)));  // m + 4 <= n
        v.m += std::popcount(keep);
    }
    finish(s, v);
    return i;
}
#endif

}  // namespace kx::drimosa::whatis
