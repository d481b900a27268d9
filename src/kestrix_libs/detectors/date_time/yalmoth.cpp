// DateDatasetDetector: finds the columns of an array whose values are dates,
// where the datetime-format test and the type inference's datetime flag agree.
#include "kx/arg_checks.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/iso_dates.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kx::yalmoth {

namespace {

py::object column(py::handle X, size_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

// X's own ndim and width, counted in the checks' words (a subclass may
// report text or a number past any size).
size_t column_count(py::handle X) {
    const args::Where w{"DateDatasetDetector"};
    if (args::reported_size(X, py::object(X.attr("ndim"_id)), "ndim", w) == 1) return 1;
    return static_cast<size_t>(args::shape_entry(X, 1, w));
}

// The third of exactly three results, unpacked as an assignment would.
py::object third_of_three(py::handle results) {
    std::vector<py::object> items;
    for (py::handle item : results) {
        if (items.size() == 3) raise_value_error("too many values to unpack (expected 3)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 3)
        raise_value_error("not enough values to unpack (expected 3, got " + std::to_string(items.size()) + ")");
    return items[2];
}

// ---------------------------------------------------------------------------
// Columns answered without the two tests. Both tests end in pandas' parse of
// the column (whole, and its first distinct values), and the type inference
// flags only text or date-time columns. So, while every function on that road
// is the one imported and the markers are the package's default tuple:
// - texts that all share one plain ISO shape with valid fields parse, whole
//   and in part, as texts: a date column;
// - Python floats and ints are numbers to the inference: not a date column,
//   whatever the parse says.
// Neither road warns, logs or changes anything for these columns; any other
// column takes the two calls.
// ---------------------------------------------------------------------------
// The module's names, drimosa's and pandas' the two calls read, and the
// default markers (drimosa's list, which the detector passes as it is).
enum class Kept {
    whatis, FCplus, pd, np,
    d_whatis, d_FCplus, d_FC, d_pd, d_np, d_flatten, d_missing, d_unique, d_isint, d_isfloat,
    date_check, fc_date_check, fc_pd, to_datetime, DataFrame, default_markers,
    count
};
kx::Snapshot<Kept> *g_snapshot = nullptr;  // kept for the process
kx::Road g_known_road("known answer");

void take_snapshot(py::module_ &m) {
    py::object drimosa = import_module("kestrix_libs.utils.drimosa");
    py::object fc = drimosa.attr("FC"_id), pandas = import_module("pandas");
    g_snapshot = new kx::Snapshot<Kept>({
        {Kept::whatis, m, "numpy_whatis"},
        {Kept::FCplus, m, "FCplus"},
        {Kept::pd, m, "pd"},
        {Kept::np, m, "np"},
        {Kept::d_whatis, drimosa, "numpy_whatis"},
        {Kept::d_FCplus, drimosa, "FCplus"},
        {Kept::d_FC, drimosa, "FC"},
        {Kept::d_pd, drimosa, "pd"},
        {Kept::d_np, drimosa, "np"},
        {Kept::d_flatten, drimosa, "numpy_flatten_column"},
        {Kept::d_missing, drimosa, "numpy_compute_missing_indicator"},
        {Kept::d_unique, drimosa, "get_unique_values"},
        {Kept::d_isint, drimosa, "isint"},
        {Kept::d_isfloat, drimosa, "isfloat"},
        {Kept::date_check, drimosa.attr("FCplus"_id), "is_column_string_in_datetime_format"},
        {Kept::fc_date_check, fc, "is_string_in_datetime_format"},
        {Kept::fc_pd, fc, "pd"},
        {Kept::to_datetime, pandas, "to_datetime"},
        {Kept::DataFrame, pandas, "DataFrame"},
        {Kept::default_markers, drimosa, "global_missing_values_reference_list"},
    });
}

// str order, as sorting the distinct values orders them.
int order(PyObject *a, PyObject *b) {
    return a == b ? 0 : PyUnicode_Compare(a, b);
}

// A text the type inference would take as a missing-value marker or cut its
// scan at: the empty text or one character that is neither letter nor digit.
bool short_text(PyObject *o) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    return n == 0 || (n == 1 && !Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(o, 0)));
}

// Every cell (exact str) encodes as UTF-8: no code point of a surrogate.
bool encodable(const np::View1D<PyObject *> &v) {
    PyObject *last = nullptr;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        PyObject *o = v[i];
        if (o == last || PyUnicode_IS_ASCII(o) || PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND) continue;
        last = o;
        const int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        for (Py_ssize_t k = 0, n = PyUnicode_GET_LENGTH(o); k < n; ++k) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, k);
            if (c >= 0xD800 && c <= 0xDFFF) return false;
        }
    }
    return true;
}

