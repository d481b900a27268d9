// Date cells of object columns and datetime64 columns, read as the
// extractors' parse reads them.
#include "crispel.hpp"

#include <datetime.h>

#include <cmath>
#include <string>

namespace kx::crispel {

namespace {

// The pandas types read natively in object cells, besides str and datetime.
PyTypeObject *timestamp_type() {
    return reinterpret_cast<PyTypeObject *>(kept<"pandas", "Timestamp">().ptr());
}

bool is_missing_cell(PyObject *o) {
    if (o == Py_None || o == kept<"pandas", "NaT">().ptr()) return true;
    return PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o));
}

// A datetime or Timestamp cell, naive or at a fixed offset (its `zone`), or
// false. The instant is its wall-clock time: what the fields and the float32
// seconds (of the zone-less time) read. A zone with daylight saving is
// refused: a wall time in its gaps is moved by the parse. The nanoseconds of
// a Timestamp are read only when a timestamp feature or the range needs them
// (without them the instant counts whole microseconds).
bool read_datetime(PyObject *o, bool want_nanos, Stamp &out, PyObject *&zone) {
    const bool timestamp = Py_TYPE(o) == timestamp_type();
    if (!timestamp && !PyDateTime_CheckExact(o)) return false;
    zone = PyDateTime_DATE_GET_TZINFO(o);
    if (zone != Py_None && Py_TYPE(zone) != Py_TYPE(PyDateTime_TimeZone_UTC)) return false;
    iso_dates::Civil c;
    c.year = PyDateTime_GET_YEAR(o), c.month = PyDateTime_GET_MONTH(o), c.day = PyDateTime_GET_DAY(o);
    c.hour = PyDateTime_DATE_GET_HOUR(o), c.minute = PyDateTime_DATE_GET_MINUTE(o);
    c.second = PyDateTime_DATE_GET_SECOND(o);
    if (c.year < 1677 || c.year > 2262) return false;  // the parse would raise: its road says how
    // An offset moves the instant of the range test: kept well inside it.
    if (zone != Py_None && (c.year < 1678 || c.year > 2261)) return false;
    c.days = iso_dates::days_from_civil(c.year, c.month, c.day);
    const __int128 micros = static_cast<__int128>(c.days * 86400 + c.hour * 3600 + c.minute * 60 + c.second) * 1'000'000 +
                            PyDateTime_DATE_GET_MICROSECOND(o);
    long nanosecond = 0;
    // At the low end of the range the nanoseconds decide whether the parse takes the cell.
    if (timestamp && (want_nanos || micros * 1000 <= kNaT + 999)) {
        PyObject *n = PyObject_GetAttrString(o, "nanosecond");
        if (!n) {
            PyErr_Clear();
            return false;
        }
        nanosecond = PyLong_Check(n) ? PyLong_AsLong(n) : -1;
        Py_DECREF(n);
        if (nanosecond < 0 || nanosecond > 999) {
            PyErr_Clear();
            return false;
        }
    }
    const __int128 ns = micros * 1000 + nanosecond;
    if (ns <= kNaT || ns > std::numeric_limits<int64_t>::max()) return false;
    out = stamp_of(c, static_cast<int64_t>(ns));
    return true;
}

// An offset with microseconds: the parse moves the clock fields by its own
// rounding, so such a zone takes its road.
bool whole_second_offset(PyObject *zone) {
    PyObject *delta = PyObject_CallMethod(zone, "utcoffset", "O", Py_None);
    if (!delta) {
        PyErr_Clear();
        return false;
    }
    const bool whole = PyDelta_CheckExact(delta) && PyDateTime_DELTA_GET_MICROSECONDS(delta) == 0;
    Py_DECREF(delta);
    return whole;
}

}  // namespace

// The datetime C API is a static pointer of each unit that includes it: it is
// imported here, in the unit that uses it.
void import_datetime_api() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

