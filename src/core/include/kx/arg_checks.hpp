// Argument checks at the public entry points: an input that cannot work is
// refused before any work starts, with a message that names the argument,
// what was given and what is expected; an option that is dropped or replaced
// is reported with one UserWarning. Every module uses these, so the wording
// stays the same across the package.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "kx/core.hpp"

namespace kx::args {

// Where a check runs: the call as the user wrote it ("Trelland.fit") and the
// argument checked ("X").
struct Where {
    const char *call;
    const char *arg = "X";
};

// What a value is, in words: "a pandas DataFrame of shape (4, 3)",
// "a polars DataFrame of shape (4, 3)", "a str ('data.csv')",
// "a 1-D array of shape (4,)", "a list".
std::string describe(py::handle value);

// A data frame or series: pandas' (pandas imported, a subclass counts), or
// another library's DataFrame or Series with to_numpy (polars, ...).
bool is_frame(py::handle value);
// A str, bytes or os.PathLike: text where data was expected.
bool is_text_or_path(py::handle value);

// An int an object reports (ndim, a dimension) without pybind11's cast,
// which fails on a value past 64 bits: such a value reads as LLONG_MAX or
// LLONG_MIN, so a check still answers in its own words. Empty for a non-int.
std::optional<long long> reported_int(py::handle value);

// A size `value` reports about itself (`n`, read as `what`: "ndim",
// "shape[1]") where a call needs it as a count: an int (or an object with
// __index__) from 0 to the largest Py_ssize_t, else TypeError (not an int)
// or ValueError (negative, or too large) naming the call, the argument and
// what it reported.
py::ssize_t reported_size(py::handle value, py::handle n, const char *what, const Where &w);
// value.shape[i] (indexed as Python does) read through reported_size.
py::ssize_t shape_entry(py::handle value, py::ssize_t i, const Where &w);
// value's ndim and each entry of its shape (a tuple or list) read through
// reported_size; what has neither passes, and an exact ndarray at no cost.
void require_counted_shape(py::handle value, const Where &w);

// Refuses a data frame or series, or a text/path, where the call needs a numpy array,
// raising `type`. Anything else passes (lists, sparse matrices: the call's
// own rules decide).
void refuse_frame_or_path(py::handle value, const Where &w, py::handle type = PyExc_TypeError);

// Refuses a scipy.sparse matrix where the call needs a dense array, raising
// `type` with the fix (X.toarray()).
void refuse_sparse(py::handle value, const Where &w, py::handle type = PyExc_TypeError);

// Refuses a list or tuple where the call needs a numpy array (it would fail
// on the array's attributes), raising `type`.
void refuse_list(py::handle value, const Where &w, py::handle type = PyExc_AttributeError);

// After work on X failed with `caught`: when X is of a kind the calls do not
// compute on (a scipy.sparse matrix or array, a numpy.matrix, an iterator
// such as a generator, a datetime64 or timedelta64 array, a structured or void
// array), raises an error of caught's type (its built-in base for a library's
// own class) "<call>: X is <what>, ...; pass <fix>", with caught as its cause.
// Returns, leaving caught to stand, for any other X, for an error whose type
// says enough (a width mismatch, use before fit, a warning raised as an
// error, MemoryError), for a call's own words about another argument, and for
// scikit-learn's refusal of a numpy.matrix (it names the fix). An explanation a call inside this
// one gave is raised again in this call's words, with the same cause.
// `of_class` words the fix for a method ("this class") or a function.
// Costs nothing until something failed. Every function with a parameter
// named X (or x) runs it when it raises (src/core/function.cpp).
void explain_input(py::handle X, const Where &w, py::error_already_set &caught, bool of_class);

// What may explain a failed conversion of X: a None cell (where numbers are
// needed), a pd.NA cell, a text missing-value marker while X is numeric, an
// object array of numbers where numpy computes on them (`numbers`).
struct Cells {
    bool none = true;
    bool na = true;
    py::handle marker = py::handle();
    const char *marker_arg = "missing_values";
    bool numbers = false;
};

// After work on X failed with `caught`: when X is of a kind explain_input
// names (explained there), an object array holding one of the cells `what`
// names (or only numbers, with `numbers`), or its marker is text while X is numeric,
// raises an error of caught's type naming the container, the dtype, the
// cell (row, column) or the marker and what to pass instead, with caught as
// its cause. A ColumnCountError stays as it is. Otherwise returns, and the
// caller re-raises. Costs nothing until something failed.
void explain_failed_cells(py::handle X, const Where &w, py::error_already_set &caught, const Cells &what = {});

// The first pd.NA cell of a 1-D or 2-D object array, in row order, whose
// column `counts` accepts (every column when it is empty; asked only of a
// pd.NA cell, and may run Python code): (row, column), column 0 for 1-D, or
// (-1, -1), as for any array while pandas was never imported.
std::pair<py::ssize_t, py::ssize_t> first_na_cell(const py::array &a,
                                                  const std::function<bool(py::ssize_t)> &counts = {});

// The words explain_failed_cells gives a pd.NA cell of X at (row, column)
// (column -1: a position of a 1-D X), with `note` after what the cell is:
// "<call>: X holds pd.NA at row 1, column 0 (from a pandas nullable
// column)<note>; pass df.to_numpy(na_value=np.nan) (with dtype=float for numbers)".
std::string na_cell_message(const Where &w, py::ssize_t row, py::ssize_t column, const std::string &note = "");

// After work on the labels y failed with a TypeError (numpy sorts them to
// find the classes, and text does not compare with None or NaN) or a
// ValueError (scikit-learn's "Input contains NaN"): when y holds a missing
// label, raises an error of caught's type naming the first one's position and
// what to do, with caught as its cause. Otherwise returns.
void explain_missing_labels(py::handle y, const Where &w, py::error_already_set &caught);

// The type of `caught` when it is a built-in exception, else the built-in one
// it derives from (TypeError for numpy's UFuncTypeError, ...).
py::handle plain_type(py::error_already_set &caught);
// Raises `message` as plain_type(caught), with caught as its cause.
[[noreturn]] void raise_from(py::error_already_set &caught, const std::string &message);

// Runs `work`; a TypeError or ValueError it raises is explained as above.
template <class F>
decltype(auto) with_cells_explained(py::handle X, const Where &w, const Cells &what, F &&work) {
    try {
        return work();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) explain_failed_cells(X, w, e, what);
        throw;
    }
}

