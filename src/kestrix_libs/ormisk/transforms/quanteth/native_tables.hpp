// Shared pieces of the native tables (pandas_boundary.cpp, native_tables.cpp,
// native_pairs.cpp): key columns, the grouping of rows by key, the
// per-group statistics and the lookup of keys in a table.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "kx/cpu.hpp"
#include "kx/hash.hpp"
#include "kx/numpy.hpp"
#include "kx/signals.hpp"
#include "kx/simd.hpp"
#include "quanteth.hpp"

namespace kx::quanteth::tables {

using Ssize = py::ssize_t;
// The hash of the core (kx/hash.hpp): key bits to ids in first-seen order.
template <class Bits>
using KeyBuckets = hash::Buckets<Bits>;
using hash::MatchAt;
using hash::MatchPlain;

// A column of S elements read as keys or values of type T: double for float
// columns, int64 for integer and bool ones, uint64 for uint64 (all exact).
template <class T, class S = T>
struct Column {
    const char *data;
    Ssize stride;
    T operator[](Ssize i) const { return static_cast<T>(np::load<S>(data + i * stride)); }
};

// Calls f(std::type_identity<K>, std::type_identity<S>) for a column of
// element type e read as keys K; false for an element type the tables do not
// take. bool is read as its byte (the caller checks it is 0 or 1).
template <class F>
bool with_key_type(np::Elem e, F &&f) {
    using std::type_identity;
    switch (e) {
        case np::Elem::f8: f(type_identity<double>{}, type_identity<double>{}); return true;
        case np::Elem::f4: f(type_identity<double>{}, type_identity<float>{}); return true;
        case np::Elem::i8: f(type_identity<int64_t>{}, type_identity<int64_t>{}); return true;
        case np::Elem::u8: f(type_identity<uint64_t>{}, type_identity<uint64_t>{}); return true;
        case np::Elem::i4: f(type_identity<int64_t>{}, type_identity<int32_t>{}); return true;
        case np::Elem::i2: f(type_identity<int64_t>{}, type_identity<int16_t>{}); return true;
        case np::Elem::i1: f(type_identity<int64_t>{}, type_identity<int8_t>{}); return true;
        case np::Elem::u4: f(type_identity<int64_t>{}, type_identity<uint32_t>{}); return true;
        case np::Elem::u2: f(type_identity<int64_t>{}, type_identity<uint16_t>{}); return true;
        case np::Elem::u1:
        case np::Elem::b1: f(type_identity<int64_t>{}, type_identity<uint8_t>{}); return true;
        default: return false;
    }
}

inline bool missing(double v) {
    return v != v;
}
inline bool missing(int64_t) {
    return false;
}
inline bool missing(uint64_t) {
    return false;
}

// One key, one bit pattern: 0.0 and -0.0 hash and compare as one key.
inline uint64_t bits_of(double v) {
    if (v == 0) v = 0.0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline uint64_t bits_of(int64_t v) {
    return static_cast<uint64_t>(v);
}
inline uint64_t bits_of(uint64_t v) {
    return v;
}

// A key read from an S column as the bits the hash keeps: 32 of them for
// columns of 4 bytes or fewer (the float32 value's own bits, one zero), a
// smaller table than 64-bit slots for the same keys.
template <class S>
using KeyBits = std::conditional_t<(sizeof(S) <= 4), uint32_t, uint64_t>;

template <class S, class K>
KeyBits<S> key_bits(K v) {
    if constexpr (sizeof(S) > 4) {
        return bits_of(v);
    } else if constexpr (std::is_floating_point_v<S>) {
        auto f = static_cast<float>(v);
        if (f == 0) f = 0.0f;
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    } else {
        return static_cast<uint32_t>(v);  // one-to-one on the values of a 32-bit or narrower type
    }
}

constexpr Ssize kProbeAhead = 16;  // rows between a slot's prefetch and its probe
// Rows between two polls for signals in the loops over rows (see kx/signals.hpp).
constexpr Ssize kPollRows = 4096;

// Whole-number keys in a short span index an array directly.
struct Span {
    bool ok = false;
    int64_t lo = 0;
    uint64_t width = 0;
    bool negative_zero = false;  // the first zero key met was -0.0
};

constexpr double kWholeLimit = 4503599627370496.0;  // 2^52: every double beyond is whole anyway

// Whole numbers of magnitude up to 2^52 are those that adding 2^52 leaves
// whole: the test in two additions, without conversions or branches.
template <class S>
Span span_of(Column<double, S> c, Ssize n, uint64_t limit) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool whole = true;
    for (Ssize start = 0; start < n && whole; start += kPollRows) {  // blocks: a fraction stops the scan early
        Ssize stop = std::min(n, start + kPollRows);
        for (Ssize i = start; i < stop; ++i) {
            double v = c[i], a = std::fabs(v);
            whole &= v != v || (a <= kWholeLimit && (a + kWholeLimit) - kWholeLimit == a);
            lo = v < lo ? v : lo;  // NaN compares false: left out
            hi = v > hi ? v : hi;
        }
        poll_signals(stop - start);
    }
    if (!whole) return {};
    Span s;
    s.ok = true;
    if (lo > hi) return s;  // no key at all
    s.lo = static_cast<int64_t>(lo);
    s.width = static_cast<uint64_t>(static_cast<int64_t>(hi) - s.lo) + 1;
    if (s.width > limit) return {};
    if (lo <= 0 && hi >= 0)
        for (Ssize i = 0; i < n; ++i) {
            const double v = c[i];
            if (v == 0) {
                s.negative_zero = std::signbit(v);  // the first zero met spells the key
                break;
            }
            if (i % kPollRows == 0) poll_signals(kPollRows);
        }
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

// A span for counting integer keys, guessed from the first rows and widened
// to a power of two: a column's first rows mostly show about where its keys
// lie, and the count that follows checks every key against it (one outside
// fails the count, and the exact span is taken then). It saves the pass that
// finds the extremes, dearest where AVX2 has no 64-bit min or max. The
// window never wraps past either end of the key type, so its slots ascend
// as the keys do.
template <class K, class S>
    requires std::is_integral_v<K>
Span guessed_span(Column<K, S> c, Ssize n, uint64_t limit) {
    constexpr Ssize kSample = 256;
    if (n < 16 * kSample) return {};  // a short column's exact span costs little
    K lo = c[0], hi = c[0];
    fold_extremes(c, 0, kSample, lo, hi);
    constexpr uint64_t flip = std::is_signed_v<K> ? uint64_t{1} << 63 : 0;
    const uint64_t first = static_cast<uint64_t>(lo) ^ flip, spread = (static_cast<uint64_t>(hi) ^ flip) - first;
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

// slot_in for the counting loop: a slot inside the span whatever v is (no
// missing value), `bad` set where it is not v's. For doubles without a
// branch: clamped into the span, truncated, and compared with v.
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
            const auto whole = static_cast<int64_t>(std::min(std::max(v, first), last));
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

// The rows grouped by key: per row its group (or -1 for a missing key), per
// group its row count, and the groups holding rows in ascending key order.
// A group is a slot of the direct index, or a key's number in first-seen
// order through the hash.
template <class K>
struct Groups {
    std::vector<int32_t> code;
    std::vector<int64_t> rows;
    std::vector<int32_t> order;
    std::vector<K> keys;  // the key of order[j], as first spelt
    // Grouped through the hash: code is filled whatever the caller asked.
    bool hashed = false;
    // Not grouped: the hash met a run of buckets too long to search (keys
    // that pile up), and the caller takes pandas' road.
    bool overrun = false;
};

// A key's bits in an order that sorts as the key does (no NaN; one zero).
inline uint64_t sort_bits(int64_t v) {
    return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}
inline uint64_t sort_bits(uint64_t v) {
    return v;
}
inline uint64_t sort_bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}

// v[0..n) sorted by key: spread over about 2n buckets by the leading bits
// in which the keys differ, each bucket sorted the same way (a few keys by
// insertion). tmp and count are scratch space.
template <class K>
void sort_spread(std::pair<K, int32_t> *v, size_t n, std::vector<std::pair<K, int32_t>> &tmp,
                 std::vector<uint32_t> &count) {
    if (n <= 24) {
        for (size_t i = 1; i < n; ++i) {
            auto x = v[i];
            size_t j = i;
            for (uint64_t b = sort_bits(x.first); j > 0 && sort_bits(v[j - 1].first) > b; --j) v[j] = v[j - 1];
            v[j] = x;
        }
        return;
    }
    uint64_t lo = ~uint64_t{0}, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t b = sort_bits(v[i].first);
        lo = std::min(lo, b);
        hi = std::max(hi, b);
    }
    const uint64_t span = hi - lo;  // distinct keys: never 0 here
    const int varying = 64 - __builtin_clzll(span), wanted = 65 - __builtin_clzll(n);
    const int shift = std::max(0, varying - wanted);
    const size_t buckets = static_cast<size_t>(span >> shift) + 1;
    count.assign(buckets + 1, 0);
    uint32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t &c = count[((sort_bits(v[i].first) - lo) >> shift) + 1];
        most = std::max(most, ++c);
    }
    for (size_t b = 0; b < buckets; ++b) count[b + 1] += count[b];
    // Few keys a bucket: the buckets in order leave each key at most that
    // many places from its own, which one insertion pass over all mends
    // (no branch per bucket).
    constexpr uint32_t kFew = 8;
    std::vector<uint32_t> start;
    if (shift != 0 && most > kFew) start.assign(count.begin(), count.end());
    tmp.resize(n);
    for (size_t i = 0; i < n; ++i) tmp[count[(sort_bits(v[i].first) - lo) >> shift]++] = v[i];
    std::copy(tmp.begin(), tmp.begin() + static_cast<Ssize>(n), v);
    if (shift == 0) return;  // one key a bucket
    if (most <= kFew) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t b = sort_bits(v[i].first);
            if (__builtin_expect(sort_bits(v[i - 1].first) <= b, 1)) continue;
            auto x = v[i];
            size_t j = i;
            for (; j > 0 && sort_bits(v[j - 1].first) > b; --j) v[j] = v[j - 1];
            v[j] = x;
        }
        return;
    }
    for (size_t b = 0; b < buckets; ++b)
        if (start[b + 1] - start[b] > 1) sort_spread(v + start[b], start[b + 1] - start[b], tmp, count);
}

