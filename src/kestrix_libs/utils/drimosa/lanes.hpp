// The vector lanes of drimosa's membership masks: one equality or NaN test
// per lane over a numeric buffer, portable and in AVX2 and AVX-512 forms,
// with run_lanes choosing among them. Included by fused.cpp only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "kx/cpu.hpp"
#include "kx/numpy.hpp"
#include "drimosa.hpp"

namespace kx::drimosa::lanes {

// ---- Wide kernels --------------------------------------------------------
//
// One test per lane: an element matches lane j when it is NaN and the lane
// takes nulls, or when it equals the lane's target (a target no element can
// equal is dropped before; a lane with nulls only has a NaN target, which
// equals nothing). Masks are written as bytes of 0/1, a whole vector step at
// a time.

constexpr size_t kMaxLanes = 4;

// f.template operator()<M>() with the lane count m as M; nullopt for a count
// no kernel is made for (none, or over kMaxLanes).
template <class F>
std::optional<unsigned> for_lanes(size_t m, F &&f) {
    static_assert(kMaxLanes == 4, "one case per lane count");
    switch (m) {
        case 1:
            return f.template operator()<1>();
        case 2:
            return f.template operator()<2>();
        case 3:
            return f.template operator()<3>();
        case 4:
            return f.template operator()<4>();
        default:
            return std::nullopt;
    }
}

template <class T>
struct Lanes {
    size_t m = 0;
    T target[kMaxLanes] = {};
    unsigned nulls[kMaxLanes] = {};  // 0xff where the lane takes NaN
};

template <class T>
bool is_nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v != v;
    else
        return false;
}

// The lane's target as an element of type T, or false when no element of
// that type equals the number.
template <class T>
bool as_element(double d, T *out) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return false;
        const T t = static_cast<T>(d);
        if (static_cast<double>(t) != d) return false;
        *out = t;
        return true;
    } else {
        if (std::floor(d) != d) return false;
        if constexpr (std::is_signed_v<T>) {
            if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d >= -static_cast<double>(std::numeric_limits<T>::min()))
                return false;
        } else {
            if (d < 0 || d >= 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1)) return false;
        }
        *out = static_cast<T>(d);
        return true;
    }
}

// Any stride, any element type: one output per lane (and their union in
// `cum` when there are several), or every lane into outs[0]. Returns the
// lanes that matched somewhere, as bits (bit 0 alone when combined).
template <class T, bool Separate>
unsigned lanes_portable(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                        unsigned char *cum) {
    unsigned any = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const T v = np::load<T>(data + i * st);
        const unsigned nan = is_nan_value(v) ? 0xffu : 0u;
        unsigned c = 0;
        for (size_t j = 0; j < L.m; ++j) {
            const unsigned b = ((nan & L.nulls[j]) | (v == L.target[j] ? 1u : 0u)) & 1u;
            if constexpr (Separate) {
                outs[j][i] = static_cast<unsigned char>(b);
                any |= b << j;
            }
            c |= b;
        }
        if constexpr (Separate) {
            if (cum) cum[i] = static_cast<unsigned char>(c);
        } else {
            outs[0][i] = static_cast<unsigned char>(c);
            any |= c;
        }
    }
    return any;
}

// The elements from i on, past the last whole vector, by the portable loop.
template <class T, bool Separate, size_t M>
unsigned lanes_tail(const T *p, py::ssize_t i, py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs,
                    unsigned char *cum) {
    if (i >= n) return 0;
    unsigned char *tail_outs[kMaxLanes] = {};
    for (size_t j = 0; j < (Separate ? M : 1); ++j) tail_outs[j] = outs[j] + i;
    return lanes_portable<T, Separate>(reinterpret_cast<const char *>(p + i), n - i, sizeof(T), L, tail_outs,
                                       cum ? cum + i : nullptr);
}

// Elements i..n of a strided buffer by the portable loop.
template <class T, bool Separate>
unsigned strided_tail(const char *data, py::ssize_t i, py::ssize_t n, py::ssize_t st, const Lanes<T> &L,
                      unsigned char *const *outs, unsigned char *cum) {
    if (i >= n) return 0;
    unsigned char *tail_outs[kMaxLanes] = {};
    for (size_t j = 0; j < (Separate ? L.m : 1); ++j) tail_outs[j] = outs[j] + i;
    return lanes_portable<T, Separate>(data + i * st, n - i, st, L, tail_outs, cum ? cum + i : nullptr);
}

