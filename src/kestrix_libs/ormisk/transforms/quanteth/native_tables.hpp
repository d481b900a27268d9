// The grouping of rows by key for the native tables (pandas_boundary.cpp,
// native_tables.cpp, native_texts.cpp, native_pairs.cpp): through the
// direct index (direct_index.hpp) or the hash (kx/hash.hpp), and the
// lookup of keys in a table. The pieces they share are in headers by topic,
// all included here: key columns and groups (key_columns.hpp), the order of
// keys (key_order.hpp), the statistics (group_stats.hpp), the last fit's
// rows (last_fit.hpp) and the pandas boundary (table_boundary.hpp).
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
#include "direct_index.hpp"
#include "group_stats.hpp"
#include "key_columns.hpp"
#include "key_order.hpp"
#include "last_fit.hpp"
#include "quanteth.hpp"
#include "table_boundary.hpp"

namespace kx::quanteth::tables {

// The hash of the core (kx/hash.hpp): key bits to ids in first-seen order.
template <class Bits>
using KeyBuckets = hash::Buckets<Bits>;
using hash::MatchAt;
using hash::MatchPlain;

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

// What the hash road's loop updates per row: the statistic's own view when
// it has one.
template <class OnRow>
auto hot_cells(OnRow &on_row) {
    if constexpr (requires { on_row.hot(); })
        return on_row.hot();
    else
        return std::ref(on_row);
}

// A row's update of the statistic: the settled one (CellRows::settled) when
// the statistic has one and its groups have had many rows each.
template <class Cells>
__attribute__((always_inline)) inline void update(Cells &cells, bool settled, Ssize i, int32_t id) {
    if constexpr (requires { cells.settled(i, id); }) {
        if (settled) return cells.settled(i, id);
    }
    cells(i, id);
}

// Whether `rows` rows spread over `groups` groups make many rows a group.
inline bool settled_groups(Ssize rows, size_t groups) {
    return rows >= kSettledRows * static_cast<Ssize>(groups);
}

// Rows [from, n) with a key: their count and on_row, in row order, their
// groups (in code) known. Groups come in no order: a later row's count and
// cells are asked for early.
template <bool Counts, class K, class OnRow>
void visit_numbered(Ssize from, Ssize n, Groups<K> &g, OnRow &&on_row, bool settled) {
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
            update(on_row, settled, i, id);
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
    bool settled = false;  // the groups so far have had many rows each
    while (i < n && !ids.large()) {
        if (i - polled >= kPollRows) {
            poll_signals(i - polled);
            polled = i;
            settled = settled_groups(i, ids.size());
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
                settled = settled_groups(i, ids.size());
                break;  // the hash grows only here
            }
            code[i] = id;
            if constexpr (Counts) ++counts[id];
            if (!split) update(cells, settled, i, id);
        }
    }
    if (split) {
        settled = settled_groups(i, ids.size());
        for (Ssize j = 0; j < i; ++j)
            if (code[j] >= 0) update(on_row, settled, j, code[j]);
    }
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
        visit_numbered<Counts>(from, n, g, on_row, settled_groups(n, ids.size()));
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
template <class K, bool Codes, class S, class OnRow = NoRow, bool Counts = true>
Groups<K> group_rows(Column<K, S> c, Ssize n, OnRow &&on_row = {}) {
    Groups<K> g;
    uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(4096, 2 * static_cast<uint64_t>(n)), uint64_t{1} << 22);
    Span guess = guessed_span(c, n, limit);
    if (guess.ok) {
        if (direct_groups<K, Codes>(c, n, guess, g, on_row)) {
            find_negative_zero(c, n, guess, g);
            slots_in_order(guess, g);
            return g;
        }
        g = Groups<K>{};
        if constexpr (requires { on_row.clear(); }) on_row.clear();
    }
    Span s = span_of(c, n, limit);
    if (s.ok) {
        if (direct_groups<K, Codes>(c, n, s, g, on_row)) {
            slots_in_order(s, g);
            return g;
        }
        // The keys changed under the run: grouped again through the hash,
        // which reads each key once.
        g = Groups<K>{};
        if constexpr (requires { on_row.clear(); }) on_row.clear();
    }
    hashed_groups<K, Counts>(c, n, g, on_row);
    return g;
}

