// Semantic checks of FCplus: whether a column's values are plausible as a
// height, a weight, an age, a sex or a timestamp.
#include <cmath>

#include "kx/arg_checks.hpp"
#include "fcplus.hpp"

namespace kx::drimosa::fcplus {

namespace {

// Appends each argument to a new Python list in argument order, because the comma fold runs left
// to right; list_of(1, 2.54) gives [1, 2.54], holding an int and a float.
template <class... T>
py::list list_of(T &&...items) {
    py::list l;
    (l.append(py::cast(std::forward<T>(items))), ...);
    return l;
}

// Only exact float and int qualify, so bool, numpy scalars and other subclasses send
// check_statistics down the interpreter path.
bool plain_number(PyObject *o) {
    return PyFloat_CheckExact(o) || PyLong_CheckExact(o);
}

// A value fails when it lies outside the band or the bounds; NaN passes.
struct Band {
    // lo and hi are inclusive bounds, and spread is already num_stds times the deviation. Every
    // comparison with NaN is false, which is why NaN passes.
    double mean, spread, lo, hi;
    bool fails(double v) const { return std::fabs(v - mean) > spread || v > hi || v < lo; }
};

// Native form for float64/int64 values and plain-number statistics;
// nothing when the interpreter's arithmetic is needed.
std::optional<bool> native_check(py::handle values, const Band &band, const std::vector<double> &factors) {
    // Only float64 and int64 arrays of one or two dimensions are read natively; any other dtype or
    // rank returns nothing, and the caller then falls back.
    auto gated = np::gate<np::Types<double, int64_t>>(values, np::any_ndim);
    if (!gated || (gated->ndim() != 1 && gated->ndim() != 2)) return std::nullopt;
    const py::array &a = *gated;
    // A 1-D array is walked as one column with a zero column stride, so each row is read once.
    // Strides are in bytes, so non-contiguous views are read in place.
    const Py_ssize_t rows = a.shape(0), cols = a.ndim() == 2 ? a.shape(1) : 1;
    const Py_ssize_t rs = a.strides(0), cs = a.ndim() == 2 ? a.strides(1) : 0;
    const char *base = static_cast<const char *>(a.data());
    return np::dispatch<np::Types<double, int64_t>>(a, [&]<class T>(std::type_identity<T>) {
        // Factors are tried in list order, and the first one under which no value fails gives
        // true. A failing value ends that factor's walk at once. An empty array gives true on the
        // first factor, and an empty factor list gives false.
        for (double k_factor : factors) {
            bool all = true;
            for (Py_ssize_t i = 0; i < rows && all; ++i)
                for (Py_ssize_t j = 0; j < cols && all; ++j) {
                    const double v = static_cast<double>(np::load<T>(base + i * rs + j * cs));
                    // Dividing by the factor puts the value in the statistics' unit. With factors
                    // [1, 2.54], 170 fails under 1, since |170 - 66.4| exceeds 3 × 3.925 = 11.775.
                    // Under 2.54, 170 / 2.54 ≈ 66.93 fits.
                    if (band.fails(v / k_factor)) all = false;
                }
            if (all) return true;
        }
        return false;
    });
}

// Both paths give the same verdict. The native one runs when every statistic is a plain number and
// the factors are a list of usable floats. Otherwise values are walked one by one with the
// interpreter's arithmetic, so other number types keep their own semantics.
py::object check_statistics(py::handle dfc, py::handle mean, py::handle std_value, py::handle lo, py::handle hi,
                            py::handle num_stds, py::handle factors) {
    py::object X = dfc.attr("values"_id);

    // Unit factors convert the column to the statistics' unit: a value in
    // centimetres divided by 2.54 is in inches.
    bool plain = plain_number(mean.ptr()) && plain_number(std_value.ptr()) && plain_number(lo.ptr()) &&
                 plain_number(hi.ptr()) && plain_number(num_stds.ptr()) && PyList_Check(factors.ptr());
    std::vector<double> ks;
    if (plain) {
        for (py::handle k : factors) {
            // One non-plain factor abandons the native path for all factors, not just that one.
            if (!plain_number(k.ptr())) {
                plain = false;
                break;
            }
            double d = PyFloat_AsDouble(k.ptr());
            // PyFloat_AsDouble signals failure as -1 with an error set. A zero or non-finite
            // factor is refused here because native division would yield infinities or NaN where
            // the interpreter would raise or compare differently.
            if ((d == -1.0 && PyErr_Occurred()) || d == 0.0 || !std::isfinite(d)) {
                PyErr_Clear();
                plain = false;
                break;
            }
            ks.push_back(d);
        }
    }
    if (plain) {
        auto as_double = [](py::handle h) { return PyFloat_AsDouble(h.ptr()); };
        // The product is formed by the interpreter before conversion, so the native band uses the
        // same spread as the fallback path.
        double spread =
            py::cast<double>(steal(PyNumber_Float(steal(PyNumber_Multiply(num_stds.ptr(), std_value.ptr())).ptr())));
        Band band{as_double(mean), spread, as_double(lo), as_double(hi)};
        // An overflow while reading mean, lo or hi leaves an error set and skips the native path.
        // The clear below drops that error, and it is also harmless when native_check returned
        // nothing.
        if (!PyErr_Occurred())
            if (auto r = native_check(X, band, ks)) return py::bool_(*r);
        PyErr_Clear();
    }

    py::object spread = steal(PyNumber_Multiply(num_stds.ptr(), std_value.ptr()));
    auto fails = [&](py::handle value, py::handle k) {
        py::object elt = steal(PyNumber_TrueDivide(value.ptr(), k.ptr()));
        py::object dev = steal(PyNumber_Absolute(steal(PyNumber_Subtract(elt.ptr(), mean.ptr())).ptr()));
        // The order matches Band::fails: deviation first, then the upper bound, then the lower. A
        // falsy comparison result, such as one with NaN, lets the value pass.
        if (truthy(steal(PyObject_RichCompare(dev.ptr(), spread.ptr(), Py_GT)))) return true;
        if (truthy(steal(PyObject_RichCompare(elt.ptr(), hi.ptr(), Py_GT)))) return true;
        return truthy(steal(PyObject_RichCompare(elt.ptr(), lo.ptr(), Py_LT)));
    };
    const bool flat = one_dimensional(X);
    py::object shape = X.attr("shape"_id);
    // A 1-D column is indexed by position, and a 2-D one by (row, column) tuples.
    const Py_ssize_t rows = args::shape_entry(X, 0, {"FCplus.check_statistics", "dfc"});
    const Py_ssize_t cols = flat ? 1 : args::shape_entry(X, 1, {"FCplus.check_statistics", "dfc"});
    for (py::handle k : factors) {
        bool all = true;
        for (Py_ssize_t i = 0; i < rows && all; ++i)
            for (Py_ssize_t j = 0; j < cols && all; ++j) {
                py::object v = flat ? X[py::int_(i)] : X[py::make_tuple(i, j)];
                if (fails(v, k)) all = false;
            }
        if (all) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object human_check(py::handle dfc, py::object mean, py::object std_value, py::object lo, py::object hi,
                       py::object num, py::list factors) {
    if (first_value_is_str(dfc)) return py::bool_(false);
    // check_statistics is looked up on the FCplus class at each call rather than called directly.
    return module_global("FCplus"_id).attr("check_statistics"_id)(dfc, mean, std_value, lo, hi, num, factors);
}

py::object is_column_sex(py::handle dfc) {
    if (!first_value_is_str(dfc)) return py::bool_(false);
    // unique() runs before lowering, so a column holding "M", "m" and "f" has three unique values
    // and answers false.
    py::object u = dfc[py::int_(0)].attr("unique"_id)();
    if (py::len(u) != 2) return py::bool_(false);
    auto lower = [&](int i) { return u[py::int_(i)].attr("lower"_id)(); };
    auto is = [&](int i, const char *word) { return equals(lower(i), word); };
    // Lowered values match in either order, so "FEMALE"/"Male" and "F"/"m" pass, while "male"/"f"
    // does not.
    bool r = (is(0, "male") && is(1, "female")) || (is(1, "male") && is(0, "female")) || (is(0, "m") && is(1, "f")) ||
             (is(1, "m") && is(0, "f"));
    return py::bool_(r);
}


}  // namespace

// Plausibility of a column as a quantity, by its statistics or its values.
void def_semantic_checks(ClassBuilder &c) {
    const py::object none = py::none();
    c.staticmethod("check_statistics",
                   {"dfc", "mean_value", "std_value", "min_value", "max_value", "num_stds", "unit_factors_list"},
                   check_statistics)
        .doc(R"(Whether the values of a column fit the given statistics under one of the unit factors.

A value fits when it lies within ``num_stds`` standard deviations of the mean and
between the bounds (inclusive); NaN fits.

Parameters
----------
dfc : pandas.Series or pandas.DataFrame
mean_value, std_value, min_value, max_value, num_stds : float
unit_factors_list : list of float
    Each factor scales the values before the test; the first under which every value fits wins.

Returns
-------
bool)");
    c.staticmethod("is_column_missing", {"column", "missing_values_reference_list"_p = none},
                   [](py::handle column, py::handle markers_arg) {
                       py::object markers = resolve(markers_arg);
                       // Only the first item of the pair, the reported markers, is tested for
                       // truth.
                       return py::bool_(truthy(whatis_pair(column, markers).first));
                   }).doc(R"(Whether ``numpy_whatis`` finds missing-value markers in the column.

Parameters
----------
column : array-like
missing_values_reference_list : list, optional
    Markers of missing values; the package's default list when None.)")
        .returns("bool");
    c.staticmethod("is_column_sex", {"dfc"}, is_column_sex)
        .doc("Whether the first column of a frame of text holds exactly male/female or m/f, in any case.");
    c.staticmethod("is_column_height", {"dfc"}, [](py::handle dfc) {
        double std_height = (2.9 * 2.9 + 2.7 * 2.7) / 4;  // 3.9250000000000003
        return human_check(dfc, py::float_(66.4), py::float_(std_height), py::float_(21.49), py::float_(107.08),
                           py::int_(3), list_of(1, 2.54));
    }).doc(R"(Whether the numbers of the frame fit human heights, in inches or centimetres (``check_statistics``).)");
    c.staticmethod("is_column_weight", {"dfc"}, [](py::handle dfc) {
        // Three deviations of 40.9 make the band 177.9 ± 122.7, so the bounds 102 and 300 decide.
        // Under the second factor, 70 becomes 70 / 0.453592 ≈ 154.3 and fits.
        return human_check(dfc, py::float_(177.9), py::float_(40.9), py::int_(102), py::int_(300), py::int_(3),
                           list_of(1, 0.453592));
    }).doc(R"(Whether the numbers of the frame fit human weights, in pounds or kilograms (``check_statistics``).)");
    c.staticmethod("is_column_age", {"dfc", "missing_values_reference_list"_p = none},
                   [](py::handle dfc, py::handle markers_arg) -> py::object {
                       py::object markers = resolve(markers_arg);
                       // The dtype comes from whatis on the first element of dfc.values and is
                       // computed before the text test.
                       auto [missing, dtype] = whatis_pair(dfc.attr("values"_id)[py::int_(0)], markers);
                       (void)missing;
                       if (first_value_is_str(dfc)) return py::bool_(false);
                       // A comparison that raises returns -1 and is rethrown. Any dtype other than
                       // "int_num" answers false.
                       int ne = PyObject_RichCompareBool(dtype.ptr(), py::str("int_num").ptr(), Py_NE);
                       if (ne < 0) throw py::error_already_set();
                       if (ne == 1) return py::bool_(false);
                       // Two deviations of 20 around 40 give a band from 0 to 80, inside the
                       // bounds 0 to 100. So 80 fits and 85 fails, since |85 - 40| = 45 > 40.
                       return module_global("FCplus"_id).attr("check_statistics"_id)(dfc, 40, 20, 0, 100, 2, list_of(1));
                   })
        .doc(R"(Whether an integer column fits human ages (``check_statistics``); False for text or non-integers.)");
    c.staticmethod("is_column_timestamp", {"series"}, [](py::handle series) -> py::object {
        if (first_value_is_str(series)) return py::bool_(false);
        // The dtype tests answer False for a whole frame: ask about its first column.
        py::object dtype =
            series.attr("iloc"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr("dtype"_id);
        // Any of pandas' units: pandas 3 gives parsed texts and datetimes
        // microseconds, pandas 2.2 nanoseconds.
        if (isinstance_of(dtype, kept<"pandas", "DatetimeTZDtype">())) return py::bool_(true);
        if (!isinstance_of(dtype, kept<"numpy", "dtype">())) return py::bool_(false);
        const std::string kind = str(dtype.attr("kind"_id));
        // Kind "M" is numpy's datetime64 and "m" is timedelta64; every other numpy kind answers
        // false.
        return py::bool_(kind == "M" || kind == "m");
    })
        .doc(R"(Whether the first column of a frame has a datetime64 or timedelta64 dtype (any unit, zoned or not).

False when it holds text.)");
}

}  // namespace kx::drimosa::fcplus
