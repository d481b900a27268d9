// Internal declarations shared by the topic files of module splenvar.
//
// The runtime calls a kernel through the interpreter and terminates the
// process when one raises, so every kernel catches everything, logs it on
// "kestrix_libs" and answers with a result of its declared type and shape:
// NaN for numbers, the input unchanged for texts.
#pragma once

#include "kx/core.hpp"

#include <limits>
#include <vector>

namespace kx::splenvar {

inline constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Shared helpers: common.cpp
py::object as_array(py::handle x);
void log_failure(const char *kernel, py::error_already_set &e);
void log_failure(const char *kernel, const char *what);
py::tuple shape_of(py::handle x);
py::object nan_array(py::object shape, py::object dtype);
py::ssize_t columns_of(py::handle X);
py::object column(py::handle X, py::ssize_t j);
void set_column(py::handle Y, py::ssize_t j, py::handle values);
py::list as_list(py::handle x);
bool flag_attribute(const py::dict &kw, const char *name, bool absent);

// Runs the kernel's work; on any failure logs it and returns fallback().
template <class Work, class Fallback>
py::object guarded(const char *kernel, Work work, Fallback fallback) {
    try {
        return work();
    } catch (py::error_already_set &e) {
        try {
            log_failure(kernel, e);
        } catch (...) {
            PyErr_Clear();
        }
    } catch (const std::exception &e) {
        try {
            log_failure(kernel, e.what());
        } catch (...) {
            PyErr_Clear();
        }
    } catch (...) {
        PyErr_Clear();
    }
    try {
        return fallback();
    } catch (py::error_already_set &) {
        // Nothing sensible is left: an empty result still keeps the process alive.
        return py::array(py::dtype("float64"), std::vector<py::ssize_t>{0});
    }
}

// Text kernels: text.cpp
py::object remove_whitespaces(py::handle X, py::handle misslist);
py::object compress_to_hash(py::handle X, py::handle misslist);
py::object trumvel(py::handle X, py::handle markers);

// Value replacement and permutation: values.cpp
py::object replace_values(py::handle X, py::handle reference, const py::dict &kw);
py::object permute(py::handle X, py::handle permutation, const py::dict &kw);

// Date features: dates.cpp. markers: none (the node without a marker input)
// or the texts that stand for a missing date.
void keep_date_function(py::module_ &m);
py::object apply_dates(py::handle X, py::handle options, const py::dict &kw, py::handle markers = py::handle());

// Group-by lookup and initial margins: group_by.cpp
py::object group_mapping(py::handle X, py::handle aggs);
py::object create_margin(py::handle X, py::handle base_score, py::handle n_classes);

// The kernels' docstrings: docs.cpp
void document_kernels(py::module_ &m);

// Refuses to register after onnxruntime-extensions handed its operators out:
// late_registration.cpp
void refuse_late_registration();

}  // namespace kx::splenvar
