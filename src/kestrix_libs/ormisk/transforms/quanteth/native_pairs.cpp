// Tables of several (key, value) column pairs of one matrix at once, and the
// looked-up columns of such tables joined to the matrix: the n-ary
// applier's batch of group-by candidates.
#include "kx/objects.hpp"
#include "native_tables.hpp"

namespace kx::quanteth {

namespace tables {


// The key columns the pairs name, each once in first-named order, and per
// pair the index of its key column there.
struct KeyColumns {
    std::vector<Ssize> cols;
    std::vector<size_t> of_pair;
};

KeyColumns key_columns(const std::vector<ColumnPair> &pairs) {
    KeyColumns k;
    k.of_pair.resize(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j) {
        auto at = std::find(k.cols.begin(), k.cols.end(), pairs[j].key);
        k.of_pair[j] = static_cast<size_t>(at - k.cols.begin());
        if (at == k.cols.end()) k.cols.push_back(pairs[j].key);
    }
    return k;
}

// One column of a matrix read in place: its rows start `rs` bytes apart.
struct MatrixColumns {
    const char *base;
    Ssize n, rs, cs;
    template <class K>
    Column<K> at(Ssize c) const {
        return Column<K>{base + c * cs, rs};
    }
};

// The keys of column c; read once into `packed` when rows are wide, since
// the grouping reads the keys more than once.
template <class K>
Column<K> key_column(const MatrixColumns &x, Ssize c, std::vector<K> &packed) {
    Column<K> keys = x.at<K>(c);
    if (std::abs(x.rs) <= static_cast<Ssize>(4 * sizeof(K))) return keys;
    packed.resize(static_cast<size_t>(x.n));
    polled_rows(0, x.n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
        for (Ssize i = from; i < to; ++i) packed[i] = keys[i];
    });
    return Column<K>{reinterpret_cast<const char *>(packed.data()), sizeof(K)};
}

// Per slot its dense group number when the key span left many gaps (empty
// when the slots are few enough to be the cells' rows themselves).
template <class K>
std::vector<int32_t> dense_groups(const Groups<K> &g) {
    std::vector<int32_t> dense;
    if (g.rows.size() <= 2 * g.order.size() + 1024) return dense;
    dense.assign(g.rows.size(), -1);
    for (size_t r = 0; r < g.order.size(); ++r) dense[g.order[r]] = static_cast<int32_t>(r);
    return dense;
}

// The cells of all the value columns of one key column side by side per
// group: a row's updates touch one run of memory, not one table per pair.
template <class Cell, class K>
struct PairCells {
    const Groups<K> &g;
    std::vector<int32_t> dense;
    size_t m;
    std::vector<Cell> cells;

    PairCells(const Groups<K> &groups, size_t columns)
        : g(groups), dense(dense_groups(groups)), m(columns),
          cells((dense.empty() ? groups.rows.size() : groups.order.size()) * columns) {}

    Cell *of_row(Ssize i) {
        int32_t gi = g.code[i];
        if (gi < 0) return nullptr;
        if (!dense.empty()) gi = dense[gi];
        return &cells[static_cast<size_t>(gi) * m];
    }

    // Groups come in no order: the cells of a row a few rows ahead are asked
    // for while this one is updated.
    void add_rows(const std::vector<Column<K>> &cols, Ssize n) {
        constexpr Ssize kAhead = 8;
        const size_t row_bytes = m * sizeof(Cell);
        for (Ssize i = 0; i < n; ++i) {
            if (i % kPollRows == 0) poll_signals(kPollRows);  // a row is m columns of work: the test is cheap
            if (i + kAhead < n)
                if (const Cell *next = of_row(i + kAhead))
                    for (size_t b = 0; b < row_bytes; b += 64)
                        __builtin_prefetch(reinterpret_cast<const char *>(next) + b, 1);
            Cell *at = of_row(i);
            if (!at) continue;
            for (size_t q = 0; q < m; ++q) {
                auto val = static_cast<double>(cols[q][i]);
                if (val != val) continue;
                at[q].add(val);
            }
        }
    }

