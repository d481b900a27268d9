// The direct index of the native tables: whole-number keys in a short span
// (found, or guessed from the first rows) index an array of slots, to group
// rows and to look keys up.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "kx/cpu.hpp"
#include "kx/signals.hpp"
#include "kx/simd.hpp"
#include "key_columns.hpp"

namespace kx::quanteth::tables {

// Whole-number keys in a short span index an array directly.
struct Span {
    bool ok = false;
    int64_t lo = 0;
    uint64_t width = 0;
    bool negative_zero = false;  // the first zero key met was -0.0
};

constexpr double kWholeLimit = 4503599627370496.0;  // 2^52: every double beyond is whole anyway

// fold_whole over a contiguous column a vector at a time (the compiler
// does not take the loop below so: a NaN key's min and max); returns the
// first row left to it.
template <class Lv>
Ssize fold_whole_lanes(Lv, const double *p, Ssize from, Ssize to, double *lo, double *hi, bool *whole) {
    using D = typename Lv::template L<double>;
    constexpr auto n = static_cast<Ssize>(D::n);
    auto l = D::bcast(*lo), h = D::bcast(*hi);
    const auto limit = D::bcast(kWholeLimit);
    unsigned good = (1u << n) - 1;
    for (; from + n <= to; from += n) {
        const auto v = D::load(p + from), a = D::abs(v);
        const auto exact = D::both(D::le(a, limit), D::eq(D::sub(D::add(a, limit), limit), a));
        good &= D::bits(D::either(D::unordered(v, v), exact));
        l = D::min(v, l);  // NaN left out: min and max keep their second operand
        h = D::max(v, h);
    }
    alignas(64) double ls[n], hs[n];
    D::store(ls, l);
    D::store(hs, h);
    for (Ssize j = 0; j < n; ++j) {
        *lo = ls[j] < *lo ? ls[j] : *lo;
        *hi = hs[j] > *hi ? hs[j] : *hi;
    }
    *whole &= good == (1u << n) - 1;
    return from;
}

// Keys [from, to) folded into their extremes (NaN left out), and `whole`
// cleared where one is not a whole number. Whole numbers of magnitude up to
// 2^52 are those that adding 2^52 leaves whole: the test in two additions,
// without conversions or branches.
template <class S>
void fold_whole(Column<double, S> c, Ssize from, Ssize to, double &lo, double &hi, bool &whole) {
    if constexpr (std::is_same_v<S, double>)
        if (c.stride == sizeof(double))
            from = simd::dispatch([]<class Lv>(Lv lv, auto... a) { return fold_whole_lanes(lv, a...); }, from,
                                  reinterpret_cast<const double *>(c.data), from, to, &lo, &hi, &whole);
    for (Ssize i = from; i < to; ++i) {
        const double v = c[i], a = std::fabs(v);
        // bitwise, not short-circuit: no branch a key, and the compiler takes a vector at a time
        whole &= (v != v) | ((a <= kWholeLimit) & ((a + kWholeLimit) - kWholeLimit == a));
        lo = v < lo ? v : lo;  // NaN compares false: left out
        hi = v > hi ? v : hi;
    }
}

template <class S>
Span span_of(Column<double, S> c, Ssize n, uint64_t limit) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool whole = true;
    // Blocks: a fraction stops the scan early.
    polled_rows(0, n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
        fold_whole(c, from, to, lo, hi, whole);
        return whole;
    });
    if (!whole) return {};
    Span s;
    s.ok = true;
    if (lo > hi) return s;  // no key at all
    s.lo = static_cast<int64_t>(lo);
    s.width = static_cast<uint64_t>(static_cast<int64_t>(hi) - s.lo) + 1;
    if (s.width > limit) return {};
    if (lo <= 0 && hi >= 0)
        polled_rows(0, n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
            for (Ssize i = from; i < to; ++i) {
                const double v = c[i];
                if (v == 0) {
                    s.negative_zero = std::signbit(v);  // the first zero met spells the key
                    return false;
                }
            }
            return true;
        });
    return s;
}

