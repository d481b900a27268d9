// The vector lanes of drimosa's membership masks: one equality or NaN test
// per lane over a numeric buffer, by a portable loop or by one vector kernel
// (steps) at each level, with run_lanes choosing among them. Included by
// fused.cpp only.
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
#include "kx/simd.hpp"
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
auto for_lanes(size_t m, F &&f) -> std::optional<decltype(f.template operator()<1>())> {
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

template <class T>
constexpr bool kWide = std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

// ---- Vector kernel -------------------------------------------------------
//
// One step reads Lv::bytes elements (32 with AVX2, 64 with AVX-512): each
// lane's tests of the step's vectors are joined into one mask of byte lanes
// and written as bytes of 0/1 in one store. numpy's own compare loops run
// at the widest level such CPUs have.

#if KX_X86
// What one lane tests, fixed before the loop: NaN alone, equality alone, or
// either (a float target with nulls: one compare that is also true on
// unordered operands).
enum class Kind { nan, eq, nan_or_eq };

template <class T>
Kind kind_of(const Lanes<T> &L, size_t j) {
    if (!L.nulls[j]) return Kind::eq;
    return is_nan_value(L.target[j]) ? Kind::nan : Kind::nan_or_eq;
}

// The lanes' element type: integers compare as their unsigned twins, bools
// as bytes.
template <class T>
struct ElementOf {
    using type = std::make_unsigned_t<T>;
};
template <class T>
    requires std::is_floating_point_v<T>
struct ElementOf<T> {
    using type = T;
};
template <>
struct ElementOf<bool> {
    using type = uint8_t;
};
template <class T>
using Element = typename ElementOf<T>::type;

// The types a level reads: AVX2's float and 32/64-bit integer lanes, every
// numeric type with AVX-512.
template <class Lv, class T>
constexpr bool kReads = std::is_same_v<Lv, simd::Avx512> || kWide<T>;

// One lane's tests of a step's vectors, as one mask of byte lanes (into b:
// a function with no target of its own passes no vector by value).
template <class A, class E, Kind K, class Load, class B>
void step(const Load &load, const typename A::V &t, B &b) {
    typename A::M m[sizeof(E)];  // Lv::bytes elements in vectors of A::n
    for (size_t q = 0; q < sizeof(E); ++q) {
        typename A::V x;
        load(q, x);
        if constexpr (K == Kind::nan)
            m[q] = A::unordered(x, x);
        else if constexpr (K == Kind::eq)
            m[q] = A::eq(x, t);
        else
            m[q] = A::eq_or_unordered(x, t);
    }
    b = simd::join(m);
}
template <class A, class E, class Load, class B>
void step(const Load &load, Kind k, const typename A::V &t, B &b) {
    if constexpr (std::is_floating_point_v<E>) {  // no integer is NaN
        if (k == Kind::nan) return step<A, E, Kind::nan>(load, t, b);
        if (k == Kind::nan_or_eq) return step<A, E, Kind::nan_or_eq>(load, t, b);
    }
    step<A, E, Kind::eq>(load, t, b);
}

// The steps from element i on while they end by `end`, each lane's bytes
// written and what each lane found added to *any (the lanes' union alone
// unless Separate); returns where it stopped. at(i) gives the loader of the
// step at element i: loader(q), its q-th vector.
template <class Lv, class E, bool Separate, size_t M, class T, class At>
py::ssize_t steps(Lv, py::ssize_t i, py::ssize_t end, const Lanes<T> &L, unsigned char *const *outs,
                  unsigned char *cum, const At &at, unsigned *any) {
    using A = typename Lv::template L<E>;
    using B = typename Lv::template L<uint8_t>;
    // Everything the loop reads in locals: stores through the output
    // pointers would otherwise reload them at every step.
    typename A::V tv[M];
    Kind kind[M];
    unsigned char *out[M];
    typename B::M seen[M], seen_c = B::none();
    for (size_t j = 0; j < M; ++j) {
        tv[j] = A::bcast(static_cast<E>(L.target[j]));
        kind[j] = kind_of(L, j);
        out[j] = outs[Separate ? j : 0];
        seen[j] = B::none();
    }
    unsigned char *const total = Separate ? cum : out[0];
    for (; i + static_cast<py::ssize_t>(Lv::bytes) <= end; i += Lv::bytes) {
        const auto load = at(i);
        typename B::M c = B::none();
        for (size_t j = 0; j < M; ++j) {
            typename B::M b;
            step<A, E>(load, kind[j], tv[j], b);
            if constexpr (Separate) {
                B::store_bytes(out[j] + i, b);
                seen[j] = B::either(seen[j], b);
            }
            c = M == 1 ? b : B::either(c, b);
        }
        if (!Separate || total) B::store_bytes(total + i, c);
        if constexpr (!Separate) seen_c = B::either(seen_c, c);
    }
    unsigned found = 0;
    if constexpr (Separate) {
        // Top lane down: GCC 12 at -O1 -fsanitize=undefined miscompiles the `bit << j` form here.
        for (size_t j = M; j-- > 0;) found = found << 1 | (B::any(seen[j]) ? 1u : 0u);
    } else {
        found = B::any(seen_c) ? 1u : 0u;
    }
    *any |= found;
    return i;
}

// Where a step's vectors come from: a contiguous buffer, A::n elements a load.
template <class A, class E>
struct Contiguous {
    const E *p;
    void operator()(size_t q, typename A::V &x) const { x = A::load(p + q * A::n); }
};

// numpy bools are bytes and any nonzero byte is true: bytes clamp to 0/1 first.
struct Bools {
    const uint8_t *p;
    __attribute__((target(KX_AVX512_TARGET))) void operator()(size_t q, __m512i &x) const {
        x = _mm512_min_epu8(_mm512_loadu_si512(p + 64 * q), _mm512_set1_epi8(1));
    }
};

// float16 bits read as the float32 values they widen to, exactly (F16C,
// asked for with AVX2).
struct Halves {
    const uint16_t *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8 * q)));
    }
};