// Distinct keys with their ids sorted by key: bucketed by leading bits up
// to tens of thousands of keys, beyond that a byte-wise radix sort, bytes
// that all keys share skipped.
template <class K>
void sort_by_key(std::vector<std::pair<K, int32_t>> &v) {
    if (v.size() < (size_t{1} << 16)) {
        std::vector<std::pair<K, int32_t>> tmp;
        std::vector<uint32_t> count;
        sort_spread(v.data(), v.size(), tmp, count);
        return;
    }
    std::vector<std::pair<K, int32_t>> other(v.size());
    uint64_t lo = ~uint64_t{0}, all_or = 0, all_and = ~uint64_t{0};
    for (const auto &p : v) lo = std::min(lo, sort_bits(p.first));
    auto rank = [lo](K key) { return sort_bits(key) - lo; };  // narrow keys vary in their low bytes only
    for (const auto &p : v) {
        all_or |= rank(p.first);
        all_and &= rank(p.first);
    }
    for (int shift = 0; shift < 64; shift += 8) {
        if (((all_or ^ all_and) >> shift & 0xff) == 0) continue;  // the same byte in every key
        size_t count[257] = {};
        for (const auto &p : v) ++count[(rank(p.first) >> shift & 0xff) + 1];
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (const auto &p : v) other[count[rank(p.first) >> shift & 0xff]++] = p;
        v.swap(other);
    }
}