// The least and greatest of keys [from, to) folded into lo and hi. A
// contiguous column is compiled per vector level, where the compiler takes
// it a vector at a time; a strided one keeps four of each in turn, so that
// no chain of compares runs through every key.
template <class K, class S>
void fold_extremes(Column<K, S> c, Ssize from, Ssize to, K &lo, K &hi) {
    if (c.stride == sizeof(S)) {
        // Compared as signed: AVX2 has no unsigned 64-bit compare, and the
        // top bit flipped keeps uint64's order.
        constexpr uint64_t flip = std::is_same_v<K, uint64_t> ? uint64_t{1} << 63 : 0;
        // Four stretches of the block side by side: four chains of vector
        // compares at once, not one.
        auto run = []<class Lv>(Lv, const char *p, Ssize from, Ssize to, K lo, K hi) {
            auto key = [p](Ssize i) {
                return static_cast<int64_t>(static_cast<uint64_t>(static_cast<K>(np::load<S>(p + i * sizeof(S)))) ^ flip);
            };
            int64_t l0 = static_cast<int64_t>(static_cast<uint64_t>(lo) ^ flip), h0 = static_cast<int64_t>(static_cast<uint64_t>(hi) ^ flip);
            int64_t l1 = l0, l2 = l0, l3 = l0, h1 = h0, h2 = h0, h3 = h0;
            const Ssize q = (to - from) / 4, a = from, b = a + q, c = b + q, d = c + q;
            for (Ssize i = 0; i < q; ++i) {
                const int64_t v0 = key(a + i), v1 = key(b + i), v2 = key(c + i), v3 = key(d + i);
                l0 = std::min(l0, v0), h0 = std::max(h0, v0), l1 = std::min(l1, v1), h1 = std::max(h1, v1);
                l2 = std::min(l2, v2), h2 = std::max(h2, v2), l3 = std::min(l3, v3), h3 = std::max(h3, v3);
            }
            for (Ssize i = d + q; i < to; ++i) l0 = std::min(l0, key(i)), h0 = std::max(h0, key(i));
            const int64_t least = std::min({l0, l1, l2, l3}), most = std::max({h0, h1, h2, h3});
            return std::pair{static_cast<K>(static_cast<uint64_t>(least) ^ flip),
                             static_cast<K>(static_cast<uint64_t>(most) ^ flip)};
        };
        if (auto r = simd::dispatch(run, std::optional<std::pair<K, K>>{}, c.data, from, to, lo, hi)) {
            std::tie(lo, hi) = *r;
            return;
        }
    }
    K l[4] = {lo, lo, lo, lo}, h[4] = {hi, hi, hi, hi};
    Ssize i = from;
    for (; i + 4 <= to; i += 4)
        for (int j = 0; j < 4; ++j) {
            const K v = c[i + j];
            l[j] = std::min(l[j], v);
            h[j] = std::max(h[j], v);
        }
    for (; i < to; ++i) {
        l[0] = std::min(l[0], c[i]);
        h[0] = std::max(h[0], c[i]);
    }
    lo = std::min({l[0], l[1], l[2], l[3]});
    hi = std::max({h[0], h[1], h[2], h[3]});
}

// Integer keys (int64 or uint64): lo is kept as its 64 bits, and slots
// count up from it in unsigned arithmetic, so both orders index alike.
template <class K, class S>
    requires std::is_integral_v<K>
Span span_of(Column<K, S> c, Ssize n, uint64_t limit) {
    Span s;
    s.ok = true;
    if (n == 0) return s;
    K lo = c[0], hi = c[0];
    // In blocks (a short first one): keys spread too wide stop the scan early.
    for (Ssize start = 0, block = 256; start < n; start += block, block = kPollRows) {
        fold_extremes(c, start, std::min(n, start + block), lo, hi);
        if (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) >= limit) return {};
        poll_signals(block);
    }
    s.lo = static_cast<int64_t>(lo);
    s.width = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    return s;
}

