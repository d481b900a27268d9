// Date cells of object columns and datetime64 columns, read as the
// extractors' parse reads them.
#include "crispel.hpp"

#include "kx/pandas_dates.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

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
    c.days = iso_dates::days_of_date(c.year, c.month, c.day);
    const __int128 micros = static_cast<__int128>(c.days * 86400 + c.hour * 3600 + c.minute * 60 + c.second) * 1'000'000 +
                            PyDateTime_DATE_GET_MICROSECOND(o);
    long nanosecond = 0;
    // At the low end of the range the nanoseconds decide whether the parse takes the cell.
    if (timestamp && (want_nanos || micros * 1000 <= kNaT + 999)) {
        PyObject *n = PyObject_GetAttr(o, "nanosecond"_id.ptr());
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
    const auto rows = static_cast<size_t>(X.rows());
    allocating("apply_date_aggregations", "the dates of " + std::to_string(rows) + " rows",
               double(rows) * sizeof(out.stamps[0]), [&] { out.stamps.resize(rows); });
    PyObject *first = X(0, j);
    if (!first) return false;
    PyObject *last = nullptr;
    if (PyUnicode_CheckExact(first)) {
        iso_dates::Shape shape;
        iso_dates::Civil c;
        iso_dates::Suffix suffix;
        int32_t offset = 0;
        constexpr py::ssize_t kAhead = 8;  // texts are fetched this many rows ahead: each is an object of its own
        for (py::ssize_t r = 0; r < X.rows(); ++r) {
            PyObject *o = X(r, j);
            if (r + kAhead < X.rows()) {
                const char *next = reinterpret_cast<const char *>(X(r + kAhead, j));
                __builtin_prefetch(next);
                __builtin_prefetch(next + 64);
            }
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

// The datetime64 units the parse reads: nanoseconds per value.
bool datetime64_unit(const py::array &X, int64_t &value_nanos) {
    const std::string s = py::str(X.dtype().attr("str"_id));
    const auto open = s.find('[');
    if (open == std::string::npos || s.back() != ']') return false;
    const std::string unit = s.substr(open + 1, s.size() - open - 2);
    struct Unit {
        const char *name;
        int64_t value_nanos;
    };
    constexpr int64_t kSecond = 1'000'000'000;
    constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1000},         {"ms", 1'000'000},   {"s", kSecond},
                               {"m", 60 * kSecond}, {"h", 3600 * kSecond}, {"D", 86400 * kSecond}};
    for (const Unit &u : kUnits)
        if (unit == u.name) {
            value_nanos = u.value_nanos;
            return true;
        }
    return false;  // multiples (M8[2s]), weeks, months, years and the finer units
}

// Column j of a datetime64 array, or false when a value lies outside the
// nanosecond range (the parse's own road says what happens then).
bool take_datetime64(const py::array &X, py::ssize_t j, int64_t value_nanos, Column &out) {
    out.data = static_cast<const char *>(X.data()) + j * X.strides(1);
    out.stride = X.strides(0);
    out.value_nanos = value_nanos;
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


// --- Timestamps of a zone the reader above refuses ------------------------------
// A zone with daylight saving (or instants in UTC wanted of another zone):
// pandas' parse gives each Timestamp's wall-clock time less its tzinfo's
// utcoffset, and the fields of the zone's wall clock at that instant (which a
// Timestamp made in a gap does not carry itself). The instants are read here
// as the parse reads them where that is plain (a pytz zone: its offset is
// fixed per localized tzinfo) or taken from the parse itself; the wall clock
// of each instant from pandas' own conversion, run once.

namespace {

// A zone class of pytz's own whose utcoffset is pytz's: its localized tzinfo
// answers its own fixed offset for a Timestamp that carries it.
bool plain_pytz_zone(PyTypeObject *type) {
    py::handle base;
    try {
        base = kept<"pytz.tzinfo", "DstTzInfo">();
    } catch (py::error_already_set &) {
        return false;  // without pytz every zone takes the parse
    }
    const int sub = PyObject_IsSubclass(reinterpret_cast<PyObject *>(type), base.ptr());
    if (sub != 1) {
        PyErr_Clear();
        return false;
    }
    auto attr = [](PyObject *owner) {
        return py::reinterpret_steal<py::object>(PyObject_GetAttr(owner, "utcoffset"_id.ptr()));
    };
    py::object own = attr(base.ptr()), method = attr(reinterpret_cast<PyObject *>(type));
    PyErr_Clear();
    return own && method.is(own);
}

// Timestamp's nanosecond getter as a lookup of it finds it now, when it is a
// C getter (called without the lookup per cell), or null.
py::object nanosecond_getter() {
    auto *type = reinterpret_cast<PyObject *>(timestamp_type());
    auto d = py::reinterpret_steal<py::object>(PyObject_GetAttr(type, "nanosecond"_id.ptr()));
    if (!d) PyErr_Clear();
    return d && Py_TYPE(d.ptr()) == &PyGetSetDescr_Type ? d : py::object();
}

// The wall-clock time of a Timestamp cell in nanoseconds, its own nanosecond
// included unless `nanos` is false (no feature counts them), or false outside
// the years whose instants stay in range whatever the offset. `getter`:
// nanosecond_getter(), taken while no Python code runs.
bool wall_nanos(PyObject *o, int64_t &out, PyObject *getter = nullptr, bool nanos = true) {
    const int year = PyDateTime_GET_YEAR(o);
    if (year < 1678 || year > 2261) return false;
    const int64_t days = iso_dates::days_of_date(year, PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    const int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(o) * 3600 + PyDateTime_DATE_GET_MINUTE(o) * 60 +
                            PyDateTime_DATE_GET_SECOND(o);
    if (!nanos) {
        out = seconds * iso_dates::kNanosPerSecond + PyDateTime_DATE_GET_MICROSECOND(o) * 1000;
        return true;
    }
    PyObject *n = getter ? Py_TYPE(getter)->tp_descr_get(getter, o, reinterpret_cast<PyObject *>(Py_TYPE(o)))
                         : PyObject_GetAttr(o, "nanosecond"_id.ptr());
    if (!n) {
        PyErr_Clear();
        return false;
    }
    const long nanosecond = PyLong_Check(n) ? PyLong_AsLong(n) : -1;
    Py_DECREF(n);
    if (nanosecond < 0 || nanosecond > 999) {
        PyErr_Clear();
        return false;
    }
    out = seconds * iso_dates::kNanosPerSecond + PyDateTime_DATE_GET_MICROSECOND(o) * 1000 + nanosecond;
    return true;
}

// The fixed offset of a localized pytz tzinfo in nanoseconds (whole seconds
// only: the parse counts a fraction in floating point).
// See DEVELOPING, Other libraries' private parts.
bool pytz_offset(PyObject *zone, int64_t &out) {
    PyObject *d = PyObject_GetAttr(zone, "_utcoffset"_id.ptr());
    if (!d) {
        PyErr_Clear();
        return false;
    }
    const bool whole = PyDelta_CheckExact(d) && PyDateTime_DELTA_GET_MICROSECONDS(d) == 0;
    if (whole)
        out = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 + PyDateTime_DELTA_GET_SECONDS(d)) *
              iso_dates::kNanosPerSecond;
    Py_DECREF(d);
    return whole;
}

// The instants of a column of one pytz zone's Timestamps, as the parse gives
// them, and that zone; false for any other column. X is the plan's own view,
// whose cells nobody else can replace, read in one pass: each localized
// tzinfo (a few per zone, all of one class) is asked its offset when first met.
// Without `want_nanos` the instants count whole microseconds (no feature reads
// finer, nor does the wall clock of an instant change within one).
bool pytz_instants(const py::array &X, py::ssize_t j, bool want_nanos, std::vector<int64_t> &utc,
                   py::object &zone) {
    std::vector<py::object> zones;
    std::vector<int64_t> offsets;
    np::View2D<PyObject *> view(X);  // the plan's cells, checked zoned Timestamps before
    utc.resize(static_cast<size_t>(view.rows()));
    const py::object getter = nanosecond_getter();
    PyObject *last = nullptr;
    int64_t offset = 0;
    for (py::ssize_t r = 0; r < view.rows(); ++r) {
        PyObject *o = view(r, j);
        int64_t &u = utc[static_cast<size_t>(r)];
        if (is_missing_cell(o)) {
            u = kNaT;
            continue;
        }
        if (Py_TYPE(o) != timestamp_type()) return false;
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
        if (tz != last) {
            auto at = std::find_if(zones.begin(), zones.end(), [tz](const py::object &z) { return z.ptr() == tz; });
            if (at == zones.end()) {
                if (zones.empty() ? !plain_pytz_zone(Py_TYPE(tz)) : Py_TYPE(tz) != Py_TYPE(zones[0].ptr()))
                    return false;  // the parse says what then
                if (!pytz_offset(tz, offset)) return false;
                zones.push_back(py::reinterpret_borrow<py::object>(tz));
                offsets.push_back(offset);
            } else {
                offset = offsets[static_cast<size_t>(at - zones.begin())];
            }
            last = tz;
        }
        if (!wall_nanos(o, u, getter.ptr(), want_nanos)) return false;
        u -= offset;
    }
    if (zones.empty()) return false;
    zone = zones[0];
    return true;
}

// zoneinfo's own zone class (its C type, whose methods cannot be rebound),
// or null.
PyTypeObject *zoneinfo_type() {
    py::handle type;
    try {
        type = kept<"zoneinfo", "ZoneInfo">();
    } catch (py::error_already_set &) {
        return nullptr;
    }
    auto *t = reinterpret_cast<PyTypeObject *>(type.ptr());
    return PyType_Check(type.ptr()) && PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) ? t : nullptr;
}

// zone.utcoffset of a naive datetime of these wall-clock fields and fold, in
// whole seconds; false for anything else. `utcoffset`: the zone's bound
// method, looked up once (zoneinfo's type is immutable and its zones have no
// dict of their own, so every lookup finds the same method).
bool zone_offset(PyObject *utcoffset, const iso_dates::Civil &c, int fold, int64_t &seconds) {
    py::object dt = py::reinterpret_steal<py::object>(
        PyDateTime_FromDateAndTimeAndFold(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, fold));
    if (!dt) throw py::error_already_set();
    PyObject *d = PyObject_CallOneArg(utcoffset, dt.ptr());
    if (!d) throw py::error_already_set();
    const bool whole = PyDelta_CheckExact(d) && PyDateTime_DELTA_GET_MICROSECONDS(d) == 0;
    if (whole) seconds = static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 + PyDateTime_DELTA_GET_SECONDS(d);
    Py_DECREF(d);
    return whole;
}

// The dates of a column of Timestamps of one zoneinfo zone, as the parse and
// pandas' conversion give them, read without either, into `out`; false for
// any other column. The parse takes each cell's wall-clock time less
// zone.utcoffset(cell), which reads the cell's clock fields and fold only;
// the zone's clock at that instant is the cell's own but in a gap of the
// clock (the offsets of the two folds differ, the later one larger), where
// the column takes pandas' road. Each cell is read once, under a reference
// of its own: asking the zone may run a collection, whose callbacks may put
// other cells in X. `want_nanos`: a feature counts the nanoseconds.
bool zoneinfo_dates(const py::array &X, py::ssize_t j, bool want_nanos, Column &out) {
    PyTypeObject *zone_type = zoneinfo_type();
    if (!zone_type) return false;
    np::View2D<PyObject *> view(X);
    const auto rows = static_cast<size_t>(view.rows());
    Column col;
    col.stamps.resize(rows);
    col.shifts.resize(rows);
    const py::object getter = nanosecond_getter();
    py::object zone, utcoffset;
    bool any = false;
    for (py::ssize_t r = 0; r < view.rows(); ++r) {
        PyObject *slot = view(r, j);
        if (!slot) return false;
        auto o = py::reinterpret_borrow<py::object>(slot);
        const auto at = static_cast<size_t>(r);
        if (is_missing_cell(o.ptr())) {
            col.stamps[at] = kMissing;
            col.any_missing = true;
            continue;
        }
        if (Py_TYPE(o.ptr()) != timestamp_type()) return false;
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(o.ptr());
        if (!zone) {
            if (Py_TYPE(tz) != zone_type) return false;
            zone = py::reinterpret_borrow<py::object>(tz);
            utcoffset = py::reinterpret_steal<py::object>(PyObject_GetAttr(tz, "utcoffset"_id.ptr()));
            if (!utcoffset) throw py::error_already_set();
        } else if (tz != zone.ptr()) {
            return false;  // another zone object: the parse says what then
        }
        iso_dates::Civil c;
        c.year = PyDateTime_GET_YEAR(o.ptr()), c.month = PyDateTime_GET_MONTH(o.ptr());
        c.day = PyDateTime_GET_DAY(o.ptr()), c.hour = PyDateTime_DATE_GET_HOUR(o.ptr());
        c.minute = PyDateTime_DATE_GET_MINUTE(o.ptr()), c.second = PyDateTime_DATE_GET_SECOND(o.ptr());
        const int fold = PyDateTime_DATE_GET_FOLD(o.ptr());
        int64_t wall;
        if (!wall_nanos(o.ptr(), wall, getter.ptr(), want_nanos)) return false;
        int64_t off[2];
        if (!zone_offset(utcoffset.ptr(), c, 0, off[0]) || !zone_offset(utcoffset.ptr(), c, 1, off[1])) return false;
        if (off[0] < off[1]) return false;  // in a gap
        c.days = iso_dates::days_of_date(c.year, c.month, c.day);
        col.stamps[at] = stamp_of(c, wall);
        col.shifts[at] = off[fold] * iso_dates::kNanosPerSecond;  // the wall clock less the instant
        any = true;
    }
    if (!any) return false;
    out = std::move(col);
    return true;
}

using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// pd.to_datetime(column) as the extractors call it (in nanoseconds), or
// nothing when it warns or fails (their road then does so in the open).
py::object quiet_parse(py::handle column) {
    py::object ostrevin = import_module("kestrix_libs.transformers.date_time.ostrevin");
    return pandas_dates::quiet_parse(ostrevin.attr("pd"_id).attr("to_datetime"_id), column);
}

// The parse of column j when it gives zoned dates in nanoseconds: its
// instants and zone.
bool parsed_instants(const py::array &X, py::ssize_t j, std::vector<int64_t> &utc, py::object &zone) {
    py::object parsed = quiet_parse(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]);
    if (!parsed || !py::type::handle_of(parsed).is(kept<"pandas", "DatetimeIndex">())) return false;
    py::object dtype = parsed.attr("dtype"_id);
    zone = py::getattr(dtype, "tz"_id, py::none());
    if (zone.is_none() || str(py::getattr(dtype, "unit"_id, py::none())) != "ns") return false;
    auto i8 = Int64s::ensure(parsed.attr("asi8"_id));
    if (!i8 || i8.ndim() != 1 || i8.shape(0) != X.shape(0)) return false;
    utc.assign(i8.data(), i8.data() + i8.shape(0));
    return true;
}

// The wall clock of each instant in the zone, by pandas' conversion (what its
// fields and tz_localize(None) read).
bool wall_clock(const std::vector<int64_t> &utc, py::handle zone, std::vector<int64_t> &local) {
    py::array_t<int64_t> i8(static_cast<py::ssize_t>(utc.size()));
    std::copy(utc.begin(), utc.end(), i8.mutable_data());
    py::object index = kept<"pandas", "DatetimeIndex">()(i8.attr("view"_id)("M8[ns]"));
    py::object zoned = index.attr("tz_localize"_id)("UTC").attr("tz_convert"_id)(zone);
    auto wall = Int64s::ensure(zoned.attr("tz_localize"_id)(py::none()).attr("asi8"_id));
    if (!wall || wall.ndim() != 1 || wall.shape(0) != static_cast<py::ssize_t>(utc.size())) return false;
    local.assign(wall.data(), wall.data() + wall.shape(0));
    return true;
}

// Columns of one pytz zone whose wall clocks are read off pandas' table of
// the zone, and those whose table was refused, converted by pandas instead.
Road g_pytz_wall("pytz wall clock");
Road g_pytz_refused("pytz table refused");

// The items of a one-dimensional buffer of int64, or false.
bool read_int64s(PyObject *o, std::vector<int64_t> &out) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool ok = view.ndim == 1 && view.itemsize == 8 && view.format &&
                    (std::strcmp(view.format, "l") == 0 || std::strcmp(view.format, "q") == 0);
    if (ok) {
        const auto *p = static_cast<const int64_t *>(view.buf);
        out.assign(p, p + view.shape[0]);
    }
    PyBuffer_Release(&view);
    return ok;
}

