// The numeric column of type inference (whatis_numeric.cpp): its shared
// pieces and the class whose passes are defined by topic, the markers' passes
// and the roads without counts in whatis_numeric.cpp, the dense and hashed
// counts in whatis_counts.hpp, the sorted counts in whatis_sorted_counts.hpp.
// Included by those files only.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>

#include "kx/cpu.hpp"
#include "kx/hash.hpp"
#include "kx/simd.hpp"
#include "kx/objects.hpp"

#include "whatis_first_pass.hpp"
#include "whatis_markers.hpp"
#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

namespace {

// The value as Python would compare it: double, int64 or uint64.
template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double,
                                std::conditional_t<std::is_unsigned_v<T> && sizeof(T) == 8, uint64_t, int64_t>>;

// np.unique's order: NaN last, -0.0 equal to 0.0.
template <class W>
inline bool less(W a, W b) {
    if constexpr (std::is_floating_point_v<W>)
        return a < b || (!std::isnan(a) && std::isnan(b));
    else
        return a < b;
}
template <class W>
inline uint64_t key_of(W v) {
    if constexpr (std::is_floating_point_v<W>) {
        if (std::isnan(v)) return 0x7ff8000000000000ULL;
        if (v == 0.0) return 0;
        return std::bit_cast<uint64_t>(v);
    } else {
        return static_cast<uint64_t>(v);
    }
}

// The word the scan gives a value of a column of T.
template <class T>
int word_of(Wide<T> x) {
    if constexpr (std::is_same_v<T, bool>)
        return BOOLEAN;
    else if constexpr (std::is_floating_point_v<T>)
        return integral(x) ? FLOAT_INT_NUM : FLOAT_NUM;
    else
        return INT_NUM;
}

// An array of dtype `dtype` holding `values`.
template <class T>
py::array array_of(const std::vector<Wide<T>> &values, const py::dtype &dtype) {
    py::array a = new_array(static_cast<Py_ssize_t>(values.size()), dtype);
    T *out = static_cast<T *>(a.mutable_data());
    for (size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_same_v<T, bool>)
            reinterpret_cast<uint8_t *>(out)[i] = values[i] ? 1 : 0;
        else
            out[i] = static_cast<T>(values[i]);
    }
    return a;
}

// The runs of equal keys of sorted k[0, m) packed to its front, their
// lengths into cn, branch-free: each key is written to the next free slot,
// which only a new key claims, and cn first holds where each run starts.
// Keys before `lead` each differ from the one before (their runs of one
// counted by the caller). Returns the number of runs.
template <class T>
Py_ssize_t pack_runs(T *k, int64_t *cn, Py_ssize_t m, Py_ssize_t lead) {
    cn[lead - 1] = lead - 1;
    T prev = k[lead - 1];
    Py_ssize_t d = lead;
    // By blocks, polling for signals: cn's pages are first touched here, and
    // the kernel's zeroing of a fresh array of the rows' size is slow on a
    // loaded machine.
    for (Py_ssize_t start = lead; start < m; start += kPollRows) {
        const Py_ssize_t stop = std::min(m, start + kPollRows);
        for (Py_ssize_t i = start; i < stop; ++i) {
            const T x = k[i];
            const bool fresh = x != prev;
            k[d] = x;
            cn[d] = i;
            d += fresh;
            prev = x;
        }
        poll_signals(stop - start);
    }
    for (Py_ssize_t r = lead - 1; r + 1 < d; ++r) cn[r] = cn[r + 1] - cn[r];
    cn[d - 1] = m - cn[d - 1];
    return d;
}

// Float columns of whole numbers counted in a dense table (statistics).
Road g_whole_table("whatis whole table");

// Keys shown too many to hash by a bitmap of the first rows (statistics).
Road g_spread_sample("whatis spread sample");

// Integer spans up to this many values are counted in a dense table.
constexpr uint64_t kDenseSpan = uint64_t{1} << 24;

// vals and counts: the values seen and their counts, in the order `before` gives.
template <class V, class Before>
void counts_in_order(const std::vector<V> &seen, const std::vector<int64_t> &seen_counts, Before before,
                     std::vector<V> &vals, std::vector<int64_t> &counts) {
    std::vector<int64_t> order(seen.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return before(seen[a], seen[b]); });
    vals.resize(order.size());
    counts.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        vals[i] = seen[order[i]];
        counts[i] = seen_counts[order[i]];
    }
}

template <class T>
class NumericColumn {
    using W = Wide<T>;

 public:
    NumericColumn(Call &c, const py::array &X) : c_(c), X_(X), view_(X), n_(X.shape(0)) {}

    bool run() {
        if (!read_markers()) return false;
        Tests tests;
        const bool simple = !c_.stop_at_one && make_tests(tests);
        if (simple && !c_.want_stats && !c_.debug) {
            // The date-time test answers False on a numeric head, so without
            // statistics the head is not needed (nothing calls Python before it).
            if (datetime_check_untouched()) return sweep(tests);
        }
        if constexpr (std::is_floating_point_v<W>) {
            if (simple && (c_.want_stats || c_.debug)) return float_distinct(tests);
        }
        mask_markers();
        if (c_.want_stats || c_.debug)
            distinct_with_counts();
        else
            head_and_types();
        c_.scanned = true;
        return true;
    }

 private:
    W value(Py_ssize_t i) const { return static_cast<W>(view_[i]); }

    bool read_markers() {
        if (!c_.have_markers) return true;
        for (py::handle m : c_.markers) {
            auto nm = numeric_marker(m.ptr());
            if (!nm) return false;
            markers_.push_back(*nm);
            marker_objs_.push_back(py::reinterpret_borrow<py::object>(m));
        }
        return true;
    }