// The window of a guessed span: about four times the spread of the first
// rows' keys, at least 4096 slots, a power of two, never wrapping past
// either end of the keys' range, so that its slots ascend as the keys do.
// Keys as their 64 bits with `flip` xored in, which keeps their order.
inline Span guessed_window(uint64_t first, uint64_t last, uint64_t flip, uint64_t limit) {
    first ^= flip;
    const uint64_t spread = (last ^ flip) - first;
    if (spread >= limit / 4) return {};
    const uint64_t width = std::max<uint64_t>(4096, std::bit_ceil(4 * (spread + 1)));
    if (width > limit) return {};
    const uint64_t pad = (width - spread - 1) / 2;
    const uint64_t start = std::min(first >= pad ? first - pad : 0, ~uint64_t{0} - (width - 1));
    Span s;
    s.ok = true;
    s.lo = static_cast<int64_t>(start ^ flip);
    s.width = width;
    return s;
}

constexpr Ssize kSample = 256;  // the rows a span is guessed from

// A span for grouping whole-number keys, guessed from the first rows and
// widened to a power of two: a column's first rows mostly show about where
// its keys lie, and the grouping that follows checks every key against it
// (one outside fails it, and the exact span is taken then). It saves the
// pass that finds the extremes, dearest where AVX2 has no 64-bit min or max.
template <class K, class S>
    requires std::is_integral_v<K>
Span guessed_span(Column<K, S> c, Ssize n, uint64_t limit) {
    if (n < 16 * kSample) return {};  // a short column's exact span costs little
    K lo = c[0], hi = c[0];
    fold_extremes(c, 0, kSample, lo, hi);
    constexpr uint64_t flip = std::is_signed_v<K> ? uint64_t{1} << 63 : 0;
    return guessed_window(static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flip, limit);
}

// Doubles: the first rows' keys all whole (missing ones left out), as
// span_of tests them; the grouping checks the rest.
template <class S>
Span guessed_span(Column<double, S> c, Ssize n, uint64_t limit) {
    if (n < 16 * kSample) return {};
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool whole = true;
    fold_whole(c, 0, kSample, lo, hi, whole);
    if (!whole || lo > hi) return {};
    return guessed_window(static_cast<uint64_t>(static_cast<int64_t>(lo)),
                          static_cast<uint64_t>(static_cast<int64_t>(hi)), uint64_t{1} << 63, limit);
}

// v truncated to a whole number; one out of int64's range, or NaN, gives
// INT64_MIN, as x86's conversion does.
inline int64_t truncated(double v) {
#if KX_X86
    return _mm_cvttsd_si64(_mm_set_sd(v));
#else
    return v >= -0x1p63 && v < 0x1p63 ? static_cast<int64_t>(v) : std::numeric_limits<int64_t>::min();
#endif
}

// The slot of key v in the span, or s.width when v is not a key of it
// (outside it, or a double that is not a whole number): a key read again
// after its span was taken (another thread may write X meanwhile) is
// checked before it indexes anything.
inline uint64_t slot_in(double v, const Span &s) {
    const auto lo = static_cast<double>(s.lo);
    if (!(v >= lo && v < lo + static_cast<double>(s.width))) return s.width;
    const auto whole = static_cast<int64_t>(v);
    return static_cast<double>(whole) == v ? static_cast<uint64_t>(whole - s.lo) : s.width;
}
template <class K>
    requires std::is_integral_v<K>
uint64_t slot_in(K v, const Span &s) {
    const uint64_t slot = static_cast<uint64_t>(v) - static_cast<uint64_t>(s.lo);
    return slot < s.width ? slot : s.width;
}

