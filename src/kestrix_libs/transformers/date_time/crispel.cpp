// apply_date_aggregations: expands date columns, option after option, into
// derived columns named NewDateFeature_<k>_<option>(<header>). The custom
// ONNX kernel and the date converter replay it exactly, so the option order,
// the names and the column order below are an interface.
#include "kx/core.hpp"
#include "kx/imports.hpp"

#include <optional>

namespace kx::crispel {

namespace {

// The fourteen options in their fixed order, with the extractor each selects.
// "FloatTimestamp" picks its class by the float32 flag.
struct Option {
    const char *name;
    const char *extractor;
};

constexpr Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer"},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer"},
    {"DateToTimestamp", "DateToTimestampTransformer"},
    {"Timestamp", "TimestampExtractTransformer"},
    {"FloatTimestamp", nullptr},
    {"Year", "YearExtractTransformer"},
    {"Month", "MonthExtractTransformer"},
    {"Week", "WeekExtractTransformer"},
    {"DayOfYear", "DayOfYearExtractTransformer"},
    {"DayOfMonth", "DayExtractTransformer"},
    {"DayOfWeek", "DayOfWeekExtractTransformer"},
    {"Hour", "HourExtractTransformer"},
    {"Minute", "MinuteExtractTransformer"},
    {"Second", "SecondExtractTransformer"},
};
constexpr size_t kFirstOfOneTimestampType = 4;  // "all" with one timestamp type starts at FloatTimestamp

py::list option_names(size_t from) {
    py::list out;
    for (size_t i = from; i < std::size(kOptions); ++i) out.append(py::str(kOptions[i].name));
    return out;
}

py::object extractor_class(const Option &o, bool float32) {
    if (o.extractor) return module_global(o.extractor);
    return module_global(float32 ? "FloatTimestampExtractTransformer32" : "FloatTimestampExtractTransformer");
}

void warn(py::handle msg) {
    module_global("logger").attr("warning")(msg);
}

// The countdown to the one extractor that deletes the source columns, or
// nullopt when no option is valid (after the closing warnings).
std::optional<long> deletion_countdown(py::handle options, const py::list &supported, bool delete_source,
                                       bool all) {
    if (!delete_source) return -1;
    if (all) return static_cast<long>(py::len(supported));
    long valid = 0;
    py::list seen;
    for (py::handle tried : options) {
        if (contains(supported, tried)) {
            if (!contains(seen, tried)) {
                seen.append(tried);
                ++valid;
            }
        } else {
            warn(add(add(py::str("\n"), tried), py::str(": Invalid aggregation")));
        }
    }
    if (valid) return valid;
    warn(py::str("Valid date aggregations:"));
    warn(supported);
    warn(py::str("No valid date aggregations were found in options. No transforms are applied"));
    return std::nullopt;
}

py::list expanded_headers(py::list headers, py::handle indices, const py::list &added, bool delete_source) {
    size_t n_indices = py::len(indices);
    size_t idx_options = 0;
    for (py::handle option : added) {
        size_t idx_indices = 0;
        for (py::handle index : indices) {
            size_t k = idx_options * n_indices + idx_indices;
            std::string name = "NewDateFeature_" + std::to_string(k) + "_" + str(option) + "(" +
                               str(py::object(headers[py::reinterpret_borrow<py::object>(index)])) + ")";
            headers.append(py::str(name));
            ++idx_indices;
        }
        ++idx_options;
    }
    if (!delete_source) return headers;
    py::list kept;
    size_t position = 0;
    for (py::handle h : headers) {
        if (!contains(indices, py::int_(position))) kept.append(h);
        ++position;
    }
    return kept;
}

// While it lives, the extractors of this thread share their parsed columns
// (see ostrevin); the previous scope of a nested call comes back afterwards.
class ParseScope {
 public:
    ParseScope() {
        state_ = PyThreadState_GetDict();
        if (!state_) return;
        previous_ = py::reinterpret_borrow<py::object>(PyDict_GetItemString(state_, kKey));
        py::list fresh;
        if (PyDict_SetItemString(state_, kKey, fresh.ptr()) < 0) throw py::error_already_set();
    }
    ~ParseScope() {
        if (!state_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (previous_)
            PyDict_SetItemString(state_, kKey, previous_.ptr());
        else
            PyDict_DelItemString(state_, kKey);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    ParseScope(const ParseScope &) = delete;
    ParseScope &operator=(const ParseScope &) = delete;

 private:
    static constexpr const char *kKey = "kestrix_libs.date_time.parse_scope";
    PyObject *state_ = nullptr;
    py::object previous_;
};

py::tuple apply(py::handle X_in, py::handle indices, py::handle options, py::handle delete_flag, py::handle headers_in,
                py::handle one_type_flag, py::handle float32_flag) {
    bool all = contains(options, py::str("all"));
    bool delete_source = truthy(delete_flag);
    py::list supported = option_names(all && truthy(one_type_flag) ? kFirstOfOneTimestampType : 0);
    py::list headers = truthy(headers_in) ? py::list(headers_in.attr("copy")()) : py::list();
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    if (!truthy(indices)) return py::make_tuple(X, headers);

    std::optional<long> countdown = deletion_countdown(options, supported, delete_source, all);
    if (!countdown) return py::make_tuple(X, headers);
    long agg_counter = *countdown;

    std::optional<ParseScope> shared_parsing;
    if (!X.is_none()) shared_parsing.emplace();
    bool float32 = truthy(float32_flag);
    py::list added;
    bool l_delete = false;
    for (const Option &o : kOptions) {
        py::str name(o.name);
        if (!contains(supported, name)) continue;
        if (!all && !contains(options, name)) continue;
        --agg_counter;
        if (delete_source && agg_counter == 0) l_delete = true;
        if (!X.is_none()) {
            py::object extractor = extractor_class(o, float32)(py::arg("cols_to_be_transformed") = indices,
                                                               py::arg("delete_source_columns") = py::bool_(l_delete));
            X = extractor.attr("fit_transform")(X);
        }
        added.append(name);
    }
    if (truthy(headers_in)) headers = expanded_headers(headers, indices, added, delete_source);
    return py::make_tuple(X, headers);
}

}  // namespace

void init(py::module_ &m) {
    py::list all_names;
    all_names.append(py::str("apply_date_aggregations"));
    m.attr("__all__") = all_names;
    kx::imports(
        m, "import logging", "from typing import List, Tuple", "import numpy as np",
        "from kestrix_libs.transformers.date_time.ostrevin import DayExtractTransformer, HourExtractTransformer, "
        "DayOfWeekExtractTransformer, DayOfYearExtractTransformer, WeekExtractTransformer, MonthExtractTransformer, "
        "YearExtractTransformer, SecondExtractTransformer, MinuteExtractTransformer, DateToFloatTimestampTransformer, "
        "DateToTimestampTransformer, TimestampExtractTransformer, FloatTimestampExtractTransformer, "
        "DatetimeExtractTransformer, FloatTimestampExtractTransformer32");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");

    py::object boolean = builtin("bool");
    def(m, "apply_date_aggregations",
        {"X"_p.ann("np.ndarray | None"), "date_column_indices"_p.ann("List[int]"), "options"_p.ann("List[str]"),
         "delete_source_columns"_p.ann(boolean) = true, "column_headers_list"_p.ann("List[str]") = py::none(),
         "one_timestamp_type_flag"_p.ann(boolean) = true, "float32_processing_flag"_p.ann(boolean) = true},
        apply)
        .returns("Tuple[np.ndarray, list]");
}

}  // namespace kx::crispel

KX_MODULE(crispel, m) {
    kx::crispel::init(m);
}