// Every cell of object column j, or false at the first one the native reader
// refuses: texts of one ISO shape (of one UTC offset when they carry one), or datetimes and Timestamps of one zone
// (naive or one fixed-offset tzinfo object) with missing cells (None, NaT,
// NaN) among them. `want_utc`: a feature counts the instants since the epoch
// in UTC, which only naive cells give natively.
bool parse_column(const np::View2D<PyObject *> &X, py::ssize_t j, bool want_nanos, bool want_utc, Column &out) {
    out.stamps.resize(static_cast<size_t>(X.rows()));
    PyObject *first = X(0, j);
    if (!first) return false;
    PyObject *last = nullptr;
    if (PyUnicode_CheckExact(first)) {
        iso_dates::Shape shape;
        iso_dates::Civil c;
        iso_dates::Suffix suffix;
        int32_t offset = 0;
        for (py::ssize_t r = 0; r < X.rows(); ++r) {
            PyObject *o = X(r, j);
            if (o == last) {  // read_csv and repeated values share one object
                out.stamps[r] = out.stamps[r - 1];
                continue;
            }
            if (!o || !iso_dates::parse_zoned(o, shape, c, suffix)) return false;
            // Several offsets make the parse give objects, not dates.
            if (r == 0)
                offset = suffix.offset_seconds;
            else if (suffix.offset_seconds != offset)
                return false;
            out.stamps[r] = stamp_of(c, iso_dates::nanos(c) + suffix.nanosecond);
            last = o;
        }
        out.utc_shift = static_cast<int64_t>(offset) * iso_dates::kNanosPerSecond;
        return true;
    }
    PyObject *column_zone = nullptr;  // the first date's tzinfo (Py_None: naive)
    for (py::ssize_t r = 0; r < X.rows(); ++r) {
        PyObject *o = X(r, j);
        if (o == last) {
            out.stamps[r] = out.stamps[r - 1];
            continue;
        }
        if (!o) return false;
        PyObject *zone = nullptr;
        if (is_missing_cell(o)) {
            out.stamps[r] = kMissing;
            out.any_missing = true;
        } else if (!read_datetime(o, want_nanos, out.stamps[r], zone)) {
            return false;
        } else if (!column_zone) {
            if (zone != Py_None && !whole_second_offset(zone)) return false;
            column_zone = zone;
        } else if (zone != column_zone) {
            return false;  // mixed zones: the parse converts, warns or raises
        }
        last = o;
    }
    return column_zone && (column_zone == Py_None || !want_utc);
}

// The datetime64 units the parse keeps or turns into seconds: nanoseconds
// per value and per unit of the parsed index.
bool datetime64_unit(const py::array &X, int64_t &value_nanos, int64_t &first_unit) {
    const std::string s = py::str(X.dtype().attr("str"));
    const auto open = s.find('[');
    if (open == std::string::npos || s.back() != ']') return false;
    const std::string unit = s.substr(open + 1, s.size() - open - 2);
    struct Unit {
        const char *name;
        int64_t value_nanos, first_unit;
    };
    constexpr int64_t kSecond = 1'000'000'000;
    constexpr Unit kUnits[] = {{"ns", 1, 1},
                               {"us", 1000, 1000},
                               {"ms", 1'000'000, 1'000'000},
                               {"s", kSecond, kSecond},
                               {"m", 60 * kSecond, kSecond},
                               {"h", 3600 * kSecond, kSecond},
                               {"D", 86400 * kSecond, kSecond}};
    for (const Unit &u : kUnits)
        if (unit == u.name) {
            value_nanos = u.value_nanos, first_unit = u.first_unit;
            return true;
        }
    return false;  // multiples (M8[2s]), weeks, months, years and the finer units
}

// Column j of a datetime64 array, or false when a value lies outside the
// nanosecond range (the parse's own road says what happens then).
bool take_datetime64(const py::array &X, py::ssize_t j, int64_t value_nanos, int64_t first_unit, Column &out) {
    out.data = static_cast<const char *>(X.data()) + j * X.strides(1);
    out.stride = X.strides(0);
    out.value_nanos = value_nanos, out.first_unit = first_unit;
    const int64_t scale = value_nanos;
    for (py::ssize_t r = 0; r < X.shape(0); ++r) {
        const int64_t v = np::load<int64_t>(out.data + r * out.stride);
        int64_t ns;
        if (v == kNaT)
            out.any_missing = true;
        else if (__builtin_mul_overflow(v, scale, &ns) || ns == kNaT)
            return false;
    }
    return true;
}

}  // namespace kx::crispel
