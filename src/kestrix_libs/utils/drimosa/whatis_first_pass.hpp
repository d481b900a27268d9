// The first pass of numpy_whatis's statistics over a float64 column, portable
// and a vector of rows a step. Included by whatis_numeric.cpp only.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kx/simd.hpp"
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

// A vector of rows a step (eight at 512 bits, four at 256) for a contiguous
// buffer and no number among the markers (a masked row is then a NaN row): a
// step holding a NaN the markers keep goes row by row, rows [begin, n).
// Returns where it stopped (the caller does the rest).
template <class Lv>
Py_ssize_t first_pass_lanes(const double *p, Py_ssize_t begin, Py_ssize_t n, const FirstPassArgs &a, FirstPass &s) {
    using L = typename Lv::template L<double>;
    constexpr Py_ssize_t w = L::n;
    const typename L::V zero = L::zero();
    StepState v(a, s);
    Py_ssize_t i = begin;
    for (; i + w <= n; i += w) {
        const typename L::V x = L::load(p + i);
        const unsigned nan = L::bits(L::unordered(x, x));
        if (nan && v.nan_kept) [[unlikely]] {
            rows_one_by_one(p, i, w, a, s, v);
            continue;
        }
        const unsigned zeros = L::bits(L::eq(x, zero));
        if (zeros) note_zeros(p, i, zeros, L::sign_bits(x), s, v);
        const unsigned hit = v.has_null ? nan : 0u;
        L::store_bytes(v.mk + i, hit);
        v.masked += std::popcount(hit);
        v.any_nan |= nan;
        const unsigned keep = ~nan & ((1u << w) - 1);
        L::compress_store(v.out + v.m, keep, x);  // m + w <= i + w <= n
        v.m += std::popcount(keep);
    }
    finish(s, v);
    return i;
}
#endif

}  // namespace kx::drimosa::whatis
