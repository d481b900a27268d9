// Marker exclusion on numeric columns: `x in markers` decided natively, with
// null elements matching a null marker. Markers the native test can't judge
// leave the caller on the interpreter's road.
#include <cmath>

#include "fcplus.hpp"

namespace kx::drimosa::fcplus {

using namespace whatis;

// Maps each marker to a Marker the native test can judge. None and float NaN become null, an exact
// str becomes never because no number equals it, and an exact int or bool becomes integer. Any
// other type, or an int past long long, returns nullopt and leaves the whole test to the
// interpreter.
std::optional<std::vector<Marker>> numeric_markers(py::handle markers) {
    std::vector<Marker> out;
    for (py::handle h : markers) {
        PyObject *m = h.ptr();
        if (m == Py_None) {
            out.push_back({Marker::null});
        } else if (PyFloat_Check(m)) {
            double d = PyFloat_AS_DOUBLE(m);
            // A float subclass passes PyFloat_Check too, and a NaN of any kind is a null marker
            // rather than a real one.
            out.push_back(std::isnan(d) ? Marker{Marker::null} : Marker{Marker::real, 0, d});
        } else if (PyUnicode_CheckExact(m)) {
            out.push_back({Marker::never});
        } else if (PyLong_CheckExact(m) || PyBool_Check(m)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
            // A value such as 2**63 cannot be held as long long, so the native test gives up on
            // the whole list.
            if (overflow) return std::nullopt;
            out.push_back({Marker::integer, v});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool has_null(const std::vector<Marker> &markers) {
    for (const Marker &m : markers)
        if (m.kind == Marker::null) return true;
    return false;
}

namespace {

inline bool integral(double x) {
    return std::isfinite(x) && x == std::floor(x);
}
// Doubles in [-2^63, 2^63) convert to long long without leaving its range, and those in [0, 2^64)
// convert to uint64_t likewise.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

// A real marker compares by ==, so NaN never matches here; nulls are matched through null markers.
// An integer marker matches only a whole double in range: 3.0 matches integer 3, while 3.5 matches
// no integer.
bool same(double v, const Marker &m) {
    if (m.kind == Marker::real) return v == m.dv;
    if (m.kind != Marker::integer) return false;
    return integral(v) && v >= -kTwo63 && v < kTwo63 && static_cast<long long>(v) == m.iv;
}

bool same(int64_t v, const Marker &m) {
    if (m.kind == Marker::integer) return v == m.iv;
    if (m.kind != Marker::real) return false;
    return integral(m.dv) && m.dv >= -kTwo63 && m.dv < kTwo63 && static_cast<long long>(m.dv) == v;
}

bool same(uint64_t v, const Marker &m) {
    // A negative integer never matches an unsigned element; without the sign test, -1 cast to
    // uint64_t would equal 18446744073709551615.
    if (m.kind == Marker::integer) return m.iv >= 0 && static_cast<uint64_t>(m.iv) == v;
    if (m.kind != Marker::real) return false;
    return integral(m.dv) && m.dv >= 0 && m.dv < kTwo64 && static_cast<uint64_t>(m.dv) == v;
}

// Gives 1 for each element kept and 0 for each excluded, or nullopt when numeric_markers cannot
// judge the markers.
std::optional<std::vector<uint8_t>> native_keep_mask(py::handle y, py::handle markers) {
    auto ms = numeric_markers(markers);
    if (!ms) return std::nullopt;
    std::optional<std::vector<uint8_t>> keep;
    numeric::visit(y, [&](const auto &view) {
        const Py_ssize_t n = view.size();
        keep.emplace(n);
        for (Py_ssize_t i = 0; i < n; ++i) (*keep)[i] = !numeric::excluded(numeric::wide(view[i]), *ms);
    });
    return keep;
}

// Walks the first axis, indexing with a Python int, and keeps each element that is not in the
// markers. Whether a null marker is present is found once, before the loop.
py::list kept_elements(py::handle y, py::handle markers) {
    const bool null_marker = has_null_marker(markers);
    const Py_ssize_t n = first_extent(y);
    py::list kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object e = y[py::int_(i)];
        if (!in_markers(e.ptr(), markers, null_marker)) kept.append(e);
    }
    return kept;
}

}  // namespace kx::drimosa::fcplus
