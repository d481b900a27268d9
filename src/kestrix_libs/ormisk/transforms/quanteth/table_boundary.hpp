// The pandas boundary of the native tables (pandas_boundary.cpp,
// native_texts.cpp): the arrays and series they take and the series they
// return.
#pragma once

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "kx/numpy.hpp"
#include "key_columns.hpp"
#include "quanteth.hpp"

namespace kx::quanteth::tables {

template <class T>
py::array to_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<Ssize>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// X as a 2-D array of an element type with_key_type takes, native byte
// order, with rows and at least `min_cols` columns; what pandas would make a
// frame of plain numeric columns labelled 0, 1, ... of. A bool X holds only
// the bytes 0 and 1 in the columns read (another byte is read apart by
// numpy and pandas).
std::optional<py::array> plain_matrix(py::handle X, Ssize min_cols);

// Every byte of a bool array (its first two columns) is 0 or 1.
bool plain_bools(const py::array &a);

// The module's pd is still the one kept at import.
bool pandas_bound();

// exact_texts: the keys, when objects, are all exact str, and the values,
// when objects, all exact float.
py::object make_series(py::array values, py::array keys, py::handle index_name, py::handle name,
                       bool exact_texts = false);

// A plain series of numpy dtypes, its keys of element type `keys`: its index
// and values as one-dimensional arrays. attrs and flags would ride along onto
// a looked-up series, so only tables without them qualify.
struct PlainTable {
    py::array keys, values;
};
std::optional<PlainTable> plain_table(py::handle table, np::Elem keys);

// A plain series whose index is of object dtype and whose values are of a
// numpy dtype native_lookup reads or of object dtype (the cells not checked).
std::optional<PlainTable> plain_text_table(py::handle table);

// X as a 2-D object array with rows and at least `min_cols` columns.
std::optional<py::array> text_matrix(py::handle X, Ssize min_cols);

// The table and the lookup of an object X whose keys are all exact str;
// nothing for any other cell (native_texts.cpp).
std::optional<py::object> text_table(const py::array &a, NativeStat stat);
std::optional<py::object> text_lookup(py::handle table, const py::array &a);

// A table native_lookup can read with float64 values.
std::optional<PlainTable> plain_float_table(py::handle table, np::Elem keys);

inline double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace kx::quanteth::tables