struct NoRow {
    static constexpr bool kAfterNumbering = false;
    void operator()(Ssize, int32_t) const {}
};

// What the hash road's loop updates per row: the statistic's own view when
// it has one.
template <class OnRow>
auto hot_cells(OnRow &on_row) {
    if constexpr (requires { on_row.hot(); })
        return on_row.hot();
    else
        return std::ref(on_row);
}

// Rows [from, n) with a key: their count and on_row, in row order, their
// groups (in code) known. Groups come in no order: a later row's count and
// cells are asked for early.
template <bool Counts, class K, class OnRow>
void visit_numbered(Ssize from, Ssize n, Groups<K> &g, OnRow &&on_row) {
    constexpr Ssize kAhead = 16;
    for (Ssize start = from; start < n; start += kPollRows) {
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            if (i + kAhead < n && g.code[i + kAhead] >= 0) {
                int32_t ahead = g.code[i + kAhead];
                if constexpr (Counts) __builtin_prefetch(&g.rows[ahead], 1);
                if constexpr (requires { on_row.prefetch(ahead); }) on_row.prefetch(ahead);
            }
            int32_t id = g.code[i];
            if (id < 0) continue;
            if constexpr (Counts) ++g.rows[id];
            on_row(i, id);
        }
        poll_signals(kPollRows);
    }
}