// slot_in for a loop over rows: a slot inside the span whatever v is, `bad`
// set where it is not v's. For doubles without a branch: clamped into the
// span (NaN to its first slot), truncated, and compared with v.
template <class K>
struct SlotOf {
    int64_t lo;
    uint64_t width;
    double first, last;
    explicit SlotOf(const Span &s)
        : lo(s.lo), width(s.width), first(static_cast<double>(s.lo)),
          last(static_cast<double>(s.lo) + static_cast<double>(s.width - 1)) {}
    uint64_t operator()(K v, bool &bad) const {
        if constexpr (std::is_same_v<K, double>) {
            const double in = v > first ? v : first;
            const auto whole = static_cast<int64_t>(in < last ? in : last);
            bad |= static_cast<double>(whole) != v;
            return static_cast<uint64_t>(whole - lo);
        } else {
            const uint64_t slot = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
            bad |= slot >= width;
            return std::min(slot, width - 1);
        }
    }
};

template <class K>
K key_at(const Span &s, uint64_t slot) {
    if constexpr (std::is_same_v<K, uint64_t>) {
        return static_cast<uint64_t>(s.lo) + slot;
    } else {
        int64_t whole = s.lo + static_cast<int64_t>(slot);
        if constexpr (std::is_same_v<K, double>) {
            if (whole == 0 && s.negative_zero) return -0.0;
            return static_cast<double>(whole);
        } else {
            return whole;
        }
    }
}

// Slots [from, to) with the empty vectors of slots at either end left out,
// a vector at a time: a guessed span is several times as wide as its keys.
template <class Lv>
std::pair<uint64_t, uint64_t> slots_in_use(Lv, const int64_t *rows, uint64_t from, uint64_t to) {
    using U = typename Lv::template L<uint64_t>;
    constexpr uint64_t n = U::n;
    // Four vectors a test first: most of a guessed span's ends are empty.
    auto four = [rows](uint64_t at) {
        return U::bit_or(U::bit_or(U::load(rows + at), U::load(rows + at + n)),
                         U::bit_or(U::load(rows + at + 2 * n), U::load(rows + at + 3 * n)));
    };
    while (from + 4 * n <= to && U::all_zero(four(from))) from += 4 * n;
    while (from + n <= to && U::all_zero(U::load(rows + from))) from += n;
    while (to >= from + 4 * n && U::all_zero(four(to - 4 * n))) to -= 4 * n;
    while (to >= from + n && U::all_zero(U::load(rows + to - n))) to -= n;
    return {from, to};
}