// pandas' own table of the pytz zone `name`, the one its conversion reads:
// pandas reads a zone's lists once, when it first converts with the zone, and
// keeps them by name (pandas._libs.tslibs.timezones.dst_cache: UTC
// transitions, offsets in nanoseconds, "pytz"; pandas 3 adds has_tz_rule,
// False for pytz: no rule past the table), whatever becomes of the zone's
// lists since. Its conversion gives each instant plus the offset of the last
// transition at or before it, the first (pytz's year-1 entry) at the start of
// time (pandas 3 scales the table to a coarser unit as it converts). False for
// any other shape of it (a table that starts at a date, say): pandas'
// conversion says what then. pandas looks the module's global up at each
// conversion, so it is read here at each call too: a dict bound in its place
// is the one pandas converts with.
// See DEVELOPING, Other libraries' private parts.
bool pandas_table(py::handle name, std::vector<int64_t> &trans, std::vector<int64_t> &deltas) {
    py::object cache;
    try {
        cache = import_kept("pandas._libs.tslibs.timezones").attr("dst_cache"_id);
    } catch (py::error_already_set &) {
        return false;
    }
    if (!PyDict_CheckExact(cache.ptr())) return false;
    PyObject *found = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    auto entry = py::reinterpret_borrow<py::object>(found);
    if (!PyTuple_CheckExact(found)) return false;
    const Py_ssize_t fields = PyTuple_GET_SIZE(found);
    if (fields != 3 && !(fields == 4 && PyTuple_GET_ITEM(found, 3) == Py_False)) return false;
    PyObject *kind = PyTuple_GET_ITEM(found, 2);
    if (!PyUnicode_CheckExact(kind) || PyUnicode_CompareWithASCIIString(kind, "pytz") != 0 ||
        !read_int64s(PyTuple_GET_ITEM(found, 0), trans) || !read_int64s(PyTuple_GET_ITEM(found, 1), deltas))
        return false;
    if (trans.empty() || deltas.size() != trans.size() || trans[0] != kNaT + 1) return false;
    constexpr int64_t kDay = 86400 * iso_dates::kNanosPerSecond;
    for (size_t i = 0; i < trans.size(); ++i)
        if ((i > 0 && trans[i] <= trans[i - 1]) || deltas[i] < -kDay || deltas[i] > kDay) return false;
    return true;
}

