// Group-by statistic lookup and the initial margins of tree ensembles.
#include "splenvar.hpp"

#include "kx/numpy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kx::splenvar {

namespace {

py::object result_dtype(py::handle a, const char *otherwise) {
    if (py::hasattr(a, "dtype"_id)) return a.attr("dtype"_id);
    return py::str(otherwise);
}

// The fitted (key, statistic) table, ready for lookups: keys ascending, the
// leftmost row of each run of equal keys, NaN keys dropped. Integer keys in a
// narrow range also get a direct table indexed by key - lo.
class GroupTable {
   public:
    explicit GroupTable(std::vector<std::pair<double, double>> rows) {
        // Leftmost entry per key; the table is expected ascending already.
        std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &r : rows) {
            if (!keys_.empty() && keys_.back() == r.first) continue;
            keys_.push_back(r.first);
            stats_.push_back(r.second);
        }
        build_direct();
    }

    double operator()(double v) const {
        if (!direct_.empty()) {
            // Range test first: NaN and far values never reach the conversion.
            if (!(v >= lo_ && v <= hi_)) return nan_value;
            auto i = static_cast<int64_t>(v);
            if (static_cast<double>(i) != v) return nan_value;
            return direct_[static_cast<size_t>(i - lo_i_)];
        }
        size_t n = keys_.size();
        if (n == 0) return nan_value;
        // Branch-free bisection: the leftmost key not less than v.
        const double *base = keys_.data();
        while (n > 1) {
            size_t half = n / 2;
            base = (base[half] < v) ? base + half : base;
            n -= half;
        }
        size_t i = static_cast<size_t>(base - keys_.data()) + (*base < v);
        return (i < keys_.size() && keys_[i] == v) ? stats_[i] : nan_value;
    }

   private:
    void build_direct() {
        if (keys_.empty()) return;
        // Exactly representable integers only, so that v == (double)(int64)v
        // decides membership without rounding.
        constexpr double limit = 9007199254740992.0;  // 2^53
        for (double k : keys_)
            if (!(std::fabs(k) < limit) || std::floor(k) != k) return;
        double span = keys_.back() - keys_.front();
        if (span > 4.0 * static_cast<double>(keys_.size()) + 1024.0) return;
        lo_ = keys_.front();
        hi_ = keys_.back();
        lo_i_ = static_cast<int64_t>(lo_);
        direct_.assign(static_cast<size_t>(span) + 1, nan_value);
        for (size_t i = 0; i < keys_.size(); ++i)
            direct_[static_cast<size_t>(static_cast<int64_t>(keys_[i]) - lo_i_)] = stats_[i];
    }

    std::vector<double> keys_, stats_, direct_;
    double lo_ = 0, hi_ = 0;
    int64_t lo_i_ = 0;
};

// The table's rows as (key, statistic) pairs, NaN keys dropped.
template <class T>
std::vector<std::pair<double, double>> table_rows(const py::array_t<T, py::array::c_style> &table) {
    py::ssize_t G = table.shape(0), width = G ? table.shape(1) : 2;
    std::vector<std::pair<double, double>> rows;
    rows.reserve(static_cast<size_t>(G));
    const T *t = table.data();
    for (py::ssize_t g = 0; g < G; ++g)
        if (!std::isnan(t[g * width])) rows.emplace_back(t[g * width], t[g * width + 1]);
    return rows;
}

void check_table(const py::array &table) {
    if (table.ndim() != 2 || (table.shape(0) > 0 && table.shape(1) < 2))
        raise_value_error("aggs must be a table of (key, statistic) rows");
}

// X and aggs both of element type T (what the runtime feeds): the result is
// written in T directly. Keys and statistics pass through double, which
// holds every float exactly, so the answers are those of the double path.
template <class T>
py::object mapping_same_type(const py::array_t<T, py::array::c_style> &values,
                             const py::array_t<T, py::array::c_style> &table) {
    check_table(table);
    GroupTable lookup(table_rows(table));
    py::array_t<T> out(values.request().shape);
    const T *x = values.data();
    T *o = out.mutable_data();
    py::ssize_t n = values.size();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) o[i] = static_cast<T>(lookup(static_cast<double>(x[i])));
    }
    return out;
}

template <class T>
bool aligned(const py::array &a) {
    return reinterpret_cast<uintptr_t>(a.data()) % alignof(T) == 0;
}

// A C-ordered, aligned array of T in native byte order.
template <class T>
bool exactly(py::handle a) {
    return np::gate<np::Types<T>, np::Order::c>(a, np::any_ndim).has_value();
}

}  // namespace

// Exact-key lookup: a value that is no key of the table (NaN included) gets NaN.
py::object group_mapping(py::handle X, py::handle aggs) {
    return guarded(
        "op_zobr_fun_mapping",
        [&] {
            if (exactly<double>(X) && exactly<double>(aggs))
                return mapping_same_type(py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(X),
                                         py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(aggs));
            if (exactly<float>(X) && exactly<float>(aggs))
                return mapping_same_type(py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(X),
                                         py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(aggs));
            py::object dtype = result_dtype(aggs, "float64");
            auto table = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(aggs);
            auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(X);
            if (!table || !values) raise_value_error("X and aggs must hold numbers");
            // A view of unaligned bytes is read through an aligned copy.
            if (!aligned<double>(table)) table = py::array_t<double, py::array::c_style>(table.attr("copy"_id)());
            if (!aligned<double>(values)) values = py::array_t<double, py::array::c_style>(values.attr("copy"_id)());
            check_table(table);
            GroupTable lookup(table_rows<double>(table));
            py::array_t<double> out(values.request().shape);
            const double *x = values.data();
            double *o = out.mutable_data();
            py::ssize_t n = values.size();
            {
                py::gil_scoped_release nogil;
                for (py::ssize_t i = 0; i < n; ++i) o[i] = lookup(x[i]);
            }
            return out.attr("astype"_id)(dtype);
        },
        [&] { return nan_array(shape_of(X), result_dtype(aggs, "float64")); });
}

namespace {

py::ssize_t rows_of(py::handle X) {
    py::tuple s = shape_of(X);
    return s.size() >= 1 ? py::cast<py::ssize_t>(s[0]) : 1;
}

}  // namespace

py::object create_margin(py::handle X, py::handle base_score, py::handle n_classes) {
    return guarded(
        "op_bte_multi_create_margin",
        [&] {
            py::object base = as_array(base_score);
            py::object classes = as_array(n_classes);
            if (py::cast<py::ssize_t>(classes.attr("size"_id)) != 1)
                raise_value_error("n_classes must hold exactly one value, got " + kx::repr(classes));
            py::object cols = py::int_(classes.attr("reshape"_id)(-1)[py::int_(0)]);
            py::object out =
                module_global("np"_id).attr("empty"_id)(py::make_tuple(rows_of(X), cols), py::arg("dtype") = base.attr("dtype"_id));
            out[py::ellipsis()] = base;
            return out;
        },
        [&] {
            py::ssize_t cols = 1;
            try {
                py::object first = as_array(n_classes).attr("reshape"_id)(-1)[py::int_(0)];
                cols = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(py::int_(first)));
            } catch (py::error_already_set &) {
            }
            return nan_array(py::make_tuple(rows_of(X), cols), result_dtype(base_score, "float64"));
        });
}

}  // namespace kx::splenvar