// Keys spread too wide for the direct index: each row's key numbered in
// first-seen order through the hash (its group), counted and handed to
// on_row in the same pass while the hash stays in the nearer caches; once
// it outgrows them, the rest of the rows are numbered first and visited in
// a second pass, so the statistic's cells are not touched while the hash
// is probed. The keys as first spelt, in that order, into first. false when
// the hash gave up on a key (a run of buckets too long).
template <class Match, bool Counts, class K, class S, class OnRow>
__attribute__((always_inline)) inline bool number_rows(Column<K, S> c, Ssize n, Groups<K> &g, std::vector<K> &first,
                                                       OnRow &on_row) {
    // A second pass reads the values again: worth it while they stay in the
    // core's own cache (about 2 MiB of 16-byte rows), not from memory.
    const bool split = std::remove_reference_t<OnRow>::kAfterNumbering && n <= (Ssize{1} << 17);
    KeyBuckets<KeyBits<S>> ids(512);
    first.reserve(512);
    if constexpr (Counts) g.rows.reserve(512);
    g.code.resize(n);
    int32_t *code = g.code.data();
    // A key met before in its home bucket takes the short road, on what the
    // loop keeps in registers (the hash's buckets, the counts, the cells);
    // a new key (kept as spelt, counted from 0) or one in a later bucket the
    // long one, after which they are read again. No lambda here: the vector
    // compare is inlined only into the run's own body.
    Ssize i = 0, polled = 0;
    auto probe = ids.probe();
    int64_t *counts = g.rows.data();
    auto cells = hot_cells(on_row);
    while (i < n && !ids.large()) {
        if (i - polled >= kPollRows) {
            poll_signals(i - polled);
            polled = i;
        }
        for (const Ssize stop = std::min(n, polled + kPollRows); i < stop; ++i) {
            K v = c[i];
            if (missing(v)) {
                code[i] = -1;
                continue;
            }
            const auto bits = key_bits<S>(v);
            int32_t id = probe.template find<Match>(bits);
            if (__builtin_expect(id < 0, 0)) {
                bool added;
                id = ids.template insert<Match>(bits, added);
                if (id < 0) return false;
                if (added) {
                    first.push_back(v);
                    if constexpr (Counts) g.rows.push_back(0);
                    if constexpr (requires { on_row.reserve(1); }) on_row.reserve(static_cast<size_t>(id) + 1);
                }
                code[i] = id;
                if constexpr (Counts) ++g.rows[id];
                if (!split) on_row(i, id);
                probe = ids.probe();
                counts = g.rows.data();
                cells = hot_cells(on_row);
                ++i;
                break;  // the hash grows only here
            }
            code[i] = id;
            if constexpr (Counts) ++counts[id];
            if (!split) cells(i, id);
        }
    }
    if (split)
        for (Ssize j = 0; j < i; ++j)
            if (code[j] >= 0) on_row(j, code[j]);
    if (i < n) {
        const Ssize from = i;
        for (Ssize start = from; start < n; start += kPollRows) {
            for (const Ssize stop = std::min(n, start + kPollRows); i < stop; ++i) {
                if (i + kProbeAhead < n) ids.prefetch(key_bits<S>(c[i + kProbeAhead]));
                K v = c[i];
                if (missing(v)) {
                    code[i] = -1;
                    continue;
                }
                bool added;
                const int32_t id = ids.template insert<Match>(key_bits<S>(v), added);
                if (__builtin_expect(id < 0, 0)) return false;
                code[i] = id;
                if (__builtin_expect(added, 0)) {
                    first.push_back(v);
                    if constexpr (Counts) g.rows.push_back(0);
                }
            }
            poll_signals(kPollRows);
        }
        visit_numbered<Counts>(from, n, g, on_row);
    }
    return true;
}


// The rows grouped through the hash; the distinct keys sorted last, into
// order and keys. Marked overrun when the hash gave up.
template <class K, bool Counts, class S, class OnRow>
void hashed_groups(Column<K, S> c, Ssize n, Groups<K> &g, OnRow &&on_row) {
    std::vector<K> first;
    bool numbered;
    // The run compiled for each vector level, the bucket compare inlined into it.
    if (auto r = simd::dispatch([&]<class Lv>(Lv) { return number_rows<MatchAt<Lv>, Counts>(c, n, g, first, on_row); },
                                std::optional<bool>{}))
        numbered = *r;
    else
        numbered = number_rows<MatchPlain, Counts>(c, n, g, first, on_row);
    if (!numbered) {
        g = Groups<K>{};
        g.overrun = true;
        return;
    }
    std::vector<std::pair<K, int32_t>> by_key(first.size());
    for (size_t id = 0; id < first.size(); ++id) by_key[id] = {first[id], static_cast<int32_t>(id)};
    sort_by_key(by_key);
    g.order.resize(by_key.size());
    g.keys.reserve(by_key.size());
    for (size_t r = 0; r < by_key.size(); ++r) {
        g.order[r] = by_key[r].second;
        g.keys.push_back(by_key[r].first);
    }
    g.hashed = true;
}

