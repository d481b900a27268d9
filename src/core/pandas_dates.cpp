// pandas' date parse in nanoseconds on every release (see kx/pandas_dates.hpp).
#include "kx/pandas_dates.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "kx/releases.hpp"

namespace kx::pandas_dates {

namespace {

// Nanoseconds per unit of pandas' dates; 0 for nanoseconds (nothing to do).
int64_t nanos_per(py::handle unit) {
    const std::string u = str(unit);
    if (u == "s") return 1'000'000'000;
    if (u == "ms") return 1'000'000;
    if (u == "us") return 1'000;
    return 0;
}

bool is_timestamp(py::handle o) {
    return isinstance_of(o, kept<"pandas", "Timestamp">());
}

// A Timestamp in nanoseconds; NaT past the range with `coerce`.
py::object timestamp_in_ns(py::handle t, bool coerce) {
    if (!nanos_per(t.attr("unit"_id))) return py::reinterpret_borrow<py::object>(t);
    try {
        return t.attr("as_unit"_id)("ns");
    } catch (py::error_already_set &e) {
        if (!coerce || !e.matches(kept<"pandas.errors", "OutOfBoundsDatetime">())) throw;
        return py::reinterpret_borrow<py::object>(kept<"pandas", "NaT">());
    }
}

// Dates of an index or Series in nanoseconds (`values`: its DatetimeArray or
// the index); with `coerce`, those past the range NaT first.
py::object dates_in_ns(py::handle dates, py::handle values, py::handle unit, bool coerce) {
    const int64_t per = nanos_per(unit);
    if (!per) return py::reinterpret_borrow<py::object>(dates);
    py::object kept_dates = py::reinterpret_borrow<py::object>(dates);
    if (coerce) {
        using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
        const auto i8 = Int64s::ensure(values.attr("asi8"_id));
        if (!i8) throw py::error_already_set();
        const int64_t hi = std::numeric_limits<int64_t>::max() / per, lo = -hi;
        const int64_t nat = std::numeric_limits<int64_t>::min();
        py::array_t<bool> inside(i8.size());
        bool all = true;
        for (py::ssize_t i = 0; i < i8.size(); ++i) {
            const int64_t v = i8.data()[i];
            inside.mutable_data()[i] = v == nat || (v >= lo && v <= hi);
            all = all && inside.data()[i];
        }
        if (!all) kept_dates = kept_dates.attr("where"_id)(inside);
    }
    py::object accessor = isinstance_of(kept_dates, kept<"pandas", "Series">()) ? kept_dates.attr("dt"_id) : kept_dates;
    return accessor.attr("as_unit"_id)("ns");
}

// An Index or Series of objects with its Timestamps in nanoseconds.
py::object objects_in_ns(py::handle parsed, bool series, bool coerce) {
    py::list items = steal(PySequence_List(parsed.ptr()));
    bool changed = false;
    for (size_t i = 0; i < items.size(); ++i) {
        py::object v = items[i];
        if (!is_timestamp(v)) continue;
        py::object ns = timestamp_in_ns(v, coerce);
        if (ns.is(v)) continue;
        items[i] = ns;
        changed = true;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(parsed);
    py::object object = builtin("object");
    if (series)
        return kept<"pandas", "Series">()(items, py::arg("index") = parsed.attr("index"_id),
                                          py::arg("name") = parsed.attr("name"_id), py::arg("dtype") = object);
    return kept<"pandas", "Index">()(items, py::arg("dtype") = object, py::arg("name") = parsed.attr("name"_id));
}

bool is_object_dtype(py::handle dtype) {
    return compare(dtype, builtin("object"), Py_EQ);
}

// A Series of dates, naive or zoned.
bool dates_dtype(py::handle dtype) {
    if (isinstance_of(dtype, kept<"pandas", "DatetimeTZDtype">())) return true;
    return isinstance_of(dtype, kept<"numpy", "dtype">()) && str(dtype.attr("kind"_id)) == "M";
}

// (read as a Python str: pandas' message may quote a text that has no UTF-8,
// a lone surrogate)
bool mixed_timezones(py::error_already_set &e) {
    if (e.type().ptr() != PyExc_ValueError) return false;
    PyObject *text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t found = PyUnicode_Tailmatch(text, "Mixed timezones detected"_id.ptr(), 0, PY_SSIZE_T_MAX, -1);
    Py_DECREF(text);
    if (found < 0) PyErr_Clear();
    return found == 1;
}

// What pandas 2.2 gives for texts of several UTC offsets: each text's date at
// its own offset (here a Timestamp in nanoseconds), NaT where the parse finds
// none, in an Index (a Series for a Series). Null unless every date is a text
// whose own parse gives the instant pandas' parse of the column in UTC gives.
// pandas' own function parses, where it is defined: the caller's may be a
// wrapper of it without keywords.
py::object mixed_offsets(py::handle x, const py::dict &kwargs, bool coerce) {
    py::object utc;
    try {
        py::dict in_utc = kwargs.attr("copy"_id)();
        in_utc["utc"] = py::bool_(true);
        utc = import_module("pandas.core.tools.datetimes").attr("to_datetime"_id)(x, **in_utc);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
    py::object cells = import_kept("numpy").attr("asarray"_id)(x, py::arg("dtype") = builtin("object"));
    py::list instants = steal(PySequence_List(utc.ptr()));
    if (py::len(cells.attr("shape"_id)) != 1 || py::len(cells) != instants.size()) return {};
    py::handle nat = kept<"pandas", "NaT">();
    py::list out;
    for (size_t i = 0; i < instants.size(); ++i) {
        py::object instant = instants[i];
        if (instant.is(nat)) {
            out.append(nat);
            continue;
        }
        py::object cell = cells[py::int_(i)];
        if (!PyUnicode_Check(cell.ptr())) return {};
        py::object own = kept<"pandas", "Timestamp">()(cell);
        if (own.attr("tzinfo"_id).is_none() || !compare(own, instant, Py_EQ)) return {};
        out.append(timestamp_in_ns(own, coerce));
    }
    py::object object = builtin("object");
    if (isinstance_of(x, kept<"pandas", "Series">()))
        return kept<"pandas", "Series">()(out, py::arg("index") = x.attr("index"_id),
                                          py::arg("name") = x.attr("name"_id), py::arg("dtype") = object);
    return kept<"pandas", "Index">()(out, py::arg("dtype") = object);
}

}  // namespace

py::object in_nanoseconds(py::handle parsed, bool coerce) {
    if (isinstance_of(parsed, kept<"pandas", "DatetimeIndex">()))
        return dates_in_ns(parsed, parsed, parsed.attr("unit"_id), coerce);
    if (is_timestamp(parsed)) return timestamp_in_ns(parsed, coerce);
    if (isinstance_of(parsed, kept<"pandas", "Series">())) {
        py::object dtype = parsed.attr("dtype"_id);
        if (dates_dtype(dtype))
            return dates_in_ns(parsed, parsed.attr("array"_id), parsed.attr("dt"_id).attr("unit"_id), coerce);
        return is_object_dtype(dtype) ? objects_in_ns(parsed, true, coerce) : py::reinterpret_borrow<py::object>(parsed);
    }
    if (Py_TYPE(parsed.ptr()) == reinterpret_cast<PyTypeObject *>(kept<"pandas", "Index">().ptr()) &&
        is_object_dtype(parsed.attr("dtype"_id)))
        return objects_in_ns(parsed, false, coerce);
    return py::reinterpret_borrow<py::object>(parsed);
}

py::object parse(py::handle to_datetime, py::handle x, const py::dict &kwargs) {
    const bool coerce = kwargs.contains("errors") && compare(kwargs["errors"], py::str("coerce"), Py_EQ);
    py::object parsed;
    try {
        parsed = to_datetime(x, **kwargs);
    } catch (py::error_already_set &e) {
        // pandas 3 raises on texts of several UTC offsets, where pandas 2 gave objects
        if (!releases::pandas_3() || !mixed_timezones(e)) throw;
        py::object objects = mixed_offsets(x, kwargs, coerce);
        if (!objects) throw;
        return objects;
    }
    return in_nanoseconds(parsed, coerce);
}

py::object quiet_parse(py::handle to_datetime, py::handle x) {
    py::cpp_function in_ns_parse([f = py::reinterpret_borrow<py::object>(to_datetime)](py::handle column) {
        return parse(f, column);
    });
    return quiet_call(in_ns_parse, x);
}

}  // namespace kx::pandas_dates
