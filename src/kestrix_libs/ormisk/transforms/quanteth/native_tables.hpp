// Shared pieces of the native tables (native_groups.cpp, native_tables.cpp,
// native_pairs.cpp): key columns, the grouping of rows by key, the
// per-group statistics and the lookup of keys in a table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "kx/distinct.hpp"
#include "kx/numpy.hpp"
#include "quanteth.hpp"

namespace kx::quanteth::tables {

using Ssize = py::ssize_t;

template <class T>
struct Column {
    const char *data;
    Ssize stride;
    T operator[](Ssize i) const { return np::load<T>(data + i * stride); }
};

inline bool missing(double v) {
    return v != v;
}
inline bool missing(int64_t) {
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

// Key bits to ids numbered in first-seen order (open addressing).
class KeyIds {
 public:
    explicit KeyIds(size_t expected) {
        size_t cap = 16;
        while (cap < 2 * expected) cap <<= 1;
        init(cap);
    }
    int32_t find(uint64_t bits) const {
        for (size_t i = mix64(bits) & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.id < 0 || s.bits == bits) return s.id;
        }
    }
    // The key's id; `added` tells whether it is new.
    int32_t insert(uint64_t bits, bool &added) {
        size_t i = mix64(bits) & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.id < 0) break;
            if (s.bits == bits) {
                added = false;
                return s.id;
            }
        }
        added = true;
        auto id = static_cast<int32_t>(size_++);
        slots_[i] = Slot{bits, id};
        if (2 * size_ > slots_.size()) grow();
        return id;
    }

 private:
    struct Slot {
        uint64_t bits;
        int32_t id;
    };
    void init(size_t cap) {
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        init(old.size() * 2);
        for (const Slot &s : old) {
            if (s.id < 0) continue;
            size_t i = mix64(s.bits) & mask_;
            while (slots_[i].id >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

// Whole-number keys in a short span index an array directly.
struct Span {
    bool ok = false;
    int64_t lo = 0;
    uint64_t width = 0;
    bool negative_zero = false;  // the first zero key met was -0.0
};

Span span_of(Column<double> c, Ssize n, uint64_t limit);
Span span_of(Column<int64_t> c, Ssize n, uint64_t limit);

inline uint64_t slot_of(double v, int64_t lo) {
    return static_cast<uint64_t>(static_cast<int64_t>(v) - lo);
}
inline uint64_t slot_of(int64_t v, int64_t lo) {
    return static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
}

template <class K>
K key_at(const Span &s, uint64_t slot) {
    int64_t whole = s.lo + static_cast<int64_t>(slot);
    if constexpr (std::is_same_v<K, double>) {
        if (whole == 0 && s.negative_zero) return -0.0;
        return static_cast<double>(whole);
    } else {
        return whole;
    }
}

// The rows grouped by key: per row its group (or -1 for a missing key), per
// group its row count, and the groups holding rows in ascending key order.
template <class K>
struct Groups {
    std::vector<int32_t> code;
    std::vector<int64_t> rows;
    std::vector<int32_t> order;
    std::vector<K> keys;  // the key of order[j], as first spelt
};

template <class K, bool Codes>
Groups<K> group_rows(Column<K> c, Ssize n) {
    Groups<K> g;
    if constexpr (Codes) g.code.resize(n);
    uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(4096, 2 * static_cast<uint64_t>(n)), uint64_t{1} << 22);
    Span s = span_of(c, n, limit);
    if (s.ok) {
        g.rows.assign(s.width, 0);
        for (Ssize i = 0; i < n; ++i) {
            K v = c[i];
            if (missing(v)) {
                if constexpr (Codes) g.code[i] = -1;
                continue;
            }
            uint64_t slot = slot_of(v, s.lo);
            ++g.rows[slot];
            if constexpr (Codes) g.code[i] = static_cast<int32_t>(slot);
        }
        for (uint64_t slot = 0; slot < s.width; ++slot) {
            if (!g.rows[slot]) continue;
            g.order.push_back(static_cast<int32_t>(slot));
            g.keys.push_back(key_at<K>(s, slot));
        }
        return g;
    }
    KeyIds ids(1024);
    std::vector<K> first;
    for (Ssize i = 0; i < n; ++i) {
        K v = c[i];
        if (missing(v)) {
            if constexpr (Codes) g.code[i] = -1;
            continue;
        }
        bool added;
        int32_t id = ids.insert(bits_of(v), added);
        if (added) {
            first.push_back(v);
            g.rows.push_back(0);
        }
        ++g.rows[id];
        if constexpr (Codes) g.code[i] = id;
    }
    g.order.resize(first.size());
    std::iota(g.order.begin(), g.order.end(), 0);
    std::sort(g.order.begin(), g.order.end(), [&](int32_t a, int32_t b) { return first[a] < first[b]; });
    g.keys.reserve(first.size());
    for (int32_t id : g.order) g.keys.push_back(first[id]);
    return g;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// f(group, value) for each row that has a group and a value that is not NaN.
template <class V, class F>
void each_value(const std::vector<int32_t> &code, Column<V> col, F &&f) {
    auto n = static_cast<Ssize>(code.size());
    for (Ssize i = 0; i < n; ++i) {
        int32_t g = code[i];
        if (g < 0) continue;
        auto val = static_cast<double>(col[i]);
        if (val != val) continue;
        f(g, val);
    }
}

// stat(group) for each group in key order.
template <class F>
std::vector<double> in_key_order(const std::vector<int32_t> &order, F &&stat) {
    std::vector<double> out;
    out.reserve(order.size());
    for (int32_t g : order) out.push_back(stat(g));
    return out;
}

// One group's compensated sum, each update as the group-by mean makes it.
struct MeanCell {
    double sum = 0.0, comp = 0.0;
    int64_t nobs = 0;
    void add(double val) {
        ++nobs;
        double y = val - comp;
        double t = sum + y;
        comp = t - sum - y;
        if (comp != comp) comp = 0;  // an infinite value: keep the infinity, not NaN
        sum = t;
    }
    double result() const { return nobs ? sum / static_cast<double>(nobs) : kNaN; }
};

// One group's sample standard deviation by running mean and squared deviations.
struct StdCell {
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

// A statistic per group: a group's state in one place, one cache line per update.
template <class Cell>
struct CellAcc {
    std::vector<Cell> cells;
    explicit CellAcc(size_t slots) : cells(slots) {}
    void add(int32_t g, double val) { cells[g].add(val); }
    std::vector<double> finish(const std::vector<int32_t> &order) const {
        return in_key_order(order, [&](int32_t g) { return cells[g].result(); });
    }
};
using MeanAcc = CellAcc<MeanCell>;
using StdAcc = CellAcc<StdCell>;

template <class Acc, class V>
std::vector<double> accumulate(const std::vector<int32_t> &code, Column<V> col, size_t slots,
                               const std::vector<int32_t> &order) {
    Acc acc(slots);
    each_value(code, col, [&](int32_t g, double val) { acc.add(g, val); });
    return acc.finish(order);
}

template <class V>
std::vector<double> means(const std::vector<int32_t> &code, Column<V> col, size_t slots,
                          const std::vector<int32_t> &order) {
    return accumulate<MeanAcc>(code, col, slots, order);
}

template <class V>
std::vector<double> stds(const std::vector<int32_t> &code, Column<V> col, size_t slots,
                         const std::vector<int32_t> &order) {
    return accumulate<StdAcc>(code, col, slots, order);
}

// The median of a[0..n) (NaN for none); reorders a.
double median_of(double *a, Ssize n);

// Each group's non-missing values in row order, then its median.
template <class V>
std::vector<double> medians(const std::vector<int32_t> &code, Column<V> col, size_t slots,
                            const std::vector<int32_t> &order) {
    auto n = static_cast<Ssize>(code.size());
    std::vector<int64_t> start(slots + 1, 0);
    for (Ssize i = 0; i < n; ++i) {
        int32_t g = code[i];
        if (g >= 0 && !missing(static_cast<double>(col[i]))) ++start[g + 1];
    }
    for (size_t g = 0; g < slots; ++g) start[g + 1] += start[g];
    std::vector<double> values(static_cast<size_t>(start[slots]));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (Ssize i = 0; i < n; ++i) {
        int32_t g = code[i];
        if (g < 0) continue;
        auto val = static_cast<double>(col[i]);
        if (val != val) continue;
        values[fill[g]++] = val;
    }
    std::vector<double> out;
    out.reserve(order.size());
    for (int32_t g : order) out.push_back(median_of(values.data() + start[g], start[g + 1] - start[g]));
    return out;
}

template <class T>
py::array to_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<Ssize>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// X as a 2-D float64 or int64 array of native byte order, with rows and at
// least `min_cols` columns; what pandas would make a frame of plain numeric
// columns labelled 0, 1, ... of.
std::optional<py::array> plain_matrix(py::handle X, Ssize min_cols);

// The module's pd is still the one kept at import.
bool pandas_bound();

py::object make_series(py::array values, py::array keys, py::handle index_name, py::handle name);

// Positions of the rows' keys in the table's keys, or nothing when the table
// holds a missing or repeated key or some row's key is not in it.
template <class K>
std::optional<std::vector<int32_t>> positions(Column<K> table, Ssize t, Column<K> rows, Ssize n) {
    for (Ssize j = 0; j < t; ++j)
        if (missing(table[j])) return std::nullopt;
    std::vector<int32_t> pos(static_cast<size_t>(n));
    uint64_t limit = std::max<uint64_t>(4096, 8 * static_cast<uint64_t>(t));
    Span s = span_of(table, t, limit);
    if (s.ok && t > 0) {
        std::vector<int32_t> dense(s.width, -1);
        for (Ssize j = 0; j < t; ++j) {
            int32_t &d = dense[slot_of(table[j], s.lo)];
            if (d >= 0) return std::nullopt;
            d = static_cast<int32_t>(j);
        }
        for (Ssize i = 0; i < n; ++i) {
            K v = rows[i];
            int32_t p = -1;
            if constexpr (std::is_same_v<K, double>) {
                // in range, then truncated; the equality rejects fractions
                double lo = static_cast<double>(s.lo);
                if (v >= lo && v < lo + static_cast<double>(s.width)) {
                    p = dense[slot_of(v, s.lo)];
                    if (p >= 0 && !(table[p] == v)) p = -1;
                }
            } else {
                uint64_t slot = slot_of(v, s.lo);
                if (slot < s.width) p = dense[slot];
            }
            if (p < 0) return std::nullopt;
            pos[i] = p;
        }
        return pos;
    }
    KeyIds ids(static_cast<size_t>(t));
    for (Ssize j = 0; j < t; ++j) {
        bool added;
        ids.insert(bits_of(table[j]), added);
        if (!added) return std::nullopt;
    }
    for (Ssize i = 0; i < n; ++i) {
        int32_t p = ids.find(bits_of(rows[i]));
        if (p < 0) return std::nullopt;
        pos[i] = p;
    }
    return pos;
}

// A plain series of numpy dtypes, its keys of element type `keys`: its index
// and values as one-dimensional arrays. attrs and flags would ride along onto
// a looked-up series, so only tables without them qualify.
struct PlainTable {
    py::array keys, values;
};
std::optional<PlainTable> plain_table(py::handle table, np::Elem keys);

// A table native_lookup can read with float64 values.
std::optional<PlainTable> plain_float_table(py::handle table, np::Elem keys);

inline double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace kx::quanteth::tables
