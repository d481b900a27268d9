// The per-group statistics of the native tables: the cells a grouping
// updates row by row (mean, standard deviation, minimum, maximum) and the
// medians taken once the rows are grouped.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kx/signals.hpp"
#include "key_columns.hpp"

namespace kx::quanteth::tables {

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
    // The same for a group past its first rows, where a new extreme is rare:
    // a store only when one comes. A store every row holds back the next
    // rows' loads of the cells on CPUs that wait for a store to a group
    // before a later load of the array (half the numbering's time).
    void add_settled(T val)
        requires kWhole
    {
        if (Max ? best < val : val < best) best = val;
    }
    T result() const {
        if constexpr (std::is_floating_point_v<T>)
            if (!nobs) return std::numeric_limits<T>::quiet_NaN();
        return best;
    }
};

// Rows per group from which a whole-number extreme's cell takes the
// settled update: a new extreme is then rare enough for a branch (with
// 10 rows a group the select is still the faster, with 100 the branch).
constexpr Ssize kSettledRows = 32;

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
    // The same for a row of a group past its first rows (kSettledRows).
    void settled(Ssize i, int32_t gi)
        requires requires(Cell c) { c.add_settled(values[0]); }
    {
        if (static_cast<size_t>(gi) >= cells.size()) cells.resize(std::max<size_t>(gi + 1, 2 * cells.size()));
        auto val = values[i];
        if (val != val) return;
        cells[gi].add_settled(val);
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
        void settled(Ssize i, int32_t gi) const
            requires requires(Cell c) { c.add_settled(values[0]); }
        {
            auto val = values[i];
            if (val != val) return;
            cells[gi].add_settled(val);
        }
    };
    Hot hot() { return {cells.data(), values}; }
};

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
        polled_rows(0, n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
            for (Ssize i = from; i < to; ++i) {
                int32_t g = code[i];
                if (g >= 0 && !missing(static_cast<double>(col[i]))) ++start[g + 1];
            }
        });
    for (size_t g = 0; g < slots; ++g) start[g + 1] += start[g];
    std::vector<double> values(static_cast<size_t>(start[slots]));
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    const bool filled = polled_rows(0, n, [&](Ssize from, Ssize to) __attribute__((always_inline)) {
        for (Ssize i = from; i < to; ++i) {
            int32_t g = code[i];
            if (g < 0) continue;
            auto val = static_cast<double>(col[i]);
            if (val != val) continue;
            // A value counted missing above and a number now (X written
            // meanwhile) finds its group full: the values are read once into
            // a copy of the column and the medians taken from it.
            if (__builtin_expect(fill[g] == start[g + 1], 0)) return false;
            values[fill[g]++] = val;
        }
        return true;
    });
    if (!filled) return medians_of_copy(code, col, slots, order);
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

}  // namespace kx::quanteth::tables