// The rows grouped by key; on_row(i, group) for each row with a key, in row
// order, so that a statistic can be taken in the same pass. Without Counts
// the hash road leaves rows empty (a statistic that counts itself).
// The rows grouped by the direct index of span s; false when a key read
// now is not in the span read before (X written meanwhile).
// The slots holding rows, in key order, and their keys.
template <class K>
void slots_in_order(const Span &s, Groups<K> &g) {
    for (uint64_t slot = 0; slot < s.width; ++slot) {
        if (!g.rows[slot]) continue;
        g.order.push_back(static_cast<int32_t>(slot));
        g.keys.push_back(key_at<K>(s, slot));
    }
}

// direct_groups with nothing else per row: each key's slot masked into a
// table of a power of two slots, so that a key whatever a writer made it
// counts inside the table, and one past the span shows in the slots' OR or in
// the table's tail, checked once after the loop. A double is truncated once
// by the processor's conversion, which flags an inexact result (a fraction)
// or an invalid one (out of range) in MXCSR, also read once after the loop
// (the caller's flags are put back as they were).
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
#if KX_X86
    constexpr unsigned kInvalid = 0x01, kInexact = 0x20, kAllFlags = 0x3f;
    const unsigned saved = kFloat ? _mm_getcsr() : 0;
    if constexpr (kFloat) _mm_setcsr(saved & ~kAllFlags);
#endif
    for (Ssize start = 0; start < n; start += kPollRows) {
#pragma GCC unroll 4
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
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
        if (seen > mask) break;  // a key outside the span: the count fails below
        poll_signals(kPollRows);
    }
#if KX_X86
    if constexpr (kFloat) {
        const unsigned flags = _mm_getcsr();
        _mm_setcsr(saved);
        if (flags & (kInvalid | kInexact)) return false;
    }
#endif
    if (seen > mask) return false;
    for (uint64_t slot = s.width; slot <= mask; ++slot)
        if (rows[slot]) return false;
    g.rows.resize(s.width);
    return true;
}

template <class K, bool Codes, class S, class OnRow>
bool direct_groups(Column<K, S> c, Ssize n, const Span &s, Groups<K> &g, OnRow &on_row) {
    if constexpr ((KX_X86 || std::is_integral_v<K>) && std::is_same_v<std::remove_cvref_t<OnRow>, NoRow>) {
        if (!direct_counts<Codes>(c, n, s, g)) return false;
        slots_in_order(s, g);
        return true;
    }
    if constexpr (Codes) g.code.resize(n);
    g.rows.assign(s.width, 0);
    const SlotOf<K> slot_of(s);
    int64_t *rows = g.rows.data();
    int32_t *code = g.code.data();
    // Cells updated through copies the loop keeps in registers, room made
    // first for every slot (each is inside the span): no size check a row.
    decltype(auto) row = [&]() -> decltype(auto) {
        if constexpr (requires { on_row.hot(); }) {
            on_row.reserve(s.width);
            return on_row.hot();
        } else {
            return (on_row);
        }
    }();
    for (Ssize start = 0; start < n; start += kPollRows) {
        bool bad = false;
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            K v = c[i];
            if (missing(v)) {
                if constexpr (Codes) code[i] = -1;
                continue;
            }
            const uint64_t slot = slot_of(v, bad);
            ++rows[slot];
            if constexpr (Codes) code[i] = static_cast<int32_t>(slot);
            row(i, static_cast<int32_t>(slot));
        }
        if (bad) return false;
        poll_signals(kPollRows);
    }
    slots_in_order(s, g);
    return true;
}

template <class K, bool Codes, class S, class OnRow = NoRow, bool Counts = true>
Groups<K> group_rows(Column<K, S> c, Ssize n, OnRow &&on_row = {}) {
    Groups<K> g;
    uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(4096, 2 * static_cast<uint64_t>(n)), uint64_t{1} << 22);
    if constexpr (std::is_integral_v<K> && std::is_same_v<std::remove_cvref_t<OnRow>, NoRow>) {
        const Span guess = guessed_span(c, n, limit);
        if (guess.ok && direct_counts<Codes>(c, n, guess, g)) {
            slots_in_order(guess, g);
            return g;
        }
        g = Groups<K>{};
    }
    Span s = span_of(c, n, limit);
    if (s.ok) {
        if (direct_groups<K, Codes>(c, n, s, g, on_row)) return g;
        // The keys changed under the run: grouped again through the hash,
        // which reads each key once.
        g = Groups<K>{};
        if constexpr (requires { on_row.clear(); }) on_row.clear();
    }
    hashed_groups<K, Counts>(c, n, g, on_row);
    return g;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One group's compensated sum, each update as the group-by mean makes it,