// Every other element of a float buffer, or every fourth float, by whole
// vectors and shuffles: no vector gathers, which are slow on some CPUs (any
// other stride: Spread, below).
template <class T>
struct Pairs;
template <>
struct Pairs<double> {
    const double *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256d &x) const {
        const __m256d a = _mm256_loadu_pd(p + 8 * q), b = _mm256_loadu_pd(p + 8 * q + 4);
        x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xd8);
    }
};
template <>
struct Pairs<float> {
    const float *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        const __m256 a = _mm256_loadu_ps(p + 16 * q), b = _mm256_loadu_ps(p + 16 * q + 8);
        x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
    }
};

// Every fourth element: four loads and three shuffles (and a permute for
// floats) a vector.
template <class T>
struct Quads;
template <>
struct Quads<double> {
    const double *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256d &x) const {
        const double *b = p + 16 * q;
        const __m256d ab = _mm256_unpacklo_pd(_mm256_loadu_pd(b), _mm256_loadu_pd(b + 4));
        const __m256d cd = _mm256_unpacklo_pd(_mm256_loadu_pd(b + 8), _mm256_loadu_pd(b + 12));
        x = _mm256_permute2f128_pd(ab, cd, 0x20);
    }
};
template <>
struct Quads<float> {
    const float *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        const float *b = p + 32 * q;
        const __m256 ab = _mm256_shuffle_ps(_mm256_loadu_ps(b), _mm256_loadu_ps(b + 8), 0x88);
        const __m256 cd = _mm256_shuffle_ps(_mm256_loadu_ps(b + 16), _mm256_loadu_ps(b + 24), 0x88);
        x = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(ab, cd, 0x88), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
};

// Every third element: three loads, two blends and a permute a vector
// (the elements of three vectors in a row sit in distinct lanes).
template <class T>
struct Thirds;
template <>
struct Thirds<double> {
    const double *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256d &x) const {
        const double *b = p + 12 * q;  // lanes a0 c1 m2 a3: taken elements 0 3 2 1
        const __m256d a = _mm256_loadu_pd(b), m = _mm256_loadu_pd(b + 4), c = _mm256_loadu_pd(b + 8);
        x = _mm256_permute4x64_pd(_mm256_blend_pd(_mm256_blend_pd(a, m, 0x4), c, 0x2), 0x6c);
    }
};
template <>
struct Thirds<float> {
    const float *p;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        const float *b = p + 24 * q;  // lanes a0 m1 c2 a3 m4 c5 a6 m7: taken 0 3 6 1 4 7 2 5
        const __m256 a = _mm256_loadu_ps(b), m = _mm256_loadu_ps(b + 8), c = _mm256_loadu_ps(b + 16);
        const __m256 y = _mm256_blend_ps(_mm256_blend_ps(a, m, 0x92), c, 0x24);
        x = _mm256_permutevar8x32_ps(y, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    }
};