    // Each column's statistic per group, in key order, into stats[mine[q]]:
    // one pass over the cells (a pass per column would read every group's
    // run of cells once per column).
    void results(const std::vector<size_t> &mine, std::vector<std::vector<double>> &stats) const {
        const size_t groups = g.order.size();
        std::vector<double *> out(m);
        for (size_t q = 0; q < m; ++q) {
            stats[mine[q]].resize(groups);
            out[q] = stats[mine[q]].data();
        }
        for (size_t r = 0; r < groups; ++r) {
            const size_t slot = dense.empty() ? static_cast<size_t>(g.order[r]) : r;
            const Cell *c = &cells[slot * m];
            for (size_t q = 0; q < m; ++q) out[q][r] = c[q].result();
        }
    }
};

// The bytes of cells up to which a pass over the rows updates them in place.
constexpr size_t kCachedCells = size_t{1} << 20;

// Means of several columns a vector of columns at a time. A group's cells
// are its sums, then its compensations, then its counts (float64: whole
// and exact below 2**53 rows), `w` each, w the columns rounded up to
// kMeanLanes. Each lane takes MeanCell's steps in its order, so each cell
// ends with the same bits; a row's values beyond the columns are NaN, which
// no cell takes.
constexpr size_t kMeanLanes = 8;

size_t mean_width(size_t columns) {
    return (columns + kMeanLanes - 1) / kMeanLanes * kMeanLanes;
}

template <class Lv>
inline void add_means(double *cell, const double *vals, size_t w) {
    using L = typename Lv::template L<double>;
    const typename L::V one = L::bcast(1.0), zero = L::zero();
    for (size_t q = 0; q < w; q += L::n) {
        const typename L::V val = L::load(vals + q), sum = L::load(cell + q), comp = L::load(cell + w + q),
                            nobs = L::load(cell + 2 * w + q);
        const typename L::M skip = L::unordered(val, val);
        const typename L::V y = L::sub(val, comp), t = L::add(sum, y);
        typename L::V c = L::sub(L::sub(t, sum), y);
        c = L::blend(L::unordered(c, c), c, zero);  // an infinite value: keep the infinity, not NaN
        L::store(cell + q, L::blend(skip, t, sum));
        L::store(cell + w + q, L::blend(skip, c, comp));
        L::store(cell + 2 * w + q, L::blend(skip, L::add(nobs, one), nobs));
    }
}

template <class Lv>
inline void empty_means(double *cell, size_t w) {
    using L = typename Lv::template L<double>;
    for (size_t q = 0; q < 3 * w; q += L::n) L::store(cell + q, L::zero());
}

inline double mean_of(const double *cell, size_t q, size_t w) {
    const double nobs = cell[2 * w + q];
    return nobs != 0 ? cell[q] / nobs : kNaN;
}

// Whether the columns are float64 side by side in each row, in order: a
// row's values are then one run to copy.
template <class K>
bool one_run(const std::vector<Column<K>> &cols) {
    if (!std::is_same_v<K, double>) return false;
    for (size_t q = 0; q < cols.size(); ++q)
        if (cols[q].stride != cols[0].stride || cols[q].data != cols[0].data + q * sizeof(double)) return false;
    return true;
}

// Row i's values of the columns, as MeanCell reads them.
template <class Lv, class K>
inline void row_values(const Column<K> *cols, size_t m, bool run, Ssize i, double *vals) {
    size_t q = 0;
    if constexpr (std::is_same_v<K, double>) {
        using L = typename Lv::template L<double>;
        if (run) {
            const auto *from = reinterpret_cast<const double *>(cols[0].data + i * cols[0].stride);
            for (; q + L::n <= m; q += L::n) L::store(vals + q, L::load(from + q));
        }
    }
    for (; q < m; ++q) vals[q] = static_cast<double>(cols[q][i]);
}

// A buffer of doubles whose first one starts a cache line.
struct LineBuffer {
    std::vector<double> raw;
    double *p;
    LineBuffer(size_t count, double fill) : raw(count + 8, fill) {
        auto at = reinterpret_cast<uintptr_t>(raw.data());
        p = raw.data() + ((64 - at % 64) % 64) / sizeof(double);
    }
};

// Rows are read a block at a time into a buffer, and then added: a vector
// read of values just stored one by one would wait for the stores.
constexpr Ssize kBlockRows = 32;

// PairCells' pass over the rows with the vector cells; false (nothing
// done) where the CPU has no vector level.
template <class K>
bool mean_rows(const Groups<K> &g, const std::vector<Column<K>> &cols, Ssize n, const std::vector<size_t> &mine,
               std::vector<std::vector<double>> &stats) {
    const std::vector<int32_t> dense = dense_groups(g);
    const size_t m = cols.size(), w = mean_width(m), block = 3 * w;
    const size_t slots = dense.empty() ? g.rows.size() : g.order.size();
    LineBuffer cells(slots * block, 0.0), vals(w * kBlockRows, kNaN);
    const int32_t *code = g.code.data(), *to_dense = dense.empty() ? nullptr : dense.data();
    const bool done = simd::dispatch(
        []<class Lv>(Lv, const int32_t *code, const int32_t *to_dense, const Column<K> *cols, size_t m, bool run,
                     Ssize n, double *cells, double *vals, size_t w) {
            const size_t block = 3 * w;
            auto of_row = [&](Ssize i) -> double * {
                int32_t gi = code[i];
                if (gi < 0) return nullptr;
                if (to_dense) gi = to_dense[gi];
                return cells + static_cast<size_t>(gi) * block;
            };
            // Groups come in no order: the cells of a row a few rows ahead
            // are asked for while this one is updated.
            constexpr Ssize kAhead = 8;
            for (Ssize s = 0; s < n; s += kBlockRows) {
                if (s % kPollRows == 0) poll_signals(kPollRows);
                const Ssize e = std::min(n, s + kBlockRows);
                for (Ssize i = s; i < e; ++i) row_values<Lv>(cols, m, run, i, vals + (i - s) * w);
                for (Ssize i = s; i < e; ++i) {
                    if (i + kAhead < n)
                        if (const double *next = of_row(i + kAhead))
                            for (size_t b = 0; b < block * sizeof(double); b += 64)
                                __builtin_prefetch(reinterpret_cast<const char *>(next) + b, 1);
                    if (double *at = of_row(i)) add_means<Lv>(at, vals + (i - s) * w, w);
                }
            }
            return true;
        },
        false, code, to_dense, cols.data(), m, one_run(cols), n, cells.p, vals.p, w);
    if (!done) return false;
    const size_t groups = g.order.size();
    for (size_t q = 0; q < m; ++q) stats[mine[q]].resize(groups);
    for (size_t r = 0; r < groups; ++r) {
        const size_t slot = dense.empty() ? static_cast<size_t>(g.order[r]) : r;
        const double *c = cells.p + slot * block;
        for (size_t q = 0; q < m; ++q) stats[mine[q]][r] = mean_of(c, q, w);
    }
    return true;
}

// The rows of each group, sorted by group stably (each group's rows in row
// order): group r's rows are rows[start[r]] up to rows[start[r + 1]].
struct RowsByGroup {
    std::vector<int64_t> start;
    std::vector<int32_t> rows;
};

template <class K>
RowsByGroup rows_by_group(const Groups<K> &g, Ssize n) {
    const size_t groups = g.order.size();
    // Per slot (a group's number in code) its place in key order, then per
    // group where its rows start.
    size_t slots = 0;
    for (int32_t slot : g.order) slots = std::max(slots, static_cast<size_t>(slot) + 1);
    std::vector<int32_t> rank(slots, -1);
    for (size_t r = 0; r < groups; ++r) rank[static_cast<size_t>(g.order[r])] = static_cast<int32_t>(r);
    RowsByGroup b;
    b.start.assign(groups + 1, 0);
    const int32_t *code = g.code.data();
    for (Ssize i = 0; i < n; ++i) {
        const int32_t c = code[i];
        if (c >= 0 && static_cast<size_t>(c) < slots && rank[c] >= 0) ++b.start[rank[c] + 1];
    }
    for (size_t r = 0; r < groups; ++r) b.start[r + 1] += b.start[r];
    b.rows.resize(static_cast<size_t>(b.start[groups]));
    std::vector<int64_t> next(b.start.begin(), b.start.end() - 1);
    for (Ssize i = 0; i < n; ++i) {
        const int32_t c = code[i];
        if (c >= 0 && static_cast<size_t>(c) < slots && rank[c] >= 0)
            b.rows[static_cast<size_t>(next[rank[c]]++)] = static_cast<int32_t>(i);
    }
    poll_signals(n);
    return b;
}

// Rows come in no order: the lines of a later row's values are asked for
// early (the columns' first and last value of a row, a line apart).
template <class K>
struct RowLines {
    const Column<K> *cols;
    size_t m;
    const char *lo = nullptr, *hi = nullptr;
    Ssize stride = 0;
    bool near = false;

