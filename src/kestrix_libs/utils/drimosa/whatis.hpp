// Helpers shared by type inference, the check class and the category lists.
#pragma once

#include <string_view>

#include "drimosa.hpp"
#include "kx/objects.hpp"

namespace kx::drimosa::whatis {

// What type inference may do inline or skip, kept at import by one
// kx::Snapshot<Own> (keep_own_functions, fcplus.cpp). While an entry still
// holds, its work is done natively (same result, no per-value calls); a
// rebound one is called.
enum class Own : size_t {
    isint,
    isfloat,
    missing_indicator,  // numpy_compute_missing_indicator
    unique_values,      // get_unique_values
    whatis,             // numpy_whatis
    flatten_column,     // numpy_flatten_column
    FCplus,
    date_check,  // FCplus.is_column_string_in_datetime_format
    FC,
    date_delegate,    // FC.is_string_in_datetime_format
    num_categorical,  // FCplus.is_num_column_categorical
    pd,
    isnull,  // pd.isnull, pandas' own isna
    count
};
bool own(Own which);
template <class... More>
bool own(Own first, More... more) {
    return own(first) && (own(more) && ...);
}

// True while FCplus.is_column_string_in_datetime_format and the gadrim test it
// hands to are the module's own: a numeric array is then known to give False
// without the call.
bool datetime_check_untouched();

// numpy_whatis(X, markers) with every other argument at its default, without
// the call through the interpreter (whatis.cpp).
py::object whatis_call(py::handle X, py::object markers);

// UTF-8 text of a str object, or false when it has none (lone surrogates).
bool utf8_of(PyObject *s, std::string_view &out);

// isint()/isfloat() of drimosa for any value: int()/float() accept it.
// Exact str values take a native parser of the interpreter's grammar and fall
// back to the interpreter for what it can't decide (non-ASCII digits, huge
// numbers).
bool value_isint(PyObject *v);
bool value_isfloat(PyObject *v);

// pandas' isnull of one value, answered natively for the common types.
bool is_null_scalar(PyObject *v);
// Whether a marker sequence holds a null marker.
bool has_null_marker(py::handle markers);

// `x in markers` of the interpreter, with null elements matching when the
// markers hold a null (NaN is never equal to a NaN marker otherwise).
bool in_markers(PyObject *x, py::handle markers, bool null_marker);

}  // namespace kx::drimosa::whatis