// The last transition at or before u (trans[0] is before every instant), by
// a search without branches: the instants of a column come in no order.
int64_t table_wall(const std::vector<int64_t> &trans, const std::vector<int64_t> &deltas, int64_t u) {
    const int64_t *base = trans.data();
    size_t n = trans.size();
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half] <= u ? base + half : base;
        n -= half;
    }
    return u + deltas[static_cast<size_t>(base - trans.data())];
}

// The zone pandas converts a localized pytz tzinfo with, pytz.timezone(its
// name), and that name, when the tzinfo is of that zone's class (not of a
// subclass of it with lists of its own, say); null otherwise.
py::object canonical_pytz_zone(py::handle tz, py::object &name) {
    name = py::reinterpret_steal<py::object>(PyObject_GetAttr(tz.ptr(), "zone"_id.ptr()));
    if (!name || !PyUnicode_CheckExact(name.ptr())) {
        PyErr_Clear();
        return {};
    }
    py::object zone = kept<"pytz", "timezone">()(name);
    return Py_TYPE(zone.ptr()) == Py_TYPE(tz.ptr()) ? zone : py::object();
}

// A zone's table as last read and checked against pandas' conversion.
struct ZoneTable {
    std::string name;
    std::vector<int64_t> trans, deltas;
};

// The table agrees with pandas' conversion by `zone` on both sides of each of
// its transitions, at the epoch and near the end of the range.
bool agrees_with_pandas(const ZoneTable &table, py::handle zone) {
    std::vector<int64_t> probes, probed;
    for (size_t i = 1; i < table.trans.size(); ++i) probes.insert(probes.end(), {table.trans[i] - 1, table.trans[i]});
    probes.push_back(0);
    probes.push_back(std::numeric_limits<int64_t>::max() - 2 * 86400 * iso_dates::kNanosPerSecond);
    if (!wall_clock(probes, zone, probed)) return false;
    for (size_t i = 0; i < probes.size(); ++i)
        if (probed[i] != table_wall(table.trans, table.deltas, probes[i])) return false;
    return true;
}

