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
// one setting for all of them (or index past the inputs). A width that is
// not known yet cannot be checked here.
inline void require_one_column_inputs(const char *model, py::handle inputs) {
    py::list widths;
    bool wide = false;
    py::ssize_t n = 0;
    for (py::handle v : inputs) {
        ++n;
        py::object shape = v.attr("type"_id).attr("shape"_id);
        py::object width = py::none();
        if (!shape.is_none() && py::len(shape) >= 2) width = shape[py::int_(1)];
        // A symbolic or missing width is not known yet.
        if (PyLong_Check(width.ptr()) && PyLong_AsLongLong(width.ptr()) != 1) wide = true;
        widths.append(width);
    }
    if (!wide) return;
    raise_value_error(std::string(model) + ": one input variable per column is expected, got " + std::to_string(n) +
                      " input variable(s) of widths " + kx::repr(widths) +
                      "; declare one input of shape [None, 1] for each column");
}

// The helpers every converter of this folder reads unqualified, taken in with
// one `using namespace converter::column_helpers;`.
namespace column_helpers {
using converter::local_operator;
using converter::lst;
using converter::outputs_copy;
using converter::require_one_column_inputs;
}  // namespace column_helpers

}  // namespace kx::converter
