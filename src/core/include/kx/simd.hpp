// The vector levels as types, and the one way a kernel is written for them:
// once, as a template over a level Lv whose lanes (Lv::L<T>: the vectors of
// element type T at that width) give every operation the kernel uses, and
// entered at a level through simd::at (compiled for the level's target,
// everything it calls inlined) or simd::dispatch (the best level the CPU and
// KX_SIMD allow). Masks are AVX-512's: a mask per lane, turned into bits
// (bit j: lane j) by bits(); at 256 bits a mask is a vector of all-ones or
// zero lanes and the operations AVX-512 has on masks (a compressed store,
// a mask as bytes) are emulated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kx/cpu.hpp"

// A kernel's body, compiled without a target, passes vectors between the
// lanes' functions; simd::at inlines all of them into one target function,
// so no such call is left to cross the ABI GCC warns about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kx::simd {

template <class T>
struct Lanes256;
template <class T>
struct Lanes512;

struct Avx2 {
    template <class T>
    using L = Lanes256<T>;
    static constexpr size_t bytes = 32;
};
struct Avx512 {
    template <class T>
    using L = Lanes512<T>;
    static constexpr size_t bytes = 64;
};

#if KX_X86
// Not always_inline: a kernel's own body has no target until simd::at
// inlines it into one.
#define KX_LANE_AVX2 __attribute__((target(KX_AVX2_TARGET))) static inline
#define KX_LANE_AVX512 __attribute__((target(KX_AVX512_TARGET))) static inline

// f(level, a...) compiled for the level's target: the kernel and its lanes
// are inlined into it (every call in it is, so a kernel calls nothing
// large). A kernel takes its arguments as a... (passed in registers) rather
// than captured: its loop then keeps more of its own state in registers.
template <class F, class... A>
__attribute__((target(KX_AVX2_TARGET), flatten)) inline decltype(auto) at(Avx2 lv, F &&f, A... a) {
    return f(lv, a...);
}
template <class F, class... A>
__attribute__((target(KX_AVX512_TARGET), flatten)) inline decltype(auto) at(Avx512 lv, F &&f, A... a) {
    return f(lv, a...);
}
#endif

#if KX_X86
// The floating-point state (MXCSR) of a run of conversions whose flags are
// read afterwards: the lanes' conversions (to_whole, capped_slots) and the
// scalar one flag a fraction (inexact) or a value beyond the target's range
// (invalid), which raised() reads. The guard clears the flags and sets
// rounding to nearest with subnormals kept, whatever the caller set, and
// puts the caller's state back when it ends, on an exception too; `on`
// false touches nothing (a loop over keys that convert nothing). Hold it
// over one block of rows, inside polled_rows' body: the poll between two
// blocks then runs under the caller's state, and the guard is alive through
// no call that may throw (one alive through a whole polling loop made a
// strided count twice as slow).
class ConversionFlags {
public:
    explicit ConversionFlags(bool on = true) : on_(on), saved_(on ? _mm_getcsr() : 0) {
        if (on_) _mm_setcsr(saved_ & ~kCleared);
    }
    ConversionFlags(const ConversionFlags &) = delete;
    ConversionFlags &operator=(const ConversionFlags &) = delete;
    ~ConversionFlags() {
        if (on_) _mm_setcsr(saved_);
    }
    bool raised() const { return on_ && (_mm_getcsr() & kRaised) != 0; }

private:
    static constexpr unsigned kRaised = 0x01 | 0x20;  // invalid, inexact
    // every flag, the rounding bits, flush-to-zero and denormals-are-zero
    static constexpr unsigned kCleared = 0x3f | 0x6000 | 0x8000 | 0x40;
    const bool on_;
    const unsigned saved_;
};
#endif

// f(level, a...) at the best level in force, `otherwise` where there is none.
template <class F, class R, class... A>
R dispatch(F &&f, R otherwise, A... a) {
#if KX_X86
    if constexpr (cpu::kAvx512Built)
        if (cpu::avx512()) return at(Avx512{}, f, a...);
    if (cpu::avx2()) return at(Avx2{}, f, a...);
#endif
    (void)f, ((void)a, ...);
    return otherwise;
}