template <class Cell, class K, class S, class Values>
std::vector<typename Cell::Result> cell_stats(Column<K, S> keys, Values values, Ssize n, Groups<K> &g) {
    CellRows<Cell, Values> rows{.values = values};
    g = group_rows<K, false, S, CellRows<Cell, Values> &, false>(keys, n, rows);
    std::vector<typename Cell::Result> out;
    out.reserve(g.order.size());
    for (int32_t gi : g.order) out.push_back(rows.cells[gi].result());
    return out;
}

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


// The table's keys t[0..t) hashed, each numbered by its position; nothing
// when one is repeated (or the hash gave up on them). The caller checks
// that none is missing.
template <class K, class S>
std::unique_ptr<KeyBuckets<KeyBits<S>>> hashed_keys(Column<K, S> table, Ssize t) {
    auto ids = std::make_unique<KeyBuckets<KeyBits<S>>>(static_cast<size_t>(t));
    const bool large = ids->large();  // beyond the cache: each key's bucket asked for ahead
    for (Ssize j = 0; j < t; ++j) {
        if (large && j + kProbeAhead < t) ids->prefetch(key_bits<S>(table[j + kProbeAhead]));
        bool added;
        ids->template insert<MatchPlain>(key_bits<S>(table[j]), added);
        if (!added) return nullptr;
    }
    return ids;
}

// find_rows with the bucket compare of the vector level in force.
template <class Bits, class K, class S, class OnHit>
bool find_in(const KeyBuckets<Bits> &ids, Column<K, S> rows, Ssize n, OnHit &on_hit) {
    if (auto r = simd::dispatch([&]<class Lv>(Lv) { return find_rows<MatchAt<Lv>>(ids, rows, n, on_hit); },
                                std::optional<bool>{}))
        return *r;
    return find_rows<MatchPlain>(ids, rows, n, on_hit);
}

// find_positions where the table's keys are whole numbers of a short span,
// through the direct index; nullopt where they are not. False when the table
// holds a missing or repeated key or some row's key is not in it.
template <class K, class S, class OnHit>
std::optional<bool> find_spanned(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n, OnHit &&on_hit) {
    for (Ssize j = 0; j < t; ++j)
        if (missing(table[j])) return false;
    uint64_t limit = std::max<uint64_t>(4096, 8 * static_cast<uint64_t>(t));
    Span s = span_of(table, t, limit);
    if (!s.ok || t == 0) return std::nullopt;
    std::vector<int32_t> dense(s.width + 1, -1);  // the last slot: a key outside the span
    for (Ssize j = 0; j < t; ++j) {
        const uint64_t slot = slot_in(table[j], s);
        if (slot == s.width || dense[slot] >= 0) return false;
        dense[slot] = static_cast<int32_t>(j);
    }
    return find_direct(dense.data(), s, rows, n, on_hit);
}

// on_hit(i, p) for each row i in order, p the position of its key in the
// table's keys; false (stopping at the first miss) when the table holds a
// missing or repeated key or some row's key is not in it.
// The table's keys are read again after their span and missing check (a
// key another thread changes meanwhile is then not found: false).
template <class K, class S, class OnHit>
bool find_positions(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n, OnHit &&on_hit) {
    if (auto spanned = find_spanned(table, t, rows, n, on_hit)) return *spanned;
    auto ids = hashed_keys(table, t);
    return ids && find_in(*ids, rows, n, on_hit);
}

// The positions find_positions meets, or nothing.
template <class K, class S>
std::optional<std::vector<int32_t>> positions(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n) {
    std::vector<int32_t> pos(static_cast<size_t>(n));
    if (!find_positions(table, t, rows, n, AtRow{pos.data()})) return std::nullopt;
    return pos;
}

}  // namespace kx::quanteth::tables
