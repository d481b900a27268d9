// What the parsers of the transformer converters share: the new list they
// return, and the check that every input variable is one column.
#pragma once

#include "../converter.hpp"

#include <string>

namespace kx::converter {

// A new list of the operator's outputs: py::list(list) would hand back the
// operator's own list, which the caller could then change.
inline py::object outputs_copy(py::handle op) {
    py::object outputs = op.attr("outputs"_id);
    return steal(PySequence_List(outputs.ptr()));
}

// The converters read position i of the transformer's per-column settings
// for input variable i, so an input that holds several columns would take
// one setting for all of them (or index past the inputs). An open width is
// the count input_widths finds for it (several columns when the fitted count
// says so, as it does whenever the inputs are fewer than the fitted
// columns); a width that cannot be told yet cannot be checked here.
inline void require_one_column_inputs(const char *model, py::handle op) {
    py::object inputs = op.attr("inputs"_id);
    InputWidths resolved = input_widths(op);
    py::ssize_t fitted = args::fitted_width(op.attr("raw_operator"_id));
    py::list widths;
    py::ssize_t n = 0;
    bool wide = fitted >= 0 && static_cast<py::ssize_t>(resolved.each.size()) != fitted;
    for (py::handle v : inputs) {
        py::object shape = v.attr("type"_id).attr("shape"_id);
        py::object width = py::none();
        if (!shape.is_none() && py::len(shape) >= 2) width = shape[py::int_(1)];
        widths.append(width);
        py::handle count = static_cast<size_t>(n) < resolved.each.size() ? py::handle(resolved.each[n]) : py::handle(width);
        if (PyLong_Check(count.ptr()) && PyLong_AsLongLong(count.ptr()) != 1) wide = true;
        ++n;
    }
    if (!wide) return;
    raise_value_error(std::string(model) + ": one input variable per column is expected, got " + std::to_string(n) +
                      " input variable(s) of widths " + kx::repr(widths) +
                      "; declare one input of shape [None, 1] for each column");
}

// Gives the [rows, columns] output variable `out` a type of the same class
// with `columns` columns (a new type: a parser may have handed the output its
// input's type object). Nothing when `columns` is None or the shape has
// another rank.
inline void set_columns(py::handle out, py::handle columns) {
    if (columns.is_none()) return;
    py::object type = out.attr("type"_id);
    py::object shape = py::getattr(type, "shape"_id, py::none());
    if ((!PyList_Check(shape.ptr()) && !PyTuple_Check(shape.ptr())) || py::len(shape) != 2) return;
    out.attr("type"_id) = py::type::of(type)(lst(shape[py::int_(0)], columns));
}

// For the parser of a step whose outputs are one column each when it reads a
// setting per input (`per_column`), and otherwise copy input k's columns to
// output k: an open input width becomes the count it stands for.
inline void one_column_or_copied_widths(py::handle op, bool per_column) {
    InputWidths w = input_widths(op);
    size_t k = 0;
    for (py::handle out : op.attr("outputs"_id)) {
        if (per_column) set_columns(out, py::int_(1));
        else if (k < w.each.size()) set_columns(out, w.each[k]);
        ++k;
    }
}

// The helpers every converter of this folder reads unqualified, taken in with
// one `using namespace converter::column_helpers;`.
namespace column_helpers {
using converter::local_operator;
using converter::lst;
using converter::one_column_or_copied_widths;
using converter::outputs_copy;
using converter::require_one_column_inputs;
}  // namespace column_helpers

}  // namespace kx::converter