// float16 bits as float32 bits, exactly.
inline float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t e = h >> 10 & 0x1fu, f = h & 0x3ffu;
    uint32_t bits;
    if (e == 0x1f) {
        bits = sign | 0x7f800000u | f << 13;
    } else if (e) {
        bits = sign | (e + 112) << 23 | f << 13;
    } else {
        const float v = static_cast<float>(f) * 0x1p-24f;  // zero or subnormal: exact
        std::memcpy(&bits, &v, sizeof bits);
        bits |= sign;
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// Elements i..n of a contiguous buffer by the portable loop (float16 ones
// widened to float32 first, at most 32 at a time: the rows around the
// vector steps).
template <class T, class S, bool Separate>
unsigned portable_from(const S *p, py::ssize_t i, py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs,
                       unsigned char *cum) {
    unsigned any = 0;
    while (i < n) {
        const py::ssize_t len = std::is_same_v<S, T> ? n - i : std::min<py::ssize_t>(n - i, 32);
        unsigned char *o[kMaxLanes] = {};
        for (size_t j = 0; j < (Separate ? L.m : 1); ++j) o[j] = outs[j] + i;
        unsigned char *c = cum ? cum + i : nullptr;
        if constexpr (std::is_same_v<S, T>) {
            any |= lanes_portable<T, Separate>(reinterpret_cast<const char *>(p + i), len, sizeof(T), L, o, c);
        } else {
            T buf[32];
            for (py::ssize_t k = 0; k < len; ++k) buf[k] = half_to_float(p[i + k]);
            any |= lanes_portable<T, Separate>(reinterpret_cast<const char *>(buf), len, sizeof(T), L, o, c);
        }
        i += len;
    }
    return any;
}

#if KX_X86
// Thirty-two elements per step: each lane's element tests (all-ones or zero
// per element) are narrowed to 32 bytes by packs and written in one store;
// bits spread to bytes through a table left the loop bound on scalar work.
// float16 elements are widened to float32 as they are loaded (F16C, asked
// for with AVX2).
#define KX_AVX2_FN __attribute__((target(KX_AVX2_TARGET), always_inline)) static inline

// What one lane tests, fixed before the loop: NaN alone, equality alone, or
// either (a float target with nulls: one compare that is also true on
// unordered operands).
enum class Kind { nan, eq, nan_or_eq };

template <class T>
Kind kind_of(const Lanes<T> &L, size_t j) {
    if (!L.nulls[j]) return Kind::eq;
    return is_nan_value(L.target[j]) ? Kind::nan : Kind::nan_or_eq;
}

// A lane's test as one compare: x unordered with itself, x equal to the
// target, or either.
template <Kind K>
constexpr int predicate = K == Kind::nan ? _CMP_UNORD_Q : K == Kind::eq ? _CMP_EQ_OQ : _CMP_EQ_UQ;

template <class T>
struct Avx;

template <>
struct Avx<double> {
    using S = double;  // the element type read
    using V = __m256d;
    static constexpr size_t W = 4;
    KX_AVX2_FN V bcast(double t) { return _mm256_set1_pd(t); }
    KX_AVX2_FN V load(const double *p) { return _mm256_loadu_pd(p); }
    template <Kind K>
    KX_AVX2_FN __m256i test(V x, V t) {
        return _mm256_castpd_si256(_mm256_cmp_pd(x, K == Kind::nan ? x : t, predicate<K>));
    }
};

template <>
struct Avx<float> {
    using S = float;
    using V = __m256;
    static constexpr size_t W = 8;
    KX_AVX2_FN V bcast(float t) { return _mm256_set1_ps(t); }
    KX_AVX2_FN V load(const float *p) { return _mm256_loadu_ps(p); }
    template <Kind K>
    KX_AVX2_FN __m256i test(V x, V t) {
        return _mm256_castps_si256(_mm256_cmp_ps(x, K == Kind::nan ? x : t, predicate<K>));
    }
};

// float16 bits read as the float32 values they widen to, exactly.
struct AvxHalf : Avx<float> {
    using S = uint16_t;
    KX_AVX2_FN V load(const uint16_t *p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
};

template <class I>
struct AvxInt {
    using S = I;
    using V = __m256i;
    static constexpr size_t W = 32 / sizeof(I);
    KX_AVX2_FN V bcast(I t) {
        if constexpr (sizeof(I) == 8)
            return _mm256_set1_epi64x(static_cast<long long>(t));
        else
            return _mm256_set1_epi32(static_cast<int>(t));
    }
    KX_AVX2_FN V load(const I *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    // Integer lanes test equality only: no integer is NaN.
    template <Kind>
    KX_AVX2_FN __m256i test(V x, V t) {
        if constexpr (sizeof(I) == 8)
            return _mm256_cmpeq_epi64(x, t);
        else
            return _mm256_cmpeq_epi32(x, t);
    }
};
template <>
struct Avx<int64_t> : AvxInt<int64_t> {};
template <>
struct Avx<uint64_t> : AvxInt<uint64_t> {};
template <>
struct Avx<int32_t> : AvxInt<int32_t> {};
template <>
struct Avx<uint32_t> : AvxInt<uint32_t> {};

// The tests of 32 elements, 64-bit ones in eight vectors, as 32 bytes of
// 0xff or 0 in element order. Each 64-bit test is all-ones or zero, so a
// dword blend takes two vectors' tests into one without the shuffle port;
// packs narrow the rest, and one cross-lane permute and one byte shuffle
// put the elements back in order.
KX_AVX2_FN __m256i bytes32(const __m256i (&c)[8]) {
    const __m256i d0 = _mm256_blend_epi32(c[0], c[1], 0xaa), d1 = _mm256_blend_epi32(c[2], c[3], 0xaa);
    const __m256i d2 = _mm256_blend_epi32(c[4], c[5], 0xaa), d3 = _mm256_blend_epi32(c[6], c[7], 0xaa);
    const __m256i r = _mm256_packs_epi16(_mm256_packs_epi32(d0, d1), _mm256_packs_epi32(d2, d3));
    const __m256i q = _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_shuffle_epi8(q, _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6,
                                                   1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15));
}
// The same for 32-bit tests in four vectors.
KX_AVX2_FN __m256i bytes32(const __m256i (&c)[4]) {
    const __m256i r = _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    return _mm256_permutevar8x32_epi32(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Where a step's vectors come from: a contiguous buffer, W elements a load.
#define KX_AVX2_METHOD __attribute__((target(KX_AVX2_TARGET), always_inline)) inline
#define KX_AVX2_LAMBDA __attribute__((target(KX_AVX2_TARGET), always_inline))
template <class A>
struct Contiguous {
    const typename A::S *p;
    KX_AVX2_METHOD typename A::V operator()(size_t q) const { return A::load(p + q * A::W); }
};

// Every other element of a float buffer, or every fourth float, by whole
// vectors and shuffles: no vector gathers, which are slow on some CPUs (any
// other stride: Strided, below).
template <class T>
struct Pairs;
template <>
struct Pairs<double> {
    const double *p;
    KX_AVX2_METHOD __m256d operator()(size_t q) const {
        const __m256d a = _mm256_loadu_pd(p + 8 * q), b = _mm256_loadu_pd(p + 8 * q + 4);
        return _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xd8);
    }
};
template <>
struct Pairs<float> {
    const float *p;
    KX_AVX2_METHOD __m256 operator()(size_t q) const {
        const __m256 a = _mm256_loadu_ps(p + 16 * q), b = _mm256_loadu_ps(p + 16 * q + 8);
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
    }
};

// Every fourth element: four loads and three shuffles (and a permute for
// floats) a vector.
template <class T>
struct Quads;
template <>
struct Quads<double> {
    const double *p;
    KX_AVX2_METHOD __m256d operator()(size_t q) const {
        const double *b = p + 16 * q;
        const __m256d ab = _mm256_unpacklo_pd(_mm256_loadu_pd(b), _mm256_loadu_pd(b + 4));
        const __m256d cd = _mm256_unpacklo_pd(_mm256_loadu_pd(b + 8), _mm256_loadu_pd(b + 12));
        return _mm256_permute2f128_pd(ab, cd, 0x20);
    }
};
template <>
struct Quads<float> {
    const float *p;
    KX_AVX2_METHOD __m256 operator()(size_t q) const {
        const float *b = p + 32 * q;
        const __m256 ab = _mm256_shuffle_ps(_mm256_loadu_ps(b), _mm256_loadu_ps(b + 8), 0x88);
        const __m256 cd = _mm256_shuffle_ps(_mm256_loadu_ps(b + 16), _mm256_loadu_ps(b + 24), 0x88);
        return _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab, cd, 0x88), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
};

// Every third element: three loads, two blends and a permute a vector
// (the elements of three vectors in a row sit in distinct lanes).
template <class T>
struct Thirds;
template <>
struct Thirds<double> {
    const double *p;
    KX_AVX2_METHOD __m256d operator()(size_t q) const {
        const double *b = p + 12 * q;  // lanes a0 c1 m2 a3: taken elements 0 3 2 1
        const __m256d a = _mm256_loadu_pd(b), m = _mm256_loadu_pd(b + 4), c = _mm256_loadu_pd(b + 8);
        return _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(a, m, 0x4), c, 0x2), 0x6c);
    }
};
template <>
struct Thirds<float> {
    const float *p;
    KX_AVX2_METHOD __m256 operator()(size_t q) const {
        const float *b = p + 24 * q;  // lanes a0 m1 c2 a3 m4 c5 a6 m7: taken 0 3 6 1 4 7 2 5
        const __m256 a = _mm256_loadu_ps(b), m = _mm256_loadu_ps(b + 8), c = _mm256_loadu_ps(b + 16);
        const __m256 x = _mm256_blend_ps(_mm256_blend_ps(a, m, 0x92), c, 0x24);
        return _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    }
};

// Any other stride of at least one element: lane j of a vector taken from a
// whole vector loaded j elements before element j, the lanes joined by
// blends (no shuffle-port work; a block copy first, a store and a reload of
// every element, was slower than np.isnan itself). Each load lies between
// the vector's first element and the end of its last.
template <class T>
struct Spread;
template <>
struct Spread<double> {
    const char *p;
    py::ssize_t st;
    KX_AVX2_METHOD __m256d operator()(size_t q) const {
        const char *b = p + static_cast<py::ssize_t>(4 * q) * st;
        const auto at = [b, s = st - 8](py::ssize_t j) KX_AVX2_LAMBDA {
            return _mm256_loadu_pd(reinterpret_cast<const double *>(b + j * s));
        };
        return _mm256_blend_pd(_mm256_blend_pd(at(0), at(1), 0x2), _mm256_blend_pd(at(2), at(3), 0x8), 0xc);
    }
};
template <>
struct Spread<float> {
    const char *p;
    py::ssize_t st;
    KX_AVX2_METHOD __m256 operator()(size_t q) const {
        const char *b = p + static_cast<py::ssize_t>(8 * q) * st;
        // Four lanes a load: a 16-byte load crosses a cache line less often.
        const auto four = [s = st - 4](const char *c) KX_AVX2_LAMBDA {
            const auto at = [&](py::ssize_t j) { return _mm_loadu_ps(reinterpret_cast<const float *>(c + j * s)); };
            return _mm_blend_ps(_mm_blend_ps(at(0), at(1), 0x2), _mm_blend_ps(at(2), at(3), 0x8), 0xc);
        };
        return _mm256_insertf128_ps(_mm256_castps128_ps256(four(b)), four(b + 4 * st), 1);
    }
};

// A stride below one element (backwards, or none): each vector filled by
// scalar loads into its lanes, as numpy's strided loops read.
template <class T>
struct Strided;
template <>
struct Strided<double> {
    const char *p;
    py::ssize_t st;
    KX_AVX2_METHOD __m256d operator()(size_t q) const {
        const char *b = p + static_cast<py::ssize_t>(4 * q) * st;
        const auto at = [&](py::ssize_t k) { return reinterpret_cast<const double *>(b + k * st); };
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(at(0)), at(1)), hi = _mm_loadh_pd(_mm_load_sd(at(2)), at(3));
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
};
template <>
struct Strided<float> {
    const char *p;
    py::ssize_t st;
    KX_AVX2_METHOD __m128 four(const char *b) const {
        const auto at = [&](py::ssize_t k) { return _mm_load_ss(reinterpret_cast<const float *>(b + k * st)); };
        __m128 v = _mm_insert_ps(at(0), at(1), 0x10);
        v = _mm_insert_ps(v, at(2), 0x20);
        return _mm_insert_ps(v, at(3), 0x30);
    }
    KX_AVX2_METHOD __m256 operator()(size_t q) const {
        const char *b = p + static_cast<py::ssize_t>(8 * q) * st;
        return _mm256_insertf128_ps(_mm256_castps128_ps256(four(b)), four(b + 4 * st), 1);
    }
};

// One lane's tests of a step's 32 elements, as bytes.
template <class A, Kind K, class Load>
KX_AVX2_FN __m256i step(const Load &load, typename A::V t) {
    constexpr size_t Q = 32 / A::W;
    __m256i c[Q];
    for (size_t q = 0; q < Q; ++q) c[q] = A::template test<K>(load(q), t);
    return bytes32(c);
}
template <class A, class Load>
KX_AVX2_FN __m256i step(const Load &load, Kind k, typename A::V t) {
    switch (k) {
        case Kind::nan:
            return step<A, Kind::nan>(load, t);
        case Kind::eq:
            return step<A, Kind::eq>(load, t);
        default:
            return step<A, Kind::nan_or_eq>(load, t);
    }
}

// The steps of 32 elements from element i on while `more(i)`, with the
// lanes' union and what each lane found; returns where it stopped.
template <class A, bool Separate, size_t M, class T, class At, class More>
KX_AVX2_FN py::ssize_t steps_avx2(py::ssize_t i, const Lanes<T> &L, unsigned char *const *outs, unsigned char *cum,
                                  const At &at, const More &more, unsigned *any) {
    // Everything the loop reads in locals: stores through the output
    // pointers would otherwise reload them at every step.
    typename A::V tv[M];
    Kind kind[M];
    unsigned char *out[M];
    for (size_t j = 0; j < M; ++j) {
        tv[j] = A::bcast(L.target[j]);
        kind[j] = kind_of(L, j);
        out[j] = outs[Separate ? j : 0];
    }
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
    __m256i seen[M], seen_c = zero;
    for (size_t j = 0; j < M; ++j) seen[j] = zero;
    unsigned char *const total = Separate ? cum : out[0];
    for (; more(i); i += 32) {
        const auto load = at(i);
        __m256i c = zero;
        for (size_t j = 0; j < M; ++j) {
            const __m256i b = step<A>(load, kind[j], tv[j]);
            if constexpr (Separate) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[j] + i), _mm256_and_si256(b, one));
                seen[j] = _mm256_or_si256(seen[j], b);
            }
            c = M == 1 ? b : _mm256_or_si256(c, b);
        }
        if (!Separate || total) _mm256_storeu_si256(reinterpret_cast<__m256i *>(total + i), _mm256_and_si256(c, one));
        if constexpr (!Separate) seen_c = _mm256_or_si256(seen_c, c);
    }
    if constexpr (Separate) {
        for (size_t j = 0; j < M; ++j) *any |= (_mm256_testz_si256(seen[j], seen[j]) ? 0u : 1u) << j;
    } else {
        *any |= _mm256_testz_si256(seen_c, seen_c) ? 0u : 1u;
    }
    return i;
}

