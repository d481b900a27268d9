// Frequency and group-by tables of plain numeric arrays, and their row
// lookups, computed natively. They give the very series pandas' group-by and
// label lookup give: keys sorted with the first spelling of a key kept (0.0
// or -0.0), the same summation, update and selection order in each statistic
// (so the same bits), missing keys dropped. Any other input, or a lookup that
// misses, goes the pandas way, which also words the errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "kx/distinct.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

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

constexpr double kWholeLimit = 4503599627370496.0;  // 2^52: every double beyond is whole anyway

Span span_of(Column<double> c, Ssize n, uint64_t limit) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool zero_seen = false;
    Span s;
    for (Ssize i = 0; i < n; ++i) {
        double v = c[i];
        if (v != v) continue;
        if (!(v >= -kWholeLimit && v <= kWholeLimit)) return {};
        if (static_cast<double>(static_cast<int64_t>(v)) != v) return {};
        if (v == 0 && !zero_seen) {
            zero_seen = true;
            s.negative_zero = std::signbit(v);
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    s.ok = true;
    if (lo > hi) return s;  // no key at all
    s.lo = static_cast<int64_t>(lo);
    s.width = static_cast<uint64_t>(static_cast<int64_t>(hi) - s.lo) + 1;
    if (s.width > limit) return {};
    return s;
}

Span span_of(Column<int64_t> c, Ssize n, uint64_t limit) {
    Span s;
    s.ok = true;
    if (n == 0) return s;
    int64_t lo = c[0], hi = c[0];
    for (Ssize i = 1; i < n; ++i) {
        int64_t v = c[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    uint64_t gap = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (gap >= limit) return {};
    s.lo = lo;
    s.width = gap + 1;
    return s;
}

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

// k-th smallest by in-place partitioning; which of two equal values (0.0
// and -0.0) lands at k follows from this exact swap sequence.
double kth_smallest(double *a, Ssize k, Ssize n) {
    Ssize left = 0, m = n - 1;
    while (left < m) {
        double x = a[k];
        Ssize i = left, j = m;
        while (true) {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
            if (i > j) break;
        }
        if (j < k) left = i;
        if (k < i) m = j;
    }
    return a[k];
}

double median_of(double *a, Ssize n) {
    if (n == 0) return kNaN;
    if (n % 2) return kth_smallest(a, n / 2, n);
    double upper = kth_smallest(a, n / 2, n);
    // The selection leaves every value below n/2 no greater than upper, so the
    // lower middle is their largest; a zero's sign depends on the second
    // selection's swaps, so zeros still take it.
    double lower = a[0];
    for (Ssize i = 1; i < n / 2; ++i) lower = std::max(lower, a[i]);
    if (lower == 0.0) lower = kth_smallest(a, n / 2 - 1, n);
    return (upper + lower) / 2;
}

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
std::optional<py::array> plain_matrix(py::handle X, Ssize min_cols) {
    if (!np::is_exact_ndarray(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || a.shape(0) == 0 || a.shape(0) >= INT32_MAX || a.shape(1) < min_cols) return std::nullopt;
    np::Elem e = np::elem(a);
    if (e != np::Elem::f8 && e != np::Elem::i8) return std::nullopt;
    return a;
}

AttrSnapshot *g_pandas = nullptr;

bool pandas_bound() {
    return g_pandas && g_pandas->intact();
}

py::object make_series(py::array values, py::array keys, py::handle index_name, py::handle name) {
    py::object index = kept<"pandas", "Index">()(keys, py::arg("name") = index_name, py::arg("copy") = false);
    return kept<"pandas", "Series">()(values, py::arg("index") = index, py::arg("name") = name,
                                      py::arg("copy") = false);
}

// Columns of wide rows (a column slice of a wider matrix) read together in
// one pass into contiguous buffers: the grouping reads each column several
// times, and each read of such a row costs a cache line of its own.
// numpy's allocator: large buffers come as huge pages, with fewer faults.
template <class K>
py::array_t<K> packed_column(Ssize n, bool wanted) {
    return py::array_t<K>(wanted ? n : 0);
}

template <class K>
void pack(const char *base, Ssize rs, Ssize cs, Ssize n, K *keys, K *values) {
    if (!values) {
        for (Ssize i = 0; i < n; ++i) keys[i] = np::load<K>(base + i * rs);
        return;
    }
    for (Ssize i = 0; i < n; ++i) {
        keys[i] = np::load<K>(base + i * rs);
        values[i] = np::load<K>(base + i * rs + cs);
    }
}

template <class K>
py::object table_of(const py::array &a, NativeStat stat) {
    Ssize n = a.shape(0);
    const char *base = static_cast<const char *>(a.data());
    Column<K> keys{base, a.strides(0)};
    Column<K> values{base + a.strides(1), a.strides(0)};
    py::array_t<K> packed_keys, packed_values;
    if (std::abs(a.strides(0)) > static_cast<Ssize>(4 * sizeof(K))) {
        bool with_values = stat != NativeStat::count;
        packed_keys = packed_column<K>(n, true);
        packed_values = packed_column<K>(n, with_values);
        K *kp = packed_keys.mutable_data(), *vp = with_values ? packed_values.mutable_data() : nullptr;
        {
            py::gil_scoped_release unlocked;
            pack<K>(base, a.strides(0), a.strides(1), n, kp, vp);
        }
        keys = Column<K>{reinterpret_cast<const char *>(kp), sizeof(K)};
        if (with_values) values = Column<K>{reinterpret_cast<const char *>(vp), sizeof(K)};
    }
    if (stat == NativeStat::count) {
        Groups<K> g;
        {
            py::gil_scoped_release unlocked;
            g = group_rows<K, false>(keys, n);
        }
        std::vector<int64_t> counts;
        counts.reserve(g.order.size());
        for (int32_t s : g.order) counts.push_back(g.rows[s]);
        return make_series(to_array(counts), to_array(g.keys), py::int_(0), py::int_(0));
    }
    Groups<K> g;
    std::vector<double> stats;
    {
        py::gil_scoped_release unlocked;
        g = group_rows<K, true>(keys, n);
        size_t slots = g.rows.size();
        switch (stat) {
            case NativeStat::mean:
                stats = means(g.code, values, slots, g.order);
                break;
            case NativeStat::std:
                stats = stds(g.code, values, slots, g.order);
                break;
            default:
                stats = medians(g.code, values, slots, g.order);
                break;
        }
    }
    return make_series(to_array(stats), to_array(g.keys), py::int_(0), py::int_(1));
}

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

template <size_t Size>
void gather(const char *src, Ssize stride, const std::vector<int32_t> &pos, char *dst) {
    for (size_t i = 0; i < pos.size(); ++i) std::memcpy(dst + i * Size, src + pos[i] * stride, Size);
}

// The tables of several (key, value) column pairs of one matrix: the rows
// grouped once per key column, and the value columns of a key read a block
// of rows at a time, so the block stays in cache while each is summed. Each
// group still sees its values in row order: the same bits as one table at a
// time.
template <class K>
std::vector<py::object> tables_of_pairs(const py::array &a, NativeStat stat, const std::vector<ColumnPair> &pairs) {
    Ssize n = a.shape(0), rs = a.strides(0), cs = a.strides(1);
    const char *base = static_cast<const char *>(a.data());
    std::vector<Ssize> key_cols;
    std::vector<size_t> key_of(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j) {
        auto at = std::find(key_cols.begin(), key_cols.end(), pairs[j].key);
        key_of[j] = static_cast<size_t>(at - key_cols.begin());
        if (at == key_cols.end()) key_cols.push_back(pairs[j].key);
    }
    std::vector<Groups<K>> groups(key_cols.size());
    std::vector<std::vector<double>> stats(pairs.size());
    {
        py::gil_scoped_release unlocked;
        std::vector<K> packed;
        for (size_t c = 0; c < key_cols.size(); ++c) {
            Column<K> keys{base + key_cols[c] * cs, rs};
            if (std::abs(rs) > static_cast<Ssize>(4 * sizeof(K))) {
                packed.resize(static_cast<size_t>(n));
                for (Ssize i = 0; i < n; ++i) packed[i] = keys[i];
                keys = Column<K>{reinterpret_cast<const char *>(packed.data()), sizeof(K)};
            }
            Groups<K> &g = groups[c];
            g = group_rows<K, true>(keys, n);
            size_t slots = g.rows.size();
            std::vector<size_t> mine;
            for (size_t j = 0; j < pairs.size(); ++j)
                if (key_of[j] == c) mine.push_back(j);
            if (stat == NativeStat::median) {
                for (size_t j : mine) stats[j] = medians(g.code, Column<K>{base + pairs[j].value * cs, rs}, slots, g.order);
                continue;
            }
            // The cells of all the column's pairs side by side per group: a
            // row's updates touch one run of memory, not one table per pair.
            // Groups are numbered densely when the key span left gaps.
            std::vector<int32_t> dense;
            size_t groups_used = slots;
            if (slots > 2 * g.order.size() + 1024) {
                dense.assign(slots, -1);
                for (size_t r = 0; r < g.order.size(); ++r) dense[g.order[r]] = static_cast<int32_t>(r);
                groups_used = g.order.size();
            }
            auto run = [&]<class Cell>(std::type_identity<Cell>) {
                const size_t m = mine.size();
                std::vector<Cell> cells(groups_used * m);
                std::vector<Column<K>> cols;
                for (size_t j : mine) cols.push_back(Column<K>{base + pairs[j].value * cs, rs});
                auto cells_of = [&](Ssize i) -> Cell * {
                    int32_t gi = g.code[i];
                    if (gi < 0) return nullptr;
                    if (!dense.empty()) gi = dense[gi];
                    return &cells[static_cast<size_t>(gi) * m];
                };
                // Groups come in no order: the cells of a row a few rows ahead
                // are asked for while this one is updated.
                constexpr Ssize kAhead = 8;
                const size_t row_bytes = m * sizeof(Cell);
                for (Ssize i = 0; i < n; ++i) {
                    if (i + kAhead < n)
                        if (const Cell *next = cells_of(i + kAhead))
                            for (size_t b = 0; b < row_bytes; b += 64)
                                __builtin_prefetch(reinterpret_cast<const char *>(next) + b, 1);
                    Cell *at = cells_of(i);
                    if (!at) continue;
                    for (size_t q = 0; q < m; ++q) {
                        auto val = static_cast<double>(cols[q][i]);
                        if (val != val) continue;
                        at[q].add(val);
                    }
                }
                for (size_t q = 0; q < m; ++q) {
                    std::vector<double> &out = stats[mine[q]];
                    out.reserve(g.order.size());
                    for (size_t r = 0; r < g.order.size(); ++r) {
                        const size_t slot = dense.empty() ? static_cast<size_t>(g.order[r]) : r;
                        out.push_back(cells[slot * m + q].result());
                    }
                }
            };
            if (stat == NativeStat::mean)
                run(std::type_identity<MeanCell>{});
            else
                run(std::type_identity<StdCell>{});
        }
    }
    std::vector<py::object> out;
    out.reserve(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j)
        out.push_back(make_series(to_array(stats[j]), to_array(groups[key_of[j]].keys), py::int_(0), py::int_(1)));
    return out;
}

// A plain series of numpy dtypes, its keys of element type `keys`: its index
// and values as one-dimensional arrays. attrs and flags would ride along onto
// a looked-up series, so only tables without them qualify.
struct PlainTable {
    py::array keys, values;
};
std::optional<PlainTable> plain_table(py::handle table, np::Elem keys) {
    if (Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "Series">().ptr()))
        return std::nullopt;
    if (truthy(table.attr("attrs")) || !truthy(table.attr("flags").attr("allows_duplicate_labels")))
        return std::nullopt;
    py::object index = table.attr("index");
    if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "Index">().ptr()))
        return std::nullopt;
    if (!py::isinstance<py::dtype>(table.attr("dtype")) || !py::isinstance<py::dtype>(index.attr("dtype")))
        return std::nullopt;
    py::object key_obj = index.attr("to_numpy")(), value_obj = table.attr("to_numpy")();
    if (!np::is_exact_ndarray(key_obj) || !np::is_exact_ndarray(value_obj)) return std::nullopt;
    PlainTable t{py::reinterpret_borrow<py::array>(key_obj), py::reinterpret_borrow<py::array>(value_obj)};
    if (t.keys.ndim() != 1 || np::elem(t.keys) != keys) return std::nullopt;
    if (t.values.ndim() != 1 || np::elem(t.values) == np::Elem::none || t.values.shape(0) != t.keys.shape(0))
        return std::nullopt;
    return t;
}

// A table native_lookup can read with float64 values.
std::optional<PlainTable> plain_float_table(py::handle table, np::Elem keys) {
    auto t = plain_table(table, keys);
    if (t && np::elem(t->values) != np::Elem::f8) return std::nullopt;
    return t;
}

inline double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace

std::optional<py::object> native_table(py::handle X, NativeStat stat) {
    if (!pandas_bound()) return std::nullopt;
    auto a = plain_matrix(X, stat == NativeStat::count ? 1 : 2);
    if (!a) return std::nullopt;
    if (np::elem(*a) == np::Elem::f8) return table_of<double>(*a, stat);
    return table_of<int64_t>(*a, stat);
}

std::optional<py::object> native_lookup(py::handle table, py::handle X) {
    if (!table || !pandas_bound()) return std::nullopt;
    auto a = plain_matrix(X, 1);
    if (!a) return std::nullopt;
    np::Elem ke = np::elem(*a);
    auto plain = plain_table(table, ke);
    if (!plain) return std::nullopt;
    py::array &table_keys = plain->keys, &table_values = plain->values;
    Ssize n = a->shape(0), t = table_keys.shape(0), size = table_values.itemsize();

    py::array out_keys(table_keys.dtype(), std::vector<Ssize>{n});
    py::array out_values(table_values.dtype(), std::vector<Ssize>{n});
    const char *kbase = static_cast<const char *>(table_keys.data());
    const char *vbase = static_cast<const char *>(table_values.data());
    const char *rbase = static_cast<const char *>(a->data());
    char *kout = static_cast<char *>(out_keys.mutable_data());
    char *vout = static_cast<char *>(out_values.mutable_data());
    Ssize kstride = table_keys.strides(0), vstride = table_values.strides(0), rstride = a->strides(0);
    bool found;
    {
        py::gil_scoped_release unlocked;
        std::optional<std::vector<int32_t>> pos;
        if (ke == np::Elem::f8)
            pos = positions(Column<double>{kbase, kstride}, t, Column<double>{rbase, rstride}, n);
        else
            pos = positions(Column<int64_t>{kbase, kstride}, t, Column<int64_t>{rbase, rstride}, n);
        found = pos.has_value();
        if (found) {
            gather<8>(kbase, kstride, *pos, kout);
            switch (size) {
                case 1:
                    gather<1>(vbase, vstride, *pos, vout);
                    break;
                case 2:
                    gather<2>(vbase, vstride, *pos, vout);
                    break;
                case 4:
                    gather<4>(vbase, vstride, *pos, vout);
                    break;
                default:
                    gather<8>(vbase, vstride, *pos, vout);
                    break;
            }
        }
    }
    if (!found) return std::nullopt;
    return make_series(out_values, out_keys, table.attr("index").attr("name"), table.attr("name"));
}

std::optional<std::vector<py::object>> native_pair_tables(py::handle X, NativeStat stat,
                                                          const std::vector<ColumnPair> &pairs) {
    if (stat == NativeStat::count || pairs.empty() || !pandas_bound()) return std::nullopt;
    auto a = plain_matrix(X, 1);
    if (!a) return std::nullopt;
    for (const ColumnPair &p : pairs)
        if (p.key < 0 || p.key >= a->shape(1) || p.value < 0 || p.value >= a->shape(1)) return std::nullopt;
    if (np::elem(*a) == np::Elem::f8) return tables_of_pairs<double>(*a, stat, pairs);
    return tables_of_pairs<int64_t>(*a, stat, pairs);
}

std::optional<py::object> native_pair_columns(const std::vector<py::object> &tables, py::handle X,
                                              const std::vector<ColumnPair> &pairs, bool new_only) {
    if (tables.empty() || tables.size() != pairs.size() || !pandas_bound()) return std::nullopt;
    // float64 in C order: what joining float64 columns to it gives, bit for bit and layout for layout.
    auto a = plain_matrix(X, 1);
    if (!a || np::elem(*a) != np::Elem::f8 || !(a->flags() & py::array::c_style)) return std::nullopt;
    Ssize n = a->shape(0), d = a->shape(1), m = static_cast<Ssize>(pairs.size());
    for (const ColumnPair &p : pairs)
        if (p.key < 0 || p.key >= d || p.value < 0 || p.value >= d) return std::nullopt;
    std::vector<PlainTable> plain;
    for (py::handle t : tables) {
        auto p = plain_float_table(t, np::Elem::f8);
        if (!p) return std::nullopt;
        plain.push_back(std::move(*p));
    }
    Ssize out_cols = new_only ? m : d + m, offset = new_only ? 0 : d;
    py::array_t<double> out({n, out_cols});
    double *dst = out.mutable_data();
    const double *src = static_cast<const double *>(a->data());
    bool found = true;
    {
        py::gil_scoped_release unlocked;
        // One position vector per key column and table keys: tables fitted on
        // the same key column share them.
        std::vector<std::vector<int32_t>> pos;
        std::vector<size_t> pos_of(pairs.size());
        std::vector<size_t> owner;  // the pair whose keys made pos[i]
        for (size_t j = 0; found && j < pairs.size(); ++j) {
            const py::array &keys = plain[j].keys;
            Ssize t = keys.shape(0);
            size_t hit = pos.size();
            for (size_t q = 0; q < owner.size(); ++q) {
                const py::array &other = plain[owner[q]].keys;
                if (pairs[owner[q]].key != pairs[j].key || other.shape(0) != t) continue;
                bool same = true;
                Column<double> x{static_cast<const char *>(keys.data()), keys.strides(0)};
                Column<double> y{static_cast<const char *>(other.data()), other.strides(0)};
                for (Ssize i = 0; same && i < t; ++i) same = bits_of(x[i]) == bits_of(y[i]) && !missing(x[i]);
                if (same) {
                    hit = q;
                    break;
                }
            }
            if (hit == pos.size()) {
                auto p = positions(Column<double>{static_cast<const char *>(keys.data()), keys.strides(0)}, t,
                                   Column<double>{reinterpret_cast<const char *>(src + pairs[j].key), d * 8}, n);
                if (!p) {
                    found = false;
                    break;
                }
                pos.push_back(std::move(*p));
                owner.push_back(j);
            }
            pos_of[j] = hit;
        }
        if (found) {
            // The cleaned values of the tables that share one position vector,
            // side by side per key: a row's lookups read one run of memory,
            // not one table per pair.
            struct Shared {
                const int32_t *at;
                std::vector<Ssize> cols;  // output column of each member
                std::vector<double> values;
            };
            std::vector<Shared> shared(pos.size());
            for (size_t p = 0; p < pos.size(); ++p) shared[p].at = pos[p].data();
            for (size_t j = 0; j < pairs.size(); ++j) shared[pos_of[j]].cols.push_back(offset + static_cast<Ssize>(j));
            for (size_t p = 0; p < pos.size(); ++p) {
                Shared &sh = shared[p];
                const size_t w = sh.cols.size();
                const Ssize t = plain[owner[p]].keys.shape(0);
                sh.values.resize(static_cast<size_t>(t) * w);
                for (size_t j = 0, r = 0; j < pairs.size(); ++j) {
                    if (pos_of[j] != p) continue;
                    const py::array &v = plain[j].values;
                    Column<double> col{static_cast<const char *>(v.data()), v.strides(0)};
                    for (Ssize k = 0; k < t; ++k) sh.values[static_cast<size_t>(k) * w + r] = finite_or_zero(col[k]);
                    ++r;
                }
            }
            constexpr Ssize kAhead = 8;  // keys come in no order: a later row's values are asked for early
            for (Ssize i = 0; i < n; ++i) {
                if (i + kAhead < n)
                    for (const Shared &sh : shared) {
                        const double *next = &sh.values[static_cast<size_t>(sh.at[i + kAhead]) * sh.cols.size()];
                        for (size_t b = 0; b < sh.cols.size() * sizeof(double); b += 64)
                            __builtin_prefetch(reinterpret_cast<const char *>(next) + b);
                    }
                double *row = dst + i * out_cols;
                if (!new_only) std::memcpy(row, src + i * d, static_cast<size_t>(d) * sizeof(double));
                for (const Shared &sh : shared) {
                    const size_t w = sh.cols.size();
                    const double *from = &sh.values[static_cast<size_t>(sh.at[i]) * w];
                    for (size_t r = 0; r < w; ++r) row[sh.cols[r]] = from[r];
                }
            }
        }
    }
    if (!found) return std::nullopt;
    return out;
}

void keep_pandas(py::module_ &m) {
    auto *kept = new AttrSnapshot;
    kept->keep(m, "pd");
    g_pandas = kept;
}

}  // namespace kx::quanteth