    explicit RowLines(const std::vector<Column<K>> &c) : cols(c.data()), m(c.size()) {
        if (c.empty()) return;
        lo = hi = c[0].data;
        stride = c[0].stride;
        bool one_stride = true;
        for (const Column<K> &col : c) {
            lo = std::min(lo, col.data);
            hi = std::max(hi, col.data);
            one_stride = one_stride && col.stride == stride;
        }
        near = one_stride && hi - lo <= 512;
    }

    void fetch(Ssize row) const {
        if (near) {
            for (const char *p = lo; p < hi + 64; p += 64) __builtin_prefetch(p + row * stride);
        } else {
            for (size_t q = 0; q < m; ++q) __builtin_prefetch(cols[q].data + row * cols[q].stride);
        }
    }
};

// The statistics of the value columns `cols` of one key column, group by
// group: the rows sorted by group first (stably: each group's rows in row
// order), then each group's rows read with the cells of all the columns in
// the first-level cache. Each cell sees its values in row order, as a pass
// over the rows gives them; but a pass over the rows would update a group's
// cells in memory at every row, and with many groups the cells (three words
// per group and column) outgrow the caches.
template <class Cell, class K>
void grouped_stats(const Groups<K> &g, const std::vector<Column<K>> &cols, Ssize n, const std::vector<size_t> &mine,
                   std::vector<std::vector<double>> &stats) {
    const size_t groups = g.order.size(), m = cols.size();
    const RowsByGroup b = rows_by_group(g, n);
    std::vector<double *> out(m);
    for (size_t q = 0; q < m; ++q) {
        stats[mine[q]].resize(groups);
        out[q] = stats[mine[q]].data();
    }
    std::vector<Cell> cells(m);
    constexpr Ssize kAhead = 16;
    const RowLines<K> lines(cols);
    const auto total = static_cast<Ssize>(b.rows.size());
    Ssize polled = 0, k = 0;
    for (size_t r = 0; r < groups; ++r) {
        std::fill(cells.begin(), cells.end(), Cell{});
        for (const Ssize stop = static_cast<Ssize>(b.start[r + 1]); k < stop; ++k) {
            if (k + kAhead < total) lines.fetch(b.rows[k + kAhead]);
            const Ssize i = b.rows[k];
            for (size_t q = 0; q < m; ++q) {
                auto val = static_cast<double>(cols[q][i]);
                if (val != val) continue;
                cells[q].add(val);
            }
        }
        for (size_t q = 0; q < m; ++q) out[q][r] = cells[q].result();
        if (k - polled >= kPollRows) {
            poll_signals(k - polled);
            polled = k;
        }
    }
}

// grouped_stats of the mean with the vector cells; false (nothing done)
// where the CPU has no vector level.
template <class K>
bool grouped_means(const Groups<K> &g, const std::vector<Column<K>> &cols, Ssize n, const std::vector<size_t> &mine,
                   std::vector<std::vector<double>> &stats) {
    const size_t groups = g.order.size(), m = cols.size(), w = mean_width(m);
    if (!simd::dispatch([]<class Lv>(Lv) { return true; }, false)) return false;
    const RowsByGroup b = rows_by_group(g, n);
    std::vector<double *> out(m);
    for (size_t q = 0; q < m; ++q) {
        stats[mine[q]].resize(groups);
        out[q] = stats[mine[q]].data();
    }
    LineBuffer cell(3 * w, 0.0), vals(w * kBlockRows, kNaN);
    const RowLines<K> lines(cols);
    return simd::dispatch(
        []<class Lv>(Lv, const RowsByGroup *b, const RowLines<K> *lines, bool run, size_t groups,
                     double *const *out, double *cell, double *vals, size_t w) {
            constexpr Ssize kAhead = 16;
            const Column<K> *cols = lines->cols;
            const size_t m = lines->m;
            const int64_t *start = b->start.data();
            const int32_t *rows = b->rows.data();
            const auto total = static_cast<Ssize>(b->rows.size());
            size_t r = 0;  // the group of the rows being added
            // Each group that ends by row k of the order: its means, and empty cells for the next.
            auto close = [&](Ssize k) {
                for (; r < groups && start[r + 1] <= k; ++r) {
                    for (size_t q = 0; q < m; ++q) out[q][r] = mean_of(cell, q, w);
                    empty_means<Lv>(cell, w);
                }
            };
            Ssize polled = 0;
            for (Ssize s = 0; s < total; s += kBlockRows) {
                const Ssize e = std::min(total, s + kBlockRows);
                for (Ssize k = s; k < e; ++k) {
                    if (k + kAhead < total) lines->fetch(rows[k + kAhead]);
                    row_values<Lv>(cols, m, run, rows[k], vals + (k - s) * w);
                }
                for (Ssize k = s; k < e; ++k) {
                    close(k);
                    add_means<Lv>(cell, vals + (k - s) * w, w);
                }
                if (e - polled >= kPollRows) {
                    poll_signals(e - polled);
                    polled = e;
                }
            }
            close(total);
            return true;
        },
        false, &b, &lines, one_run(cols), groups, static_cast<double *const *>(out.data()), cell.p, vals.p, w);
}

// The statistics of the pairs `mine` (all of one key column grouped as g).
template <class K>
void pair_stats(const MatrixColumns &x, const Groups<K> &g, NativeStat stat, const std::vector<ColumnPair> &pairs,
                const std::vector<size_t> &mine, std::vector<std::vector<double>> &stats) {
    if (stat == NativeStat::median) {
        for (size_t j : mine) stats[j] = medians(g.code, x.at<K>(pairs[j].value), g.rows.size(), g.order);
        return;
    }
    std::vector<Column<K>> cols;
    for (size_t j : mine) cols.push_back(x.at<K>(pairs[j].value));
    auto run = [&]<class Cell>(std::type_identity<Cell>) {
        // Cells that stay in the core's own cache take the pass over the
        // rows, which reads X in order; more take the pass by group.
        // The vector cells of a group hold kMeanLanes columns at least: for
        // a few columns, the scalar ones take less cache and as many steps.
        const bool vectors = std::is_same_v<Cell, MeanCell> && mine.size() >= kMeanLanes / 2;
        if (g.order.size() * mine.size() * sizeof(Cell) <= kCachedCells) {
            if (vectors && g.order.size() * 3 * mean_width(mine.size()) * sizeof(double) <= kCachedCells &&
                mean_rows(g, cols, x.n, mine, stats))
                return;
            PairCells<Cell, K> cells(g, mine.size());
            cells.add_rows(cols, x.n);
            cells.results(mine, stats);
        } else {
            if (vectors && grouped_means(g, cols, x.n, mine, stats)) return;
            grouped_stats<Cell>(g, cols, x.n, mine, stats);
        }
    };
    if (stat == NativeStat::mean)
        run(std::type_identity<MeanCell>{});
    else
        run(std::type_identity<StdCell>{});
}

// The tables of several (key, value) column pairs of one matrix: the rows
// grouped once per key column, and all the value columns of a key summed in
// one pass over the rows. Each group still sees its values in row order:
// the same bits as one table at a time. Nothing when the hash gave up on a
// key column.
template <class K>
std::optional<std::vector<py::object>> tables_of_pairs(const py::array &a, NativeStat stat, const std::vector<ColumnPair> &pairs) {
    MatrixColumns x{static_cast<const char *>(a.data()), a.shape(0), a.strides(0), a.strides(1)};
    KeyColumns keys = key_columns(pairs);
    std::vector<Groups<K>> groups(keys.cols.size());
    std::vector<std::vector<double>> stats(pairs.size());
    const ReadInPlace x_kept({a}, "quanteth fit");
    {
        SignalWatch unlocked([&] { x_kept(); });
        std::vector<K> packed;
        for (size_t c = 0; c < keys.cols.size(); ++c) {
            groups[c] = group_rows<K, true>(key_column<K>(x, keys.cols[c], packed), x.n);
            if (groups[c].overrun) return {};
            std::vector<size_t> mine;
            for (size_t j = 0; j < pairs.size(); ++j)
                if (keys.of_pair[j] == c) mine.push_back(j);
            pair_stats<K>(x, groups[c], stat, pairs, mine, stats);
        }
    }
    // The tables of one key column share its array of keys (as a frame's
    // columns share its index): their lookups then find the keys the same
    // without comparing them (same_keys).
    std::vector<py::array> key_arrays;
    for (const Groups<K> &g : groups) key_arrays.push_back(to_array(g.keys));
    std::vector<py::object> out;
    out.reserve(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j)
        out.push_back(make_series(to_array(stats[j]), key_arrays[keys.of_pair[j]], py::int_(0), py::int_(1)));
    return out;
}

// The float64 tables of the pairs (plain, with float64 keys), or nothing.
std::optional<std::vector<PlainTable>> plain_pair_tables(const std::vector<py::object> &tables) {
    std::vector<PlainTable> plain;
    for (py::handle t : tables) {
        auto p = plain_float_table(t, np::Elem::f8);
        if (!p) return std::nullopt;
        plain.push_back(std::move(*p));
    }
    return plain;
}

// Two tables' keys are the same bits, in the same order, none missing.
bool same_keys(const py::array &a, const py::array &b) {
    Ssize t = a.shape(0);
    if (b.shape(0) != t) return false;
    // One array: the first table's lookup already refused a missing key.
    if (a.data() == b.data() && a.strides(0) == b.strides(0)) return true;
    Column<double> x{static_cast<const char *>(a.data()), a.strides(0)};
    Column<double> y{static_cast<const char *>(b.data()), b.strides(0)};
    for (Ssize i = 0; i < t; ++i)
        if (bits_of(x[i]) != bits_of(y[i]) || missing(x[i])) return false;
    return true;
}

// One position vector per key column and table keys: tables fitted on the
// same key column share them.
struct SharedPositions {
    std::vector<std::vector<int32_t>> pos;
    std::vector<size_t> pos_of;  // per pair, its vector in pos
    std::vector<size_t> owner;   // per vector, the pair whose keys made it
};

// Nothing when a row's key is missing from its table.
std::optional<SharedPositions> shared_positions(const std::vector<PlainTable> &plain,
                                                const std::vector<ColumnPair> &pairs, const double *src, Ssize n,
                                                Ssize d) {
    SharedPositions s;
    s.pos_of.resize(pairs.size());
    for (size_t j = 0; j < pairs.size(); ++j) {
        const py::array &keys = plain[j].keys;
        size_t hit = s.pos.size();
        for (size_t q = 0; q < s.owner.size(); ++q) {
            if (pairs[s.owner[q]].key != pairs[j].key || !same_keys(keys, plain[s.owner[q]].keys)) continue;
            hit = q;
            break;
        }
        if (hit == s.pos.size()) {
            auto p = positions(Column<double>{static_cast<const char *>(keys.data()), keys.strides(0)},
                               keys.shape(0),
                               Column<double>{reinterpret_cast<const char *>(src + pairs[j].key), d * 8}, n);
            if (!p) return std::nullopt;
            s.pos.push_back(std::move(*p));
            s.owner.push_back(j);
        }
        s.pos_of[j] = hit;
    }
    return s;
}

// The cleaned values of the tables that share one position vector, side by
// side per key: a row's lookups read one run of memory, not one table per pair.
struct SharedValues {
    const int32_t *at;
    std::vector<Ssize> cols;  // output column of each member
    std::unique_ptr<double[]> values;  // every entry written: not cleared first
};

std::vector<SharedValues> shared_values(const std::vector<PlainTable> &plain, const SharedPositions &s,
                                        size_t pairs, Ssize offset) {
    std::vector<SharedValues> shared(s.pos.size());
    for (size_t p = 0; p < s.pos.size(); ++p) shared[p].at = s.pos[p].data();
    for (size_t j = 0; j < pairs; ++j) shared[s.pos_of[j]].cols.push_back(offset + static_cast<Ssize>(j));
    for (size_t p = 0; p < s.pos.size(); ++p) {
        SharedValues &sh = shared[p];
        const size_t w = sh.cols.size();
        const Ssize t = plain[s.owner[p]].keys.shape(0);
        std::vector<Column<double>> members;
        for (size_t j = 0; j < pairs; ++j) {
            if (s.pos_of[j] != p) continue;
            const py::array &v = plain[j].values;
            members.push_back(Column<double>{static_cast<const char *>(v.data()), v.strides(0)});
        }
        // Key by key, each writing one run: column by column would write
        // one value to every key's run per column.
        sh.values.reset(new double[static_cast<size_t>(t) * w]);
        double *to = sh.values.get();
        for (Ssize k = 0; k < t; ++k, to += w)
            for (size_t r = 0; r < w; ++r) to[r] = finite_or_zero(members[r][k]);
    }
    return shared;
}

// count doubles copied as they are, bit for bit.
template <class Lv>
inline void copy_run(double *to, const double *from, size_t count) {
    using L = typename Lv::template L<double>;
    size_t q = 0;
    for (; q + L::n <= count; q += L::n) L::store(to + q, L::load(from + q));
    for (; q < count; ++q) std::memcpy(to + q, from + q, sizeof(double));
}

// Whether each table group's output columns follow one another: a row's
// looked-up values are then one run to copy.
bool runs_of_columns(const std::vector<SharedValues> &shared) {
    for (const SharedValues &sh : shared)
        for (size_t r = 1; r < sh.cols.size(); ++r)
            if (sh.cols[r] != sh.cols[0] + static_cast<Ssize>(r)) return false;
    return true;
}

// write_rows when runs_of_columns holds, the runs copied by vectors; false
// (nothing written) where the CPU has no vector level.
bool write_runs(const std::vector<SharedValues> &shared, const double *src, Ssize n, Ssize d, double *dst,
                Ssize out_cols, bool new_only) {
    return simd::dispatch(
        []<class Lv>(Lv, const SharedValues *shared, size_t groups, const double *src, Ssize n, Ssize d, double *dst,
                     Ssize out_cols, bool new_only) {
            constexpr Ssize kAhead = 16;  // keys come in no order: a later row's values are asked for early
            for (Ssize i = 0; i < n; ++i) {
                if (i % kPollRows == 0) poll_signals(kPollRows);
                if (i + kAhead < n)
                    for (size_t p = 0; p < groups; ++p) {
                        const SharedValues &sh = shared[p];
                        const double *next = &sh.values[static_cast<size_t>(sh.at[i + kAhead]) * sh.cols.size()];
                        for (size_t b = 0; b < sh.cols.size() * sizeof(double); b += 64)
                            __builtin_prefetch(reinterpret_cast<const char *>(next) + b);
                    }
                double *row = dst + i * out_cols;
                if (!new_only) copy_run<Lv>(row, src + i * d, static_cast<size_t>(d));
                for (size_t p = 0; p < groups; ++p) {
                    const SharedValues &sh = shared[p];
                    const size_t w = sh.cols.size();
                    copy_run<Lv>(row + sh.cols[0], &sh.values[static_cast<size_t>(sh.at[i]) * w], w);
                }
            }
            return true;
        },
        false, shared.data(), shared.size(), src, n, d, dst, out_cols, new_only);
}

// Each output row: X's row (unless new_only), then the looked-up values.
void write_rows(const std::vector<SharedValues> &shared, const double *src, Ssize n, Ssize d, double *dst,
                Ssize out_cols, bool new_only) {
    if (runs_of_columns(shared) && write_runs(shared, src, n, d, dst, out_cols, new_only)) return;
    constexpr Ssize kAhead = 16;  // keys come in no order: a later row's values are asked for early
    for (Ssize i = 0; i < n; ++i) {
        if (i % kPollRows == 0) poll_signals(kPollRows);  // a row is d + m columns of work: the test is cheap
        if (i + kAhead < n)
            for (const SharedValues &sh : shared) {
                const double *next = &sh.values[static_cast<size_t>(sh.at[i + kAhead]) * sh.cols.size()];
                for (size_t b = 0; b < sh.cols.size() * sizeof(double); b += 64)
                    __builtin_prefetch(reinterpret_cast<const char *>(next) + b);
            }
        double *row = dst + i * out_cols;
        if (!new_only) std::memcpy(row, src + i * d, static_cast<size_t>(d) * sizeof(double));
        for (const SharedValues &sh : shared) {
            const size_t w = sh.cols.size();
            const double *from = &sh.values[static_cast<size_t>(sh.at[i]) * w];
            for (size_t r = 0; r < w; ++r) row[sh.cols[r]] = from[r];
        }
    }
}

bool pairs_inside(const std::vector<ColumnPair> &pairs, Ssize d) {
    for (const ColumnPair &p : pairs)
        if (p.key < 0 || p.key >= d || p.value < 0 || p.value >= d) return false;
    return true;
}

}  // namespace tables