#if KX_X86

// ---- 256 bits -------------------------------------------------------------

// The tables of the emulated mask operations over four 64-bit lanes, by the
// mask's bits: each lane as a byte of 0/1, and the dwords of the selected
// lanes first (compress).
struct Tables4 {
    uint32_t bytes[16];
    int32_t compress[16][8];
    int32_t picks[16][4];  // the selected lanes' numbers, first
    constexpr Tables4() : bytes{}, compress{}, picks{} {
        for (unsigned k = 0; k < 16; ++k) {
            int at = 0;
            for (unsigned j = 0; j < 4; ++j) {
                if (k >> j & 1) {
                    bytes[k] |= uint32_t{1} << (8 * j);
                    compress[k][2 * at] = static_cast<int32_t>(2 * j);
                    compress[k][2 * at + 1] = static_cast<int32_t>(2 * j + 1);
                    picks[k][at] = static_cast<int32_t>(j);
                    ++at;
                }
            }
            for (int r = 2 * at; r < 8; ++r) compress[k][r] = r;
        }
    }
};
alignas(32) inline constexpr Tables4 kTables4{};

// Float lanes (S: the intrinsics' suffix; EPI, SET1, EXP: integer lanes of
// T's width and T's exponent mask). special(v): the lanes whose exponent bits
// are all set (NaN and infinities). store_pairs(o, x, v): x0 v0 x1 v1 ...
template <class T>
struct Floats256;
#define KX_FLOAT256(T, VT, S, EPI, SET1, EXP)                                                               \
    template <>                                                                                             \
    struct Floats256<T> {                                                                                   \
        using V = VT;                                                                                       \
        using M = __m256i;                                                                                  \
        static constexpr size_t n = 32 / sizeof(T);                                                         \
        KX_LANE_AVX2 V load(const T *p) { return _mm256_loadu_##S(p); }                                     \
        KX_LANE_AVX2 void store(T *p, V v) { _mm256_storeu_##S(p, v); }                                     \
        KX_LANE_AVX2 V bcast(T t) { return _mm256_set1_##S(t); }                                            \
        KX_LANE_AVX2 V zero() { return _mm256_setzero_##S(); }                                              \
        KX_LANE_AVX2 V sqrt(V v) { return _mm256_sqrt_##S(v); }                                             \
        KX_LANE_AVX2 V round(V v) { return _mm256_round_##S(v, _MM_FROUND_CUR_DIRECTION); }                 \
        KX_LANE_AVX2 V trunc(V v) { return _mm256_round_##S(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }    \
        KX_LANE_AVX2 V abs(V v) { return _mm256_andnot_##S(_mm256_set1_##S(-0.0), v); }                     \
        KX_LANE_AVX2 V mul(V a, V b) { return _mm256_mul_##S(a, b); }                                       \
        KX_LANE_AVX2 M eq(V a, V b) { return _mm256_cast##S##_si256(_mm256_cmp_##S(a, b, _CMP_EQ_OQ)); }    \
        KX_LANE_AVX2 M le(V a, V b) { return _mm256_cast##S##_si256(_mm256_cmp_##S(a, b, _CMP_LE_OQ)); }    \
        KX_LANE_AVX2 M unordered(V a, V b) {                                                                \
            return _mm256_cast##S##_si256(_mm256_cmp_##S(a, b, _CMP_UNORD_Q));                             \
        }                                                                                                   \
        KX_LANE_AVX2 M eq_or_unordered(V a, V b) {                                                          \
            return _mm256_cast##S##_si256(_mm256_cmp_##S(a, b, _CMP_EQ_UQ));                                \
        }                                                                                                   \
        KX_LANE_AVX2 M special(V v) {                                                                       \
            const __m256i e = SET1(EXP);                                                                    \
            return _mm256_cmpeq_##EPI(_mm256_and_si256(_mm256_cast##S##_si256(v), e), e);                   \
        }                                                                                                   \
        KX_LANE_AVX2 unsigned bits(M m) {                                                                   \
            return static_cast<unsigned>(_mm256_movemask_##S(_mm256_castsi256_##S(m)));                    \
        }                                                                                                   \
        KX_LANE_AVX2 unsigned sign_bits(V v) { return static_cast<unsigned>(_mm256_movemask_##S(v)); }     \
        KX_LANE_AVX2 V keep_finite(V v, M bad) { return _mm256_andnot_##S(_mm256_castsi256_##S(bad), v); } \
        KX_LANE_AVX2 M none() { return _mm256_setzero_si256(); }                                            \
        KX_LANE_AVX2 M either(M a, M b) { return _mm256_or_si256(a, b); }                                   \
        KX_LANE_AVX2 M both(M a, M b) { return _mm256_and_si256(a, b); }                                    \
        KX_LANE_AVX2 M but_not(M a, M b) { return _mm256_andnot_si256(b, a); }                              \
        /* A count of set lanes, kept per lane (a set lane is -1): tally, then total. */                    \
        using Count = __m256i;                                                                              \
        KX_LANE_AVX2 Count no_count() { return _mm256_setzero_si256(); }                                    \
        KX_LANE_AVX2 Count tally(Count c, M m) { return _mm256_sub_##EPI(c, m); }                           \
        KX_LANE_AVX2 size_t total(Count c) {                                                                \
            alignas(32) std::make_signed_t<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>> v[n];    \
            _mm256_store_si256(reinterpret_cast<__m256i *>(v), c);                                          \
            size_t t = 0;                                                                                   \
            for (size_t k = 0; k < n; ++k) t += static_cast<size_t>(v[k]);                                  \
            return t;                                                                                       \
        }                                                                                                   \
        KX_LANE_AVX2 bool any(M m) { return !_mm256_testz_si256(m, m); }                                    \
        KX_LANE_AVX2 void store_pairs(T *o, V x, V v) {                                                     \
            const V lo = _mm256_unpacklo_##S(x, v), hi = _mm256_unpackhi_##S(x, v); /* by 128-bit half */   \
            _mm256_storeu_##S(o, _mm256_permute2f128_##S(lo, hi, 0x20));                                    \
            _mm256_storeu_##S(o + n, _mm256_permute2f128_##S(lo, hi, 0x31));                                \
        }                                                                                                   \
    };
KX_FLOAT256(double, __m256d, pd, epi64, _mm256_set1_epi64x, 0x7ff0000000000000LL)
KX_FLOAT256(float, __m256, ps, epi32, _mm256_set1_epi32, 0x7f800000)
#undef KX_FLOAT256

template <>
struct Lanes256<float> : Floats256<float> {
    // n float16 values from p (any alignment) widened exactly (F16C).
    KX_LANE_AVX2 V from_halves(const uint16_t *p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
};

// float64 lanes also have the emulated mask operations of four lanes.
template <>
struct Lanes256<double> : Floats256<double> {
    // The lanes whose byte among the n at p is 0.
    KX_LANE_AVX2 M zero_bytes(const unsigned char *p) {
        int32_t four;
        std::memcpy(&four, p, sizeof four);
        return _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four)), _mm256_setzero_si256());
    }
    // a where m is clear, b where it is set.
    KX_LANE_AVX2 V blend(M m, V a, V b) { return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(m)); }
    // v held within [lo, hi]; a NaN lane becomes lo.
    KX_LANE_AVX2 V clamp(V v, V lo, V hi) { return _mm256_min_pd(_mm256_max_pd(v, lo), hi); }
    // a < b ? a : b, and a > b ? a : b: b where a is NaN.
    KX_LANE_AVX2 V min(V a, V b) { return _mm256_min_pd(a, b); }
    KX_LANE_AVX2 V max(V a, V b) { return _mm256_max_pd(a, b); }
    KX_LANE_AVX2 V add(V a, V b) { return _mm256_add_pd(a, b); }
    KX_LANE_AVX2 V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    // Each lane truncated to a 64-bit integer, through 32 bits: a lane
    // beyond int32's range gives INT32_MIN (and flags invalid in MXCSR).
    KX_LANE_AVX2 __m256i to_whole(V v) { return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(v)); }
    // base[idx] of each lane.
    KX_LANE_AVX2 V gather(const double *base, __m256i idx) { return _mm256_i64gather_pd(base, idx, 8); }
    // Each lane truncated to an index below `top` (at most 2^31): a lane at
    // or above it, or negative, is capped at top - 1 and shows in `most`
    // (the greatest truncation met, as an unsigned number), read once after
    // a loop by highest(). A fraction, NaN or a lane beyond int32's range
    // flags MXCSR as the conversion does. The index of 32-bit lanes saves a
    // widening before a gather.
    using Slots = __m128i;
    KX_LANE_AVX2 Slots no_slots() { return _mm_setzero_si128(); }
    KX_LANE_AVX2 Slots capped_slots(V v, uint64_t top, Slots &most) {
        const __m128i s = _mm256_cvttpd_epi32(v);
        most = _mm_max_epu32(most, s);
        return _mm_min_epu32(s, _mm_set1_epi32(static_cast<int>(top - 1)));
    }
    KX_LANE_AVX2 uint64_t highest(Slots most) {
        const __m128i m = _mm_max_epu32(most, _mm_shuffle_epi32(most, 0x4e));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_max_epu32(m, _mm_shuffle_epi32(m, 0xb1))));
    }
    // base[idx] of each lane, 64 bits each.
    KX_LANE_AVX2 __m256i gather_at(const uint64_t *base, Slots idx) {
        return _mm256_i32gather_epi64(reinterpret_cast<const long long *>(base), idx, 8);
    }
    // Each of the n lanes of `bits` as a byte of 0/1 at p.
    KX_LANE_AVX2 void store_bytes(unsigned char *p, unsigned bits) { std::memcpy(p, &kTables4.bytes[bits], 4); }
    // The lanes of v selected by `bits` stored from p on, in order; all n
    // lanes are written.
    KX_LANE_AVX2 void compress_store(double *p, unsigned bits, V v) {
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i *>(kTables4.compress[bits]));
        _mm256_storeu_pd(p, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), idx)));
    }
};

// Integer lanes, read as raw bits (signed integers compare equal as their
// unsigned twins do).
template <class U>
struct Ints256 {
    using V = __m256i;
    using M = __m256i;
    static constexpr size_t n = 32 / sizeof(U);
    KX_LANE_AVX2 V load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
    KX_LANE_AVX2 V zero() { return _mm256_setzero_si256(); }
    KX_LANE_AVX2 V bcast(U t) {
        if constexpr (sizeof(U) == 8) return _mm256_set1_epi64x(static_cast<long long>(t));
        else if constexpr (sizeof(U) == 4) return _mm256_set1_epi32(static_cast<int>(t));
        else if constexpr (sizeof(U) == 2) return _mm256_set1_epi16(static_cast<short>(t));
        else return _mm256_set1_epi8(static_cast<char>(t));
    }
    KX_LANE_AVX2 M eq(V a, V b) {
        if constexpr (sizeof(U) == 8) return _mm256_cmpeq_epi64(a, b);
        else if constexpr (sizeof(U) == 4) return _mm256_cmpeq_epi32(a, b);
        else if constexpr (sizeof(U) == 2) return _mm256_cmpeq_epi16(a, b);
        else return _mm256_cmpeq_epi8(a, b);
    }
    KX_LANE_AVX2 void store(void *p, V v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }
    KX_LANE_AVX2 V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
    KX_LANE_AVX2 V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    KX_LANE_AVX2 bool all_zero(V v) { return _mm256_testz_si256(v, v); }
    // 64-bit lanes: a + b, a - b, the lesser of a and b as unsigned numbers (AVX2
    // compares signed only: the top bits flipped keep the unsigned order),
    // and base[idx] of each lane.
    KX_LANE_AVX2 V add(V a, V b) {
        static_assert(sizeof(U) == 8);
        return _mm256_add_epi64(a, b);
    }
    // first + j for each lane j of v that is not zero, stored in order from
    // p on (n numbers written); returns how many were.
    KX_LANE_AVX2 unsigned store_nonzero_at(int32_t *p, V v, int32_t first) {
        static_assert(sizeof(U) == 8);
        const unsigned zero = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(v, _mm256_setzero_si256())));
        const unsigned bits = ~zero & 0xf;
        const __m128i picks = _mm_load_si128(reinterpret_cast<const __m128i *>(kTables4.picks[bits]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_add_epi32(_mm_set1_epi32(first), picks));
        return static_cast<unsigned>(__builtin_popcount(bits));
    }
    KX_LANE_AVX2 V sub(V a, V b) {
        static_assert(sizeof(U) == 8);
        return _mm256_sub_epi64(a, b);
    }
    KX_LANE_AVX2 V min_unsigned(V a, V b) {
        static_assert(sizeof(U) == 8);
        const __m256i top = _mm256_set1_epi64x(static_cast<long long>(uint64_t{1} << 63));
        const __m256i a_greater = _mm256_cmpgt_epi64(_mm256_xor_si256(a, top), _mm256_xor_si256(b, top));
        return _mm256_blendv_epi8(a, b, a_greater);
    }
    KX_LANE_AVX2 V gather(const U *base, V idx) {
        static_assert(sizeof(U) == 8);
        return _mm256_i64gather_epi64(reinterpret_cast<const long long *>(base), idx, 8);
    }
    KX_LANE_AVX2 M none() { return _mm256_setzero_si256(); }
    KX_LANE_AVX2 M either(M a, M b) { return _mm256_or_si256(a, b); }
    KX_LANE_AVX2 bool any(M m) { return !_mm256_testz_si256(m, m); }
    // The lanes of the cache line at p (64 bytes, aligned) equal to t, a bit
    // each: a hash bucket compared with a key at once.
    KX_LANE_AVX2 unsigned line_eq(const U *p, U t) {
        static_assert(sizeof(U) == 8 || sizeof(U) == 4);
        const V k = bcast(t);
        const M lo = eq(_mm256_load_si256(reinterpret_cast<const __m256i *>(p)), k);
        const M hi = eq(_mm256_load_si256(reinterpret_cast<const __m256i *>(p) + 1), k);
        if constexpr (sizeof(U) == 8)
            return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lo)) |
                                         _mm256_movemask_pd(_mm256_castsi256_pd(hi)) << 4);
        else
            return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lo)) |
                                         _mm256_movemask_ps(_mm256_castsi256_ps(hi)) << 8);
    }
    // Each byte lane of m as a byte of 0/1 at p.
    KX_LANE_AVX2 void store_bytes(unsigned char *p, M m) {
        static_assert(sizeof(U) == 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_and_si256(m, _mm256_set1_epi8(1)));
    }
};
template <>
struct Lanes256<uint64_t> : Ints256<uint64_t> {};
template <>
struct Lanes256<uint32_t> : Ints256<uint32_t> {};
template <>
struct Lanes256<uint8_t> : Ints256<uint8_t> {};

