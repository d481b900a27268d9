// Module lunvek: text-column detection, cleaning and word-embedding features.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kx/core.hpp"

namespace kx::lunvek {

// Rows cleaned at a time by Sarneth, embedded at a time by Hulvesh.
constexpr Py_ssize_t clean_batch = 10000;
constexpr Py_ssize_t embed_batch = 8000;
constexpr int embedding_size = 50;

// Module globals, read at call time.
// X[:, col] and X[:, cols].
py::object column_of(py::handle X, py::handle col);

// Code points of a ready str, whatever its storage kind.
struct Text {
    int kind;
    const void *data;
    Py_ssize_t length;
    explicit Text(PyObject *s) : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), length(PyUnicode_GET_LENGTH(s)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

inline bool is_space(Py_UCS4 c) {
    return Py_UNICODE_ISSPACE(c);
}

// Appends code points [from, to) of t as UTF-8 (lone surrogates encoded like
// any other code point, so equal texts always give equal bytes).
void append_utf8(std::string &out, const Text &t, Py_ssize_t from, Py_ssize_t to);

// A str object or numpy's str scalar: split() and strip() are str's own.
bool is_plain_str(PyObject *o);
PyTypeObject *numpy_float64_type();

// Module functions shared by the classes.
py::object custom_unique(py::handle aux);
py::object replace_unicode_of(py::handle text);
py::object clean_block(py::handle X);

// Module body pieces, in load order.
void def_functions(py::module_ &m);
void def_detector(py::module_ &m);
void def_sarneth(py::module_ &m);
void def_generators(py::module_ &m);

}  // namespace kx::lunvek