// The slots holding rows, in key order, and their keys (sized first: a
// guessed span has several slots a key).
template <class K>
void slots_in_order(const Span &s, Groups<K> &g) {
    const int64_t *rows = g.rows.data();
    const auto [from, to] = simd::dispatch([]<class Lv>(Lv lv, auto... a) { return slots_in_use(lv, a...); },
                                           std::pair<uint64_t, uint64_t>{0, s.width}, rows, uint64_t{0}, s.width);
    // Each used slot's number stored where the next one goes: in lanes, a
    // vector's used slots at once; one by one without a branch, the one
    // after the last used slot taking the writes that follow it. Room for
    // a vector's writes past the last.
    g.order.resize(to - from + 16);
    int32_t *order = g.order.data();
    auto place = [](const int64_t *rows, uint64_t from, uint64_t to, int32_t *order) {
        size_t j = 0;
        for (uint64_t slot = from; slot < to; ++slot) {
            order[j] = static_cast<int32_t>(slot);
            j += rows[slot] != 0;
        }
        return j;
    };
    auto lanes = [place]<class Lv>(Lv, const int64_t *rows, uint64_t from, uint64_t to, int32_t *order) {
        using U = typename Lv::template L<uint64_t>;
        size_t j = 0;
        uint64_t slot = from;
        for (; slot + U::n <= to; slot += U::n)
            j += U::store_nonzero_at(order + j, U::load(rows + slot), static_cast<int32_t>(slot));
        return j + place(rows, slot, to, order + j);
    };
    const auto placed = simd::dispatch(lanes, std::optional<size_t>{}, rows, from, to, order);
    const size_t used = placed ? *placed : place(rows, from, to, order);
    g.order.resize(used);
    g.keys.resize(used);
    // The keys as key_at spells them, zero aside (no branch a key: the loop
    // goes in lanes); a double's zero then takes the span's sign.
    auto spell = [](const Span *s, const int32_t *order, K *keys, size_t used) {
        const int64_t lo = s->lo;
        for (size_t j = 0; j < used; ++j) {
            if constexpr (std::is_same_v<K, uint64_t>)
                keys[j] = static_cast<uint64_t>(lo) + static_cast<uint64_t>(order[j]);
            else
                keys[j] = static_cast<K>(lo + order[j]);
        }
    };
    if (!simd::dispatch([spell]<class Lv>(Lv, auto... a) { return spell(a...), true; }, false, &s, order,
                        g.keys.data(), used))
        spell(&s, order, g.keys.data(), used);
    if constexpr (std::is_same_v<K, double>) {
        if (s.negative_zero && s.lo <= 0 && static_cast<uint64_t>(-s.lo) < s.width) {
            const auto at = std::lower_bound(order, order + used, static_cast<int32_t>(-s.lo));
            if (at != order + used && *at == -s.lo) g.keys[at - order] = key_at<K>(s, static_cast<uint64_t>(-s.lo));
        }
    }
}

// Rows [from, to) of direct_counts' loop over a contiguous column of 8-byte
// keys, a vector of rows at a time: the slots taken in lanes (a double
// truncated by the processor's conversion, which flags a fraction or a key
// out of range in MXCSR as the scalar one does), ORed into `seen` and
// counted one by one; a vector holding a missing key is counted row by row.
// Returns the first row left to the scalar loop. At 256 bits a double
// converts through 32 bits, so only a span within int32's range is taken
// there (`narrow`): a key beyond it falls outside the span all the same.
template <class K, class Lv>
Ssize count_rows(Lv, const char *keys, Ssize from, Ssize to, uint64_t lo, uint64_t mask, int64_t *rows,
                 uint64_t *seen, bool narrow) {
    using U = typename Lv::template L<uint64_t>;
    constexpr auto n = static_cast<Ssize>(U::n);
    if constexpr (std::is_same_v<K, double> && std::is_same_v<Lv, simd::Avx2>)
        if (!narrow) return from;
    const auto base = U::bcast(lo);
    auto any = U::zero();
    uint64_t one_by_one = 0;
    Ssize i = from;
    if constexpr (std::is_same_v<K, double>) {
        // A block of slots taken in lanes and stored, then counted from
        // memory: moving each lane out of its register would load the ports
        // the conversion takes.
        using D = typename Lv::template L<double>;
        constexpr Ssize kBlock = 32 * n;
        alignas(64) uint64_t staged[kBlock];
        while (i + n <= to) {
            const Ssize stop = std::min(i + kBlock, to - (to - i) % n);
            Ssize m = 0;
            for (; i < stop; i += n) {
                const auto v = D::load(reinterpret_cast<const double *>(keys) + i);
                if (D::any(D::unordered(v, v))) {
                    for (Ssize j = i; j < i + n; ++j) {
                        const double x = np::load<double>(keys + j * 8);
                        if (missing(x)) continue;
                        const uint64_t at = static_cast<uint64_t>(truncated(x)) - lo;
                        one_by_one |= at;
                        ++rows[at & mask];
                    }
                    continue;
                }
                const auto slot = U::sub(D::to_whole(v), base);
                any = U::bit_or(any, slot);
                U::store(staged + m, slot);
                m += n;
            }
            for (Ssize j = 0; j < m; ++j) ++rows[staged[j] & mask];
        }
    } else {
        alignas(64) uint64_t slots[n];
        for (; i + n <= to; i += n) {
            const auto slot = U::sub(U::load(keys + i * 8), base);
            any = U::bit_or(any, slot);
            U::store(slots, slot);
            for (Ssize j = 0; j < n; ++j) ++rows[slots[j] & mask];
        }
    }
    alignas(64) uint64_t slots[n];
    U::store(slots, any);
    for (Ssize j = 0; j < n; ++j) one_by_one |= slots[j];
    *seen |= one_by_one;
    return i;
}