    // The markers as comparisons with the column's values: a few targets and NaN.
    struct Tests {
        W targets[kMaxTargets];
        size_t nt = 0;
        bool has_null = false;
        std::vector<int> test;  // per marker: -1 never matches, -2 NaN, else a target
    };
    // False when the markers need more targets than the passes take.
    bool make_tests(Tests &t) const {
        t.test.assign(markers_.size(), -1);
        for (size_t k = 0; k < markers_.size(); ++k) {
            const NumMarker &m = markers_[k];
            if (m.kind == NumMarker::null) {
                if (std::is_floating_point_v<W>) t.test[k] = -2, t.has_null = true;
                continue;
            }
            auto v = target_of<W>(m);
            if (!v) continue;
            if (t.nt == kMaxTargets) return false;
            t.targets[t.nt] = *v;
            t.test[k] = static_cast<int>(t.nt++);
        }
        return true;
    }

    // The markers found, in the caller's order, and the rows left.
    void found_markers(const Tests &t, uint32_t present, bool nan, Py_ssize_t masked) {
        py::list exist;
        for (size_t k = 0; k < markers_.size(); ++k)
            if (t.test[k] == -2 ? nan : (t.test[k] >= 0 && ((present >> t.test[k]) & 1u)))
                exist.append(marker_objs_[k]);
        c_.exist = exist;
        c_.n_rows = n_;
        c_.n_non_missing = n_ - masked;
    }

    // The passes by topic, each defined in the file of its topic (comments
    // there): the markers' passes and the roads without counts here
    // (whatis_numeric.cpp), the dense and hashed counts (whatis_counts.hpp),
    // the sorted counts (whatis_sorted_counts.hpp).
    bool sweep(const Tests &t);
    void mask_markers();
    void head_and_types();
    bool float_distinct(const Tests &t);
    FirstPass first_pass(const Tests &t, uint8_t *mask, double *out);
    void sort_kept_floats(py::array &buf, double *out, Py_ssize_t m);

    void distinct_with_counts();
    void count_words(const W *vals, const int64_t *counts, Py_ssize_t d);
    bool dense_counts(std::vector<W> &vals, std::vector<int64_t> &counts);
    bool contiguous_min_max(W &lo, W &hi) const;
    static bool dense_whole(const double *in, Py_ssize_t m, double zero_shown, std::vector<double> &vals,
                            std::vector<int64_t> &counts);
    bool hashed(const double *in, Py_ssize_t m, std::vector<double> &vals, std::vector<int64_t> &counts) const;
    bool sample_proves_spread(size_t limit, size_t sample, size_t repeats_at_least) const;
    bool hashed_counts(std::vector<W> &vals, std::vector<int64_t> &counts) const;

    void sorted_counts();
    void sorted_wide_counts();

    // The first d items of a private array, as an array of its own: cut in
    // place (the buffer is ours, no view of it is left).
    static py::object shrunk(py::array a, Py_ssize_t d) {
        a.attr("resize"_id)(py::make_tuple(d), py::arg("refcheck") = false);
        return a;
    }

    // Calls f on the values that reach the distinct list: the unmasked rows,
    // or without markers every row but NaN (NaN rows still count as non-missing).
    template <class F>
    void for_each_kept(F &&f) const {
        if (!cum_.empty()) {
            for (Py_ssize_t i = 0; i < n_; ++i)
                if (!cum_[i]) f(value(i));
        } else if (std::is_floating_point_v<W> && !c_.have_markers) {
            for (Py_ssize_t i = 0; i < n_; ++i) {
                W x = value(i);
                if (!std::isnan(x)) f(x);
            }
        } else {
            for (Py_ssize_t i = 0; i < n_; ++i) f(value(i));
        }
    }

    // A value's bits in np.unique's order (NaN last, -0.0 as 0.0), and back.
    static uint64_t order_key(W x) {
        if constexpr (std::is_floating_point_v<W>) {
            if (std::isnan(x)) return ~uint64_t{0};
            const uint64_t b = std::bit_cast<uint64_t>(x == 0 ? 0.0 : x);
            return b >> 63 ? ~b : b | (uint64_t{1} << 63);
        } else if constexpr (std::is_signed_v<W>) {
            return static_cast<uint64_t>(x) ^ (uint64_t{1} << 63);
        } else {
            return x;
        }
    }
    static W from_order_key(uint64_t k) {
        if constexpr (std::is_floating_point_v<W>)
            return std::bit_cast<double>(k >> 63 ? k & ~(uint64_t{1} << 63) : ~k);
        else if constexpr (std::is_signed_v<W>)
            return static_cast<W>(k ^ (uint64_t{1} << 63));
        else
            return k;
    }

    // for_each_kept while f answers true, polling for signals by blocks;
    // false when f stopped it.
    template <class F>
    bool kept_while(F &&f) const {
        const bool any_kept = !cum_.empty();
        const bool skip_nan = std::is_floating_point_v<W> && !c_.have_markers;
        return polled_rows(0, n_, [&](Py_ssize_t start, Py_ssize_t stop) {
            for (Py_ssize_t i = start; i < stop; ++i) {
                if (any_kept) {
                    if (cum_[i]) continue;
                } else if (skip_nan) {
                    if constexpr (std::is_floating_point_v<W>)
                        if (std::isnan(value(i))) continue;
                }
                if (!f(value(i))) return false;
            }
            return true;
        });
    }

    Call &c_;
    const py::array &X_;
    np::View1D<T> view_;
    const Py_ssize_t n_;
    std::vector<NumMarker> markers_;
    std::vector<py::object> marker_objs_;
    std::vector<uint8_t> cum_;  // empty while no marker matched a row
    W kept_lo_{}, kept_hi_{};  // the least and greatest kept values (integers, from dense_counts)
};

}  // namespace

}  // namespace kx::drimosa::whatis
