// Text kernels: whitespace removal, hashing and reading texts as numbers,
// over the column kernels of drimosa.
#include "splenvar.hpp"

#include "kx/numpy.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::splenvar {

namespace {

// A marker tensor as a list: membership of a text in a list is a string
// comparison, in an array a whole-array comparison per entry.
py::object marker_list(py::handle markers) {
    if (py::isinstance<py::array>(markers)) return markers.attr("tolist"_id)();
    return py::reinterpret_borrow<py::object>(markers);
}

std::optional<std::vector<std::string>> text_markers(py::handle markers) {
    std::vector<std::string> out;
    for (py::handle m : markers) {
        if (!PyUnicode_CheckExact(m.ptr())) return std::nullopt;
        Py_ssize_t n;
        const char *u = PyUnicode_AsUTF8AndSize(m.ptr(), &n);
        if (!u) {
            PyErr_Clear();
            return std::nullopt;
        }
        out.emplace_back(u, static_cast<size_t>(n));
    }
    return out;
}

// float(s) for a plain decimal text ([+-]digits[.digits][e[+-]digits]);
// nullopt when the text needs the interpreter's full parser (blanks,
// underscores, words) or is no number at all.
std::optional<double> plain_decimal(std::string_view t) {
    if (t.empty() || t.size() > 64) return std::nullopt;
    for (char ch : t)
        if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-'))
            return std::nullopt;
    std::string_view body = t;
    if (body[0] == '+') {
        body.remove_prefix(1);
        if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) return std::nullopt;  // the interpreter decides overflow
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return v;
}

// numpy_trumvel over a [N, C] object array of str, written straight into the
// float32 result. Nothing when an entry is no exact str (the caller then takes
// the general road). Same answers: a listed text is NaN, else float(text) or NaN.
// Y is asked of np.empty with the shape of the buffer read, and checked.
std::optional<py::object> trumvel_texts(const py::array &arr, const std::vector<std::string> &markers) {
    if (arr.ndim() != 2 || arr.dtype().kind() != 'O') return std::nullopt;
    py::array out = np::new_buffer(module_global("np"_id).attr("empty"_id), np::dims(arr), py::str("float32"), "op_trumvel");
    // Sizes from the array read, after np.empty ran (it may be anything).
    py::ssize_t N = arr.shape(0), C = arr.shape(1);
    if (out.shape(0) != N || out.shape(1) != C) raise_value_error("op_trumvel: the input changed shape");
    auto *o = static_cast<float *>(out.mutable_data());
    const np::View2D<PyObject *> cells(arr);
    for (py::ssize_t i = 0; i < N; ++i)
        for (py::ssize_t j = 0; j < C; ++j)
            if (!PyUnicode_CheckExact(cells(i, j))) return std::nullopt;
    for (py::ssize_t i = 0; i < N; ++i) {
        for (py::ssize_t j = 0; j < C; ++j) {
            // Held: the float conversion below may run Python code.
            py::object held = py::reinterpret_borrow<py::object>(cells(i, j));
            PyObject *s = held.ptr();
            Py_ssize_t n;
            const char *u = PyUnicode_AsUTF8AndSize(s, &n);
            double v = nan_value;
            if (!u) {
                PyErr_Clear();  // a lone surrogate: no marker, no number
            } else {
                std::string_view t(u, static_cast<size_t>(n));
                bool listed = std::find(markers.begin(), markers.end(), t) != markers.end();
                if (!listed) {
                    if (auto d = plain_decimal(t)) {
                        v = *d;
                    } else if (PyObject *f = PyFloat_FromString(s)) {
                        v = PyFloat_AS_DOUBLE(f);
                        Py_DECREF(f);
                    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                        PyErr_Clear();
                    } else {
                        throw py::error_already_set();
                    }
                }
            }
            o[i * C + j] = static_cast<float>(v);
        }
    }
    return py::object(out);
}

}  // namespace

py::object remove_whitespaces(py::handle X, py::handle misslist) {
    return guarded(
        "op_remove_whitespaces",
        [&] {
            py::ssize_t C = columns_of(X);
            py::object Y = X.attr("copy"_id)();
            py::object compress = module_global("compress_str_column"_id);
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, compress(column(X, j), misslist, "string"));
            return Y;
        },
        [&] { return py::reinterpret_borrow<py::object>(X); });
}

py::object compress_to_hash(py::handle X, py::handle misslist) {
    return guarded(
        "op_compress_to_hash",
        [&] {
            py::ssize_t C = columns_of(X);
            py::object Y = module_global("np"_id).attr("empty"_id)(shape_of(X), py::arg("dtype") = "float64");
            py::object compress = module_global("compress_str_column"_id);
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, compress(column(X, j), misslist, "hash"));
            return Y;
        },
        [&] { return nan_array(shape_of(X), py::str("float64")); });
}


py::object trumvel(py::handle X, py::handle markers) {
    return guarded(
        "op_trumvel",
        [&] {
            py::ssize_t C = columns_of(X);
            // Exactly an ndarray of any dtype (the texts decide): a subclass's
            // shape may not be its buffer's.
            const auto a = np::gate<np::Any>(X, np::any_ndim);
            if (a && py::isinstance<py::array>(markers)) {
                if (auto listed = text_markers(markers)) {
                    if (auto Y = trumvel_texts(*a, *listed)) return *Y;
                }
            }
            py::object Y = module_global("np"_id).attr("empty"_id)(shape_of(X), py::arg("dtype") = "float32");
            py::object convert = module_global("numpy_trumvel"_id);
            py::object listed = marker_list(markers);
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, convert(column(X, j), listed));
            return Y;
        },
        [&] { return nan_array(shape_of(X), py::str("float32")); });
}

}  // namespace kx::splenvar