template <class A, bool Separate, size_t M, class T>
__attribute__((target(KX_AVX2_TARGET))) unsigned lanes_avx2(const typename A::S *p, py::ssize_t n, const Lanes<T> &L,
                                                            unsigned char *const *outs, unsigned char *cum) {
    // Up to the first 32-byte boundary element by element: a load across two
    // cache lines costs two.
    py::ssize_t i = std::min<py::ssize_t>(n, ((32 - reinterpret_cast<uintptr_t>(p) % 32) % 32) / sizeof(*p));
    unsigned any = portable_from<T, typename A::S, Separate>(p, 0, i, L, outs, cum);
    i = steps_avx2<A, Separate, M>(
        i, L, outs, cum, [p](py::ssize_t k) { return Contiguous<A>{p + k}; },
        [n](py::ssize_t k) { return k + 32 <= n; }, &any);
    return any | portable_from<T, typename A::S, Separate>(p, i, n, L, outs, cum);
}

// The steps over every K-th element of a float buffer (K = 2, 3 or 4). A
// step's loads reach up to K - 1 elements past its last element taken: the
// last step ends before the buffer's last element, so every load lies in it.
template <class T, bool Separate, size_t M, size_t K>
__attribute__((target(KX_AVX2_TARGET))) unsigned lanes_every_avx2(const T *p, py::ssize_t n, const Lanes<T> &L,
                                                                  unsigned char *const *outs, unsigned char *cum) {
    unsigned any = 0;
    const py::ssize_t i = steps_avx2<Avx<T>, Separate, M>(
        0, L, outs, cum,
        [p](py::ssize_t k) {
            if constexpr (K == 2)
                return Pairs<T>{p + 2 * k};
            else if constexpr (K == 3)
                return Thirds<T>{p + 3 * k};
            else
                return Quads<T>{p + 4 * k};
        },
        [n](py::ssize_t k) { return k + 32 < n; }, &any);
    return any | strided_tail<T, Separate>(reinterpret_cast<const char *>(p), i, n, K * sizeof(T), L, outs, cum);
}