// The wall clock of each instant in the pytz zone of the cells' tzinfo `tz`,
// as pandas' conversion gives it, read off pandas' own table of the zone,
// checked against that conversion whenever it reads otherwise than when last
// checked; false where the table cannot be read or disagrees.
bool pytz_wall(const std::vector<int64_t> &utc, py::handle tz, std::vector<int64_t> &local) {
    static auto &checked = *new std::vector<ZoneTable>();  // a few zones per process
    py::object name;
    py::object zone = canonical_pytz_zone(tz, name);
    if (!zone) return false;
    ZoneTable table{str(name), {}, {}};
    if (!pandas_table(name, table.trans, table.deltas)) {
        std::vector<int64_t> once;  // pandas has not converted with the zone yet
        if (!wall_clock({0}, zone, once) || !pandas_table(name, table.trans, table.deltas)) return false;
    }
    auto find = [&table] {
        return std::find_if(checked.begin(), checked.end(), [&](const ZoneTable &t) { return t.name == table.name; });
    };
    auto at = find();
    if (at == checked.end() || at->trans != table.trans || at->deltas != table.deltas) {
        const bool agrees = agrees_with_pandas(table, zone);
        at = find();  // pandas ran: another call may have changed the list
        if (at != checked.end()) checked.erase(at);
        if (!agrees) return false;
        if (checked.size() >= 64) checked.erase(checked.begin());
        checked.push_back(std::move(table));
        at = checked.end() - 1;
    }
    local.resize(utc.size());
    for (size_t r = 0; r < utc.size(); ++r)
        local[r] = utc[r] == kNaT ? kNaT : table_wall(at->trans, at->deltas, utc[r]);
    return true;
}

}  // namespace

