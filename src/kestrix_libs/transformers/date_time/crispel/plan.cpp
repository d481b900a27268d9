// The native road's admission: the plan it runs, or nothing.
#include "crispel.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kx::crispel {

namespace {

bool timestamp_feature(Feature f) {
    return f == Feature::f32_seconds || f == Feature::float_nanos || f == Feature::int_nanos;
}

// Plans that read Timestamps of a zone with daylight saving (the record tests read).
Road g_zoned("zoned timestamps");

// The cells of X's distinct date columns (column k of the result), held by an
// array only the plan sees: Python code runs while they are read (a zone's
// methods, pandas' parse, a collection), and a cell replaced in X meanwhile
// is then neither freed under the reading nor read as what it was checked to be.
py::array date_cells(const py::array &X, const std::vector<py::ssize_t> &distinct) {
    const py::ssize_t rows = X.shape(0), width = static_cast<py::ssize_t>(distinct.size());
    py::array cells;
    try {
        cells = py::array(py::dtype("O"), std::vector<py::ssize_t>{rows, width});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        no_memory("apply_date_aggregations", "the dates of " + std::to_string(rows) + " rows",
                  double(rows) * double(width) * sizeof(PyObject *));
    }
    np::View2D<PyObject *> from(X);
    auto *to = static_cast<PyObject **>(cells.mutable_data());
    for (py::ssize_t r = 0; r < rows; ++r)
        for (py::ssize_t k = 0; k < width; ++k) {
            PyObject *o = from(r, distinct[static_cast<size_t>(k)]);
            Py_XSETREF(to[r * width + k], Py_NewRef(o ? o : Py_None));
        }
    return cells;
}

// Columns whose first cell is a str: read as texts, which runs no Python
// code (nor allocates an object a collection could start from), so their
// cells are read from X itself, up to the result, without a copy.
bool text_columns(Plan &plan, const std::vector<py::ssize_t> &distinct, bool want_nanos, bool want_utc) {
    np::View2D<PyObject *> view(plan.X);
    for (py::ssize_t j : distinct) {
        PyObject *first = view(0, j);
        if (!first || !PyUnicode_CheckExact(first)) return false;
    }
    for (size_t k = 0; k < distinct.size(); ++k)
        if (!parse_column(view, distinct[k], want_nanos, want_utc, plan.columns[k])) return false;
    return true;
}

// The object columns: read natively, and those of zoned Timestamps through
// pandas once every native reading is done.
bool object_columns(Plan &plan, const std::vector<py::ssize_t> &distinct, bool want_nanos, bool want_utc) {
    if (text_columns(plan, distinct, want_nanos, want_utc)) return true;
    plan.columns.assign(distinct.size(), Column{});
    plan.cells = date_cells(plan.X, distinct);
    plan.distinct = distinct;
    const py::array &cells = plan.cells;
    std::vector<size_t> zoned;
    {
        np::View2D<PyObject *> view(cells);
        for (size_t k = 0; k < distinct.size(); ++k) {
            const auto at = static_cast<py::ssize_t>(k);
            if (parse_column(view, at, want_nanos, want_utc, plan.columns[k])) continue;
            if (!zoned_timestamps(view, at)) return false;
            zoned.push_back(k);
        }
    }
    for (size_t k : zoned)
        if (!parse_zoned_timestamps(cells, static_cast<py::ssize_t>(k), want_nanos, plan.columns[k])) return false;
    if (!zoned.empty()) g_zoned.taken();
    return true;
}

}  // namespace

// The plan of the native road, or nothing when the generic road must run.
std::optional<Plan> native_plan(py::handle X_in, py::handle indices, const std::vector<const Option *> &applied,
                                bool float32) {
    // Any array: its shape and dtype are read once, off the private view below.
    if (!g_snapshot || !np::is_exact_ndarray(X_in)) return std::nullopt;
    if (!PyList_CheckExact(indices.ptr()) && !PyTuple_CheckExact(indices.ptr())) return std::nullopt;
    Plan plan;
    // Python code runs while the cells are read (a tzinfo's methods, pandas'
    // parse, a collection): the plan reads X's rows and columns from a view
    // of its own, which nobody else can reshape.
    plan.X = np::private_view(X_in);
    const char kind = np::kind(plan.X);
    if (plan.X.ndim() != 2 || (kind != 'O' && kind != 'M') || plan.X.shape(0) == 0) return std::nullopt;
    int64_t value_nanos = 1;
    if (kind == 'M' && (!np::is_native_byte_order(plan.X) || !datetime64_unit(plan.X, value_nanos)))
        return std::nullopt;
    bool want_nanos = false, want_utc = false;
    for (const Option *o : applied) {
        if (o->feature == Feature::none) return std::nullopt;
        plan.features.push_back(o->feature == Feature::f32_seconds && !float32 ? Feature::float_nanos : o->feature);
        want_nanos = want_nanos || timestamp_feature(o->feature);
        want_utc = want_utc || (timestamp_feature(plan.features.back()) && plan.features.back() != Feature::f32_seconds);
    }
    py::ssize_t width = plan.X.shape(1);
    for (py::handle ref : py::reinterpret_borrow<py::sequence>(indices)) {
        if (!PyLong_CheckExact(ref.ptr())) return std::nullopt;
        long long j = PyLong_AsLongLong(ref.ptr());
        if (j == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (j < 0 || j >= width) return std::nullopt;
        plan.indices.push_back(static_cast<py::ssize_t>(j));
    }
    if (plan.indices.empty() || !g_snapshot->intact()) return std::nullopt;
    std::vector<py::ssize_t> distinct;
    for (py::ssize_t j : plan.indices) {
        size_t at = std::find(distinct.begin(), distinct.end(), j) - distinct.begin();
        if (at == distinct.size()) distinct.push_back(j);
        plan.column_of.push_back(at);
    }
    plan.columns.resize(distinct.size());
    if (kind == 'M') {
        for (size_t k = 0; k < distinct.size(); ++k)
            if (!take_datetime64(plan.X, distinct[k], value_nanos, plan.columns[k])) return std::nullopt;
        return plan;
    }
    if (!object_columns(plan, distinct, want_nanos, want_utc)) return std::nullopt;
    return plan;
}

}  // namespace kx::crispel