// The steps over a float buffer of any stride, element by element into
// the vectors' lanes.
template <class T, bool Separate, size_t M, template <class> class Loader>
__attribute__((target(KX_AVX2_TARGET))) unsigned lanes_strided_avx2(const char *data, py::ssize_t n, py::ssize_t st,
                                                                    const Lanes<T> &L, unsigned char *const *outs,
                                                                    unsigned char *cum) {
    unsigned any = 0;
    const py::ssize_t i = steps_avx2<Avx<T>, Separate, M>(
        0, L, outs, cum, [data, st](py::ssize_t k) { return Loader<T>{data + k * st, st}; },
        [n](py::ssize_t k) { return k + 32 <= n; }, &any);
    return any | strided_tail<T, Separate>(data, i, n, st, L, outs, cum);
}

template <class T>
constexpr bool kWide = std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

// ---- 512-bit kernels -----------------------------------------------------
//
// Sixty-four elements per step: every lane's test comes out as one 64-bit
// mask, written as 64 bytes of 0/1 in one masked move. numpy's own compare
// loops run at this width on such CPUs.

#define KX_AVX512_FN __attribute__((target(KX_AVX512_TARGET), always_inline)) static inline

template <class T>
struct Zmm;

// Q per-vector masks of W elements each joined into one 64-bit mask without
// leaving the mask registers.
KX_AVX512_FN __mmask64 join(const __mmask8 (&m)[8]) {
    const __mmask16 a = _mm512_kunpackb(m[1], m[0]), b = _mm512_kunpackb(m[3], m[2]);
    const __mmask16 c = _mm512_kunpackb(m[5], m[4]), d = _mm512_kunpackb(m[7], m[6]);
    return _mm512_kunpackd(_mm512_kunpackw(d, c), _mm512_kunpackw(b, a));
}
KX_AVX512_FN __mmask64 join(const __mmask16 (&m)[4]) {
    return _mm512_kunpackd(_mm512_kunpackw(m[3], m[2]), _mm512_kunpackw(m[1], m[0]));
}
KX_AVX512_FN __mmask64 join(const __mmask32 (&m)[2]) {
    return _mm512_kunpackd(m[1], m[0]);
}
KX_AVX512_FN __mmask64 join(const __mmask64 (&m)[1]) {
    return m[0];
}

