// DateDatasetDetector: finds the columns of an array whose values are dates,
// where the datetime-format test and the type inference's datetime flag agree.
#include "kx/core.hpp"
#include "kx/imports.hpp"

#include <vector>

namespace kx::yalmoth {

namespace {

py::object column(py::handle X, size_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

size_t column_count(py::handle X) {
    if (py::int_(X.attr("ndim")).cast<long>() == 1) return 1;
    return X.attr("shape")[py::int_(1)].cast<size_t>();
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

bool is_date_column(py::handle x_col, py::handle markers) {
    py::object stats =
        third_of_three(module_global("numpy_whatis")(x_col, markers, py::arg("return_stats_flag") = true));
    py::object frame_column = module_global("pd").attr("DataFrame")(x_col)[py::int_(0)];
    if (!truthy(module_global("FCplus").attr("is_column_string_in_datetime_format")(frame_column))) return false;
    return truthy(stats[py::str("datetime_column_flag")]);
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import logging", "from typing import List", "import numpy as np", "import pandas as pd",
                "from kestrix_libs.utils.drimosa import FCplus, global_missing_values_reference_list, numpy_whatis, "
                "setValueOrDefault",
                "from kestrix_libs.detectors.brevolt import Brevolt");
    py::object base = m.attr("Brevolt");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");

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
                 size_t num_columns = column_count(X);
                 self.attr("missing_values_reference_list") =
                     module_global("setValueOrDefault")(markers, module_global("global_missing_values_reference_list"));
                 if (headers.is_none()) {
                     py::list positions;
                     for (size_t j = 0; j < num_columns; ++j) positions.append(py::int_(j));
                     self.attr("column_headers_list") = positions;
                 } else {
                     self.attr("column_headers_list") = headers;
                 }
                 self.attr("X") = X;
                 self.attr("y") = y;
                 self.attr("flag") = py::bool_(false);
                 self.attr("date_columns_indices") = py::list();
                 self.attr("num_columns") = py::int_(num_columns);
                 self.attr("num_rows") = X.attr("shape")[py::int_(0)];
             });

    c.method("get_date_columns_indices", {"self"},
             [](py::handle self) -> py::object { return self.attr("date_columns_indices"); })
        .returns("List[int]");

    c.method("get_date_columns", {"self"},
             [](py::handle self) -> py::object {
                 py::object X = self.attr("X");
                 py::object indices = self.attr("date_columns_indices");
                 if (py::int_(X.attr("ndim")).cast<long>() == 1) return truthy(indices) ? X : py::none();
                 return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), indices)];
             })
        .returns("np.ndarray");

    c.method("detect", {"self"},
             [](py::handle self) -> py::object {
                 py::object log = module_global("logger");
                 log.attr("debug")("DateDatasetDetector: Starting detection of columns with date values");
                 py::object X = self.attr("X");
                 size_t num_columns = self.attr("num_columns").cast<size_t>();
                 for (size_t j = 0; j < num_columns; ++j) {
                     py::object x_col = num_columns == 1 ? X : column(X, j);
                     if (is_date_column(x_col, self.attr("missing_values_reference_list"))) {
                         self.attr("flag") = py::bool_(true);
                         self.attr("date_columns_indices").attr("append")(py::int_(j));
                     }
                 }
                 log.attr("debug")("DateDatasetDetector: Ending detection of columns with date values");
                 return self.attr("flag");
             })
        .returns(builtin("bool"));

    c.finish();
}

}  // namespace kx::yalmoth

KX_MODULE(yalmoth, m) {
    kx::yalmoth::init(m);
}