// Text columns that are not all ISO dates: the two tests are still asked, but
// the type inference's own work is reduced to what the answer depends on.
// Its one outside effect, pandas' parse of the first 50 distinct values (with
// any warning it gives), is made on the same values; its text type is needed
// only when both parses succeed.
bool text_column(py::handle x_col, const np::View1D<PyObject *> &v, py::handle FCplus) {
    constexpr size_t kHead = 50;
    std::vector<PyObject *> head;  // smallest distinct values, sorted
    PyObject *last = nullptr;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        PyObject *o = v[i];
        if (o == last) continue;
        last = o;
        if (head.size() == kHead && order(o, head.back()) >= 0) continue;
        size_t lo = 0, hi = head.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (order(head[mid], o) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < head.size() && order(head[lo], o) == 0) continue;
        head.insert(head.begin() + static_cast<std::ptrdiff_t>(lo), o);
        if (head.size() > kHead) head.pop_back();
    }
    py::array first(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(head.size())});
    auto *slots = static_cast<PyObject **>(first.mutable_data());
    for (size_t i = 0; i < head.size(); ++i) Py_XSETREF(slots[i], Py_NewRef(head[i]));
    py::object check = FCplus.attr("is_column_string_in_datetime_format"_id);
    bool head_parses = truthy(check(first));
    // pandas 3 makes a frame of texts a column of its str dtype, which the
    // parse turns back into objects: twice the column's cost, for the same
    // texts parsed. The column stays objects where that changes nothing: no
    // text holds a lone surrogate, which the str dtype refuses (and so raises).
    py::object frame = module_global("pd"_id).attr("DataFrame"_id);
    py::object frame_column = (encodable(v) ? frame(x_col, py::arg("dtype") = "object") : frame(x_col))[py::int_(0)];
    if (!truthy(check(frame_column)) || !head_parses) return false;

    // The inference's running type: that of the greatest value, unless both
    // integer and decimal texts occur.
    py::object isint = import_module("kestrix_libs.utils.drimosa").attr("isint"_id);
    py::object isfloat = import_module("kestrix_libs.utils.drimosa").attr("isfloat"_id);
    auto word = [&](PyObject *o, bool &int_text, bool &float_text) {
        bool dot = PyUnicode_FindChar(o, '.', 0, PyUnicode_GET_LENGTH(o), 1) >= 0;
        int_text = !dot && truthy(isint(py::handle(o)));
        float_text = dot && truthy(isfloat(py::handle(o)));
    };
    bool any_int = false, any_float = false;
    PyObject *greatest = nullptr;
    last = nullptr;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        PyObject *o = v[i];
        if (o == last) continue;
        last = o;
        bool int_text, float_text;
        word(o, int_text, float_text);
        any_int = any_int || int_text;
        any_float = any_float || float_text;
        if (!greatest || order(o, greatest) > 0) greatest = o;
    }
    bool int_text, float_text;
    word(greatest, int_text, float_text);
    return !(any_int && any_float) && !int_text && !float_text;
}

// nullopt: the column is asked about as written.
std::optional<bool> known_answer(py::handle x_col, py::handle markers) {
    if (!g_snapshot || !markers.is(g_snapshot->kept(Kept::default_markers)) || !PyTuple_CheckExact(markers.ptr()))
        return std::nullopt;
    auto a = np::gate<np::Objects>(x_col, 1);
    if (!a || a->shape(0) == 0) return std::nullopt;
    // The cells are read again after pandas' parse and the text tests ran:
    // read from a copy that holds them, which no code of the caller's reaches.
    const py::array cells = np::private_copy(*a);
    np::View1D<PyObject *> v(cells);
    PyObject *first = v[0];
    if (!first) return std::nullopt;
    if (PyUnicode_CheckExact(first)) {
        iso_dates::Shape shape;
        iso_dates::Civil c;
        bool iso = true;
        PyObject *last = nullptr;
        for (py::ssize_t i = 0; i < v.size(); ++i) {
            PyObject *o = v[i];
            if (o == last) continue;
            if (!o || !PyUnicode_CheckExact(o) || short_text(o)) return std::nullopt;
            iso = iso && iso_dates::parse(o, shape, c);
            last = o;
        }
        if (!g_snapshot->intact()) return std::nullopt;
        if (iso) return true;
        return text_column(cells, v, module_global("FCplus"_id));
    }
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        PyObject *o = v[i];
        if (!o || !(PyFloat_CheckExact(o) || PyLong_CheckExact(o))) return std::nullopt;
    }
    if (!g_snapshot->intact()) return std::nullopt;
    return false;
}