// Every K-th float (K = 5 or 6) by fewer loads than elements: a load of
// eight floats serves every element taken that falls in a lane no earlier
// load serves (two elements, K apart, where both fit), the loads are joined
// by blends and one permute puts the lanes in order. Each load lies between
// the vector's first element and the next vector's.
template <size_t K>
struct Plan {
    int loads = 0;
    int at[8] = {};        // each load's first float, from the vector's first element
    int mask[8] = {};      // the lanes each load serves
    int lane[8] = {};      // the lane of element j
    constexpr Plan() {
        unsigned used = 0;
        for (int j = 0; j < 8; ++j) {
            const int e = j * static_cast<int>(K);
            if (!loads || e - at[loads - 1] >= 8 || used >> (e - at[loads - 1]) & 1) {
                int free = 0;
                while (used >> free & 1) ++free;
                at[loads++] = e - free;
            }
            const int l = e - at[loads - 1];
            used |= 1u << l;
            mask[loads - 1] |= 1 << l;
            lane[j] = l;
        }
    }
};
template <size_t K>
struct Planned {
    static constexpr Plan<K> plan{};
    const float *p;
    template <size_t... v>
    __attribute__((target(KX_AVX2_TARGET))) __m256 join(const float *b, std::index_sequence<v...>) const {
        __m256 x = _mm256_loadu_ps(b);
        ((x = _mm256_blend_ps(x, _mm256_loadu_ps(b + plan.at[v + 1]), plan.mask[v + 1])), ...);
        return x;
    }
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        constexpr auto &l = plan.lane;
        const __m256 y = join(p + 8 * K * q, std::make_index_sequence<plan.loads - 1>{});
        x = _mm256_permutevar8x32_ps(y, _mm256_setr_epi32(l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7]));
    }
};

// Which loads ask for the lines ahead (a few percent on strides of 20 and 24
// bytes; not measured to help the others).
template <class Load>
constexpr bool kAhead = false;
template <size_t K>
constexpr bool kAhead<Planned<K>> = true;

// A value the compiler must take as new at each use: the loads' offsets
// are then formed in each step from one register rather than hoisted out
// of the loop as one register (or stack slot) per load. Not for a walk that
// waits on memory (Fresh false), which ran a few percent slower with it.
[[gnu::always_inline]] inline py::ssize_t opaque(py::ssize_t v) {
    asm volatile("" : "+r"(v));
    return v;
}

