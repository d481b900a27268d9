#include "kx/distinct.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kx/hash.hpp"
#include "kx/numpy.hpp"
#include "kx/signals.hpp"
#include "kx/simd.hpp"

namespace kx {

namespace {

using hash::MatchPlain;

// The process's mix (one-to-one: equal mixes mean equal keys).
inline uint64_t mix(uint64_t x) {
    return hash::mix()(x);
}

// NaN payloads all map to one key; -0.0 maps to 0.0.
inline uint64_t float_key(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    if (v == 0.0) return 0;
    return std::bit_cast<uint64_t>(v);
}

// The partitions taking a column's mixes at once (counted without the GIL:
// under a lock of its own).
Road g_partitions_road("distinct count: partitions of the column");
// Whole values in a small range counted by the table indexed by value.
Road g_value_table_road("distinct count: table by value");
std::mutex g_road_lock;

// Top bits of the mix that split the keys of count_mixed into buckets: a
// bucket's table stays in the first cache levels, and the scatter writes
// 2^11 streams at most until the buckets outgrow the second level (more
// streams cost more than the smaller tables save).
int bucket_bits(size_t n) {
    int bits = 1;
    while (bits < 16 && (n >> bits) > (bits < 11 ? 2048 : 65536)) ++bits;
    return bits;
}

// Room for many keys that are all written before they are read: not
// cleared, and in large pages where the system gives them on request
// (fewer faults on first touch).
std::unique_ptr<uint64_t[]> room_for(size_t n) {
    std::unique_ptr<uint64_t[]> room(new uint64_t[n]);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kPage = uintptr_t{1} << 21;
    const auto at = reinterpret_cast<uintptr_t>(room.get());
    const uintptr_t a = (at + kPage - 1) & ~(kPage - 1), e = (at + n * sizeof(uint64_t)) & ~(kPage - 1);
    if (e > a + 4 * kPage) madvise(reinterpret_cast<void *>(a), e - a, MADV_HUGEPAGE);  // advice only
#endif
    return room;
}

// Exact count of the distinct values among n keys, h(i) the i-th one mixed
// (so equal mixed values mean equal keys): partition by the top bits into
// cache-sized buckets, then count each bucket in one small table that is
// never cleared (an entry belongs to the current bucket only if its top bits
// say so), indexed by the bits below the partition's. A probe runs through
// at most hash::kMaxSlots slots: a bucket whose keys pile up is sorted and
// counted instead.
template <class Mixed>
size_t count_mixed(size_t n, Mixed h, size_t stop_at) {
    const int bits = bucket_bits(n);
    const size_t nb = size_t{1} << bits;
    const int shift = 64 - bits;

    std::vector<size_t> start(nb + 1, 0);
    polled_rows(0, static_cast<py::ssize_t>(n), [&](py::ssize_t a, py::ssize_t e) {
        for (py::ssize_t i = a; i < e; ++i) ++start[(h(i) >> shift) + 1];
    });
    size_t largest = 0;
    for (size_t b = 0; b < nb; ++b) {
        largest = std::max(largest, start[b + 1]);
        start[b + 1] += start[b];
    }
    const std::unique_ptr<uint64_t[]> room = room_for(n);
    uint64_t *const part = room.get();
    // h may read the caller's column again, which another thread may have
    // written since the sizes were counted: a bucket takes no more keys than
    // its room, and is read up to where it was written (`end`).
    std::vector<size_t> end(start.begin(), start.end() - 1);
    polled_rows(0, static_cast<py::ssize_t>(n), [&](py::ssize_t a, py::ssize_t e) {
        for (py::ssize_t i = a; i < e; ++i) {
            const uint64_t x = h(i);
            const size_t b = x >> shift;
            if (end[b] < start[b + 1]) part[end[b]++] = x;
        }
    });

    int cap_bits = 4;
    while ((size_t{1} << cap_bits) < largest * 2) ++cap_bits;
    // Indexed by the bits below the partition's; a slot of another bucket is free.
    hash::Slots<uint64_t> table(size_t{1} << cap_bits);
    size_t total = 0;
    bool zero = false;
    for (size_t b = 0; b < nb; ++b) {
        const size_t before = total;
        const bool zero_before = zero;
        bool overran = false;
        for (size_t i = start[b]; i < end[b] && !overran; ++i) {
            const uint64_t x = part[i];
            if (x == 0) {
                total += !zero;
                zero = true;
                continue;
            }
            const auto f = table.find(
                x << bits, [&](uint64_t s) { return s == 0 || (s >> shift) != b; }, [&](uint64_t s) { return s == x; });
            if (!f.slot) {
                overran = true;
            } else if (!f.same) {
                *f.slot = x;
                ++total;
            }
        }
        if (overran) {
            // The bucket counted again in order; its entries in the table
            // are stale for the buckets after it.
            hash::note_overrun();
            total = before;
            zero = zero_before;
            uint64_t *p = part + start[b], *e = part + end[b];
            std::sort(p, e);
            total += static_cast<size_t>(std::unique(p, e) - p);
            if (p != e && *p == 0) {
                total -= zero;
                zero = true;
            }
        }
        poll_signals(static_cast<py::ssize_t>(end[b] - start[b]));
        if (total >= stop_at) return stop_at;
        // What is left can't reach the threshold: the count is exact enough.
    }
    return total;
}

// count_mixed over mixes already gathered: compiled once, out of line, since
// the hashed count that spills here is entered at each vector level by
// simd::at, which inlines everything it reaches (the partitions, their sort)
// into each copy, and no vector level speeds up this scalar pass.
[[gnu::noinline]] size_t count_gathered(const std::vector<uint64_t> &h, size_t stop_at) {
    return count_mixed(h.size(), [&](py::ssize_t j) { return h[j]; }, stop_at);
}

// Up to this many distinct values a single table stays in cache.
constexpr size_t kDirectLimit = 1 << 13;
// Thresholds up to this one are met or not within a few rows on most
// columns: the counts that take them stop as soon as they are met.
constexpr size_t kSmallThreshold = 1024;

// A pattern float_key never gives (a signalling NaN's): the empty slot of a
// table of float keys, which then needs no case apart for key 0.
constexpr uint64_t kNoFloatKey = 0x7ff0000000000001ULL;

// A set of keys that stays small, for passes that read every value of a
// column: the core's buckets at most half full, so a key is nearly always
// found in its home bucket.
using FewKeys = hash::Buckets<uint64_t>;

// Counting starts at `from` >= 1: every value before it has v[0]'s key,
// and stops before row `rows`. Past kDirectLimit values (or when every mix
// of the set overran) the rest is counted by partitions.
template <class Match, class T, class Key>
size_t count_hashed(const np::View1D<T> &v, size_t stop_at, Key key, py::ssize_t from, py::ssize_t rows) {
    const py::ssize_t n = rows;
    FewKeys set(std::min<size_t>({static_cast<size_t>(n), stop_at, 256}));
    bool added;
    set.insert<MatchPlain>(key(v[0]), added);
    if (set.size() >= stop_at) return stop_at;
    py::ssize_t i = from;
    bool spilled = false;
    // A key already in its home bucket is found through a copy of the
    // table's fields in registers; only the others take insert, whose
    // stores would make the loop reload every field on each row.
    auto probe = set.probe();
    const char *p = v.data();
    const py::ssize_t stride = v.stride();
    for (py::ssize_t polled = i; i < n; ++i) {
        if (i - polled >= kPollRows) {
            poll_signals(i - polled);
            polled = i;
        }
        const uint64_t k = key(np::load<T>(p + i * stride));
        if (probe.template holds<Match>(k)) continue;
        if (set.template insert<Match>(k, added) < 0) {
            spilled = true;  // v[i] not counted
            break;
        }
        probe = set.probe();
        if (added) {
            if (set.size() >= stop_at) return stop_at;
            if (set.size() > kDirectLimit) break;
        }
    }
    if (i >= n) return set.size();
    std::vector<uint64_t> h;
    h.reserve(set.size() + static_cast<size_t>(n - i));
    set.for_each([&](uint64_t k, int32_t) { h.push_back(mix(k)); });
    if (!spilled) ++i;
    polled_rows(i, n, [&](py::ssize_t a, py::ssize_t e) {
        for (py::ssize_t j = a; j < e; ++j) h.push_back(mix(key(v[j])));
    });
    return count_gathered(h, stop_at);
}

// Distinct bits of a hash bitmap are a lower bound of the distinct values
// (equal values set the same bit): for mostly distinct columns this proves
// `stop_at` at a fraction of the cost of an exact count. The bound, or 0
// when the bitmap could not reach `stop_at` (and is not built).
template <class T, class Key>
size_t distinct_by_bitmap(const np::View1D<T> &v, size_t stop_at, Key key) {
    const size_t n = static_cast<size_t>(v.size());
    int log_bits = 16;
    while ((size_t{1} << log_bits) < n * 4 && log_bits < 27) ++log_bits;
    const size_t bits = size_t{1} << log_bits;
    if (stop_at > bits / 4) return 0;  // too many collisions to get there
    std::vector<uint64_t> bitmap(bits / 64, 0);
    const int shift = 64 - log_bits;
    const hash::Mix m = hash::mix();
    polled_rows(0, static_cast<py::ssize_t>(n), [&](py::ssize_t a, py::ssize_t e) {
        for (py::ssize_t i = a; i < e; ++i) {
            const size_t p = m(key(v[i])) >> shift;  // the top bits of the mix
            bitmap[p >> 6] |= uint64_t{1} << (p & 63);
        }
    });
    size_t set = 0;
    for (uint64_t w : bitmap) set += std::popcount(w);
    return set;
}

// Whether the first rows look as distinct as `stop_at` asks of the whole
// column, by linear counting over a small bitmap of their hashes (rows seen
// later repeat earlier ones at least as often, so a column whose head falls
// short rarely gets there).
template <class T, class Key>
bool head_looks_distinct(const np::View1D<T> &v, size_t stop_at, Key key) {
    constexpr int kLogBits = 14;
    constexpr double m = double(size_t{1} << kLogBits);
    const size_t n = static_cast<size_t>(v.size()), head = std::min<size_t>(n, 4096);
    const double share = static_cast<double>(stop_at) / static_cast<double>(n);
    uint64_t bitmap[(size_t{1} << kLogBits) / 64] = {};
    size_t set = 0;  // bits set, counted as they are
    const hash::Mix mixer = hash::mix();
    // The first 256 rows, then the rest of the head only if they were
    // distinct enough: a column of few values costs a few hundred hashes.
    for (size_t i = 0, end = std::min<size_t>(head, 256);; end = head) {
        for (; i < end; ++i) {
            const size_t p = mixer(key(v[static_cast<py::ssize_t>(i)])) >> (64 - kLogBits);
            const uint64_t bit = uint64_t{1} << (p & 63);
            set += (bitmap[p >> 6] & bit) == 0;
            bitmap[p >> 6] |= bit;
        }
        const double distinct = -m * std::log1p(-static_cast<double>(set) / m);
        if (distinct < static_cast<double>(i) * share) return false;
        if (i == head) return true;
    }
}

// Small integer ranges: mark seen values in a byte table and count the
// marks; the count stops at `stop_at`. The range is guessed from a prefix
// and widened; a value outside it sends the column to the general path. The
// values are read as unsigned bits with `flip` (a signed column's sign bit,
// else 0) turned, which orders them as their values: one instantiation
// serves both signednesses.
template <class U>
[[gnu::noinline]] std::optional<size_t> count_small_range(const np::View1D<U> &v, U flip, size_t stop_at) {
    static_assert(std::is_unsigned_v<U>);
    const py::ssize_t n = v.size();
    const py::ssize_t head = std::min<py::ssize_t>(n, 4096);
    U lo = static_cast<U>(v[0] ^ flip), hi = lo;
    for (py::ssize_t i = 1; i < head; ++i) {
        const U x = static_cast<U>(v[i] ^ flip);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const uint64_t span = static_cast<uint64_t>(hi - lo);
    const uint64_t limit = std::max<uint64_t>(uint64_t{1} << 16, 4 * static_cast<uint64_t>(n));
    if (span >= limit / 4 || span >= (uint64_t{1} << 24)) return std::nullopt;
    // Widen by the span on both sides (clamped to the type's range).
    const uint64_t pad = span + 64, top = std::numeric_limits<U>::max();
    const U base = lo >= pad ? static_cast<U>(lo - pad) : U{0};
    const U last = top - hi >= pad ? static_cast<U>(hi + pad) : static_cast<U>(top);
    const uint64_t range = static_cast<U>(last - base);
    std::vector<uint8_t> seen(range + 1, 0);
    // Locals, not the view's members: a byte store may alias anything, and
    // would make the loop reload them on every value.
    const char *p = v.data();
    const py::ssize_t stride = v.stride();
    uint8_t *marks = seen.data();
    // Turning the top bit adds it (mod 2^bits): the flip folds into the base.
    const U from = static_cast<U>(base - flip);
    // Under a threshold of the small road, each value is counted when its mark
    // is first set (a block's own count: a local the byte stores cannot
    // alias); under a large one, the marks are summed at the end (the load
    // before each store cost a third more).
    const auto walk = [p, stride, marks, from, range, n, stop_at, &seen]<bool Counted>() -> std::optional<size_t> {
        size_t count = 0;
        for (py::ssize_t start = 0, stop; start < n; start = stop) {
            stop = std::min(n, start + kPollRows);
            size_t added = 0;
            for (py::ssize_t i = start; i < stop; ++i) {
                const U d = static_cast<U>(np::load<U>(p + i * stride) - from);
                if (d > range) return std::nullopt;
                if constexpr (Counted) added += marks[d] ^ 1u;
                marks[d] = 1;
            }
            if ((count += added) >= stop_at) return stop_at;
            poll_signals(stop - start);
        }
        if constexpr (!Counted)
            for (uint8_t s : seen) count += s;
        return count;
    };
    return stop_at <= kSmallThreshold ? walk.template operator()<true>() : walk.template operator()<false>();
}

// Marks the rows from i on while each is a whole value in [base, top]: the
// first row that is not (NaN, a fraction, a value outside), or stop, and
// (Counted) the values marked for the first time. A loop with no call
// inside: in the loop that calls, the row index lived on the stack, a store
// and a reload on every row. Inlined, so that it runs at the caller's vector
// level (a call into code of another level costs a state switch at each row
// of fractions).
struct Marked {
    py::ssize_t row;
    size_t added;  // marks set that were not
};
template <class T, bool Counted>
[[gnu::always_inline]] inline Marked mark_whole(const char *p, py::ssize_t stride, py::ssize_t i, py::ssize_t stop,
                                                double base, double top, int64_t ibase, uint8_t *marks) {
    size_t added = 0;
    for (; i < stop; ++i) {
        const double x = static_cast<double>(np::load<T>(p + i * stride));
        if (!(x >= base && x <= top)) break;
        const auto w = static_cast<int64_t>(x);  // in range: |x| stays far below 2^63
        if (static_cast<double>(w) != x) break;
        uint8_t &mark = marks[static_cast<size_t>(w - ibase)];
        if constexpr (Counted) added += mark ^ 1u;
        mark = 1;
    }
    return {i, added};
}

// Whole-valued floats in a small range (integer codes held as floats): the
// same byte table, indexed by the value. NaNs count as one more value, -0.0
// marks the entry of 0.0. Wholeness is tested on the value itself (its offset
// from the table's base may round a near-whole value onto a whole one); the
// values that are not whole (arithmetic residue such as 3.0000000000000004)
// are counted apart by their exact keys, as long as they stay few. A value
// outside the range, or too many fractions (in the first rows already, where
// each would cost a hashed probe on top of the table's test), sends the
// column to the general path.
// Entered at a vector level by hash::with_match: a function of its own,
// whose locals stay in registers (inlined into count_view they were spilled).
template <class Match, class T>
std::optional<size_t> count_whole_range(const np::View1D<T> &v, size_t stop_at) {
    const py::ssize_t n = v.size();
    const py::ssize_t head = std::min<py::ssize_t>(n, 4096);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    py::ssize_t parts = 0;
    for (py::ssize_t i = 0; i < head; ++i) {
        const double x = static_cast<double>(v[i]);
        if (x != x) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        parts += x != std::floor(x);
    }
    if (!(lo <= hi) || lo < -1e15 || hi > 1e15 || parts > head / 16) return std::nullopt;
    const double span = hi - lo;
    const double limit = std::max(65536.0, 4.0 * static_cast<double>(n));
    if (span >= limit / 4 || span >= 16777216.0) return std::nullopt;
    const double base = std::floor(lo - span - 64), top = std::ceil(hi + span + 64);
    const auto range = static_cast<size_t>(top - base);
    const auto ibase = static_cast<int64_t>(base);
    std::vector<uint8_t> seen(range + 1, 0);
    FewKeys fractions;
    bool nan = false;
    const char *p = v.data();  // locals, as in count_small_range
    const py::ssize_t stride = v.stride();
    uint8_t *marks = seen.data();
    // Counted as count_small_range counts.
    const auto walk = [p, stride, marks, base, top, ibase, n, stop_at, &seen, &fractions, &nan]<bool Counted>()
        -> std::optional<size_t> {
        size_t whole = 0;
        for (py::ssize_t start = 0, stop; start < n; start = stop) {
            stop = std::min(n, start + kPollRows);
            for (py::ssize_t i = start;; ++i) {
                const Marked m = mark_whole<T, Counted>(p, stride, i, stop, base, top, ibase, marks);
                whole += m.added;
                if ((i = m.row) == stop) break;
                const double x = static_cast<double>(np::load<T>(p + i * stride));
                if (x != x) {
                    nan = true;
                } else if (!(x >= base && x <= top)) {
                    return std::nullopt;
                } else {  // a fraction
                    bool added;
                    if (fractions.template insert<Match>(float_key(x), added) < 0 || fractions.size() > kDirectLimit)
                        return std::nullopt;
                }
            }
            if (whole + nan + fractions.size() >= stop_at) return stop_at;
            poll_signals(stop - start);
        }
        if constexpr (!Counted)
            for (uint8_t s : seen) whole += s;
        return whole + nan + fractions.size();
    };
    return stop_at <= kSmallThreshold ? walk.template operator()<true>() : walk.template operator()<false>();
}

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 8, uint64_t,
                                  std::conditional_t<sizeof(T) == 4, uint32_t,
                                                     std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;

// Whether `bytes` bytes at p (a multiple of 256) all repeat the vector-wide
// pattern at pat: four loads in flight per step, so the pass streams at the
// memory's pace.
template <class Lv>
bool repeats(const char *p, size_t bytes, const char *pat) {
    using L = typename Lv::template L<uint64_t>;
    const typename L::V k = L::load(pat);
    typename L::V acc = L::zero();
    for (size_t i = 0; i < bytes; i += 4 * Lv::bytes) {
        const typename L::V a = L::bit_xor(L::load(p + i), k);
        const typename L::V b = L::bit_xor(L::load(p + i + Lv::bytes), k);
        const typename L::V c = L::bit_xor(L::load(p + i + 2 * Lv::bytes), k);
        const typename L::V d = L::bit_xor(L::load(p + i + 3 * Lv::bytes), k);
        acc = L::bit_or(acc, L::bit_or(L::bit_or(a, b), L::bit_or(c, d)));
    }
    return L::all_zero(acc);
}

// The index of the first value whose key differs from the first's (the
// size when there is none). The bits are compared a block at a time (a loop
// the compiler vectorises), the keys only where the bits differ (another NaN
// payload, -0.0 against 0.0).
template <class T, class Key>
py::ssize_t first_unlike(const np::View1D<T> &v, Key key) {
    using Bits = BitsOf<T>;
    const py::ssize_t n = v.size();
    const T first = v[0];
    const Bits b0 = std::bit_cast<Bits>(first);
    const uint64_t k0 = key(first);
    constexpr py::ssize_t kBlock = 512;
    py::ssize_t i = 1;
    // A column that is not constant mostly shows it in its first rows: no
    // block of them read first.
    for (const py::ssize_t head = std::min<py::ssize_t>(n, 16); i < head; ++i) {
        const T x = v[i];
        if (std::bit_cast<Bits>(x) != b0 && key(x) != k0) return i;
    }
    if (v.stride() == static_cast<py::ssize_t>(sizeof(T))) {
        const char *p = v.data();
        // Every 64 bytes of a constant run are the first value's bits repeated.
        alignas(64) char pat[64];
        for (size_t k = 0; k < sizeof pat; k += sizeof(T)) std::memcpy(pat + k, &b0, sizeof(T));
        i = simd::dispatch(
            [&]<class Lv>(Lv) {
                py::ssize_t j = i;
                for (; j + kBlock <= n; j += kBlock)
                    if (!repeats<Lv>(p + j * static_cast<py::ssize_t>(sizeof(T)), kBlock * sizeof(T), pat)) break;
                return j;
            },
            i);
        while (i + kBlock <= n) {
            Bits diff = 0;
            for (py::ssize_t j = 0; j < kBlock; ++j)
                diff |= static_cast<Bits>(np::load<Bits>(p + (i + j) * sizeof(T)) ^ b0);
            if (diff) break;
            i += kBlock;
        }
    }
    py::ssize_t unlike = n;
    polled_rows(i, n, [&](py::ssize_t start, py::ssize_t stop) __attribute__((always_inline)) {
        for (py::ssize_t j = start; j < stop; ++j) {
            const T x = v[j];
            if (std::bit_cast<Bits>(x) != b0 && key(x) != k0) {
                unlike = j;
                return false;
            }
        }
        return true;
    });
    return unlike;
}

// 8- and 16-bit keys: a byte a value in a table of every value, filled in
// one pass (the count checked against `stop_at` after each block). A
// constant column is told first, at memory speed.
template <class U, class Key>
size_t count_narrow(const np::View1D<U> &v, size_t stop_at, Key key, const np::Unmoved &kept) {
    static_assert(std::is_unsigned_v<U> && sizeof(U) <= 2);
    const py::ssize_t n = v.size();
    SignalWatch watch([&] { kept.check(); });  // the GIL released; Ctrl-C stops the count
    if (first_unlike(v, key) == n) return 1;
    if (stop_at <= 2) return stop_at;
    std::vector<uint8_t> seen(size_t{1} << (8 * sizeof(U)), 0);
    const char *p = v.data();  // locals, as in count_small_range
    const py::ssize_t stride = v.stride();
    uint8_t *marks = seen.data();
    size_t count = 0;
    const bool below = polled_rows(0, n, [p, stride, marks, stop_at, &count](py::ssize_t start, py::ssize_t stop) __attribute__((always_inline)) {
        size_t c = count;
        for (py::ssize_t i = start; i < stop; ++i) {
            const U x = np::load<U>(p + i * stride);
            c += marks[x] == 0;
            marks[x] = 1;
        }
        count = c;
        return c < stop_at;
    });
    return below ? count : stop_at;
}

// The count when it stays small enough for one table in cache; nothing once
// it outgrows it (or reaches `stop_at`, then `stop_at`). Values before
// `from` all have v[0]'s key. `at_least` (a bitmap's bound, or 0) sizes the
// table at once: growing it by doubling cost more than all its probes.
template <class Match, class T, class Key>
std::optional<size_t> count_few(const np::View1D<T> &v, size_t stop_at, Key key, py::ssize_t from,
                                size_t at_least) {
    const py::ssize_t n = v.size();
    FewKeys set(std::clamp<size_t>(at_least, 512, kDirectLimit));
    bool added;
    set.insert<MatchPlain>(key(v[0]), added);
    auto probe = set.probe();
    bool reached = false;  // stopped at stop_at; stopped otherwise: outgrown
    const bool all = polled_rows(from, n, [&](py::ssize_t start, py::ssize_t stop) __attribute__((always_inline)) {
        for (py::ssize_t i = start; i < stop; ++i) {
            const uint64_t k = key(v[i]);
            if (__builtin_expect(probe.template find<Match>(k) >= 0, 1)) continue;
            if (set.template insert<Match>(k, added) < 0) return false;
            if (added) {
                if (set.size() >= stop_at) return !(reached = true);
                if (set.size() > kDirectLimit) return false;
            }
            probe = set.probe();
        }
        return true;
    });
    if (all) return set.size();
    return reached ? std::optional<size_t>(stop_at) : std::nullopt;
}

// `flip`: count_small_range's, for an integer column.
template <class T, class Key>
size_t count_view(np::View1D<T> v, size_t stop_at, Key key, const np::Unmoved &kept, uint64_t flip = 0) {
    const size_t n = static_cast<size_t>(v.size());
    if (stop_at == 0) return 0;
    // A column of wide rows that must be read in full is packed once: the
    // passes below then stream contiguous memory instead of a cache line per
    // value.
    const py::ssize_t stride = v.stride() < 0 ? -v.stride() : v.stride();
    const bool pack = stride > static_cast<py::ssize_t>(4 * sizeof(T)) && n > 4096 && stop_at > kSmallThreshold;
    py::array_t<T> packed;
    np::View1D<T> source = v;
    if (pack) {
        packed = py::array_t<T>(static_cast<py::ssize_t>(n));
        v = np::View1D<T>(packed);
    }
    SignalWatch watch([&] { kept.check(); });  // the GIL released; Ctrl-C stops the count
    // A constant column must be read in full: read it at memory speed. Where
    // it stops, two distinct values are known and the count goes on from there.
    const py::ssize_t from = first_unlike(source, key);
    if (static_cast<size_t>(from) == n) return 1;
    if (stop_at <= 2) return stop_at;
    // One call site of the hashed count, so that its loop is compiled once
    // for each level.
    auto hashed = [&](const np::View1D<T> &rows, py::ssize_t upto) {
        return hash::with_match([&]<class M>(M) { return count_hashed<M>(rows, stop_at, key, from, upto); });
    };
    // Whole values in a small range, counted by a table indexed by value
    // (a store a row, where a hashed probe costs several times more).
    auto by_range = [&](const np::View1D<T> &rows) {
        std::optional<size_t> c;
        if constexpr (std::is_integral_v<T>)
            c = count_small_range(rows, static_cast<T>(flip), stop_at);
        else
            c = hash::with_match([&]<class M>(M) { return count_whole_range<M>(rows, stop_at); });
        if (c) {
            std::lock_guard<std::mutex> held(g_road_lock);
            g_value_table_road.taken();
        }
        return c;
    };
    // A small threshold is met (or not) early: count directly. A column with
    // many values meets it within its first rows; one that doesn't there
    // holds few values, which the range table may count at once.
    if (stop_at <= kSmallThreshold || n <= 4096) {
        constexpr py::ssize_t kHead = 1024;
        if (static_cast<py::ssize_t>(n) > 4 * kHead) {
            if (hashed(source, kHead) >= stop_at) return stop_at;
            if (auto c = by_range(source)) return std::min(*c, stop_at);
        }
        return hashed(source, static_cast<py::ssize_t>(n));
    }
    if (pack) {
        T *out = packed.mutable_data();
        for (size_t i = 0; i < n; ++i) out[i] = source[static_cast<py::ssize_t>(i)];
    }
    // A mostly distinct column: the bitmap proves a large threshold in one
    // pass, where each exact count below would fill a table before giving up.
    std::optional<size_t> at_least;  // the bitmap's bound, once built
    if (head_looks_distinct(v, stop_at, key) && *(at_least = distinct_by_bitmap(v, stop_at, key)) >= stop_at)
        return stop_at;
    if (auto c = by_range(v)) return std::min(*c, stop_at);
    // Few distinct values: one pass over one small table answers exactly
    // (not tried when the bitmap already found more than it holds).
    if (!at_least || *at_least <= kDirectLimit)
        if (auto c = hash::with_match(
                [&]<class M>(M) { return count_few<M>(v, stop_at, key, from, at_least.value_or(0)); }))
            return *c;
    if (!at_least) at_least = distinct_by_bitmap(v, stop_at, key);
    if (*at_least >= stop_at) return stop_at;
    // More values than one table holds: the partitions take the column's
    // mixes at once (no table filled first, no copy of the mixes).
    if (*at_least > kDirectLimit) {
        {
            std::lock_guard<std::mutex> held(g_road_lock);
            g_partitions_road.taken();
        }
        const hash::Mix m = hash::mix();
        return count_mixed(n, [&](py::ssize_t j) { return m(key(v[j])); }, stop_at);
    }
    return hashed(v, static_cast<py::ssize_t>(n));
}

}  // namespace

std::optional<size_t> count_distinct(py::handle column, size_t stop_at) {
    auto ident = [](auto x) { return static_cast<uint64_t>(x); };
    auto fkey = [](auto x) { return float_key(static_cast<double>(x)); };
    // Any other input (a subclass, another dtype, swapped bytes) takes numpy's road.
    return np::gate_visit<np::Numeric, 1>(column, [&]<class T>(np::View1D<T> v) -> size_t {
        if (v.size() == 0) return 0;
        // Read in place: a signal handler that moved the column at a poll fails the count.
        const np::Unmoved kept(py::reinterpret_borrow<py::array>(column), "distinct count");
        if constexpr (std::is_floating_point_v<T>) {
            return count_view(v, stop_at, fkey, kept);
        } else {
            // An integer column counted as the unsigned type's bits (a
            // bool's raw bytes, as numpy's unique sees them).
            using U = std::make_unsigned_t<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
            if constexpr (sizeof(T) <= 2)
                return count_narrow(v.template as<U>(), stop_at, ident, kept);
            else
                return count_view(v.template as<U>(), stop_at, ident, kept,
                                  std::is_signed_v<T> ? uint64_t{1} << (8 * sizeof(T) - 1) : 0);
        }
    });
}

size_t distinct_count(py::handle column, size_t stop_at) {
    if (auto n = count_distinct(column, stop_at)) return *n;
    return py::len(module_global("np"_id).attr("unique"_id)(column));
}

size_t logged_distinct_count(py::handle column, size_t stop_at) {
    try {
        return distinct_count(column, stop_at);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        Logger log;
        log.error(py::str("exception "), e.value());
        log.debug(py::type::handle_of(column));
        log.debug(column);
        py::object nulls;
        try {
            nulls = PyObject_HasAttr(column.ptr(), "isnull"_id.ptr())
                        ? column.attr("isnull"_id)().attr("any"_id)()
                        : module_global("pd"_id).attr("isnull"_id)(column).attr("any"_id)();
        } catch (py::error_already_set &) {
            nulls = py::str("<no null summary>");
        }
        log.debug(nulls);
        throw;
    }
}

}  // namespace kx
