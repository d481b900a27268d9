// The arguments apply_date_aggregations refuses or warns about.
#include "crispel.hpp"

#include "kx/arg_checks.hpp"

#include <cctype>
#include <string>

namespace kx::crispel {

// An entry that names no option is never applied: one warning each, with
// the option it differs from only by case, where there is one.
void warn_unknown_options(py::handle options) {
    // Only a list or tuple is walked here: an iterator is the call's to consume.
    if (!PyList_Check(options.ptr()) && !PyTuple_Check(options.ptr())) return;
    auto lower = [](std::string t) {
        for (char &ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    for (py::handle o : options) {
        const Option *same_but_case = nullptr;
        if (PyUnicode_Check(o.ptr())) {
            if (equals(o, "all")) continue;
            bool known = false;
            std::string text = lower(str(o));
            for (const Option &k : kOptions) {
                known = known || equals(o, k.name);
                if (text == lower(k.name)) same_but_case = &k;
            }
            if (known) continue;
        }
        std::string msg = "apply_date_aggregations: options entry " + args::shown(o) + " is not a date option and is ignored";
        if (same_but_case) {
            msg += std::string(" (options are case-sensitive: did you mean '") + same_but_case->name + "'?)";
        } else {
            msg += " (the options are ";
            for (const Option &k : kOptions) msg += std::string("'") + k.name + "', ";
            msg += "and 'all')";
        }
        args::warn(msg);
    }
}

// A frame or a path cannot be walked by column position, and a date column
// without a header would fail only after every extractor has run.
void check_arguments(py::handle X, py::handle indices, py::handle headers) {
    if (!X.is_none()) args::refuse_frame_or_path(X, {"apply_date_aggregations"});
    if (!truthy(headers) || !PySequence_Check(headers.ptr()) || !PySequence_Check(indices.ptr())) return;
    const py::ssize_t n = PySequence_Size(headers.ptr());
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    for (py::handle i : indices) {
        if (!PyLong_Check(i.ptr())) continue;
        long long at = PyLong_AsLongLong(i.ptr());
        if (at == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (at >= n || at < -n)
            raise(PyExc_IndexError, "apply_date_aggregations: column_headers_list has " + std::to_string(n) +
                                        " entr" + (n == 1 ? "y" : "ies") + ", so date column " + std::to_string(at) +
                                        " has no header; give one header per column of X");
    }
}

}  // namespace kx::crispel