// Any other stride of at least one element: lane j of a vector taken from a
// whole vector loaded j elements before element j, the lanes joined by
// blends (no shuffle-port work; a block copy first, a store and a reload of
// every element, was slower than np.isnan itself). Each load lies between
// the vector's first element and the end of its last.
template <class T, bool Fresh>
struct Spread;
template <bool Fresh>
struct Spread<double, Fresh> {
    const char *p;
    py::ssize_t st;
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256d &x) const {
        const py::ssize_t t = Fresh ? opaque(st) : st;
        const char *b = p + static_cast<py::ssize_t>(4 * q) * t;
        const py::ssize_t s = t - 8;
        const __m256d a0 = _mm256_loadu_pd(reinterpret_cast<const double *>(b)),
                      a1 = _mm256_loadu_pd(reinterpret_cast<const double *>(b + s)),
                      a2 = _mm256_loadu_pd(reinterpret_cast<const double *>(b + 2 * s)),
                      a3 = _mm256_loadu_pd(reinterpret_cast<const double *>(b + 3 * s));
        x = _mm256_blend_pd(_mm256_blend_pd(a0, a1, 0x2), _mm256_blend_pd(a2, a3, 0x8), 0xc);
    }
};
template <bool Fresh>
struct Spread<float, Fresh> {
    const char *p;
    py::ssize_t st;
    // Four lanes a load: a 16-byte load crosses a cache line less often.
    __attribute__((target(KX_AVX2_TARGET))) static __m128 four(const char *c, py::ssize_t s) {
        const auto at = [&](py::ssize_t j) { return _mm_loadu_ps(reinterpret_cast<const float *>(c + j * s)); };
        return _mm_blend_ps(_mm_blend_ps(at(0), at(1), 0x2), _mm_blend_ps(at(2), at(3), 0x8), 0xc);
    }
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        const py::ssize_t t = Fresh ? opaque(st) : st;
        const char *b = p + static_cast<py::ssize_t>(8 * q) * t;
        x = _mm256_insertf128_ps(_mm256_castps128_ps256(four(b, t - 4)), four(b + 4 * t, t - 4), 1);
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
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256d &x) const {
        const py::ssize_t t = opaque(st);
        const char *b = p + static_cast<py::ssize_t>(4 * q) * t;
        const auto at = [&](py::ssize_t k) { return reinterpret_cast<const double *>(b + k * t); };
        const __m128d lo = _mm_loadh_pd(_mm_load_sd(at(0)), at(1)), hi = _mm_loadh_pd(_mm_load_sd(at(2)), at(3));
        x = _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
};
template <>
struct Strided<float> {
    const char *p;
    py::ssize_t st;
    __attribute__((target(KX_AVX2_TARGET))) static __m128 four(const char *b, py::ssize_t t) {
        const auto at = [&](py::ssize_t k) { return _mm_load_ss(reinterpret_cast<const float *>(b + k * t)); };
        __m128 v = _mm_insert_ps(at(0), at(1), 0x10);
        v = _mm_insert_ps(v, at(2), 0x20);
        return _mm_insert_ps(v, at(3), 0x30);
    }
    __attribute__((target(KX_AVX2_TARGET))) void operator()(size_t q, __m256 &x) const {
        const py::ssize_t t = opaque(st);
        const char *b = p + static_cast<py::ssize_t>(8 * q) * t;
        x = _mm256_insertf128_ps(_mm256_castps128_ps256(four(b, t)), four(b + 4 * t, t), 1);
    }
};

// Every K-th element (K = 2, 4 or 8) of a float buffer with AVX-512: each
// 64-byte line is loaded once at its aligned address (a load across two
// lines costs two), and two-source permutes pack the elements taken into
// whole vectors, so each test runs once per vector of elements taken rather
// than once per vector read. Element 0 of the step at i is p[iK - s].
template <class T, size_t K>
struct Lines {
    using A = simd::Lanes512<T>;
    using Index = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    static constexpr py::ssize_t W = A::n, Q = 64 / W, H = K / 2;  // H pairs of vectors fill one
    const T *p;
    py::ssize_t s;
    __m512i idx[H];
    unsigned part[H];
    // Pair h fills lanes [2hW/K, (2h+2)W/K) of the packed vector.
    __attribute__((target(KX_AVX512_TARGET))) Lines(const T *p, py::ssize_t s) : p(p), s(s) {
        for (py::ssize_t h = 0; h < H; ++h) {
            alignas(64) Index v[W] = {};
            part[h] = 0;
            for (py::ssize_t e = 2 * h * W / K; e < (2 * h + 2) * W / static_cast<py::ssize_t>(K); ++e) {
                v[e] = static_cast<Index>(e * static_cast<py::ssize_t>(K) + s - 2 * h * W);
                part[h] |= 1u << e;
            }
            idx[h] = _mm512_load_si512(v);
        }
    }
    __attribute__((target(KX_AVX512_TARGET))) static typename A::V pair(const T *c, __m512i i) {
        if constexpr (sizeof(T) == 8)
            return _mm512_permutex2var_pd(_mm512_load_pd(c), i, _mm512_load_pd(c + W));
        else
            return _mm512_permutex2var_ps(_mm512_load_ps(c), i, _mm512_load_ps(c + W));
    }
    struct Step {
        typename A::V x[Q];
        void operator()(size_t q, typename A::V &v) const { v = x[q]; }
    };
    __attribute__((target(KX_AVX512_TARGET))) Step operator()(py::ssize_t i) const {
        const T *b = p + (i * static_cast<py::ssize_t>(K) - s);
        // Each line 4 KB ahead asked for now: the hardware prefetcher stops at
        // a page's end and starts late on the next. A prefetch never faults.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(b) + 4096;
        for (size_t l = 0; l < K * sizeof(T); ++l)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + 64 * l), _MM_HINT_T0);
        Step x;
        for (py::ssize_t q = 0; q < Q; ++q) {
            const T *c = b + q * static_cast<py::ssize_t>(K) * W;
            x.x[q] = pair(c, idx[0]);
            for (py::ssize_t h = 1; h < H; ++h) {
                const auto y = pair(c + 2 * h * W, idx[h]);
                if constexpr (sizeof(T) == 8)
                    x.x[q] = _mm512_mask_blend_pd(static_cast<__mmask8>(part[h]), x.x[q], y);
                else
                    x.x[q] = _mm512_mask_blend_ps(static_cast<__mmask16>(part[h]), x.x[q], y);
            }
        }
        return x;
    }
};
#endif

