// Type inference on bool, integer and float64 columns: the marker mask, the
// distinct values and their types in native passes over the buffer.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>

#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

namespace {

// What `x in {marker}` answers for the values of a numeric column.
struct NumMarker {
    enum Kind { null, never, integer, real } kind;
    long long iv = 0;
    double dv = 0;
};

// A marker numpy_isin would match natively on a numeric column, or nothing.
std::optional<NumMarker> numeric_marker(PyObject *m) {
    if (m == Py_None) return NumMarker{NumMarker::null};
    if (PyFloat_Check(m)) {
        double d = PyFloat_AS_DOUBLE(m);
        if (std::isnan(d)) return NumMarker{NumMarker::null};
        return NumMarker{NumMarker::real, 0, d};
    }
    if (PyUnicode_CheckExact(m)) return NumMarker{NumMarker::never};
    if (PyLong_CheckExact(m) || PyBool_Check(m)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
        if (overflow) return std::nullopt;
        return NumMarker{NumMarker::integer, v};
    }
    return std::nullopt;
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A whole number (no call to floor: this runs once per row). Doubles from
// 2^52 up are all whole; below, truncation through int64 is exact.
inline bool integral(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return std::isfinite(x);
    return x == static_cast<double>(static_cast<int64_t>(x));
}

// Python's exact comparison of a float with an int.
inline bool same(double x, const NumMarker &m) {
    if (m.kind == NumMarker::real) return x == m.dv;
    if (m.kind != NumMarker::integer || !integral(x) || x < -kTwo63 || x >= kTwo63) return false;
    return static_cast<long long>(x) == m.iv;
}
inline bool same(int64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return v == m.iv;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < -kTwo63 || m.dv >= kTwo63) return false;
    return static_cast<long long>(m.dv) == v;
}
inline bool same(uint64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return m.iv >= 0 && static_cast<uint64_t>(m.iv) == v;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < 0 || m.dv >= kTwo64) return false;
    return static_cast<uint64_t>(m.dv) == v;
}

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

// Integer spans up to this many values are counted in a dense table.
constexpr uint64_t kDenseSpan = uint64_t{1} << 24;

template <class T>
class NumericColumn {
    using W = Wide<T>;

 public:
    NumericColumn(Call &c, const py::array &X) : c_(c), X_(X), view_(X), n_(X.shape(0)) {}

