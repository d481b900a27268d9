// Column type predicates of FCplus (categorical or numerical, by type
// inference and distinct counts) and the dataset scans built on them.
#include <cmath>

#include "kx/arg_checks.hpp"
#include "fcplus.hpp"
#include "kx/distinct.hpp"

namespace kx::drimosa::fcplus {

using namespace whatis;

namespace {

// len(np.unique(column)), counted natively on a Series' numeric values too.
size_t distinct_values(py::handle column, size_t stop_at) {
    // When the column's values can be read natively, count_distinct may still decline with an
    // empty result, and the logged fallback then counts; both are given stop_at, so a caller must
    // only rely on counts below that cap.
    if (auto values = counted_values(column))
        if (auto u = count_distinct(*values, stop_at)) return *u;
    return logged_distinct_count(column, stop_at);
}

// Rules in order: fewer than uni_max distinct values with a share under uni_ratio, then exactly
// two values, then at most four values in at most 29 rows. Example with 3 values in 20 rows,
// uni_max 100 and uni_ratio 0.1: the share 0.15 fails and u is not 2, but 3 <= 4 and 20 <= 29 give
// True.
py::object is_num_column_categorical(py::handle dfc, py::handle uni_max, py::handle uni_ratio) {
    // Above max(uni_max, 4) distinct values no rule can hold, so counting may stop there.
    size_t stop_at = SIZE_MAX;
    // Only an exact int or float uni_max sets a cap; any other type counts every value. Example:
    // uni_max 100 gives a limit of max(5, 101) = 101, so a capped count of 101 still fails U <
    // 100. The floor of 5 keeps the u == 2 and u <= 4 tests exact.
    if (PyLong_CheckExact(uni_max.ptr()) || PyFloat_CheckExact(uni_max.ptr())) {
        double m = PyFloat_AsDouble(uni_max.ptr());
        // A result of -1.0 with an error set means the conversion failed, such as an int too large
        // for a double. Clearing it leaves stop_at unbounded. A real uni_max of -1 sets no error
        // and gives a limit of max(5, 0) = 5.
        if (m == -1.0 && PyErr_Occurred())
            PyErr_Clear();
        else if (double limit = std::max(5.0, std::ceil(m) + 1); limit < 0x1p63)  // NaN and huge: count all
            stop_at = static_cast<size_t>(limit);
    }
    size_t u = distinct_values(dfc, stop_at);
    const size_t n = py::len(dfc);
    // The share below divides by the row count, so an empty column raises the same error the
    // interpreter's division would.
    if (n == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    // U and ratio are wrapped as Python objects so that the comparisons follow uni_max's and
    // uni_ratio's own rich comparison, whatever their types.
    py::int_ U(u);
    py::float_ ratio(static_cast<double>(u) / static_cast<double>(n));
    py::object below = steal(PyObject_RichCompare(U.ptr(), uni_max.ptr(), Py_LT));
    if (truthy(below)) {
        py::object share = steal(PyObject_RichCompare(ratio.ptr(), uni_ratio.ptr(), Py_LT));
        // The comparison result itself is returned, which need not be an exact bool.
        if (truthy(share)) return share;
    }
    if (u == 2) return py::bool_(true);
    if (u <= 4 && n <= 29) return py::bool_(true);
    return py::bool_(false);
}

// The column without its markers: rows taken natively where the markers allow.
py::object without_markers(py::handle y, py::handle missing) {
    // For a Series its values array is used, so positional indexing of rows lines up with y[i].
    py::object rows = py::reinterpret_borrow<py::object>(y);
    if (auto values = series_values(y)) rows = *values;  // y[i] is values[i]
    // When the markers can be decided natively, the mask holds one byte per row and is read as a
    // numpy bool array to index rows. Otherwise kept_elements builds the kept cells and np.asarray
    // turns them into an array.
    if (auto keep = native_keep_mask(rows, missing)) {
        py::bytes flags(reinterpret_cast<const char *>(keep->data()), keep->size());
        return rows[module_global("np"_id).attr("frombuffer"_id)(flags, py::arg("dtype") = py::str("bool"))];
    }
    return module_global("np"_id).attr("asarray"_id)(kept_elements(rows, missing));
}

// dtype == word, without building a str for a word the module itself returned.
bool word_is(py::handle dtype, const char *word) {
    // An exact str is compared against the ASCII word without building a str. Other objects go
    // through equals.
    if (PyUnicode_CheckExact(dtype.ptr())) return PyUnicode_CompareWithASCIIString(dtype.ptr(), word) == 0;
    return equals(dtype, word);
}

py::object is_column_categorical(py::handle y, py::handle markers_arg) {
    // resolve turns the argument into the marker list; per the docstring, None means the package's
    // default list.
    py::object markers = resolve(markers_arg);
    // whatis_pair gives what marks missing cells in y and a dtype word that the tests below match.
    auto [missing, dtype] = whatis_pair(y, markers);
    // Integer text and plain text are categorical without counting.
    if (word_is(dtype, "int_str") || word_is(dtype, "char_str")) return py::bool_(true);
    if (word_is(dtype, "int_num") || word_is(dtype, "float_int_num")) {
        // Marker cells are dropped first so they are not counted as distinct values.
        py::object column = truthy(missing) ? without_markers(y, missing) : py::reinterpret_borrow<py::object>(y);
        // When own(...) holds, the native rule runs directly. Otherwise the class attribute is
        // called with the same 100 and 0.1.
        if (own(Own::FCplus, Own::num_categorical))
            return is_num_column_categorical(column, py::int_(100), py::float_(0.1));
        return module_global("FCplus"_id).attr("is_num_column_categorical"_id)(column, py::arg("uni_max") = 100, py::arg("uni_ratio") = 0.1);
    }
    // Any other dtype word, such as float_str, lands here as not categorical.
    return py::bool_(false);
}

// Dataset scans: whether every column, or which columns, hold markers or text.
enum class Test { missing, non_numeric, preprocessed };

bool column_holds(py::handle column, py::handle markers, Test test) {
    auto [missing, dtype] = whatis_pair(column, markers);
    // float_str counts as text for the numeric scans, though is_column_categorical does not treat
    // it as categorical.
    auto stringy = [&] { return equals(dtype, "char_str") || equals(dtype, "int_str") || equals(dtype, "float_str"); };
    switch (test) {
        case Test::missing:
            return truthy(missing);
        case Test::non_numeric:
            return stringy();
        case Test::preprocessed:
            return truthy(missing) || stringy();
    }
    // Reached only by a Test value outside the three enumerators.
    return false;
}

// Visits the columns in order; stops when `visit` answers false.
template <class F>
void each_column(py::handle X, F &&visit) {
    // A one-dimensional X is treated as a single column with index 0.
    if (one_dimensional(X)) {
        visit(0, py::reinterpret_borrow<py::object>(X));
        return;
    }
    Py_ssize_t n = args::shape_entry(X, 1, {"FCplus"});
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!visit(j, column_of(X, j))) return;
}

py::object scan_all(py::handle X, py::handle markers_arg, Test test) {
    py::object markers = resolve(markers_arg);
    bool answer = true;
    // answer turns false at the first matching column. The visitor returns answer, so the scan
    // stops there.
    each_column(X, [&](Py_ssize_t, py::object col) {
        if (column_holds(col, markers, test)) answer = false;
        return answer;
    });
    return py::bool_(answer);
}

py::object scan_list(py::handle X, py::handle markers_arg, Test test) {
    py::object markers = resolve(markers_arg);
    py::list out;
    // The visitor always returns true, so every column is visited.
    each_column(X, [&](Py_ssize_t j, py::object col) {
        if (column_holds(col, markers, test)) out.append(py::int_(j));
        return true;
    });
    return out;
}

// Unlike the scans, each column goes through the FCplus class attribute named by predicate, so a
// Python-level replacement of that method changes the result.
py::object find_columns(py::handle X, py::handle markers, const char *predicate) {
    py::list out;
    py::object test = module_global("FCplus"_id).attr(predicate);
    if (one_dimensional(X)) {
        // A 1-D X is reshaped to shape (n, 1) before the test, and only index 0 can be reported.
        py::object col = module_global("np"_id).attr("reshape"_id)(X, py::make_tuple(-1, 1));
        if (truthy(test(col, py::arg("missing_values_reference_list") = markers))) out.append(py::int_(0));
        return out;
    }
    Py_ssize_t n = args::shape_entry(X, 1, {"FCplus"});
    for (Py_ssize_t j = 0; j < n; ++j)
        if (truthy(test(column_of(X, j), py::arg("missing_values_reference_list") = markers))) out.append(py::int_(j));
    return out;
}

}  // namespace

py::object not_categorical(py::handle y, py::handle markers) {
    // The class attribute is called rather than the native function, so a replaced
    // is_column_categorical is used here too.
    py::object r = module_global("FCplus"_id).attr("is_column_categorical"_id)(y, py::arg("missing_values_reference_list") = markers);
    return py::bool_(!truthy(r));
}

py::object categorical_mult_cats(py::handle dfc, py::handle markers) {
    py::object r = module_global("FCplus"_id).attr("is_column_categorical"_id)(dfc, py::arg("missing_values_reference_list") = markers);
    // A falsy result is returned unchanged. Otherwise counting stops at 3, which is enough to tell
    // more than two. Example: the values a, b, c, d give a count of at least 3, and 3 > 2 gives
    // True.
    if (!truthy(r)) return r;
    return py::bool_(distinct_values(dfc, 3) > 2);
}

// Column type predicates and the dataset scans built on them.
void def_type_checks(ClassBuilder &c) {
    const py::object none = py::none();
    c.staticmethod("is_column_datetime", {"column"},
                   [](py::handle column) { return module_global("numpy_is_column_datetime"_id)(column); })
        .doc("``numpy_is_column_datetime`` of the column.");
    // The defaults 100 and 0.1 are the values is_column_categorical passes on.
    c.staticmethod("is_num_column_categorical", {"dfc", "uni_max"_p = 100, "uni_ratio"_p = 0.1},
                   is_num_column_categorical)
        .doc(R"(Whether a numeric column looks categorical by its distinct values.

True when it has fewer than ``uni_max`` distinct values and their count is under
``uni_ratio`` times the row count, when it has exactly two distinct values, or when it
has at most four in fewer than 30 rows.

Raises
------
ZeroDivisionError
    For a column with no rows.)");
    c.staticmethod("is_column_categorical", {"y"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   is_column_categorical)
        .doc(R"(Whether the column is categorical.

Text columns (integer text or plain text) are; integer columns are when
``is_num_column_categorical`` holds for their non-missing values; others are not.

Parameters
----------
y : numpy.ndarray
    One column.
missing_values_reference_list : list, optional
    Markers of missing values; the package's default list when None.)")
        .returns("bool");
    c.staticmethod("find_categorical_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return find_columns(X, markers, "is_column_categorical"); })
        .doc("Indices of the columns of ``X`` for which ``is_column_categorical`` holds.");
    c.staticmethod("is_numerical", {"y"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none}, not_categorical)
        .doc("The negation of ``is_column_categorical``.")
        .returns("bool");
    c.staticmethod("find_numerical_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return find_columns(X, markers, "is_numerical"); })
        .doc("Indices of the columns of ``X`` for which ``is_numerical`` holds.");
    c.staticmethod("is_dataset_for_classification",
                   {"y"_p.ann("np.ndarray"), "X"_p.ann("np.ndarray") = none, "missing_values_reference_list"_p = none},
                   [](py::handle y, py::handle /*X*/, py::handle markers) {
                       // Only y decides the answer. The class attribute is used so that a
                       // replacement is honoured.
                       return module_global("FCplus"_id).attr("is_column_categorical"_id)(
                           y, py::arg("missing_values_reference_list") = markers);
                   }).doc("Whether the target ``y`` is categorical (``is_column_categorical``); ``X`` is not read.")
        .returns("bool");
    // is_dataset_preprocessed, is_dataset_missing and is_dataset_numeric share scan_all and differ
    // only in the Test. The get_ variants list the matching column indices through scan_list.
    c.staticmethod("is_dataset_preprocessed", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::preprocessed); })
        .doc("False as soon as a column of ``X`` holds missing-value markers or text, else True.")
        .returns("bool");
    c.staticmethod("is_dataset_missing", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::missing); })
        .doc("False as soon as a column of ``X`` holds missing-value markers, else True.")
        .returns("bool");
    c.staticmethod("get_dataset_missing_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_list(X, markers, Test::missing); })
        .doc("Indices of the columns of ``X`` that hold missing-value markers.");
    c.staticmethod("is_dataset_numeric", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::non_numeric); })
        .doc("False as soon as a column of ``X`` holds text (plain, integer or float text), else True.")
        .returns("bool");
    c.staticmethod("get_dataset_non_numeric_columns",
                   {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_list(X, markers, Test::non_numeric); })
        .doc("Indices of the columns of ``X`` that hold text (plain, integer or float text).");
}

}  // namespace kx::drimosa::fcplus