std::optional<std::vector<py::object>> native_pair_tables(py::handle X, NativeStat stat,
                                                          const std::vector<ColumnPair> &pairs) {
    using namespace tables;
    if (stat == NativeStat::count || stat == NativeStat::min || stat == NativeStat::max || pairs.empty() ||
        !pandas_bound())
        return std::nullopt;
    auto a = plain_matrix(X, 1);
    if (!a || !pairs_inside(pairs, a->shape(1))) return std::nullopt;
    np::Elem e = np::elem(*a);
    if (e != np::Elem::f8 && e != np::Elem::i8) return std::nullopt;
    if (e == np::Elem::f8) return tables_of_pairs<double>(*a, stat, pairs);
    return tables_of_pairs<int64_t>(*a, stat, pairs);
}

std::optional<py::object> native_pair_columns(const std::vector<py::object> &tables, py::handle X,
                                              const std::vector<ColumnPair> &pairs, bool new_only) {
    using namespace tables;
    if (tables.empty() || tables.size() != pairs.size() || !pandas_bound()) return std::nullopt;
    // float64 in C order: what joining float64 columns to it gives, bit for bit and layout for layout.
    auto a = plain_matrix(X, 1);
    if (!a || np::elem(*a) != np::Elem::f8 || !(a->flags() & py::array::c_style)) return std::nullopt;
    Ssize n = a->shape(0), d = a->shape(1), m = static_cast<Ssize>(pairs.size());
    if (!pairs_inside(pairs, d)) return std::nullopt;
    auto plain = plain_pair_tables(tables);
    if (!plain) return std::nullopt;
    Ssize out_cols = new_only ? m : d + m;
    py::array_t<double> out({n, out_cols});
    double *dst = out.mutable_data();
    const double *src = static_cast<const double *>(a->data());
    bool found;
    ReadInPlace read_kept({*a}, "quanteth transform");
    for (const PlainTable &p : *plain) {
        read_kept.add(p.keys, "quanteth transform");
        read_kept.add(p.values, "quanteth transform");
    }
    {
        SignalWatch unlocked([&] { read_kept(); });
        auto s = shared_positions(*plain, pairs, src, n, d);
        found = s.has_value();
        if (found) write_rows(shared_values(*plain, *s, pairs.size(), new_only ? 0 : d), src, n, d, dst, out_cols,
                              new_only);
    }
    if (!found) return std::nullopt;
    return out;
}

}  // namespace kx::quanteth
