// Value tests shared by type inference and the check class: integer and
// float text, null values, marker membership.
#include <cmath>
#include <cstring>

#include "whatis.hpp"

namespace kx::drimosa::whatis {

bool utf8_of(PyObject *s, std::string_view &out) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        out = std::string_view(static_cast<const char *>(PyUnicode_DATA(s)), PyUnicode_GET_LENGTH(s));
        return true;
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, size);
    return true;
}

namespace {

enum class Answer { no, yes, ask };

// The ASCII white space int() and float() strip: C's isspace, not str.isspace
// (which also takes \x1c-\x1f).
inline bool py_space(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Leaves only ASCII text of moderate length to the native parsers: digits of
// other scripts, and integers near the interpreter's digit limit, are the
// interpreter's to judge.
bool plain_ascii(std::string_view s) {
    if (s.size() > 2000) return false;
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && py_space(s[b])) ++b;
    while (e > b && py_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline bool digit(char c) {
    return c >= '0' && c <= '9';
}

// digit (['_'] digit)*: underscores only between two digits.
size_t digit_run(std::string_view s, size_t i) {
    size_t start = i;
    while (i < s.size()) {
        if (digit(s[i])) {
            ++i;
        } else if (s[i] == '_' && i > start && i + 1 < s.size() && digit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i - start;
}

Answer ascii_int(std::string_view s) {
    if (!plain_ascii(s)) return Answer::ask;
    s = strip(s);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t n = digit_run(s, i);
    return n > 0 && i + n == s.size() ? Answer::yes : Answer::no;
}

bool same_lower(std::string_view s, const char *word) {
    size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

Answer ascii_float(std::string_view s) {
    if (!plain_ascii(s)) return Answer::ask;
    s = strip(s);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    if (same_lower(rest, "inf") || same_lower(rest, "infinity") || same_lower(rest, "nan")) return Answer::yes;
    size_t whole = digit_run(s, i);
    i += whole;
    size_t frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac = digit_run(s, i);
        i += frac;
    }
    if (whole == 0 && frac == 0) return Answer::no;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t ex = digit_run(s, i);
        if (ex == 0) return Answer::no;
        i += ex;
    }
    return i == s.size() ? Answer::yes : Answer::no;
}

// Runs a conversion; true when it succeeds, false for the listed failures.
// An array of one element (a row of an n-by-1 column) converts as that
// element, which numpy 1.x's own conversion read (deprecated there) and
// numpy 2 refuses.
bool converts(PyObject *(*convert)(PyObject *), PyObject *v, bool type_error_too) {
    py::object element;
    if (py::isinstance<py::array>(v)) {
        auto a = py::reinterpret_borrow<py::array>(v);
        if (a.ndim() > 0 && a.size() == 1) {
            element = a.attr("item"_id)();
            v = element.ptr();
        }
    }
    PyObject *r = convert(v);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) || (type_error_too && PyErr_ExceptionMatches(PyExc_TypeError))) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// A str in plain ASCII is answered from its text; anything else runs the
// conversion itself.
template <Answer (*Ascii)(std::string_view)>
bool parses(PyObject *v, PyObject *(*convert)(PyObject *), bool type_error_too) {
    if (PyUnicode_CheckExact(v)) {
        std::string_view text;
        if (utf8_of(v, text)) {
            Answer a = Ascii(text);
            if (a != Answer::ask) return a == Answer::yes;
        }
    }
    return converts(convert, v, type_error_too);
}

}  // namespace

bool value_isint(PyObject *v) {
    return PyLong_CheckExact(v) || parses<ascii_int>(v, PyNumber_Long, false);
}

bool value_isfloat(PyObject *v) {
    return PyFloat_CheckExact(v) || parses<ascii_float>(v, PyNumber_Float, true);
}

bool is_null_scalar(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    PyObject *np_integer = kept<"numpy", "integer">().ptr();
    PyObject *np_bool = kept<"numpy", "bool_">().ptr();
    PyObject *np_timedelta = kept<"numpy", "timedelta64">().ptr();
    auto is_a = [v](PyObject *t) { return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(t)); };
    // numpy's timedelta64 is an integer type that has a NaT.
    if ((is_a(np_integer) && !is_a(np_timedelta)) || is_a(np_bool)) return false;
    py::object r = module_global("pd"_id).attr("isnull"_id)(py::handle(v));
    if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
    // Array-likes give an array of answers: not a null value.
    PyObject *ndim = PyObject_GetAttr(r.ptr(), "ndim"_id.ptr());
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    long d = PyLong_AsLong(ndim);
    Py_DECREF(ndim);
    if (d == -1 && PyErr_Occurred()) PyErr_Clear();
    return d == 0 && truthy(r);
}

bool has_null_marker(py::handle markers) {
    for (py::handle m : markers)
        if (is_null_scalar(m.ptr())) return true;
    return false;
}

bool in_markers(PyObject *x, py::handle markers, bool null_marker) {
    if (null_marker && is_null_scalar(x)) return true;
    int r = PySequence_Contains(markers.ptr(), x);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace kx::drimosa::whatis