    bool run() {
        if (!read_markers()) return false;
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

    // The rows each marker matches, OR-ed in marker order (up to the first
    // present one with stop_at_one). A marker no row matches costs one read pass.
    void mask_markers() {
        py::list exist;
        for (size_t k = 0; k < markers_.size(); ++k) {
            const NumMarker &m = markers_[k];
            if (m.kind == NumMarker::never) continue;
            if (m.kind == NumMarker::null && !std::is_floating_point_v<W>) continue;
            auto hits = [&m](W x) -> bool {
                if constexpr (std::is_floating_point_v<W>)
                    return m.kind == NumMarker::null ? std::isnan(x) : same(x, m);
                else
                    return same(x, m);
            };
            Py_ssize_t first = 0;
            while (first < n_ && !hits(value(first))) ++first;
            if (first == n_) continue;
            exist.append(marker_objs_[k]);
            if (cum_.empty()) cum_.assign(n_, 0);
            for (Py_ssize_t i = first; i < n_; ++i) cum_[i] |= hits(value(i));
            if (c_.stop_at_one) break;
        }
        Py_ssize_t masked = 0;
        for (uint8_t b : cum_) masked += b;
        c_.exist = exist;
        c_.n_rows = n_;
        c_.n_non_missing = n_ - masked;
        if (c_.want_stats) c_.cum_mask = cum_.empty() ? no_rows_mask(n_) : py::object(bool_array(cum_));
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

    // Sorted distinct values with their row counts: a dense table for
    // integers of a short span, a hash index otherwise.
    void distinct_with_counts() {
        std::vector<W> vals;
        std::vector<int64_t> counts;
        if (!dense_counts(vals, counts)) hashed_counts(vals, counts);
        const Py_ssize_t d = static_cast<Py_ssize_t>(vals.size());
        for (Py_ssize_t i = 0; i < d; ++i) {
            const int w = word_of<T>(vals[i]);
            c_.cnt[w] += 1;
            c_.wsum[w] += counts[i];
            c_.wtouched[w] = true;
            if (!(w == FLOAT_INT_NUM && c_.running == FLOAT_NUM)) c_.running = w;
        }
        c_.XX = array_of<T>(vals, X_.dtype());
        c_.counts = int64_array(counts);
        c_.n_distinct = d;
    }

    bool dense_counts(std::vector<W> &vals, std::vector<int64_t> &counts) const {
        if constexpr (std::is_floating_point_v<W>) {
            return false;
        } else {
            bool any = false;
            W lo = 0, hi = 0;
            for_each_kept([&](W x) {
                if (!any) lo = hi = x, any = true;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            });
            if (!any) return true;
            const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
            if (span >= kDenseSpan || span > 4 * static_cast<uint64_t>(n_) + 1024) return false;
            std::vector<uint32_t> table(span + 1, 0);
            for_each_kept([&](W x) { ++table[static_cast<uint64_t>(x) - static_cast<uint64_t>(lo)]; });
            for (uint64_t k = 0; k <= span; ++k) {
                if (!table[k]) continue;
                vals.push_back(static_cast<W>(static_cast<uint64_t>(lo) + k));
                counts.push_back(table[k]);
            }
            return true;
        }
    }

    void hashed_counts(std::vector<W> &vals, std::vector<int64_t> &counts) const {
        KeyIndex<uint64_t, std::equal_to<uint64_t>> index(std::min<size_t>(n_, 1 << 20));
        std::vector<W> seen;
        std::vector<int64_t> seen_counts;
        for_each_kept([&](W x) {
            const uint64_t key = key_of(x);
            bool added;
            const int64_t j = index.find_or_add(key, mix64(key), added);
            if (added) {
                seen.push_back(x);
                seen_counts.push_back(1);
            } else {
                ++seen_counts[j];
            }
        });
        std::vector<int64_t> order(seen.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return less(seen[a], seen[b]); });
        vals.resize(order.size());
        counts.resize(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            vals[i] = seen[order[i]];
            counts[i] = seen_counts[order[i]];
        }
    }

    // Without statistics only the type, the presence of values and the 50
    // smallest distinct values (for the date-time test) are needed.
    void head_and_types() {
        std::vector<W> head;
        head.reserve(kHead + 1);
        bool seen_int = false, seen_frac = false, kept = false;
        // A value met before changes nothing (head.back() only ever falls), so a
        // small table of recent values spares most searches on repetitive columns.
        constexpr size_t kRecent = 256;
        uint64_t recent[kRecent];
        bool recent_set[kRecent] = {};
        // Most rows end at the first test; the rest is kept out of the loop.
        const auto offer = [&](W x) __attribute__((noinline)) {
            const uint64_t bits = std::bit_cast<uint64_t>(
                static_cast<std::conditional_t<std::is_floating_point_v<W>, double, uint64_t>>(x));
            const size_t slot = static_cast<size_t>(mix64(bits)) & (kRecent - 1);
            if (recent_set[slot] && recent[slot] == bits) return;
            recent[slot] = bits;
            recent_set[slot] = true;
            auto it = std::lower_bound(head.begin(), head.end(), x, [](W a, W b) { return less(a, b); });
            if (it != head.end() && !less(x, *it)) return;  // already there
            head.insert(it, x);
            if (static_cast<Py_ssize_t>(head.size()) > kHead) head.pop_back();
        };
        for_each_kept([&](W x) {
            kept = true;
            if constexpr (std::is_floating_point_v<W>) {
                if (!(seen_int && seen_frac)) (integral(x) ? seen_int : seen_frac) = true;
            }
            if (static_cast<Py_ssize_t>(head.size()) == kHead && !less(x, head.back())) return;
            offer(x);
        });
        if (kept) {
            if constexpr (std::is_same_v<T, bool>) {
                c_.cnt[BOOLEAN] = 1;
                c_.running = BOOLEAN;
            } else if constexpr (std::is_floating_point_v<W>) {
                if (seen_int) c_.cnt[FLOAT_INT_NUM] = 1;
                if (seen_frac) c_.cnt[FLOAT_NUM] = 1;
                c_.running = seen_frac ? FLOAT_NUM : FLOAT_INT_NUM;
            } else {
                c_.cnt[INT_NUM] = 1;
                c_.running = INT_NUM;
            }
        }
        c_.head = array_of<T>(head, X_.dtype());
        c_.n_distinct = kept ? 1 : 0;  // only its being non-zero is read
    }

    Call &c_;
    const py::array &X_;
    np::View1D<T> view_;
    const Py_ssize_t n_;
    std::vector<NumMarker> markers_;
    std::vector<py::object> marker_objs_;
    std::vector<uint8_t> cum_;  // empty while no marker matched a row
};

template <class F>
bool dispatch_numeric(const py::array &X, F &&f) {
    char k = np::kind(X);
    size_t size = X.itemsize();
    if (k == 'b') return f(bool{});
    if (k == 'f' && size == 8) return f(double{});
    if (k == 'i') {
        if (size == 1) return f(int8_t{});
        if (size == 2) return f(int16_t{});
        if (size == 4) return f(int32_t{});
        if (size == 8) return f(int64_t{});
    }
    if (k == 'u') {
        if (size == 1) return f(uint8_t{});
        if (size == 2) return f(uint16_t{});
        if (size == 4) return f(uint32_t{});
        if (size == 8) return f(uint64_t{});
    }
    return false;
}

}  // namespace

bool numeric_column(Call &c, const py::array &X) {
    if (X.shape(0) >= kMaxRows) return false;
    return dispatch_numeric(X, [&](auto tag) { return NumericColumn<decltype(tag)>(c, X).run(); });
}

bool scan_numeric(Call &c, const py::array &XX, const np::View1D<int64_t> &counts) {
    return dispatch_numeric(XX, [&](auto tag) {
        using T = decltype(tag);
        np::View1D<T> v(XX);
        for (Py_ssize_t i = 0; i < v.size(); ++i) {
            const int w = word_of<T>(static_cast<Wide<T>>(v[i]));
            c.cnt[w] += 1;
            c.wsum[w] += counts[i];
            c.wtouched[w] = true;
            c.found = w;
            if (!(w == FLOAT_INT_NUM && c.running == FLOAT_NUM)) c.running = w;
        }
        return true;
    });
}

}  // namespace kx::drimosa::whatis