template <>
struct Zmm<double> {
    using V = __m512d;
    using K = __mmask8;
    static constexpr size_t W = 8;
    KX_AVX512_FN V bcast(double t) { return _mm512_set1_pd(t); }
    KX_AVX512_FN V load(const double *p) { return _mm512_loadu_pd(p); }
    KX_AVX512_FN K nan(V x) { return _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q); }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmp_pd_mask(x, t, _CMP_EQ_OQ); }
    KX_AVX512_FN K eq_or_nan(V x, V t) { return _mm512_cmp_pd_mask(x, t, _CMP_EQ_UQ); }
};

template <>
struct Zmm<float> {
    using V = __m512;
    using K = __mmask16;
    static constexpr size_t W = 16;
    KX_AVX512_FN V bcast(float t) { return _mm512_set1_ps(t); }
    KX_AVX512_FN V load(const float *p) { return _mm512_loadu_ps(p); }
    KX_AVX512_FN K nan(V x) { return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q); }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmp_ps_mask(x, t, _CMP_EQ_OQ); }
    KX_AVX512_FN K eq_or_nan(V x, V t) { return _mm512_cmp_ps_mask(x, t, _CMP_EQ_UQ); }
};

template <class I>
struct ZmmInt {
    using V = __m512i;
    static constexpr size_t W = 64 / sizeof(I);
    using K = std::conditional_t<W == 8, __mmask8,
                                 std::conditional_t<W == 16, __mmask16, std::conditional_t<W == 32, __mmask32, __mmask64>>>;
    KX_AVX512_FN V bcast(I t) {
        if constexpr (sizeof(I) == 8)
            return _mm512_set1_epi64(static_cast<long long>(t));
        else if constexpr (sizeof(I) == 4)
            return _mm512_set1_epi32(static_cast<int>(t));
        else if constexpr (sizeof(I) == 2)
            return _mm512_set1_epi16(static_cast<short>(t));
        else
            return _mm512_set1_epi8(static_cast<char>(t));
    }
    KX_AVX512_FN V load(const I *p) { return _mm512_loadu_si512(p); }
    KX_AVX512_FN K nan(V) { return 0; }
    KX_AVX512_FN K eq(V x, V t) {
        if constexpr (sizeof(I) == 8)
            return _mm512_cmpeq_epi64_mask(x, t);
        else if constexpr (sizeof(I) == 4)
            return _mm512_cmpeq_epi32_mask(x, t);
        else if constexpr (sizeof(I) == 2)
            return _mm512_cmpeq_epi16_mask(x, t);
        else
            return _mm512_cmpeq_epi8_mask(x, t);
    }
};
template <>
struct Zmm<int64_t> : ZmmInt<int64_t> {};
template <>
struct Zmm<uint64_t> : ZmmInt<uint64_t> {};
template <>
struct Zmm<int32_t> : ZmmInt<int32_t> {};
template <>
struct Zmm<uint32_t> : ZmmInt<uint32_t> {};
template <>
struct Zmm<int16_t> : ZmmInt<int16_t> {};
template <>
struct Zmm<uint16_t> : ZmmInt<uint16_t> {};
template <>
struct Zmm<int8_t> : ZmmInt<int8_t> {};
template <>
struct Zmm<uint8_t> : ZmmInt<uint8_t> {};

// numpy bools are bytes and any nonzero byte is true: bytes clamp to 0/1 first.
template <>
struct Zmm<bool> {
    using V = __m512i;
    using K = __mmask64;
    static constexpr size_t W = 64;
    KX_AVX512_FN V bcast(bool t) { return _mm512_set1_epi8(t ? 1 : 0); }
    KX_AVX512_FN V load(const bool *p) { return _mm512_min_epu8(_mm512_loadu_si512(p), _mm512_set1_epi8(1)); }
    KX_AVX512_FN K nan(V) { return 0; }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmpeq_epi8_mask(x, t); }
};

KX_AVX512_FN void put64(unsigned char *o, __mmask64 bits) {
    _mm512_storeu_si512(o, _mm512_maskz_mov_epi8(bits, _mm512_set1_epi8(1)));
}

