// Internal declarations shared by the topic files of the FCplus class:
// fcplus.cpp (helpers, delegating checks, the class), type_checks.cpp,
// semantic_checks.cpp, target_classes.cpp and numeric_exclusion.cpp.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <cmath>

#include "kx/numpy.hpp"
#include "whatis.hpp"

namespace kx::drimosa::fcplus {

py::object FC(const char *name);
// The marker list of a call: None means the module's default list.
py::object resolve(py::handle markers);

// (missing_values, dtype_str) of numpy_whatis called with two arguments.
std::pair<py::object, py::object> whatis_pair(py::handle column, py::handle markers);

Py_ssize_t first_extent(py::handle X);
bool first_value_is_str(py::handle frame);
bool one_dimensional(py::handle X);
py::object column_of(py::handle X, Py_ssize_t j);

// The numeric numpy values of an exact, non-empty pd.Series on the default
// index 0..n-1: numpy_whatis and `column[i]` (label i is position i) treat
// them exactly as the Series.
std::optional<py::array> series_values(py::handle column);
// The numeric numpy values of an exact pd.Series that numpy_whatis would
// type exactly as the Series: non-empty, and `column[0]` (its flattening
// step) gives a value, not an error.
std::optional<py::array> whatis_values(py::handle column);
// The numeric numpy values of an exact pd.Series, whatever its index: what
// np.unique and len() read from it.
std::optional<py::array> counted_values(py::handle column);

// Keeps the functions of whatis::Own, once FCplus exists.
void keep_own_functions(py::module_ &m);
// Whether numpy_whatis, and every function it calls on a numeric column, are
// still the module's own: its marker list is then known without calling it.
bool whatis_untouched();

// ---------------------------------------------------------------------------
// Marker exclusion on numeric columns: numeric_exclusion.cpp
// ---------------------------------------------------------------------------
struct Marker {
    enum Kind { null, never, integer, real } kind;
    long long iv = 0;
    double dv = 0;
};
// The markers as native tests, or nothing when one needs the interpreter.
std::optional<std::vector<Marker>> numeric_markers(py::handle markers);
bool has_null(const std::vector<Marker> &markers);

// Exact comparison of a column value with a marker, as the interpreter's ==.
bool same(double v, const Marker &m);
bool same(int64_t v, const Marker &m);
bool same(uint64_t v, const Marker &m);

namespace numeric {

// Calls f(View1D<T>) for a 1-D numeric ndarray in native byte order (bool,
// integers, float64); false for anything else.
template <class F>
bool visit(py::handle y, F &&f) {
    using Read = np::Types<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, double>;
    return np::gate_visit<Read, 1>(y, [&]<class T>(np::View1D<T> v) { f(v); });
}

// A column value widened the way the interpreter compares it.
inline double wide(double v) {
    return v;
}
inline uint64_t wide(uint64_t v) {
    return v;
}
template <class T>
inline int64_t wide(T v) {
    return static_cast<int64_t>(v);
}

template <class W>
bool excluded(W v, const std::vector<Marker> &markers) {
    if constexpr (std::is_floating_point_v<W>) {
        if (std::isnan(v)) return has_null(markers);
    }
    for (const Marker &m : markers)
        if (same(v, m)) return true;
    return false;
}

}  // namespace numeric

// Rows kept after dropping the markers: a native mask, or nothing when the
// interpreter's test is needed.
std::optional<std::vector<uint8_t>> native_keep_mask(py::handle y, py::handle markers);
// Elements y[i] not in the markers, by the interpreter's test (nulls match a null marker).
py::list kept_elements(py::handle y, py::handle markers);

// ---------------------------------------------------------------------------
// Method groups of the class
// ---------------------------------------------------------------------------
void def_type_checks(ClassBuilder &c);      // type_checks.cpp
void def_semantic_checks(ClassBuilder &c);  // semantic_checks.cpp
py::object get_classes(py::handle y, py::handle exclude_flag, py::handle markers_arg);  // target_classes.cpp
// type_checks.cpp
py::object not_categorical(py::handle y, py::handle markers);
py::object categorical_mult_cats(py::handle dfc, py::handle markers);

}  // namespace kx::drimosa::fcplus