// in the values' own float type (float32 values are summed in float32).
template <class T>
struct MeanCellT {
    using Result = T;
    // A chain of dependent float operations: taken in a pass of its own, not
    // in the numbering's, whose lookups it would hold up.
    static constexpr bool kAfterNumbering = true;
    T sum = 0, comp = 0;
    int64_t nobs = 0;
    void add(T val) {
        ++nobs;
        T y = val - comp;
        T t = sum + y;
        comp = t - sum - y;
        if (comp != comp) comp = 0;  // an infinite value: keep the infinity, not NaN
        sum = t;
    }
    T result() const { return nobs ? sum / static_cast<T>(nobs) : std::numeric_limits<T>::quiet_NaN(); }
};
using MeanCell = MeanCellT<double>;

// One group's sample standard deviation by running mean and squared deviations.
struct StdCell {
    using Result = double;
    static constexpr bool kAfterNumbering = true;
    double mean = 0.0, m2 = 0.0;
    int64_t nobs = 0;
    void add(double val) {
        ++nobs;
        double old = mean;
        mean += (val - old) / static_cast<double>(nobs);
        m2 += (val - mean) * (val - old);
    }
    double result() const {
        auto ct = static_cast<double>(nobs);
        return nobs <= 1 ? kNaN : std::sqrt(m2 / (ct - 1.0));
    }
};

// One group's smallest (Max: largest) value; the first of equal values
// stays (0.0 before -0.0), as the group-by's strict comparison keeps it.
template <class T, bool Max>
struct ExtremeCell {
    using Result = T;
    static constexpr bool kAfterNumbering = false;
    // Whole numbers start from the far end of their range: no count, and one
    // min or max an update (equal whole values are the same bits).
    static constexpr bool kWhole = std::is_integral_v<T>;
    T best = !kWhole ? T{} : Max ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    int64_t nobs = 0;
    void add(T val) {
        if constexpr (kWhole) {
            best = Max ? std::max(best, val) : std::min(best, val);
        } else {
            const bool first = nobs++ == 0;
            const bool better = Max ? best < val : val < best;
            best = first | better ? val : best;  // a select: a new extreme comes at no set rate
        }
    }
    T result() const {
        if constexpr (std::is_floating_point_v<T>)
            if (!nobs) return std::numeric_limits<T>::quiet_NaN();
        return best;
    }
};

// Per group (in key order) the cell's result over the values of its rows,
// taken in the pass that groups them; NaN values are left out.
template <class Cell, class Values>
struct CellRows {
    static constexpr bool kAfterNumbering = Cell::kAfterNumbering;
    std::vector<Cell> cells = std::vector<Cell>(64);
    Values values;
    void operator()(Ssize i, int32_t gi) {
        if (static_cast<size_t>(gi) >= cells.size()) cells.resize(std::max<size_t>(gi + 1, 2 * cells.size()));
        auto val = values[i];
        if (val != val) return;
        cells[gi].add(val);
    }
    void prefetch(int32_t gi) const {
        if (static_cast<size_t>(gi) < cells.size()) __builtin_prefetch(&cells[gi], 1);
    }
    void clear() { cells.assign(64, Cell{}); }
    // Room for groups [0, k): the numbering loop asks as it adds a group.
    void reserve(size_t k) {
        if (k > cells.size()) cells.resize(std::max(k, 2 * cells.size()));
    }
    // The numbering loop's per-row update on copies of the cells' address
    // and the values' view, which it keeps in registers (a store to a cell
    // could otherwise be the vector's or the view's, read again each row).
    struct Hot {
        Cell *cells;
        Values values;
        void operator()(Ssize i, int32_t gi) const {
            auto val = values[i];
            if (val != val) return;
            cells[gi].add(val);
        }
    };
    Hot hot() { return {cells.data(), values}; }
};

template <class Cell, class K, class S, class Values>
std::vector<typename Cell::Result> cell_stats(Column<K, S> keys, Values values, Ssize n, Groups<K> &g) {
    CellRows<Cell, Values> rows{.values = values};
    g = group_rows<K, false, S, CellRows<Cell, Values> &, false>(keys, n, rows);
    std::vector<typename Cell::Result> out;
    out.reserve(g.order.size());
    for (int32_t gi : g.order) out.push_back(rows.cells[gi].result());
    return out;
}