// NaN tests and equality tests of one step of 64 elements, each as one mask.
template <class T>
KX_AVX512_FN __mmask64 nan64(const typename Zmm<T>::V (&x)[64 / Zmm<T>::W]) {
    using A = Zmm<T>;
    typename A::K m[64 / A::W];
    for (size_t q = 0; q < 64 / A::W; ++q) m[q] = A::nan(x[q]);
    return join(m);
}
// OrNan: equal to a number target or NaN, one compare true on unordered operands.
template <class T, bool OrNan = false>
KX_AVX512_FN __mmask64 eq64(const typename Zmm<T>::V (&x)[64 / Zmm<T>::W], typename Zmm<T>::V t) {
    using A = Zmm<T>;
    typename A::K m[64 / A::W];
    for (size_t q = 0; q < 64 / A::W; ++q) {
        if constexpr (OrNan)
            m[q] = A::eq_or_nan(x[q], t);
        else
            m[q] = A::eq(x[q], t);
    }
    return join(m);
}

// Every lane's test over one step of 64 elements (contiguous, or packed from
// strided lines), written at i, and the lanes seen matching so far.
// Single: one lane of kind K, tested by one compare with no per-step test
// of what the lane holds (a kernel of its own: folding it into the general
// test slowed the others).
#define KX_AVX512_METHOD __attribute__((target(KX_AVX512_TARGET), always_inline)) inline
template <class T, bool Separate, size_t M, bool Single = false, Kind K = Kind::eq>
struct StepTests {
    using A = Zmm<T>;
    typename A::V tv[M];
    bool nulls[M] = {}, tests_eq[M] = {}, any_null = false;
    __mmask64 seen[M] = {}, seen_c = 0;
    KX_AVX512_METHOD explicit StepTests(const Lanes<T> &L) {
        for (size_t j = 0; j < M; ++j) {
            tv[j] = A::bcast(L.target[j]);
            nulls[j] = L.nulls[j] != 0;
            tests_eq[j] = !is_nan_value(L.target[j]);  // a NaN target (nulls only) equals nothing
            any_null |= nulls[j];
        }
    }
    KX_AVX512_METHOD void put(const typename A::V (&x)[64 / A::W], py::ssize_t i, unsigned char *const *outs,
                              unsigned char *cum) {
        if constexpr (Single) {
            static_assert(M == 1 && (K == Kind::eq || std::is_floating_point_v<T>));
            __mmask64 b;
            if constexpr (K == Kind::nan)
                b = nan64<T>(x);
            else
                b = eq64<T, K == Kind::nan_or_eq>(x, tv[0]);
            put64(outs[0] + i, b);
            if constexpr (Separate) {
                seen[0] |= b;
                if (cum) put64(cum + i, b);
            } else {
                seen_c |= b;
            }
            return;
        }
        const __mmask64 nan = any_null ? nan64<T>(x) : 0;
        __mmask64 c = 0;
        for (size_t j = 0; j < M; ++j) {
            __mmask64 b = nulls[j] ? nan : 0;
            if (tests_eq[j]) b |= eq64<T>(x, tv[j]);
            if constexpr (Separate) {
                put64(outs[j] + i, b);
                seen[j] |= b;
            }
            c |= b;
        }
        if constexpr (Separate) {
            if (cum) put64(cum + i, c);
        } else {
            put64(outs[0] + i, c);
            seen_c |= c;
        }
    }
    unsigned found() const {
        unsigned any = 0;
        if constexpr (Separate) {
            // Top lane down: GCC 12 at -O1 -fsanitize=undefined miscompiles the `bit << j` form here.
            for (size_t j = M; j-- > 0;) any = any << 1 | (seen[j] ? 1u : 0u);
        } else {
            any = seen_c ? 1u : 0u;
        }
        return any;
    }
};