bool zoned_timestamps(const np::View2D<PyObject *> &X, py::ssize_t j) {
    bool any = false;
    for (py::ssize_t r = 0; r < X.rows(); ++r) {
        PyObject *o = X(r, j);
        if (!o) return false;
        if (is_missing_cell(o)) continue;
        if (Py_TYPE(o) != timestamp_type() || PyDateTime_DATE_GET_TZINFO(o) == Py_None) return false;
        any = true;
    }
    return any;
}

bool parse_zoned_timestamps(const py::array &X, py::ssize_t j, bool want_nanos, Column &out) {
    std::vector<int64_t> utc, local;
    py::object zone;
    bool read = false;
    try {
        if (zoneinfo_dates(X, j, want_nanos, out)) return true;
        if (pytz_instants(X, j, want_nanos, utc, zone)) {
            read = g_pytz_wall.if_taken(pytz_wall(utc, zone, local));
            if (!read) {
                g_pytz_refused.taken();
                read = wall_clock(utc, zone, local);
            }
        } else {
            read = parsed_instants(X, j, utc, zone) && wall_clock(utc, zone, local);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the extractors' road meets it again
    }
    if (!read) return false;
    out = Column{};
    out.stamps.resize(utc.size());
    out.shifts.resize(utc.size());
    for (size_t r = 0; r < utc.size(); ++r) {
        if (utc[r] == kNaT || local[r] == kNaT) {
            out.stamps[r] = kMissing;
            out.any_missing = true;
            continue;
        }
        out.stamps[r] = stamp_of(iso_dates::from_nanos(local[r]), local[r]);
        out.shifts[r] = local[r] - utc[r];
    }
    return true;
}

}  // namespace kx::crispel