// The lanes over a buffer: the vector kernel for a contiguous buffer of a
// type it reads on a CPU that has it, the portable loop otherwise (and for
// the elements before the first 64-byte boundary, and after the last step:
// a load that straddles two cache lines costs two).
template <class T, bool Separate>
unsigned run_lanes(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                   unsigned char *cum) {
#if KX_X86
    const bool contiguous =
        st == static_cast<py::ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    if (contiguous && n >= 32) {
        using E = Element<T>;
        const auto *p = reinterpret_cast<const E *>(data);
        const py::ssize_t head = std::min<py::ssize_t>(n, (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / sizeof(T));
        unsigned any = lanes_portable<T, Separate>(data, head, st, L, outs, cum);
        const py::ssize_t i = for_lanes(L.m, [&]<size_t M>() {
            return simd::dispatch(
                [&]<class Lv>(Lv lv) {
                    if constexpr (!kReads<Lv, T>) {
                        return head;
                    } else {
                        const auto at = [p](py::ssize_t k) {
                            if constexpr (std::is_same_v<T, bool>)
                                return Bools{p + k};
                            else
                                return Contiguous<typename Lv::template L<E>, E>{p + k};
                        };
                        return steps<Lv, E, Separate, M>(lv, head, n, L, outs, cum, at, &any);
                    }
                },
                head);
        }).value_or(head);
        return any | strided_tail<T, Separate>(data, i, n, st, L, outs, cum);
    }
#endif
    return lanes_portable<T, Separate>(data, n, st, L, outs, cum);
}

#if KX_X86
// The steps over a float buffer at AVX2 from loaders `at` while they end by
// `end`, the rest by the portable loop.
template <class T, bool Separate, class At>
unsigned run_loaded(const char *data, py::ssize_t n, py::ssize_t st, py::ssize_t end, const Lanes<T> &L,
                  unsigned char *const *outs, unsigned char *cum, At at) {
    unsigned any = 0;
    const py::ssize_t i = for_lanes(L.m, [&]<size_t M>() {
        return simd::at(simd::Avx2{}, [&](simd::Avx2 lv) { return steps<simd::Avx2, T, Separate, M>(lv, 0, end, L, outs, cum, at, &any); });
    }).value_or(0);
    return any | strided_tail<T, Separate>(data, i, n, st, L, outs, cum);
}

// Every K-th element of a float buffer by whole lines (AVX-512). The elements
// before the first line boundary and the last ones take the portable loop:
// a step reads slots [iK - s, (i + 64)K - s), all before element i + 64, so
// every load lies between the first element and the last.
template <class T, bool Separate, size_t K>
unsigned run_lines(const T *p, py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs, unsigned char *cum) {
    constexpr py::ssize_t k = K, st = k * sizeof(T);
    const char *data = reinterpret_cast<const char *>(p);
    // Slots of T from p to the next line boundary, and from there to the
    // first element taken (s): lines are read from element `first` on.
    const auto to_line = static_cast<py::ssize_t>((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / sizeof(T));
    const py::ssize_t s = (k - to_line % k) % k, head = std::min(n, (to_line + s) / k);
    unsigned any = lanes_portable<T, Separate>(data, head, st, L, outs, cum);
    const py::ssize_t i = for_lanes(L.m, [&]<size_t M>() {
        return simd::at(simd::Avx512{}, [&](simd::Avx512 lv) {
            return steps<simd::Avx512, T, Separate, M>(lv, head, n - 1, L, outs, cum, Lines<T, K>(p, s), &any);
        });
    }).value_or(head);
    return any | strided_tail<T, Separate>(data, i, n, st, L, outs, cum);
}
#endif

// ---- Blocks ----------------------------------------------------------------
//
// An unaligned buffer, a strided one of integers, and a float16 one, is
// copied a block at a time into an aligned buffer (halves widened to float32, which holds each
// of them exactly, NaN staying NaN), and the contiguous kernels run over
// each block.

constexpr py::ssize_t kBlock = 1024;

template <class T, bool Separate, py::ssize_t Block = kBlock, class Fill>
unsigned run_lanes_blocks(py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs, unsigned char *cum,
                          Fill fill) {
    alignas(64) T buf[Block];
    unsigned any = 0;
    for (py::ssize_t i = 0; i < n; i += Block) {
        const py::ssize_t len = std::min(Block, n - i);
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
// vectors and shuffles (K = 2, 3 or 4, and 5 or 6 floats; AVX2) or element by element into vectors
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
        const bool every = st == 2 * z || st == 3 * z || st == 4 * z || (z == 4 && (st == 5 * z || st == 6 * z));
        if (aligned && cpu::avx2()) return every ? Walk::shuffles : Walk::elements;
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
        // A step of every K-th element reads up to K - 1 elements past its
        // last one taken: the last step ends before the buffer's last element.
        const auto every = [&]<class Load, py::ssize_t k>(std::type_identity<Load>, std::integral_constant<py::ssize_t, k>) {
            return run_loaded<T, Separate>(data, n, st, n - 1, L, outs, cum,
                                         [p](py::ssize_t i) {
                                             if constexpr (kAhead<Load>) {
                                                 // The step's lines 4 KB ahead asked for now, as whole lines do.
                                                 const auto *b = reinterpret_cast<const char *>(p + k * i) + 4096;
                                                 for (py::ssize_t l = 0; l < 2 * k; ++l) _mm_prefetch(b + 64 * l, _MM_HINT_T0);
                                             }
                                             return Load{p + k * i};
                                         });
        };
        if (walk == Walk::lines) {
            if (st == 2 * z) return run_lines<T, Separate, 2>(p, n, L, outs, cum);
            if (st == 4 * z) return run_lines<T, Separate, 4>(p, n, L, outs, cum);
            return run_lines<T, Separate, 8>(p, n, L, outs, cum);
        }
        if (walk == Walk::shuffles && st == 2 * z) return every(std::type_identity<Pairs<T>>{}, std::integral_constant<py::ssize_t, 2>{});
        if (walk == Walk::shuffles && st == 3 * z) return every(std::type_identity<Thirds<T>>{}, std::integral_constant<py::ssize_t, 3>{});
        if constexpr (std::is_same_v<T, float>) {
            if (walk == Walk::shuffles && st == 5 * z) return every(std::type_identity<Planned<5>>{}, std::integral_constant<py::ssize_t, 5>{});
            if (walk == Walk::shuffles && st == 6 * z) return every(std::type_identity<Planned<6>>{}, std::integral_constant<py::ssize_t, 6>{});
        }
        if (walk == Walk::shuffles) return every(std::type_identity<Quads<T>>{}, std::integral_constant<py::ssize_t, 4>{});
        if (walk == Walk::elements && st >= z) {
            // A buffer beyond the caches: the lines of each step's elements 4 KB
            // on asked for first, since the hardware prefetcher stops at a page's
            // end and starts late on the next (a column of 5 to 7 float64 at 1M
            // rows went from 0.8-0.95x of np.isnan to 1.05-1.15x at either level;
            // spans of a few MB, in the last cache level, ran no faster). Not
            // float64 on AMD, whose prefetcher goes on past a page: the same
            // columns ran at 0.84-0.96x with it, 0.87-1.06x without (and at
            // 0.64-0.89x asking for every other line), where a column of 7
            // float32 needs it (0.80x without, 1.02-1.17x with).
            const bool far = n * st > (py::ssize_t{16} << 20) && !(sizeof(T) == 8 && cpu::amd());
            if (far)
                return run_loaded<T, Separate>(data, n, st, n, L, outs, cum, [data, st](py::ssize_t i) {
                    const char *b = data + i * st;
                    const py::ssize_t ahead = (4096 + st - 1) / st * st, step = std::max<py::ssize_t>(st, 64);
                    for (py::ssize_t l = 0; l < static_cast<py::ssize_t>(simd::Avx2::bytes) * st; l += step)
                        _mm_prefetch(b + ahead + l, _MM_HINT_T0);
                    return Spread<T, false>{b, st};
                });
            return run_loaded<T, Separate>(data, n, st, n, L, outs, cum,
                                         [data, st](py::ssize_t i) { return Spread<T, true>{data + i * st, st}; });
        }
        if (walk == Walk::elements)
            return run_loaded<T, Separate>(data, n, st, n, L, outs, cum,
                                         [data, st](py::ssize_t i) { return Strided<T>{data + i * st, st}; });
    }
#endif
    return run_lanes_blocks<T, Separate>(n, L, outs, cum, [&](T *buf, py::ssize_t i, py::ssize_t len) {
        const char *p = data + i * st;
        for (py::ssize_t k = 0; k < len; ++k) buf[k] = np::load<T>(p + k * st);
    });
}

// n float16 values widened to float32, a vector at a time; the count done.
template <class Lv>
py::ssize_t halves_to_floats(const uint16_t *p, py::ssize_t n, float *out) {
    using L = typename Lv::template L<float>;
    constexpr py::ssize_t w = static_cast<py::ssize_t>(L::n);
    py::ssize_t k = 0;
    for (; k + w <= n; k += w) L::store(out + k, L::from_halves(p + k));
    return k;
}

// The lanes (float targets) over a float16 buffer of any layout: a
// contiguous one read straight by the AVX2 kernel, on AVX-512 CPUs too (1.5x
// faster there than widening blocks for the AVX-512 kernel), any other
// through float32 blocks.
template <bool Separate>
unsigned run_lanes_half(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<float> &L,
                        unsigned char *const *outs, unsigned char *cum) {
#if KX_X86
    const bool f16c = cpu::avx2();
    if (f16c && n >= 32 && st == 2 && reinterpret_cast<uintptr_t>(data) % 2 == 0) {
        const auto *p = reinterpret_cast<const uint16_t *>(data);
        const py::ssize_t head = std::min<py::ssize_t>(n, (64 - reinterpret_cast<uintptr_t>(p) % 64) % 64 / 2);
        unsigned any = portable_from<float, uint16_t, Separate>(p, 0, head, L, outs, cum);
        const py::ssize_t i = for_lanes(L.m, [&]<size_t M>() {
            return simd::at(simd::Avx2{}, [&](simd::Avx2 lv) {
                return steps<simd::Avx2, float, Separate, M>(lv, head, n, L, outs, cum, [p](py::ssize_t k) { return Halves{p + k}; }, &any);
            });
        }).value_or(head);
        return any | portable_from<float, uint16_t, Separate>(p, i, n, L, outs, cum);
    }
#endif
    // Blocks four times the others': widening is cheap next to a block's fixed cost.
    constexpr py::ssize_t kHalfBlock = 4 * kBlock;
    return run_lanes_blocks<float, Separate, kHalfBlock>(n, L, outs, cum, [&](float *buf, py::ssize_t i, py::ssize_t len) {
        const char *p = data + i * st;
        alignas(64) uint16_t bits[kHalfBlock];
        const uint16_t *src = bits;
        if (st == 2 && reinterpret_cast<uintptr_t>(p) % 2 == 0)
            src = reinterpret_cast<const uint16_t *>(p);
        else
            for (py::ssize_t k = 0; k < len; ++k) bits[k] = np::load<uint16_t>(p + k * st);
        const py::ssize_t done = simd::dispatch(
            []<class Lv>(Lv, const uint16_t *q, py::ssize_t m, float *o) { return halves_to_floats<Lv>(q, m, o); },
            py::ssize_t{0}, src, len, buf);
        for (py::ssize_t k = done; k < len; ++k) buf[k] = half_to_float(src[k]);
    });
}

}  // namespace kx::drimosa::lanes