template <class T, bool Separate, size_t M, bool Single = false, Kind K = Kind::eq>
__attribute__((target(KX_AVX512_TARGET))) unsigned lanes_avx512(const T *p, py::ssize_t n, const Lanes<T> &L,
                                                                 unsigned char *const *outs, unsigned char *cum) {
    using A = Zmm<T>;
    constexpr size_t W = A::W, Q = 64 / W;  // elements per vector, vectors per step
    StepTests<T, Separate, M, Single, K> tests(L);
    // Up to the first 64-byte boundary element by element: a load that
    // straddles two cache lines costs two.
    py::ssize_t i = std::min<py::ssize_t>(n, ((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64) / sizeof(T));
    unsigned any = i ? lanes_portable<T, Separate>(reinterpret_cast<const char *>(p), i, sizeof(T), L, outs, cum) : 0u;
    for (; i + 64 <= n; i += 64) {
        typename A::V x[Q];
        for (size_t q = 0; q < Q; ++q) x[q] = A::load(p + i + q * W);
        tests.put(x, i, outs, cum);
    }
    any |= tests.found();
    return any | lanes_tail<T, Separate, M>(p, i, n, L, outs, cum);
}

// Every K-th element (K = 2, 4 or 8) of a float buffer: each 64-byte line is
// loaded once at its aligned address (a load across two lines costs two), and
// two-source permutes pack the elements taken into whole vectors, so each
// test runs once per W elements taken rather than once per vector read. The
// elements before the first line boundary and the last ones take the
// portable loop: every load lies between the first element and the last.
template <class T>
struct Packer;
template <>
struct Packer<double> {
    using Index = int64_t;
    KX_AVX512_FN __m512d load(const double *p) { return _mm512_load_pd(p); }
    KX_AVX512_FN __m512d pair(__m512d a, __m512i idx, __m512d b) { return _mm512_permutex2var_pd(a, idx, b); }
    KX_AVX512_FN __m512d blend(unsigned m, __m512d a, __m512d b) {
        return _mm512_mask_blend_pd(static_cast<__mmask8>(m), a, b);
    }
};
template <>
struct Packer<float> {
    using Index = int32_t;
    KX_AVX512_FN __m512 load(const float *p) { return _mm512_load_ps(p); }
    KX_AVX512_FN __m512 pair(__m512 a, __m512i idx, __m512 b) { return _mm512_permutex2var_ps(a, idx, b); }
    KX_AVX512_FN __m512 blend(unsigned m, __m512 a, __m512 b) {
        return _mm512_mask_blend_ps(static_cast<__mmask16>(m), a, b);
    }
};

template <class T, bool Separate, size_t M, size_t K>
__attribute__((target(KX_AVX512_TARGET))) unsigned lanes_packed_avx512(const T *p, py::ssize_t n, const Lanes<T> &L,
                                                                        unsigned char *const *outs,
                                                                        unsigned char *cum) {
    using A = Zmm<T>;
    using P = Packer<T>;
    constexpr py::ssize_t W = A::W, Q = 64 / W, H = K / 2, k = K;  // H pairs of vectors fill one
    constexpr py::ssize_t st = k * sizeof(T);
    // Slots of T from p to the next line boundary, and from there to the
    // first element taken (s): lines are read from element `first` on.
    const auto to_line = static_cast<py::ssize_t>((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / sizeof(T));
    const py::ssize_t s = (k - to_line % k) % k, first = (to_line + s) / k;
    py::ssize_t i = std::min(n, first);
    unsigned any = i ? lanes_portable<T, Separate>(reinterpret_cast<const char *>(p), i, st, L, outs, cum) : 0u;
    // Pair h fills lanes [2hW/K, (2h+2)W/K) of the packed vector.
    __m512i idx[H];
    unsigned part[H];
    for (py::ssize_t h = 0; h < H; ++h) {
        alignas(64) typename P::Index v[W] = {};
        part[h] = 0;
        for (py::ssize_t e = 2 * h * W / k; e < (2 * h + 2) * W / k; ++e) {
            v[e] = static_cast<typename P::Index>(e * k + s - 2 * h * W);
            part[h] |= 1u << e;
        }
        idx[h] = _mm512_load_si512(v);
    }
    StepTests<T, Separate, M> tests(L);
    // A step reads slots [iK - s, (i + 64)K - s), all before element i + 64.
    for (; i + 64 < n; i += 64) {
        const T *b = p + (i * k - s);
        // Each line 4 KB ahead asked for now: the hardware prefetcher stops at
        // a page's end and starts late on the next. A prefetch never faults.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(b) + 4096;
        for (py::ssize_t l = 0; l < k * static_cast<py::ssize_t>(sizeof(T)); ++l)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + 64 * static_cast<uintptr_t>(l)), _MM_HINT_T0);
        typename A::V x[Q];
        for (py::ssize_t q = 0; q < Q; ++q) {
            const T *c = b + q * k * W;
            x[q] = P::pair(P::load(c), idx[0], P::load(c + W));
            for (py::ssize_t h = 1; h < H; ++h)
                x[q] = P::blend(part[h], x[q], P::pair(P::load(c + 2 * h * W), idx[h], P::load(c + (2 * h + 1) * W)));
        }
        tests.put(x, i, outs, cum);
    }
    return any | tests.found() | strided_tail<T, Separate>(reinterpret_cast<const char *>(p), i, n, st, L, outs, cum);
}

template <class T, bool Separate, size_t K>
unsigned run_packed(const T *p, py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs, unsigned char *cum) {
    return for_lanes(L.m, [&]<size_t M>() { return lanes_packed_avx512<T, Separate, M, K>(p, n, L, outs, cum); })
        .value_or(0u);
}

#endif

// The lanes over a buffer: the wide kernel for a contiguous buffer of a type
// it reads on a CPU that has it, the portable loop otherwise.
template <class T, bool Separate>
unsigned run_lanes(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                   unsigned char *cum) {
#if KX_X86
    const bool contiguous =
        st == static_cast<py::ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    if (contiguous && n >= 64 && cpu::avx512()) {
        const T *p = reinterpret_cast<const T *>(data);
        if (L.m == 1) {
            const Kind k = kind_of(L, 0);
            if (k == Kind::eq) return lanes_avx512<T, Separate, 1, true, Kind::eq>(p, n, L, outs, cum);
            if constexpr (std::is_floating_point_v<T>) {
                if (k == Kind::nan_or_eq) return lanes_avx512<T, Separate, 1, true, Kind::nan_or_eq>(p, n, L, outs, cum);
                return lanes_avx512<T, Separate, 1, true, Kind::nan>(p, n, L, outs, cum);
            }
        }
        if (auto any = for_lanes(L.m, [&]<size_t M>() { return lanes_avx512<T, Separate, M>(p, n, L, outs, cum); }))
            return *any;
    }
    if constexpr (kWide<T>) {
        if (contiguous && n >= 32 && cpu::avx2()) {  // shorter: no whole step, the portable loop alone
            const T *p = reinterpret_cast<const T *>(data);
            if (auto any = for_lanes(L.m,
                                     [&]<size_t M>() { return lanes_avx2<Avx<T>, Separate, M>(p, n, L, outs, cum); }))
                return *any;
        }
    }
#endif
    return lanes_portable<T, Separate>(data, n, st, L, outs, cum);
}

// ---- Blocks ----------------------------------------------------------------
//
// An unaligned buffer, a strided one of integers, and a float16 one, is
// copied a block at a time into an aligned buffer (halves widened to float32, which holds each
// of them exactly, NaN staying NaN), and the contiguous kernels run over
// each block.

constexpr py::ssize_t kBlock = 1024;