// The median of a[0..n) (NaN for none); reorders a.
double median_of(double *a, Ssize n);

template <class Col>
std::vector<double> medians_of_copy(const std::vector<int32_t> &code, Col col, size_t slots,
                                    const std::vector<int32_t> &order);

// Each group's non-missing values in row order, then its median. `rows`,
// when given, counts each group's rows, none of whose values is missing.
template <class Col>
std::vector<double> medians(const std::vector<int32_t> &code, Col col, size_t slots,
                            const std::vector<int32_t> &order, const std::vector<int64_t> *rows = nullptr) {
    auto n = static_cast<Ssize>(code.size());
    std::vector<int64_t> start(slots + 1, 0);
    if (rows)
        std::copy(rows->begin(), rows->end(), start.begin() + 1);
    else
        for (Ssize from = 0; from < n; from += kPollRows) {
            for (Ssize i = from, stop = std::min(n, from + kPollRows); i < stop; ++i) {
                int32_t g = code[i];
                if (g >= 0 && !missing(static_cast<double>(col[i]))) ++start[g + 1];
            }
            poll_signals(kPollRows);
        }
    for (size_t g = 0; g < slots; ++g) start[g + 1] += start[g];
    std::vector<double> values(static_cast<size_t>(start[slots]));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (Ssize from = 0; from < n; from += kPollRows) {
        for (Ssize i = from, stop = std::min(n, from + kPollRows); i < stop; ++i) {
            int32_t g = code[i];
            if (g < 0) continue;
            auto val = static_cast<double>(col[i]);
            if (val != val) continue;
            // A value counted missing above and a number now (X written
            // meanwhile) finds its group full: the values are read once into
            // a copy of the column and the medians taken from it.
            if (__builtin_expect(fill[g] == start[g + 1], 0)) return medians_of_copy(code, col, slots, order);
            values[fill[g]++] = val;
        }
        poll_signals(kPollRows);
    }
    for (size_t g = 0; g < slots; ++g)
        if (fill[g] != start[g + 1]) return medians_of_copy(code, col, slots, order);  // and the other way round
    std::vector<double> out;
    out.reserve(order.size());
    for (int32_t g : order) out.push_back(median_of(values.data() + start[g], start[g + 1] - start[g]));
    return out;
}

template <class Col>
std::vector<double> medians_of_copy(const std::vector<int32_t> &code, Col col, size_t slots,
                                    const std::vector<int32_t> &order) {
    std::vector<double> own(code.size());
    for (size_t i = 0; i < own.size(); ++i) own[i] = static_cast<double>(col[static_cast<Ssize>(i)]);
    return medians(code, Column<double>{reinterpret_cast<const char *>(own.data()), sizeof(double)}, slots, order);
}

template <class T>
py::array to_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<Ssize>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// X as a 2-D array of an element type with_key_type takes, native byte
// order, with rows and at least `min_cols` columns; what pandas would make a
// frame of plain numeric columns labelled 0, 1, ... of. A bool X holds only
// the bytes 0 and 1 in the columns read (another byte is read apart by
// numpy and pandas).
std::optional<py::array> plain_matrix(py::handle X, Ssize min_cols);

// Every byte of a bool array (its first two columns) is 0 or 1.
bool plain_bools(const py::array &a);

// The module's pd is still the one kept at import.
bool pandas_bound();

// exact_texts: the keys, when objects, are all exact str, and the values,
// when objects, all exact float.
py::object make_series(py::array values, py::array keys, py::handle index_name, py::handle name,
                       bool exact_texts = false);

// on_hit(i, p) for each row, p its key's number in ids; false at the first
// key not there.
template <class Match, class Bits, class K, class S, class OnHit>
__attribute__((always_inline)) inline bool find_rows(const KeyBuckets<Bits> &ids, Column<K, S> rows, Ssize n,
                                                     OnHit &on_hit) {
    const auto lookup = ids.lookup();
    const bool large = ids.large();
    for (Ssize start = 0; start < n; start += kPollRows) {
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            if (large && i + kProbeAhead < n) lookup.prefetch(key_bits<S>(rows[i + kProbeAhead]));
            int32_t p = lookup.template find<Match>(key_bits<S>(rows[i]));
            if (p < 0) return false;
            on_hit(i, p);
        }
        poll_signals(kPollRows);
    }
    return true;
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

