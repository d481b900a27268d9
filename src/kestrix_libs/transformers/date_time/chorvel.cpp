// Molvane: date columns of a two-dimensional array expanded into date
// features, with the fitted layout its ONNX converter reads.
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/pandas_dates.hpp"

#include <cmath>
#include <optional>

namespace kx::chorvel {

namespace {

// None stands for every option.
py::object options_of(py::handle self) {
    // A None options value becomes ["all"], which apply_date_aggregations takes to mean every
    // option.
    py::object options = self.attr("options"_id);
    if (!options.is_none()) return options;
    py::list all;
    all.append(py::str("all"));
    return all;
}

py::list default_markers() {
    py::list out;
    // These texts count as missing in both fit and transform. A NaN float is also caught by
    // is_nan_float, so any NaN counts as missing, not only np.nan itself.
    for (const char *s : {"?", "", "-"}) out.append(py::str(s));
    out.append(module_global("np"_id).attr("nan"_id));
    return out;
}

// PyFloat_Check also accepts float subclasses such as np.float64, so NumPy NaNs count as missing
// too.
bool is_nan_float(PyObject *o) {
    return PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
}

bool missing(py::handle x, py::handle markers) {
    if (x.is_none() || is_nan_float(x.ptr())) return true;
    return contains(markers, x);
}

// pd.to_datetime's keywords for entries read one by one, a failure missing.
py::dict read_alone() {
    py::dict how;
    // errors="coerce" turns an unreadable entry into NaT instead of raising, and format="mixed"
    // infers the format of each entry separately.
    how["errors"] = py::str("coerce");
    how["format"] = py::str("mixed");
    return how;
}

// A text column whose present entries all read as dates and not as numbers.
bool looks_like_dates(py::handle col, py::handle markers) {
    // For ["2020-01-02", "?", "2021-03-04"], the "?" is skipped and both texts parse, so the
    // result is true. ["1", "2020-01-01"] is false because "1" reads as a float. A present non-str
    // entry, or a column with every entry missing, also gives false.
    py::list present;
    for (py::handle x : col) {
        if (missing(x, markers)) continue;
        if (!PyUnicode_Check(x.ptr())) return false;
        // PyFloat_FromString accepts texts such as "3.5", "1e3", "inf" or "nan". Any such text
        // makes the column numeric, not dates.
        PyObject *f = PyFloat_FromString(x.ptr());
        if (f) {
            Py_DECREF(f);
            return false;
        }
        // A failed float parse leaves a ValueError set, and it must be cleared before the next
        // Python call.
        PyErr_Clear();
        present.append(x);
    }
    if (present.empty()) return false;
    py::object pd = module_global("pd"_id);
    // The object dtype keeps pandas from inferring a type for the whole Series. Every present
    // entry must then parse to a non-NaT value.
    py::object parsed = pandas_dates::parse(pd.attr("to_datetime"_id),
                                            pd.attr("Series"_id)(present, py::arg("dtype") = builtin("object")),
                                            read_alone());
    return truthy(parsed.attr("notna"_id)().attr("all"_id)());
}

py::object as_2d_objects(py::handle X, const char *call) {
    // np.array copies X by default, so the in-place writes in transform never reach the caller's
    // data. Object dtype lets a cell hold None next to texts.
    py::object arr = module_global("np"_id).attr("array"_id)(X, py::arg("dtype") = builtin("object"));
    args::require_ndim(arr, 2, {call});
    return arr;
}

py::object column(py::handle X, py::ssize_t j) {
    // Basic slicing gives a view, so assigning into the result changes arr itself.
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

py::object markers_of(py::handle self) {
    py::object markers = self.attr("missing_values_reference_list"_id);
    // A given marker list replaces the defaults entirely rather than adding to them.
    return markers.is_none() ? py::object(default_markers()) : markers;
}

// The date columns fit chose; an object fitted before they were kept apart
// from the parameter has them in the parameter.
py::object fitted_indices(py::handle self) {
    if (py::hasattr(self, "date_column_indices_"_id)) return self.attr("date_column_indices_"_id);
    return self.attr("date_column_indices"_id);
}

// Each entry read on its own, what does not read (or lies past the
// nanosecond range) missing, on every pandas release.
py::object parsed_one_by_one(py::handle col) {
    py::object pd = module_global("pd"_id);
    py::object parsed = pandas_dates::parse(pd.attr("to_datetime"_id), pd.attr("Series"_id)(col), read_alone());
    // NaT becomes None, matching the None that transform writes for marker cells.
    return parsed.attr("astype"_id)("object").attr("where"_id)(parsed.attr("notna"_id)(), py::none()).attr("to_numpy"_id)();
}

// Given positions are ints naming columns of X: a float or a position past
// the width would fail later, on the headers or a list index.
void check_positions(const py::list &positions, py::ssize_t width) {
    // With width 4, [0, 3] passes, [0, 4] raises IndexError, and [1.0] or True raises TypeError:
    // bool is excluded although it is an int subclass. NumPy integers pass through np.integer.
    // Negative positions are refused.
    for (py::handle j : positions) {
        const bool integral = (PyLong_Check(j.ptr()) && !PyBool_Check(j.ptr())) ||
                              isinstance_of(j, module_global("np"_id).attr("integer"_id));
        if (!integral)
            raise(PyExc_TypeError, "Molvane.fit: date_column_indices holds " + args::shown(j) + " (" +
                                       args::describe(j) + "); give the positions of the date columns as ints, "
                                       "e.g. [0, 3]");
        std::optional<long long> at = args::reported_int(py::int_(py::reinterpret_borrow<py::object>(j)));
        if (*at < 0 || *at >= width)
            raise(PyExc_IndexError, "Molvane.fit: date_column_indices holds " + args::shown(j) + ", but X has " +
                                        std::to_string(width) + " columns (positions 0 to " +
                                        std::to_string(width - 1) + ")");
    }
}

py::object fit(py::handle self, py::handle X) {
    // While inactive, fit sets no fitted attribute, so a later transform with the flag on reports
    // not fitted.
    if (!truthy(self.attr("activate_flag"_id))) return py::reinterpret_borrow<py::object>(self);
    py::object arr = as_2d_objects(X, "Molvane.fit");
    py::ssize_t C = py::cast<py::ssize_t>(py::tuple(arr.attr("shape"_id))[1]);
    py::object markers = markers_of(self);
    // The detected columns are fitted state: the parameter stays as given, so
    // that a clone or a refit on other data detects afresh.
    py::object given = self.attr("date_column_indices"_id);
    py::list found;
    if (given.is_none()) {
        for (py::ssize_t j = 0; j < C; ++j)
            if (looks_like_dates(column(arr, j), markers)) found.append(j);
    } else {
        // PySequence_List copies any sequence into a new list, so date_column_indices_ never
        // aliases the parameter.
        found = steal(PySequence_List(given.ptr()));
        check_positions(found, C);
    }
    self.attr("date_column_indices_"_id) = found;
    // The expanded layout: kept input columns, then the new features.
    py::object headers = self.attr("column_headers_list"_id);
    if (!truthy(headers)) {
        py::list names;
        for (py::ssize_t j = 0; j < C; ++j) names.append(py::str(py::int_(j)));
        headers = names;
    }
    // With X as None, only the header list comes back. For example, with 3 columns, date column 1,
    // options ["Year", "Month"] and deletion on, ["0","1","2"] gains two names and loses "1",
    // giving width 4.
    py::object res = module_global("apply_date_aggregations"_id)(py::none(), found,
                                                              options_of(self), self.attr("delete_source_columns"_id),
                                                              headers, true, self.attr("float32_processing_flag"_id));
    py::ssize_t width = py::len(py::tuple(res)[1]);
    py::list keep;
    // Every position of the expanded layout is kept, and transform reads these positions back
    // through columns_indices_list.
    for (py::ssize_t k = 0; k < width; ++k) keep.append(k);
    self.attr("jostrel"_id) = module_global("Jostrel"_id)(keep);
    self.attr("n_features_in_"_id) = py::int_(C);
    return py::reinterpret_borrow<py::object>(self);
}

py::object transform(py::handle self, py::handle X) {
    // While inactive, X is returned as given, even if fit never ran.
    if (!truthy(self.attr("activate_flag"_id))) return py::reinterpret_borrow<py::object>(X);
    // The presence of jostrel marks a fitted object.
    if (!py::hasattr(self, "jostrel"_id)) args::not_fitted("Molvane");
    py::object keep = self.attr("jostrel"_id).attr("columns_indices_list"_id);
    py::object arr = as_2d_objects(X, "Molvane.transform");
    py::ssize_t fitted = args::fitted_width(self);
    // A negative fitted width skips the column-count check.
    if (fitted >= 0) args::require_columns(arr, fitted, {"Molvane.transform"}, "Molvane");
    py::object markers = markers_of(self);
    py::object indices = fitted_indices(self);
    // Each marker cell becomes None through the column view, so the extractors see only None for
    // missing values.
    for (py::handle j : indices) {
        py::object col = column(arr, py::cast<py::ssize_t>(j));
        py::ssize_t n = py::len(col);
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object x = col[py::int_(i)];
            if (missing(x, markers)) col[py::int_(i)] = py::none();
        }
    }
    // This call is written once because it may run twice: first on arr as it is, and again after
    // the date columns are re-read.
    auto features = [&] {
        py::object res =
            module_global("apply_date_aggregations"_id)(arr, indices, options_of(self), self.attr("delete_source_columns"_id),
                                                     py::none(), true, self.attr("float32_processing_flag"_id));
        return py::object(py::tuple(res)[0]);
    };
    py::object out;
    try {
        out = features();
    } catch (py::error_already_set &e) {
        // Only a ValueError triggers the one-by-one re-read; any other error propagates.
        if (!e.matches(PyExc_ValueError)) throw;
        // Formats mixed in one column, or a text that is no date: each entry
        // is read on its own and what does not read is missing.
        for (py::handle j : indices) {
            auto at = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
            // The date column is replaced by datetimes or None, so the retry no longer meets text
            // it cannot read.
            arr[at] = parsed_one_by_one(arr[at]);
        }
        out = features();
    }
    // Only the columns recorded at fit are returned.
    return out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import numpy as np", "import pandas as pd",
                "from sklearn.base import BaseEstimator, TransformerMixin",
                "from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations",
                "from kestrix_libs.transformers.exportable.jostrel import Jostrel");