template <class T, bool Separate, class Fill>
unsigned run_lanes_blocks(py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs, unsigned char *cum,
                          Fill fill) {
    alignas(64) T buf[kBlock];
    unsigned any = 0;
    for (py::ssize_t i = 0; i < n; i += kBlock) {
        const py::ssize_t len = std::min(kBlock, n - i);
        fill(buf, i, len);
        unsigned char *o[kMaxLanes] = {};
        for (size_t j = 0; j < (Separate ? L.m : 1); ++j) o[j] = outs[j] + i;
        any |= run_lanes<T, Separate>(reinterpret_cast<const char *>(buf), len, sizeof(T), L, o, cum ? cum + i : nullptr);
    }
    return any;
}

// How run_lanes_any reads a buffer: as it is (contiguous and aligned, or
// too short for a step of the others); for an aligned float buffer, every
// K-th element by whole lines (K = 2, 4 or 8, with AVX-512), by whole
// vectors and shuffles (K = 2, 3 or 4, AVX2) or element by element into vectors
// (any other stride, AVX2); otherwise copied a block at a time.
enum class Walk { as_is, lines, shuffles, elements, blocks };

template <class T>
Walk walk_of(const char *data, py::ssize_t n, py::ssize_t st) {
    constexpr py::ssize_t z = sizeof(T);
    const bool aligned = reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    if ((st == z && aligned) || n < 64) return Walk::as_is;
#if KX_X86
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        if (aligned && cpu::avx512() && (st == 2 * z || st == 4 * z || st == 8 * z)) return Walk::lines;
        if (aligned && cpu::avx2()) return st == 2 * z || st == 3 * z || st == 4 * z ? Walk::shuffles : Walk::elements;
    }
#endif
    return Walk::blocks;
}

// run_lanes over any layout, as walk_of says.
template <class T, bool Separate>
unsigned run_lanes_any(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                       unsigned char *cum) {
    const Walk walk = walk_of<T>(data, n, st);
    if (walk == Walk::as_is) return run_lanes<T, Separate>(data, n, st, L, outs, cum);
#if KX_X86
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        const T *p = reinterpret_cast<const T *>(data);
        constexpr py::ssize_t z = sizeof(T);
        std::optional<unsigned> any;
        if (walk == Walk::lines) {
            if (st == 2 * z) return run_packed<T, Separate, 2>(p, n, L, outs, cum);
            if (st == 4 * z) return run_packed<T, Separate, 4>(p, n, L, outs, cum);
            return run_packed<T, Separate, 8>(p, n, L, outs, cum);
        } else if (walk == Walk::shuffles && st == 2 * z) {
            any = for_lanes(L.m, [&]<size_t M>() { return lanes_every_avx2<T, Separate, M, 2>(p, n, L, outs, cum); });
        } else if (walk == Walk::shuffles && st == 3 * z) {
            any = for_lanes(L.m, [&]<size_t M>() { return lanes_every_avx2<T, Separate, M, 3>(p, n, L, outs, cum); });
        } else if (walk == Walk::shuffles) {
            any = for_lanes(L.m, [&]<size_t M>() { return lanes_every_avx2<T, Separate, M, 4>(p, n, L, outs, cum); });
        } else if (walk == Walk::elements && st >= z) {
            any = for_lanes(
                L.m, [&]<size_t M>() { return lanes_strided_avx2<T, Separate, M, Spread>(data, n, st, L, outs, cum); });
        } else if (walk == Walk::elements) {
            any = for_lanes(
                L.m, [&]<size_t M>() { return lanes_strided_avx2<T, Separate, M, Strided>(data, n, st, L, outs, cum); });
        }
        if (any) return *any;
    }
#endif
    return run_lanes_blocks<T, Separate>(n, L, outs, cum, [&](T *buf, py::ssize_t i, py::ssize_t len) {
        const char *p = data + i * st;
        for (py::ssize_t k = 0; k < len; ++k) buf[k] = np::load<T>(p + k * st);
    });
}

#if KX_X86
__attribute__((target(KX_AVX2_TARGET))) inline void halves_to_floats_f16c(const uint16_t *p, py::ssize_t n, float *out) {
    py::ssize_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_store_ps(out + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k))));
    for (; k < n; ++k) out[k] = half_to_float(p[k]);
}
#endif

// The lanes (float targets) over a float16 buffer of any layout: a
// contiguous one read straight by the AVX2 kernel where AVX-512 is not at
// hand, any other through float32 blocks.
template <bool Separate>
unsigned run_lanes_half(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<float> &L,
                        unsigned char *const *outs, unsigned char *cum) {
#if KX_X86
    const bool f16c = cpu::avx2();
    if (f16c && !cpu::avx512() && n >= 32 && st == 2 && reinterpret_cast<uintptr_t>(data) % 2 == 0) {
        const auto *p = reinterpret_cast<const uint16_t *>(data);
        if (auto any = for_lanes(L.m,
                                 [&]<size_t M>() { return lanes_avx2<AvxHalf, Separate, M>(p, n, L, outs, cum); }))
            return *any;
    }
#endif
    return run_lanes_blocks<float, Separate>(n, L, outs, cum, [&](float *buf, py::ssize_t i, py::ssize_t len) {
        const char *p = data + i * st;
#if KX_X86
        if (f16c) {
            alignas(64) uint16_t bits[kBlock];
            const uint16_t *src = bits;
            if (st == 2 && reinterpret_cast<uintptr_t>(p) % 2 == 0)
                src = reinterpret_cast<const uint16_t *>(p);
            else
                for (py::ssize_t k = 0; k < len; ++k) bits[k] = np::load<uint16_t>(p + k * st);
            halves_to_floats_f16c(src, len, buf);
            return;
        }
#endif
        for (py::ssize_t k = 0; k < len; ++k) buf[k] = half_to_float(np::load<uint16_t>(p + k * st));
    });
}

}  // namespace kx::drimosa::lanes