// The rows grouped by the direct index of span s with nothing else per row:
// each key's slot masked into a table of a power of two slots, so that a key
// whatever a writer made it counts inside the table, and one past the span
// shows in the slots' OR or in the table's tail, checked after each block. A
// double is truncated once by the processor's conversion, which flags an
// inexact result (a fraction) or an invalid one (out of range) in MXCSR, also
// read after each block (simd::ConversionFlags).
template <bool Codes, class K, class S>
bool direct_counts(Column<K, S> c, Ssize n, const Span &s, Groups<K> &g) {
    constexpr bool kFloat = std::is_same_v<K, double>;
    const uint64_t mask = std::bit_ceil(s.width) - 1;
    if constexpr (Codes) g.code.resize(n);
    g.rows.assign(mask + 1, 0);
    int64_t *rows = g.rows.data();
    int32_t *code = g.code.data();
    const auto lo = static_cast<uint64_t>(s.lo);
    uint64_t seen = 0;
    constexpr bool kLanes = sizeof(S) == 8 && !Codes;
    const bool lanes = kLanes && c.stride == 8;
    const bool narrow = s.lo >= std::numeric_limits<int32_t>::min() &&
                        s.lo <= std::numeric_limits<int32_t>::max() - static_cast<int64_t>(mask);
    const bool counted = polled_rows(0, n, [&](Ssize start, Ssize stop) __attribute__((always_inline)) {
#if KX_X86
        const simd::ConversionFlags flags(kFloat);
#endif
        Ssize i = start;
        if constexpr (kLanes)
            if (lanes)
                i = simd::dispatch([]<class Lv>(Lv lv, auto... a) { return count_rows<K>(lv, a...); }, start, c.data,
                                   start, stop, lo, mask, rows, &seen, narrow);
#pragma GCC unroll 4
        for (; i < stop; ++i) {
            const K v = c[i];
            if (missing(v)) {
                if constexpr (Codes) code[i] = -1;
                continue;
            }
            uint64_t slot = 0;
            if constexpr (!kFloat) {
                slot = static_cast<uint64_t>(v) - lo;
            } else {
#if KX_X86
                slot = static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(v))) - lo;
#endif
            }
            seen |= slot;
            ++rows[slot & mask];
            if constexpr (Codes) code[i] = static_cast<int32_t>(slot & mask);
        }
#if KX_X86
        if (flags.raised()) return false;  // a fraction or a huge key
#endif
        return seen <= mask;  // else a key outside the span
    });
    if (!counted) return false;
    for (uint64_t slot = s.width; slot <= mask; ++slot)
        if (rows[slot]) return false;
    g.rows.resize(s.width);
    return true;
}