    // BaseEstimator and TransformerMixin supply the estimator protocol, including fit_transform,
    // which calls fit and then transform.
    ClassBuilder c(m, "Molvane", py::make_tuple(m.attr("BaseEstimator"_id), m.attr("TransformerMixin"_id)));
    c.doc(shared_doc(
        "Adds date features for the date columns of a two-dimensional array. Without `date_column_indices`, "
        "fit finds the text columns whose entries all read as dates; the columns used are kept in "
        "`date_column_indices_`. `options` None means every option."
        "\n\nNotes"
        "\n-----"
        "\n%(no_feature_names_out)s."
        " ``transform`` takes an ``X`` of the width ``fit`` saw (``n_features_in_``); another width raises"
        " ``kestrix_libs.exceptions.ColumnCountError``."
        "\n\nTo convert it with skl2onnx, import ``kestrix_libs.onnx_converters.transformers.date_time.chorvel``"
        " first: it registers the converter (before it, skl2onnx raises ``MissingShapeCalculator``)."));
    // fit and transform read these parameters back as attributes of the same names.
    def_storing_init(c,
                     {"date_column_indices"_p = py::none(), "options"_p = py::none(), "delete_source_columns"_p = true,
                      "column_headers_list"_p = py::none(), "missing_values_reference_list"_p = py::none(),
                      "activate_flag"_p = true, "float32_processing_flag"_p = true});
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [](py::handle self, py::handle X, py::handle) { return fit(self, X); })
        .doc(R"(Find the date columns of ``X`` into ``date_column_indices_``; returns self.

Columns are found only when ``date_column_indices`` is None; nothing is done while
``activate_flag`` is false.)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return transform(self, X); })
        .doc(R"(``X`` with date features added for its date columns.

The source columns are removed when ``delete_source_columns`` is true.

Returns ``X`` itself while ``activate_flag`` is false.)");
    c.finish();
}

}  // namespace kx::chorvel

KX_MODULE(chorvel, m) {
    kx::chorvel::init(m);
}