// Refuses anything that is not a numpy ndarray (subclasses included).
void require_ndarray(py::handle value, const Where &w, py::handle type = PyExc_TypeError);

// Refuses an object with an `ndim` other than `ndim`; one without `ndim`
// passes (the call's own rules decide).
void require_ndim(py::handle value, int ndim, const Where &w, py::handle type = PyExc_ValueError);

// Refuses an object whose shape has no rows (shape[0] == 0).
void require_rows(py::handle value, const Where &w, py::handle type = PyExc_ValueError);

// Refuses a sequence of per-column values (names, dtypes) shorter than the
// `columns` of X. None passes.
void require_per_column(py::handle values, py::ssize_t columns, const Where &w, py::handle type = PyExc_ValueError);

// The one class of a width mismatch, ColumnCountError(ValueError,
// IndexError), so that callers expecting either keep working. Its module,
// kestrix_libs.exceptions, defines it with def_column_count_error; every other
// module raises the class it finds there.
void def_column_count_error(py::module_ &m);
py::object column_count_error();

// Refuses, with ColumnCountError, an X whose number of columns is not the
// `fitted` one; an X without a 2-D shape passes (the call's rules decide).
void require_columns(py::handle X, py::ssize_t fitted, const Where &w, const char *cls);

// Refuses, with ColumnCountError, an X with fewer columns than `fitted`: for
// an object fitted before its width was recorded.
void require_min_columns(py::handle X, py::ssize_t fitted, const Where &w, const char *cls);

// self.n_features_in_ (the width recorded at fit), or -1 when there is none.
py::ssize_t fitted_width(py::handle self);

// For an estimator fitted through scikit-learn's _check_n_features: X of
// self.n_features_in_ columns, else ColumnCountError in scikit-learn's words;
// anything without a 2-D shape, or an object without an int width, takes
// scikit-learn's own check.
void require_fitted_columns(py::handle self, py::handle X);

// sklearn.exceptions.NotFittedError, in scikit-learn's words, for `cls`.
[[noreturn]] void not_fitted(const char *cls, const char *method = "fit");

// One UserWarning through warnings.warn. A native call adds no frame, so
// level 1 is the line that called the entry point.
void warn(const std::string &message, int stacklevel = 1);

// repr(value) for a message, cut to a readable length.
std::string shown(py::handle value);

// `value` has a length, as a list does, raising TypeError (what len() would
// raise) "<call>: <arg> <repr> must be <expected>, got <what it is>".
void require_sized(py::handle value, const Where &w, const std::string &expected);

// `value` is an int (not a bool), raising TypeError
// "<call>: <arg> <repr> must be <expected>" otherwise.
void require_int(py::handle value, const Where &w, const std::string &expected);

// A value is one of `allowed` (plain string equality); otherwise warns
// "<call>: <arg> <repr> is not one of <allowed>; <instead>" and returns false.
bool warn_unless_one_of(py::handle value, std::initializer_list<const char *> allowed, const Where &w,
                        const std::string &instead);

}  // namespace kx::args