// on_hit(i, p) for each row i in order, p the position of its key in the
// table's keys; false (stopping at the first miss) when the table holds a
// missing or repeated key or some row's key is not in it.
// The table's keys are read again after their span and missing check (a
// key another thread changes meanwhile is then not found: false).
template <class K, class S, class OnHit>
bool find_positions(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n, OnHit &&on_hit) {
    for (Ssize j = 0; j < t; ++j)
        if (missing(table[j])) return false;
    uint64_t limit = std::max<uint64_t>(4096, 8 * static_cast<uint64_t>(t));
    Span s = span_of(table, t, limit);
    if (s.ok && t > 0) {
        std::vector<int32_t> dense(s.width + 1, -1);  // the last slot: a key outside the span
        for (Ssize j = 0; j < t; ++j) {
            const uint64_t slot = slot_in(table[j], s);
            if (slot == s.width || dense[slot] >= 0) return false;
            dense[slot] = static_cast<int32_t>(j);
        }
        return find_direct(dense.data(), s, rows, n, on_hit);
    }
    KeyBuckets<KeyBits<S>> ids(static_cast<size_t>(t));
    for (Ssize j = 0; j < t; ++j) {
        bool added;
        ids.template insert<MatchPlain>(key_bits<S>(table[j]), added);
        if (!added) return false;
    }
    if (auto r = simd::dispatch([&]<class Lv>(Lv) { return find_rows<MatchAt<Lv>>(ids, rows, n, on_hit); },
                                std::optional<bool>{}))
        return *r;
    return find_rows<MatchPlain>(ids, rows, n, on_hit);
}

// The positions find_positions meets, or nothing.
template <class K, class S>
std::optional<std::vector<int32_t>> positions(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n) {
    std::vector<int32_t> pos(static_cast<size_t>(n));
    if (!find_positions(table, t, rows, n, [&](Ssize i, int32_t p) { pos[i] = p; })) return std::nullopt;
    return pos;
}

// What the last fit kept of its rows for a lookup of the same rows right
// after (the appliers' fit then transform), one memo per Kept type: taken
// out by the next lookup whatever it asks, dropped with the table it was made
// for, and never kept for more than kMaxRows rows, so that a fitted object
// kept for serving does not hold four bytes per fitted row. Only a hint: the
// lookup checks each row against the table before taking it.
template <class Kept, Ssize kMaxRows = std::numeric_limits<Ssize>::max()>
class LastFit {
 public:
    static void keep(py::handle table, Ssize rows, Kept &&kept) {
        LastFit &f = now();
        f = LastFit{};
        if (rows > kMaxRows) return;
        static auto *forget = new py::cpp_function([](py::handle ref) {
            LastFit &was = now();
            if (was.table_.is(ref)) was = LastFit{};
        });
        f.table_ = py::weakref(table, *forget);
        f.rows_ = rows;
        f.kept_ = std::make_shared<const Kept>(std::move(kept));
    }
    // The kept rows when they are of this table and as many as n.
    static std::shared_ptr<const Kept> take(py::handle table, Ssize n) {
        LastFit f = std::exchange(now(), LastFit{});
        if (!f.table_ || !f.kept_ || f.rows_ != n || !f.table_().is(table)) return {};
        return f.kept_;
    }
    // Whether a memo is held now (for tests of the bound).
    static bool held() { return static_cast<bool>(now().kept_); }

 private:
    static LastFit &now() {
        static auto *kept = new LastFit;  // never destroyed: no Python calls at exit
        return *kept;
    }
    py::object table_;  // a weak reference to the series
    Ssize rows_ = 0;
    std::shared_ptr<const Kept> kept_;
};

// A plain series of numpy dtypes, its keys of element type `keys`: its index
// and values as one-dimensional arrays. attrs and flags would ride along onto
// a looked-up series, so only tables without them qualify.
struct PlainTable {
    py::array keys, values;
};
std::optional<PlainTable> plain_table(py::handle table, np::Elem keys);

// A plain series whose index is of object dtype and whose values are of a
// numpy dtype native_lookup reads or of object dtype (the cells not checked).
std::optional<PlainTable> plain_text_table(py::handle table);

// X as a 2-D object array with rows and at least `min_cols` columns.
std::optional<py::array> text_matrix(py::handle X, Ssize min_cols);

// The table and the lookup of an object X whose keys are all exact str;
// nothing for any other cell (native_texts.cpp).
std::optional<py::object> text_table(const py::array &a, NativeStat stat);
std::optional<py::object> text_lookup(py::handle table, const py::array &a);

// A table native_lookup can read with float64 values.
std::optional<PlainTable> plain_float_table(py::handle table, np::Elem keys);

inline double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace kx::quanteth::tables