bool is_date_column(py::handle x_col, py::handle markers) {
    if (std::optional<bool> known = known_answer(x_col, markers)) {
        g_known_road.taken();
        return *known;
    }
    py::object stats =
        third_of_three(module_global("numpy_whatis"_id)(x_col, markers, py::arg("return_stats_flag") = true));
    py::object frame_column = module_global("pd"_id).attr("DataFrame"_id)(x_col)[py::int_(0)];
    if (!truthy(module_global("FCplus"_id).attr("is_column_string_in_datetime_format"_id)(frame_column))) return false;
    return truthy(stats[py::str("datetime_column_flag")]);
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import logging", "from typing import List", "import numpy as np", "import pandas as pd",
                "from kestrix_libs.utils.drimosa import FCplus, global_missing_values_reference_list, numpy_whatis, "
                "setValueOrDefault",
                "from kestrix_libs.detectors.brevolt import Brevolt");
    py::object base = m.attr("Brevolt"_id);
    bind_logger(m);
    take_snapshot(m);

    ClassBuilder c(m, "DateDatasetDetector", py::make_tuple(base));
    c.doc(
        "\n    Detects the columns of a data array whose values are dates.\n\n"
        "    :param X: array of data, rows by columns\n"
        "    :param y: array of target values\n"
        "    :param column_headers_list: optional list of column names (strings)\n"
        "    :param missing_values_reference_list: optional list of missing values\n    ");

    c.method("__init__",
             {"self", "X"_p.ann("np.ndarray"), "y"_p.ann("np.ndarray") = py::none(),
              "column_headers_list"_p = py::none(), "missing_values_reference_list"_p = py::none()},
             [](py::handle self, py::handle X, py::handle y, py::handle headers, py::handle markers) {
                 // detect walks X by column position: a frame or a path cannot work.
                 args::refuse_frame_or_path(X, {"DateDatasetDetector", "X"});
                 size_t num_columns = column_count(X);
                 self.attr("missing_values_reference_list"_id) =
                     module_global("setValueOrDefault"_id)(markers, module_global("global_missing_values_reference_list"_id));
                 if (headers.is_none()) {
                     py::list positions;
                     for (size_t j = 0; j < num_columns; ++j) positions.append(py::int_(j));
                     self.attr("column_headers_list"_id) = positions;
                 } else {
                     self.attr("column_headers_list"_id) = headers;
                 }
                 self.attr("X"_id) = X;
                 self.attr("y"_id) = y;
                 self.attr("flag"_id) = py::bool_(false);
                 self.attr("date_columns_indices"_id) = py::list();
                 self.attr("num_columns"_id) = py::int_(num_columns);
                 self.attr("num_rows"_id) = X.attr("shape"_id)[py::int_(0)];
             });

    c.method("get_date_columns_indices", {"self"},
             [](py::handle self) -> py::object { return self.attr("date_columns_indices"_id); })
        .doc("The positions of the date columns found by ``detect``.")
        .returns("List[int]");

    c.method("get_date_columns", {"self"},
             [](py::handle self) -> py::object {
                 py::object X = self.attr("X"_id);
                 py::object indices = self.attr("date_columns_indices"_id);
                 const args::Where w{"DateDatasetDetector.get_date_columns"};
                 if (args::reported_size(X, py::object(X.attr("ndim"_id)), "ndim", w) == 1)
                     return truthy(indices) ? X : py::none();
                 return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), indices)];
             }).doc(R"(The date columns of ``X`` found by ``detect``.

For a one-dimensional ``X``: ``X`` itself when it is a date column, else None.)")
        .returns("np.ndarray");

    c.method("detect", {"self"},
             [](py::handle self) -> py::object {
                 py::object log = module_global("logger"_id);
                 log.attr("debug"_id)("DateDatasetDetector: Starting detection of columns with date values");
                 py::object X = self.attr("X"_id);
                 size_t num_columns = self.attr("num_columns"_id).cast<size_t>();
                 try {
                     for (size_t j = 0; j < num_columns; ++j) {
                         py::object x_col = num_columns == 1 ? X : column(X, j);
                         if (is_date_column(x_col, self.attr("missing_values_reference_list"_id))) {
                             self.attr("flag"_id) = py::bool_(true);
                             self.attr("date_columns_indices"_id).attr("append"_id)(py::int_(j));
                         }
                     }
                 } catch (py::error_already_set &e) {
                     // The X given to the constructor, when of a kind no column is read from.
                     args::explain_input(X, {"DateDatasetDetector.detect"}, e, true);
                     throw;
                 }
                 log.attr("debug"_id)("DateDatasetDetector: Ending detection of columns with date values");
                 return self.attr("flag"_id);
             }).doc(R"(Find the date columns of ``X`` into ``date_columns_indices``.

Returns
-------
bool
    Whether a date column was found (kept in ``flag``).)")
        .returns(builtin("bool"));

    c.finish();
}

}  // namespace kx::yalmoth

KX_MODULE(yalmoth, m) {
    kx::yalmoth::init(m);
}