// The rows grouped by the direct index of span s, on_row(i, slot) for each
// row with a key; false when a key is not in the span (a guessed span missed
// it, or X was written since the span was taken). Slots are masked into a
// table of a power of two slots as in direct_counts; a double that is not
// whole is told by its truncation read back (the statistic's own arithmetic
// sets MXCSR's flags too).
template <class K, bool Codes, class S, class OnRow>
bool direct_groups(Column<K, S> c, Ssize n, const Span &s, Groups<K> &g, OnRow &on_row) {
    if constexpr ((KX_X86 || std::is_integral_v<K>) && std::is_same_v<std::remove_cvref_t<OnRow>, NoRow>)
        return direct_counts<Codes>(c, n, s, g);
    const uint64_t mask = std::bit_ceil(s.width) - 1;
    if constexpr (Codes) g.code.resize(n);
    g.rows.assign(mask + 1, 0);
    int64_t *rows = g.rows.data();
    int32_t *code = g.code.data();
    const auto lo = static_cast<uint64_t>(s.lo);
    // Cells updated through copies the loop keeps in registers, room made
    // first for every slot: no size check a row.
    decltype(auto) row = [&]() -> decltype(auto) {
        if constexpr (requires { on_row.hot(); }) {
            on_row.reserve(mask + 1);
            return on_row.hot();
        } else {
            return (on_row);
        }
    }();
    uint64_t seen = 0;
    for (Ssize start = 0; start < n; start += kPollRows) {
        bool bad = false;
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            K v = c[i];
            if (missing(v)) {
                if constexpr (Codes) code[i] = -1;
                continue;
            }
            uint64_t slot;
            if constexpr (std::is_same_v<K, double>) {
                const int64_t whole = truncated(v);
                bad |= static_cast<double>(whole) != v;
                slot = static_cast<uint64_t>(whole) - lo;
            } else {
                slot = static_cast<uint64_t>(v) - lo;
            }
            seen |= slot;
            slot &= mask;
            ++rows[slot];
            if constexpr (Codes) code[i] = static_cast<int32_t>(slot);
            row(i, static_cast<int32_t>(slot));
        }
        if (bad || seen > mask) return false;
        poll_signals(kPollRows);
    }
    for (uint64_t slot = s.width; slot <= mask; ++slot)
        if (rows[slot]) return false;
    g.rows.resize(s.width);
    return true;
}

// The first of rows [from, to) of a contiguous float64 column holding a zero
// of either sign, a vector at a time; to when none does, or the first row
// left to the scalar loop.
template <class Lv>
Ssize first_zero(Lv, const double *p, Ssize from, Ssize to) {
    using D = typename Lv::template L<double>;
    constexpr auto n = static_cast<Ssize>(D::n);
    const auto zero = D::zero();
    for (; from + n <= to; from += n)
        if (const unsigned at = D::bits(D::eq(D::load(p + from), zero))) return from + std::countr_zero(at);
    return from;
}

// Where a guessed span holds the key zero, the sign of the first zero met,
// which spells the key (span_of finds it with the extremes).
template <class K, class S>
void find_negative_zero(Column<K, S> c, Ssize n, Span &s, const Groups<K> &g) {
    if constexpr (std::is_same_v<K, double>) {
        const uint64_t zero = static_cast<uint64_t>(0) - static_cast<uint64_t>(s.lo);
        if (zero >= s.width || !g.rows[zero]) return;
        polled_rows(0, n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
            if constexpr (std::is_same_v<S, double>)
                if (c.stride == sizeof(double))
                    from = simd::dispatch([]<class Lv>(Lv lv, auto... a) { return first_zero(lv, a...); }, from,
                                          reinterpret_cast<const double *>(c.data), from, to);
            for (Ssize i = from; i < to; ++i) {
                const double v = c[i];
                if (v == 0) {
                    s.negative_zero = std::signbit(v);
                    return false;
                }
            }
            return true;
        });
    }
}

// find_positions through the direct index: what the loop reads taken by
// value, so that it stays in registers (a store of on_hit's could otherwise
// be to any of it, and all of it be read again each row).
template <class K, class S, class OnHit>
bool find_direct(const int32_t *dense, const Span s, Column<K, S> rows, Ssize n, OnHit on_hit) {
    for (Ssize start = 0; start < n; start += kPollRows) {
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            const int32_t p = dense[slot_in(rows[i], s)];
            if (p < 0) return false;
            on_hit(i, p);
        }
        poll_signals(kPollRows);
    }
    return true;
}

}  // namespace kx::quanteth::tables