// The masks of the vectors of 32 bytes joined into one mask of byte lanes, in
// element order. Each 64-bit mask lane is all-ones or zero, so a dword blend
// takes two vectors' masks into one without the shuffle port; packs narrow
// the rest, and one cross-lane permute and one byte shuffle put the lanes
// back in order.
KX_LANE_AVX2 __m256i join(const __m256i (&c)[8]) {
    const __m256i d0 = _mm256_blend_epi32(c[0], c[1], 0xaa), d1 = _mm256_blend_epi32(c[2], c[3], 0xaa);
    const __m256i d2 = _mm256_blend_epi32(c[4], c[5], 0xaa), d3 = _mm256_blend_epi32(c[6], c[7], 0xaa);
    const __m256i r = _mm256_packs_epi16(_mm256_packs_epi32(d0, d1), _mm256_packs_epi32(d2, d3));
    const __m256i q = _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_shuffle_epi8(q, _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6,
                                                   1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15));
}
KX_LANE_AVX2 __m256i join(const __m256i (&c)[4]) {
    const __m256i r = _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    return _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// ---- 512 bits -------------------------------------------------------------

// The lane indices that interleave two vectors of n lanes: x_i at 2i and
// v_i (index n + i) at 2i + 1; `from` n/2 for the upper halves.
template <class I, size_t n>
struct PairIndex {
    alignas(64) I at[n];
    constexpr PairIndex(size_t from) : at{} {
        for (size_t k = 0; k < n; ++k) at[k] = static_cast<I>(from + k / 2 + (k % 2 ? n : 0));
    }
};

// special() by fpclass 0x99 (quiet NaN, +inf, -inf, signalling NaN).
template <class T>
struct Floats512;
#define KX_FLOAT512(T, VT, S, MT, EPI)                                                                      \
    template <>                                                                                             \
    struct Floats512<T> {                                                                                   \
        using V = VT;                                                                                       \
        using M = MT;                                                                                       \
        static constexpr size_t n = 64 / sizeof(T);                                                         \
        KX_LANE_AVX512 V load(const T *p) { return _mm512_loadu_##S(p); }                                   \
        KX_LANE_AVX512 void store(T *p, V v) { _mm512_storeu_##S(p, v); }                                   \
        KX_LANE_AVX512 V bcast(T t) { return _mm512_set1_##S(t); }                                         \
        KX_LANE_AVX512 V zero() { return _mm512_setzero_##S(); }                                            \
        KX_LANE_AVX512 V sqrt(V v) { return _mm512_sqrt_##S(v); }                                           \
        KX_LANE_AVX512 V round(V v) { return _mm512_roundscale_##S(v, _MM_FROUND_CUR_DIRECTION); }          \
        KX_LANE_AVX512 V trunc(V v) { return _mm512_roundscale_##S(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); } \
        KX_LANE_AVX512 V abs(V v) { return _mm512_abs_##S(v); }                                             \
        KX_LANE_AVX512 V mul(V a, V b) { return _mm512_mul_##S(a, b); }                                     \
        KX_LANE_AVX512 M eq(V a, V b) { return _mm512_cmp_##S##_mask(a, b, _CMP_EQ_OQ); }                   \
        KX_LANE_AVX512 M le(V a, V b) { return _mm512_cmp_##S##_mask(a, b, _CMP_LE_OQ); }                   \
        KX_LANE_AVX512 M unordered(V a, V b) { return _mm512_cmp_##S##_mask(a, b, _CMP_UNORD_Q); }          \
        KX_LANE_AVX512 M eq_or_unordered(V a, V b) { return _mm512_cmp_##S##_mask(a, b, _CMP_EQ_UQ); }      \
        KX_LANE_AVX512 M special(V v) { return _mm512_fpclass_##S##_mask(v, 0x99); }                        \
        KX_LANE_AVX512 unsigned bits(M m) { return m; }                                                     \
        KX_LANE_AVX512 unsigned sign_bits(V v) { return _mm512_movepi##EPI##_mask(_mm512_cast##S##_si512(v)); } \
        KX_LANE_AVX512 V keep_finite(V v, M bad) { return _mm512_maskz_mov_##S(static_cast<M>(~bad), v); }  \
        KX_LANE_AVX512 M none() { return 0; }                                                               \
        KX_LANE_AVX512 M either(M a, M b) { return static_cast<M>(a | b); }                                 \
        KX_LANE_AVX512 M both(M a, M b) { return static_cast<M>(a & b); }                                   \
        KX_LANE_AVX512 M but_not(M a, M b) { return static_cast<M>(a & ~b); }                               \
        using Count = size_t;                                                                               \
        KX_LANE_AVX512 Count no_count() { return 0; }                                                       \
        KX_LANE_AVX512 Count tally(Count c, M m) { return c + static_cast<size_t>(__builtin_popcount(m)); } \
        KX_LANE_AVX512 size_t total(Count c) { return c; }                                                  \
        KX_LANE_AVX512 bool any(M m) { return m != 0; }                                                     \
        KX_LANE_AVX512 void store_pairs(T *o, V x, V v) {                                                   \
            using I = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;                                 \
            static constexpr PairIndex<I, n> lo(0), hi(n / 2);                                              \
            _mm512_storeu_##S(o, _mm512_permutex2var_##S(x, _mm512_load_si512(lo.at), v));                  \
            _mm512_storeu_##S(o + n, _mm512_permutex2var_##S(x, _mm512_load_si512(hi.at), v));              \
        }                                                                                                   \
    };
KX_FLOAT512(double, __m512d, pd, __mmask8, 64)
KX_FLOAT512(float, __m512, ps, __mmask16, 32)
#undef KX_FLOAT512

template <>
struct Lanes512<float> : Floats512<float> {
    KX_LANE_AVX512 V from_halves(const uint16_t *p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
};

template <>
struct Lanes512<double> : Floats512<double> {
    KX_LANE_AVX512 M zero_bytes(const unsigned char *p) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return static_cast<M>(_mm_testn_epi8_mask(b, b));
    }
    KX_LANE_AVX512 V blend(M m, V a, V b) { return _mm512_mask_blend_pd(m, a, b); }
    KX_LANE_AVX512 V clamp(V v, V lo, V hi) { return _mm512_min_pd(_mm512_max_pd(v, lo), hi); }
    KX_LANE_AVX512 V min(V a, V b) { return _mm512_min_pd(a, b); }
    KX_LANE_AVX512 V max(V a, V b) { return _mm512_max_pd(a, b); }
    KX_LANE_AVX512 V add(V a, V b) { return _mm512_add_pd(a, b); }
    KX_LANE_AVX512 V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    KX_LANE_AVX512 __m512i to_whole(V v) { return _mm512_cvttpd_epi64(v); }
    KX_LANE_AVX512 V gather(const double *base, __m512i idx) { return _mm512_i64gather_pd(idx, base, 8); }
    using Slots = __m512i;
    KX_LANE_AVX512 Slots no_slots() { return _mm512_setzero_si512(); }
    KX_LANE_AVX512 Slots capped_slots(V v, uint64_t top, Slots &most) {
        const __m512i s = _mm512_cvttpd_epi64(v);
        most = _mm512_max_epu64(most, s);
        return _mm512_min_epu64(s, _mm512_set1_epi64(static_cast<long long>(top - 1)));
    }
    KX_LANE_AVX512 uint64_t highest(Slots most) { return _mm512_reduce_max_epu64(most); }
    KX_LANE_AVX512 __m512i gather_at(const uint64_t *base, Slots idx) {
        return _mm512_i64gather_epi64(idx, reinterpret_cast<const long long *>(base), 8);
    }
    KX_LANE_AVX512 void store_bytes(unsigned char *p, unsigned bits) {
        const __m128i ones = _mm_maskz_mov_epi8(static_cast<__mmask16>(bits), _mm_set1_epi8(1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), ones);
    }
    KX_LANE_AVX512 void compress_store(double *p, unsigned bits, V v) {
        _mm512_storeu_pd(p, _mm512_maskz_compress_pd(static_cast<M>(bits), v));
    }
};

template <class U>
struct Ints512 {
    using V = __m512i;
    static constexpr size_t n = 64 / sizeof(U);
    using M = std::conditional_t<n == 8, __mmask8,
                                 std::conditional_t<n == 16, __mmask16, std::conditional_t<n == 32, __mmask32, __mmask64>>>;
    KX_LANE_AVX512 V load(const void *p) { return _mm512_loadu_si512(p); }
    KX_LANE_AVX512 V zero() { return _mm512_setzero_si512(); }
    KX_LANE_AVX512 V bcast(U t) {
        if constexpr (sizeof(U) == 8) return _mm512_set1_epi64(static_cast<long long>(t));
        else if constexpr (sizeof(U) == 4) return _mm512_set1_epi32(static_cast<int>(t));
        else if constexpr (sizeof(U) == 2) return _mm512_set1_epi16(static_cast<short>(t));
        else return _mm512_set1_epi8(static_cast<char>(t));
    }
    KX_LANE_AVX512 M eq(V a, V b) {
        if constexpr (sizeof(U) == 8) return _mm512_cmpeq_epi64_mask(a, b);
        else if constexpr (sizeof(U) == 4) return _mm512_cmpeq_epi32_mask(a, b);
        else if constexpr (sizeof(U) == 2) return _mm512_cmpeq_epi16_mask(a, b);
        else return _mm512_cmpeq_epi8_mask(a, b);
    }
    KX_LANE_AVX512 void store(void *p, V v) { _mm512_storeu_si512(p, v); }
    KX_LANE_AVX512 V bit_or(V a, V b) { return _mm512_or_si512(a, b); }
    KX_LANE_AVX512 V bit_xor(V a, V b) { return _mm512_xor_si512(a, b); }
    KX_LANE_AVX512 bool all_zero(V v) { return _mm512_test_epi64_mask(v, v) == 0; }
    KX_LANE_AVX512 V add(V a, V b) {
        static_assert(sizeof(U) == 8);
        return _mm512_add_epi64(a, b);
    }
    KX_LANE_AVX512 unsigned store_nonzero_at(int32_t *p, V v, int32_t first) {
        static_assert(sizeof(U) == 8);
        const __mmask8 used = _mm512_test_epi64_mask(v, v);
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm256_maskz_compress_epi32(used, at));
        return static_cast<unsigned>(__builtin_popcount(used));
    }
    KX_LANE_AVX512 V sub(V a, V b) {
        static_assert(sizeof(U) == 8);
        return _mm512_sub_epi64(a, b);
    }
    KX_LANE_AVX512 V min_unsigned(V a, V b) {
        static_assert(sizeof(U) == 8);
        return _mm512_min_epu64(a, b);
    }
    KX_LANE_AVX512 V gather(const U *base, V idx) {
        static_assert(sizeof(U) == 8);
        return _mm512_i64gather_epi64(idx, reinterpret_cast<const long long *>(base), 8);
    }
    KX_LANE_AVX512 M none() { return 0; }
    KX_LANE_AVX512 M either(M a, M b) { return static_cast<M>(a | b); }
    KX_LANE_AVX512 bool any(M m) { return m != 0; }
    // The lanes of the cache line at p (64 bytes, aligned) equal to t, a bit each.
    KX_LANE_AVX512 unsigned line_eq(const U *p, U t) {
        static_assert(sizeof(U) == 8 || sizeof(U) == 4);
        return static_cast<unsigned>(eq(_mm512_load_si512(p), bcast(t)));
    }
    KX_LANE_AVX512 void store_bytes(unsigned char *p, M m) {
        static_assert(sizeof(U) == 1);
        _mm512_storeu_si512(p, _mm512_maskz_mov_epi8(m, _mm512_set1_epi8(1)));
    }
};
template <>
struct Lanes512<uint64_t> : Ints512<uint64_t> {};
template <>
struct Lanes512<uint32_t> : Ints512<uint32_t> {};
template <>
struct Lanes512<uint16_t> : Ints512<uint16_t> {};
template <>
struct Lanes512<uint8_t> : Ints512<uint8_t> {};

// The masks of the vectors of 64 bytes joined into one mask of byte lanes,
// without leaving the mask registers.
KX_LANE_AVX512 __mmask64 join(const __mmask8 (&m)[8]) {
    const __mmask16 a = _mm512_kunpackb(m[1], m[0]), b = _mm512_kunpackb(m[3], m[2]);
    const __mmask16 c = _mm512_kunpackb(m[5], m[4]), d = _mm512_kunpackb(m[7], m[6]);
    return _mm512_kunpackd(_mm512_kunpackw(d, c), _mm512_kunpackw(b, a));
}
KX_LANE_AVX512 __mmask64 join(const __mmask16 (&m)[4]) {
    return _mm512_kunpackd(_mm512_kunpackw(m[3], m[2]), _mm512_kunpackw(m[1], m[0]));
}
KX_LANE_AVX512 __mmask64 join(const __mmask32 (&m)[2]) { return _mm512_kunpackd(m[1], m[0]); }
KX_LANE_AVX512 __mmask64 join(const __mmask64 (&m)[1]) { return m[0]; }

#undef KX_LANE_AVX2
#undef KX_LANE_AVX512
#endif

}  // namespace kx::simd
