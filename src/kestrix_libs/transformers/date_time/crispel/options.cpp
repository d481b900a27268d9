// The option table's names and classes, which options apply, when the source
// columns go, and the names of the new columns.
#include "crispel.hpp"

#include <string>

namespace kx::crispel {

py::list option_names(size_t from) {
    py::list out;
    for (size_t i = from; i < std::size(kOptions); ++i) out.append(py::str(kOptions[i].name));
    return out;
}

py::object extractor_class(const Option &o, bool float32) {
    if (o.extractor) return module_global(o.extractor);
    return module_global(float32 ? "FloatTimestampExtractTransformer32"_id : "FloatTimestampExtractTransformer"_id);
}

namespace {

void warn(py::handle msg) {
    module_global("logger"_id).attr("warning"_id)(msg);
}

}  // namespace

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

// Options made only of plain strs: testing them runs no Python code.
bool plain_options(py::handle options) {
    if (!PyList_CheckExact(options.ptr()) && !PyTuple_CheckExact(options.ptr())) return false;
    for (py::handle o : options)
        if (!PyUnicode_CheckExact(o.ptr())) return false;
    return true;
}

// The options applied, in application order.
std::vector<const Option *> applied_options(py::handle options, const py::list &supported, bool all) {
    std::vector<const Option *> out;
    for (const Option &o : kOptions) {
        py::str name(o.name);
        if (!contains(supported, name)) continue;
        if (!all && !contains(options, name)) continue;
        out.push_back(&o);
    }
    return out;
}

}  // namespace kx::crispel
