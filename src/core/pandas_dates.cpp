// pandas' date parse in nanoseconds on every release (see kx/pandas_dates.hpp).
#include "kx/pandas_dates.hpp"

#include <string>

namespace kx::pandas_dates {

namespace {

// pandas 3 raises on texts of several UTC offsets, where pandas 2.2 gave
// objects; chosen once, by the release.
bool raises_on_mixed_offsets() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> store;
    return store
        .call_once_and_store_result([] {
            const std::string version = str(import_kept("pandas").attr("__version__"_id));
            return std::stoi(version.substr(0, version.find('.'))) >= 3;
        })
        .get_stored();
}

bool in_ns(py::handle unit) {
    return str(unit) == "ns";
}

py::object as_ns(py::handle o) {
    return o.attr("as_unit"_id)("ns");
}

bool is_timestamp(py::handle o) {
    return isinstance_of(o, kept<"pandas", "Timestamp">());
}

// An Index or Series of objects with its Timestamps in nanoseconds.
py::object objects_in_ns(py::handle parsed, bool series) {
    py::list items = steal(PySequence_List(parsed.ptr()));
    bool changed = false;
    for (size_t i = 0; i < items.size(); ++i) {
        py::object v = items[i];
        if (!is_timestamp(v) || in_ns(v.attr("unit"_id))) continue;
        items[i] = as_ns(v);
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

bool mixed_timezones(py::error_already_set &e) {
    return e.type().ptr() == PyExc_ValueError && str(e.value()).starts_with("Mixed timezones detected");
}

// What pandas 2.2 gives for texts of several UTC offsets: each text's
// Timestamp at its own offset, NaT where the parse finds none, in an Index
// (a Series for a Series). Null unless every date is a text whose own parse
// gives the instant pandas' parse of the column in UTC gives. pandas' own
// function parses, where it is defined: the caller's may be a wrapper of it
// without keywords.
py::object mixed_offsets(py::handle x) {
    py::object utc;
    try {
        utc = import_module("pandas.core.tools.datetimes").attr("to_datetime"_id)(x, py::arg("utc") = true);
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
        out.append(as_ns(own));
    }
    py::object object = builtin("object");
    if (isinstance_of(x, kept<"pandas", "Series">()))
        return kept<"pandas", "Series">()(out, py::arg("index") = x.attr("index"_id),
                                          py::arg("name") = x.attr("name"_id), py::arg("dtype") = object);
    return kept<"pandas", "Index">()(out, py::arg("dtype") = object);
}

}  // namespace

py::object in_nanoseconds(py::handle parsed) {
    if (isinstance_of(parsed, kept<"pandas", "DatetimeIndex">()) || is_timestamp(parsed))
        return in_ns(parsed.attr("unit"_id)) ? py::reinterpret_borrow<py::object>(parsed) : as_ns(parsed);
    if (isinstance_of(parsed, kept<"pandas", "Series">())) {
        py::object dtype = parsed.attr("dtype"_id);
        if (dates_dtype(dtype)) {
            py::object dt = parsed.attr("dt"_id);
            return in_ns(dt.attr("unit"_id)) ? py::reinterpret_borrow<py::object>(parsed) : as_ns(dt);
        }
        return is_object_dtype(dtype) ? objects_in_ns(parsed, true) : py::reinterpret_borrow<py::object>(parsed);
    }
    if (Py_TYPE(parsed.ptr()) == reinterpret_cast<PyTypeObject *>(kept<"pandas", "Index">().ptr()) &&
        is_object_dtype(parsed.attr("dtype"_id)))
        return objects_in_ns(parsed, false);
    return py::reinterpret_borrow<py::object>(parsed);
}

py::object parse(py::handle to_datetime, py::handle x) {
    py::object parsed;
    try {
        parsed = to_datetime(x);
    } catch (py::error_already_set &e) {
        if (!raises_on_mixed_offsets() || !mixed_timezones(e)) throw;
        py::object objects = mixed_offsets(x);
        if (!objects) throw;
        return objects;
    }
    return in_nanoseconds(parsed);
}

py::object quiet_parse(py::handle to_datetime, py::handle x) {
    py::cpp_function in_ns_parse([f = py::reinterpret_borrow<py::object>(to_datetime)](py::handle column) {
        return parse(f, column);
    });
    return quiet_call(in_ns_parse, x);
}

}  // namespace kx::pandas_dates
