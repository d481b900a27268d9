// apply_date_aggregations: expands date columns, option after option, into
// derived columns named NewDateFeature_<k>_<option>(<header>). The custom
// ONNX kernel and the date converter replay it exactly, so the option order,
// the names and the column order below are an interface.
#include "kx/arg_checks.hpp"
#include "kx/core.hpp"
#include "kx/entries.hpp"
#include "kx/imports.hpp"
#include "kx/iso_dates.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"

#include <datetime.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kx::crispel {

namespace {

// The fourteen options in their fixed order, with the extractor each selects.
// "FloatTimestamp" picks its class by the float32 flag.
// What each option appends per row, as the native path computes it.
enum class Feature { none, f32_seconds, float_nanos, int_nanos, year, month, week, day_of_year, day, day_of_week, hour, minute, second };

struct Option {
    const char *name;
    const char *extractor;
    Feature feature;  // none: the generic road only
};

constexpr Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer", Feature::none},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", Feature::float_nanos},
    {"DateToTimestamp", "DateToTimestampTransformer", Feature::int_nanos},
    {"Timestamp", "TimestampExtractTransformer", Feature::int_nanos},
    {"FloatTimestamp", nullptr, Feature::f32_seconds},  // float_nanos without the float32 flag
    {"Year", "YearExtractTransformer", Feature::year},
    {"Month", "MonthExtractTransformer", Feature::month},
    {"Week", "WeekExtractTransformer", Feature::week},
    {"DayOfYear", "DayOfYearExtractTransformer", Feature::day_of_year},
    {"DayOfMonth", "DayExtractTransformer", Feature::day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", Feature::day_of_week},
    {"Hour", "HourExtractTransformer", Feature::hour},
    {"Minute", "MinuteExtractTransformer", Feature::minute},
    {"Second", "SecondExtractTransformer", Feature::second},
};
constexpr size_t kFirstOfOneTimestampType = 4;  // "all" with one timestamp type starts at FloatTimestamp

py::list option_names(size_t from) {
    py::list out;
    for (size_t i = from; i < std::size(kOptions); ++i) out.append(py::str(kOptions[i].name));
    return out;
}

py::object extractor_class(const Option &o, bool float32) {
    if (o.extractor) return module_global(o.extractor);
    return module_global(float32 ? "FloatTimestampExtractTransformer32" : "FloatTimestampExtractTransformer");
}

void warn(py::handle msg) {
    module_global("logger").attr("warning")(msg);
}

// The countdown to the one extractor that deletes the source columns, or
// nullopt when no option is valid (after the closing warnings).
std::optional<long> deletion_countdown(py::handle options, const py::list &supported, bool delete_source,
                                       bool all) {
    if (!delete_source) return -1;
    if (all) return static_cast<long>(py::len(supported));
    long valid = 0;
    py::list seen;
    for (py::handle tried : options) {
        if (contains(supported, tried)) {
            if (!contains(seen, tried)) {
                seen.append(tried);
                ++valid;
            }
        } else {
            warn(add(add(py::str("\n"), tried), py::str(": Invalid aggregation")));
        }
    }
    if (valid) return valid;
    warn(py::str("Valid date aggregations:"));
    warn(supported);
    warn(py::str("No valid date aggregations were found in options. No transforms are applied"));
    return std::nullopt;
}

py::list expanded_headers(py::list headers, py::handle indices, const py::list &added, bool delete_source) {
    size_t n_indices = py::len(indices);
    size_t idx_options = 0;
    for (py::handle option : added) {
        size_t idx_indices = 0;
        for (py::handle index : indices) {
            size_t k = idx_options * n_indices + idx_indices;
            std::string name = "NewDateFeature_" + std::to_string(k) + "_" + str(option) + "(" +
                               str(py::object(headers[py::reinterpret_borrow<py::object>(index)])) + ")";
            headers.append(py::str(name));
            ++idx_indices;
        }
        ++idx_options;
    }
    if (!delete_source) return headers;
    py::list kept;
    size_t position = 0;
    for (py::handle h : headers) {
        if (!contains(indices, py::int_(position))) kept.append(h);
        ++position;
    }
    return kept;
}

// While it lives, the extractors of this thread share their parsed columns
// (see ostrevin); the previous scope of a nested call comes back afterwards.
class ParseScope {
 public:
    ParseScope() {
        state_ = PyThreadState_GetDict();
        if (!state_) return;
        previous_ = py::reinterpret_borrow<py::object>(PyDict_GetItemString(state_, kKey));
        py::list fresh;
        if (PyDict_SetItemString(state_, kKey, fresh.ptr()) < 0) throw py::error_already_set();
    }
    ~ParseScope() {
        if (!state_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (previous_)
            PyDict_SetItemString(state_, kKey, previous_.ptr());
        else
            PyDict_DelItemString(state_, kKey);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    ParseScope(const ParseScope &) = delete;
    ParseScope &operator=(const ParseScope &) = delete;

 private:
    static constexpr const char *kKey = "kestrix_libs.date_time.parse_scope";
    PyObject *state_ = nullptr;
    py::object previous_;
};

// ---------------------------------------------------------------------------
// The native road: when every extractor that would run is the module's own,
// with the parse, stacking and deletion it was built on, and every date column
// holds texts of one ISO shape (with fractions of a second and one UTC offset
// or none), datetimes (missing cells allowed),
// or is a datetime64 column of a unit the parse keeps or reads as seconds, the
// features are computed from the texts, fields or integers directly and
// written in one pass. The generic road parses the same values to the same
// instants; anything else takes it.
// ---------------------------------------------------------------------------

// Attributes the extractors' work goes through, as they were at import.
using Snapshot = kx::AttrSnapshot;

Snapshot *g_snapshot = nullptr;  // kept for the process

void take_snapshot(py::module_ &m) {
    auto *snap = new Snapshot;
    py::object ostrevin = import_module("kestrix_libs.transformers.date_time.ostrevin");
    py::object fintrask = import_module("kestrix_libs.transformers.fintrask");
    py::object drostel = import_module("kestrix_libs.transformers.drostel");
    const char *extractors[] = {"DateToFloatTimestampTransformer", "DateToTimestampTransformer",
                                "TimestampExtractTransformer",     "FloatTimestampExtractTransformer",
                                "FloatTimestampExtractTransformer32", "YearExtractTransformer",
                                "MonthExtractTransformer",         "WeekExtractTransformer",
                                "DayOfYearExtractTransformer",     "DayExtractTransformer",
                                "DayOfWeekExtractTransformer",     "HourExtractTransformer",
                                "MinuteExtractTransformer",        "SecondExtractTransformer"};
    for (const char *name : extractors) {
        snap->keep(m, name);
        py::object cls = m.attr(name);
        for (const char *method : {"__init__", "fit_transform", "fit", "transform", "perform_transformation",
                                   "perform_delete", "__new__"})
            snap->keep(cls, method);
    }
    for (py::object cls : {py::object(fintrask.attr("Fintrask")), py::object(drostel.attr("Drostel"))})
        snap->keep(cls, "__init__");
    py::object pandas = import_module("pandas");
    py::object numpy = import_module("numpy");
    snap->keep(ostrevin, "pd");
    snap->keep(ostrevin, "np");
    snap->keep(ostrevin, "datetime");
    snap->keep(pandas, "to_datetime");
    snap->keep(fintrask, "np");
    snap->keep(numpy, "column_stack");
    snap->keep(numpy, "delete");
    snap->keep(numpy, "asanyarray");
    snap->keep(numpy, "asarray");  // a datetime64 array goes over to objects through it
    g_snapshot = snap;
}

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// One date of a column as the extractors' parse sees it.
struct Stamp {
    int64_t raw;  // nanoseconds since the epoch, of the wall-clock time
    int32_t days;
    int16_t year;
    int8_t month, day, hour, minute, second;
    bool missing;  // NaT
};

Stamp stamp_of(const iso_dates::Civil &c, int64_t raw) {
    return Stamp{raw,
                 static_cast<int32_t>(c.days),
                 static_cast<int16_t>(c.year),
                 static_cast<int8_t>(c.month),
                 static_cast<int8_t>(c.day),
                 static_cast<int8_t>(c.hour),
                 static_cast<int8_t>(c.minute),
                 static_cast<int8_t>(c.second),
                 false};
}

constexpr Stamp kMissing{kNaT, 0, 0, 0, 0, 0, 0, 0, true};

iso_dates::Civil civil(const Stamp &s) {
    iso_dates::Civil c;
    c.year = s.year, c.month = s.month, c.day = s.day, c.hour = s.hour, c.minute = s.minute, c.second = s.second;
    c.days = s.days;
    return c;
}

// One date column: parsed beforehand (texts and object cells), or datetime64
// values read row by row, so that no copy of a large column is kept.
//
// A datetime64 array is parsed in its own unit (seconds for days, hours and
// minutes) only by the first extractor for the first index: stacking its
// result turns the whole array into objects, which every later parse reads
// in nanoseconds. The fields agree; the timestamps of that one parse are in
// `first_unit`.
struct Column {
    std::vector<Stamp> stamps;
    const char *data = nullptr;  // datetime64: the column's first value
    py::ssize_t stride = 0;
    int64_t value_nanos = 1;  // nanoseconds per datetime64 value
    int64_t first_unit = 1;   // nanoseconds per unit of the first parse's index
    int64_t utc_shift = 0;    // texts of one UTC offset: their wall clock minus UTC, in nanoseconds
    bool any_missing = false;  // one NaT makes every field of the column a float

    Stamp at(py::ssize_t r) const {
        if (!data) return stamps[static_cast<size_t>(r)];
        const int64_t v = np::load<int64_t>(data + r * stride);
        if (v == kNaT) return kMissing;
        const int64_t ns = v * value_nanos;  // checked when the column was taken
        return stamp_of(iso_dates::from_nanos(ns), ns);
    }
};

// Seconds since the epoch as float32, as the extractor's span from the epoch
// gives them: counted in the finer of the index's unit and microseconds,
// divided in float64, then narrowed.
float float32_seconds(int64_t ns, int64_t unit) {
    if (unit <= 1000) return static_cast<float>(static_cast<double>(ns / unit) / (1e9 / static_cast<double>(unit)));
    return static_cast<float>(static_cast<double>(ns / 1000) / 1e6);
}

// The pandas types read natively in object cells, besides str and datetime.
PyTypeObject *g_timestamp_type = nullptr;  // kept for the process
PyObject *g_nat = nullptr;

bool is_missing_cell(PyObject *o) {
    if (o == Py_None || o == g_nat) return true;
    return PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o));
}

// A datetime or Timestamp cell, naive or at a fixed offset (its `zone`), or
// false. The instant is its wall-clock time: what the fields and the float32
// seconds (of the zone-less time) read. A zone with daylight saving is
// refused: a wall time in its gaps is moved by the parse. The nanoseconds of
// a Timestamp are read only when a timestamp feature or the range needs them
// (without them the instant counts whole microseconds).
bool read_datetime(PyObject *o, bool want_nanos, Stamp &out, PyObject *&zone) {
    const bool timestamp = Py_TYPE(o) == g_timestamp_type;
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

// One feature's value: integral features as int64, the float ones as double.
struct Value {
    bool is_float;
    int64_t i;
    double f;
};

// `unit`: nanoseconds per unit of the parsed index the timestamps count.
Value feature_value(Feature f, const Stamp &s, const Column &col, int64_t unit) {
    using namespace iso_dates;
    if (s.missing) {
        if (f == Feature::int_nanos) return {false, kNaT, 0};
        return {true, 0, std::numeric_limits<double>::quiet_NaN()};
    }
    int64_t v = 0;
    switch (f) {
        case Feature::f32_seconds: return {true, 0, static_cast<double>(float32_seconds(s.raw, unit))};
        case Feature::float_nanos: return {true, 0, static_cast<double>((s.raw - col.utc_shift) / unit)};
        case Feature::int_nanos: return {false, (s.raw - col.utc_shift) / unit, 0};
        case Feature::year: v = s.year; break;
        case Feature::month: v = s.month; break;
        case Feature::week: v = iso_week(civil(s)); break;
        case Feature::day_of_year: v = day_of_year(civil(s)); break;
        case Feature::day: v = s.day; break;
        case Feature::day_of_week: v = day_of_week(civil(s)); break;
        case Feature::hour: v = s.hour; break;
        case Feature::minute: v = s.minute; break;
        case Feature::second: v = s.second; break;
        case Feature::none: break;
    }
    if (col.any_missing) return {true, 0, static_cast<double>(v)};
    return {false, v, 0};
}

// Python ints and floats of the features, one object per value for the
// narrow ranges of fields and years (and NaN).
class Boxes {
 public:
    Boxes() : ints_(kSpan, nullptr), floats_(kSpan, nullptr) {}
    ~Boxes() {
        for (PyObject *o : ints_) Py_XDECREF(o);
        for (PyObject *o : floats_) Py_XDECREF(o);
        Py_XDECREF(nan_);
    }
    Boxes(const Boxes &) = delete;
    Boxes &operator=(const Boxes &) = delete;

    PyObject *operator()(const Value &v) {
        if (!v.is_float) {
            if (v.i >= 0 && v.i < kSpan) return shared(ints_[static_cast<size_t>(v.i)], v);
            return fresh(v);
        }
        if (std::isnan(v.f)) return shared(nan_, v);
        if (v.f >= 0 && v.f < kSpan && !std::signbit(v.f) && v.f == std::floor(v.f))
            return shared(floats_[static_cast<size_t>(v.f)], v);
        return fresh(v);
    }

 private:
    static PyObject *fresh(const Value &v) {
        PyObject *o = v.is_float ? PyFloat_FromDouble(v.f) : PyLong_FromLongLong(v.i);
        if (!o) throw py::error_already_set();
        return o;
    }
    static PyObject *shared(PyObject *&slot, const Value &v) {
        if (!slot) slot = fresh(v);
        return Py_NewRef(slot);
    }
    static constexpr int64_t kSpan = 2400;  // fields and years
    std::vector<PyObject *> ints_, floats_;
    PyObject *nan_ = nullptr;
};

struct Plan {
    py::array X;
    std::vector<py::ssize_t> indices;  // as given, repeats included
    std::vector<Column> columns;       // per distinct index
    std::vector<size_t> column_of;     // per entry of indices
    std::vector<Feature> features;     // per applied option
};

bool timestamp_feature(Feature f) {
    return f == Feature::f32_seconds || f == Feature::float_nanos || f == Feature::int_nanos;
}

// The plan of the native road, or nothing when the generic road must run.
std::optional<Plan> native_plan(py::handle X_in, py::handle indices, const std::vector<const Option *> &applied,
                                bool float32) {
    if (!g_snapshot || !np::is_exact_ndarray(X_in)) return std::nullopt;
    if (!PyList_CheckExact(indices.ptr()) && !PyTuple_CheckExact(indices.ptr())) return std::nullopt;
    Plan plan;
    plan.X = py::reinterpret_borrow<py::array>(X_in);
    const char kind = np::kind(plan.X);
    if (plan.X.ndim() != 2 || (kind != 'O' && kind != 'M') || plan.X.shape(0) == 0) return std::nullopt;
    int64_t value_nanos = 1, first_unit = 1;
    if (kind == 'M' && (!np::is_native_byte_order(plan.X) || !datetime64_unit(plan.X, value_nanos, first_unit)))
        return std::nullopt;
    bool want_nanos = false, want_utc = false;
    for (const Option *o : applied) {
        if (o->feature == Feature::none) return std::nullopt;
        plan.features.push_back(o->feature == Feature::f32_seconds && !float32 ? Feature::float_nanos : o->feature);
        want_nanos = want_nanos || timestamp_feature(o->feature);
        want_utc = want_utc || (timestamp_feature(plan.features.back()) && plan.features.back() != Feature::f32_seconds);
    }
    py::ssize_t width = plan.X.shape(1);
    for (py::handle ref : py::reinterpret_borrow<py::sequence>(indices)) {
        if (!PyLong_CheckExact(ref.ptr())) return std::nullopt;
        long long j = PyLong_AsLongLong(ref.ptr());
        if (j == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (j < 0 || j >= width) return std::nullopt;
        plan.indices.push_back(static_cast<py::ssize_t>(j));
    }
    if (plan.indices.empty() || !g_snapshot->intact()) return std::nullopt;
    std::vector<py::ssize_t> distinct;
    for (py::ssize_t j : plan.indices) {
        size_t at = std::find(distinct.begin(), distinct.end(), j) - distinct.begin();
        if (at == distinct.size()) distinct.push_back(j);
        plan.column_of.push_back(at);
    }
    plan.columns.resize(distinct.size());
    if (kind == 'M') {
        for (size_t k = 0; k < distinct.size(); ++k)
            if (!take_datetime64(plan.X, distinct[k], value_nanos, first_unit, plan.columns[k])) return std::nullopt;
        return plan;
    }
    np::View2D<PyObject *> view(plan.X);
    for (size_t k = 0; k < distinct.size(); ++k)
        if (!parse_column(view, distinct[k], want_nanos, want_utc, plan.columns[k])) return std::nullopt;
    return plan;
}

// Each row's features, option by option and index by index, handed to
// `write(row, position among the new columns, value)`.
template <class Write>
void for_each_feature(const Plan &plan, Write &&write) {
    const py::ssize_t rows = plan.X.shape(0);
    const size_t n = plan.indices.size();
    std::vector<Stamp> stamps(plan.columns.size());
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < plan.columns.size(); ++c) stamps[c] = plan.columns[c].at(r);
        size_t position = 0;
        for (Feature f : plan.features)
            for (size_t k = 0; k < n; ++k, ++position) {
                const size_t c = plan.column_of[k];
                const int64_t unit = position == 0 ? plan.columns[c].first_unit : 1;
                write(r, position, feature_value(f, stamps[c], plan.columns[c], unit));
            }
    }
}

// The extractors' result, as objects: the kept input columns (all of them, or
// those not named when the last extractor deletes), then each applied option's
// column for each entry of the indices.
py::object objects_of(const Plan &plan, bool delete_source) {
    const py::array &X = plan.X;
    const py::ssize_t rows = X.shape(0), width = X.shape(1);
    std::vector<py::ssize_t> kept;
    for (py::ssize_t j = 0; j < width; ++j) {
        bool named = std::find(plan.indices.begin(), plan.indices.end(), j) != plan.indices.end();
        if (!delete_source || !named) kept.push_back(j);
    }
    const py::ssize_t n_kept = static_cast<py::ssize_t>(kept.size());
    const py::ssize_t out_width = n_kept + static_cast<py::ssize_t>(plan.features.size() * plan.indices.size());
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{rows, out_width});
    auto *dst = static_cast<PyObject **>(out.mutable_data());
    // A fresh object array holds NULLs or None: overwritten with a release.
    if (np::kind(X) == 'M') {
        // Kept datetime64 columns hold what numpy's cast to object makes of
        // them, as the extractors' first stacking does.
        const py::slice all = py::slice(py::none(), py::none(), py::none());
        for (py::ssize_t c = 0; c < n_kept; ++c)
            out[py::make_tuple(all, py::int_(c))] = X[py::make_tuple(all, py::int_(kept[static_cast<size_t>(c)]))];
    } else {
        np::View2D<PyObject *> src(X);
        for (py::ssize_t r = 0; r < rows; ++r) {
            PyObject **row = dst + r * out_width;
            for (py::ssize_t c = 0; c < n_kept; ++c) {
                PyObject *o = src(r, kept[static_cast<size_t>(c)]);
                Py_XSETREF(row[c], Py_NewRef(o ? o : Py_None));
            }
        }
    }
    Boxes box;
    for_each_feature(plan, [&](py::ssize_t r, size_t position, const Value &v) {
        Py_XSETREF(dst[r * out_width + n_kept + static_cast<py::ssize_t>(position)], box(v));
    });
    return std::move(out);
}

// The same columns as float64 (only the new ones: the kernel deletes the dates).
py::object doubles_of(const Plan &plan) {
    const py::ssize_t rows = plan.X.shape(0);
    const py::ssize_t n_new = static_cast<py::ssize_t>(plan.features.size() * plan.indices.size());
    py::array_t<double> out(std::vector<py::ssize_t>{rows, n_new});
    double *dst = out.mutable_data();
    for_each_feature(plan, [&](py::ssize_t r, size_t position, const Value &v) {
        dst[r * n_new + static_cast<py::ssize_t>(position)] = v.is_float ? v.f : static_cast<double>(v.i);
    });
    return std::move(out);
}

// Options made only of plain strs: testing them runs no Python code.
bool plain_options(py::handle options) {
    if (!PyList_CheckExact(options.ptr()) && !PyTuple_CheckExact(options.ptr())) return false;
    for (py::handle o : options)
        if (!PyUnicode_CheckExact(o.ptr())) return false;
    return true;
}

// The options applied, in application order.
std::vector<const Option *> applied_options(py::handle options, const py::list &supported, bool all) {
    std::vector<const Option *> out;
    for (const Option &o : kOptions) {
        py::str name(o.name);
        if (!contains(supported, name)) continue;
        if (!all && !contains(options, name)) continue;
        out.push_back(&o);
    }
    return out;
}

// An entry that names no option is never applied: one warning each, with
// the option it differs from only by case, where there is one.
void warn_unknown_options(py::handle options) {
    // Only a list or tuple is walked here: an iterator is the call's to consume.
    if (!PyList_Check(options.ptr()) && !PyTuple_Check(options.ptr())) return;
    auto lower = [](std::string t) {
        for (char &ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    for (py::handle o : options) {
        const Option *same_but_case = nullptr;
        if (PyUnicode_Check(o.ptr())) {
            if (equals(o, "all")) continue;
            bool known = false;
            std::string text = lower(str(o));
            for (const Option &k : kOptions) {
                known = known || equals(o, k.name);
                if (text == lower(k.name)) same_but_case = &k;
            }
            if (known) continue;
        }
        std::string msg = "apply_date_aggregations: options entry " + args::shown(o) + " is not a date option and is ignored";
        if (same_but_case) {
            msg += std::string(" (options are case-sensitive: did you mean '") + same_but_case->name + "'?)";
        } else {
            msg += " (the options are ";
            for (const Option &k : kOptions) msg += std::string("'") + k.name + "', ";
            msg += "and 'all')";
        }
        args::warn(msg);
    }
}

// A frame or a path cannot be walked by column position, and a date column
// without a header would fail only after every extractor has run.
void check_arguments(py::handle X, py::handle indices, py::handle headers) {
    if (!X.is_none()) args::refuse_frame_or_path(X, {"apply_date_aggregations"});
    if (!truthy(headers) || !PySequence_Check(headers.ptr()) || !PySequence_Check(indices.ptr())) return;
    const py::ssize_t n = PySequence_Size(headers.ptr());
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    for (py::handle i : indices) {
        if (!PyLong_Check(i.ptr())) continue;
        long long at = PyLong_AsLongLong(i.ptr());
        if (at == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (at >= n || at < -n)
            raise(PyExc_IndexError, "apply_date_aggregations: column_headers_list has " + std::to_string(n) +
                                        " entr" + (n == 1 ? "y" : "ies") + ", so date column " + std::to_string(at) +
                                        " has no header; give one header per column of X");
    }
}

py::tuple apply(py::handle X_in, py::handle indices, py::handle options, py::handle delete_flag, py::handle headers_in,
                py::handle one_type_flag, py::handle float32_flag) {
    bool all = contains(options, py::str("all"));
    bool delete_source = truthy(delete_flag);
    py::list supported = option_names(all && truthy(one_type_flag) ? kFirstOfOneTimestampType : 0);
    py::list headers = truthy(headers_in) ? py::list(headers_in.attr("copy")()) : py::list();
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    if (!truthy(indices)) return py::make_tuple(X, headers);
    check_arguments(X, indices, headers_in);
    warn_unknown_options(options);

    std::optional<long> countdown = deletion_countdown(options, supported, delete_source, all);
    if (!countdown) return py::make_tuple(X, headers);
    long agg_counter = *countdown;
    bool float32 = truthy(float32_flag);

    py::list added;
    bool native_done = false;
    if (!X.is_none() && plain_options(options)) {
        std::vector<const Option *> applied = applied_options(options, supported, all);
        if (std::optional<Plan> plan = native_plan(X, indices, applied, float32)) {
            // Only the last extractor deletes; with none applied nothing does.
            X = applied.empty() ? X : objects_of(*plan, delete_source);
            for (const Option *o : applied) added.append(py::str(o->name));
            native_done = true;
        }
    }
    if (!native_done) {
        std::optional<ParseScope> shared_parsing;
        if (!X.is_none()) shared_parsing.emplace();
        bool l_delete = false;
        for (const Option &o : kOptions) {
            py::str name(o.name);
            if (!contains(supported, name)) continue;
            if (!all && !contains(options, name)) continue;
            --agg_counter;
            if (delete_source && agg_counter == 0) l_delete = true;
            if (!X.is_none()) {
                py::object extractor = extractor_class(o, float32)(
                    py::arg("cols_to_be_transformed") = indices, py::arg("delete_source_columns") = py::bool_(l_delete));
                X = extractor.attr("fit_transform")(X);
            }
            added.append(name);
        }
    }
    if (truthy(headers_in)) headers = expanded_headers(headers, indices, added, delete_source);
    return py::make_tuple(X, headers);
}

// For the date kernel of the ONNX operator (kx::entries::DateFeatures): the
// features of every column of X as float64, or null (no error set) when the
// call must go through apply_date_aggregations itself. Taken only where that
// call would log nothing.
PyObject *kernel_features(PyObject *X_ptr, PyObject *options_ptr, int one_timestamp, int float32) {
    try {
        py::handle X(X_ptr), options(options_ptr);
        if (!plain_options(options) || !np::is_exact_ndarray(X)) return nullptr;
        auto arr = py::reinterpret_borrow<py::array>(X);
        if (arr.ndim() != 2 || arr.shape(1) == 0) return nullptr;
        bool all = contains(options, py::str("all"));
        py::list supported = option_names(all && one_timestamp ? kFirstOfOneTimestampType : 0);
        if (!all) {
            // An entry that is no option would be warned about.
            py::ssize_t valid = 0;
            for (py::handle o : options) {
                if (!contains(supported, o)) return nullptr;
                ++valid;
            }
            if (valid == 0) return nullptr;
        }
        py::list indices;
        for (py::ssize_t j = 0; j < arr.shape(1); ++j) indices.append(py::int_(j));
        std::vector<const Option *> applied = applied_options(options, supported, all);
        std::optional<Plan> plan = native_plan(X, indices, applied, float32 != 0);
        if (!plan) return nullptr;
        return doubles_of(*plan).release().ptr();
    } catch (py::error_already_set &) {
        PyErr_Clear();
        return nullptr;
    }
}

}  // namespace

void init(py::module_ &m) {
    py::list all_names;
    all_names.append(py::str("apply_date_aggregations"));
    m.attr("__all__") = all_names;
    kx::imports(
        m, "import logging", "from typing import List, Tuple", "import numpy as np",
        "from kestrix_libs.transformers.date_time.ostrevin import DayExtractTransformer, HourExtractTransformer, "
        "DayOfWeekExtractTransformer, DayOfYearExtractTransformer, WeekExtractTransformer, MonthExtractTransformer, "
        "YearExtractTransformer, SecondExtractTransformer, MinuteExtractTransformer, DateToFloatTimestampTransformer, "
        "DateToTimestampTransformer, TimestampExtractTransformer, FloatTimestampExtractTransformer, "
        "DatetimeExtractTransformer, FloatTimestampExtractTransformer32");
    bind_logger(m);

    py::object boolean = builtin("bool");
    def(m, "apply_date_aggregations",
        {"X"_p.ann("np.ndarray | None"), "date_column_indices"_p.ann("List[int]"), "options"_p.ann("List[str]"),
         "delete_source_columns"_p.ann(boolean) = true, "column_headers_list"_p.ann("List[str]") = py::none(),
         "one_timestamp_type_flag"_p.ann(boolean) = true, "float32_processing_flag"_p.ann(boolean) = true},
        apply)
        .doc(R"(Expand the date columns of a two-dimensional array into derived feature columns.

Parameters
----------
X : numpy.ndarray or None
    The data; None asks for the new column names only.
date_column_indices : list of int
    Positions of the date columns; None or empty means nothing to do.
options : list of str
    Option names ("Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp",
    "FloatTimestamp", "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek",
    "Hour", "Minute", "Second") and/or "all". They are applied in that order, once each.
delete_source_columns : bool, default True
    Remove the date columns and their headers.
column_headers_list : list of str, optional
    Names of the columns of ``X``; None or empty produces no names.
one_timestamp_type_flag : bool, default True
    With "all", leave out the first four timestamp kinds.
float32_processing_flag : bool, default True
    "FloatTimestamp" gives float32 seconds instead of float64 nanoseconds.

Returns
-------
tuple
    (array, list of column names): the input itself when no option applied, None for ``X`` None.
    A new column is named NewDateFeature_<k>_<option>(<source header>).)")
        .returns("Tuple[np.ndarray, list]");

    take_snapshot(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_timestamp_type = reinterpret_cast<PyTypeObject *>(kept<"pandas", "Timestamp">().ptr());
    g_nat = kept<"pandas", "NaT">().ptr();
    entries::publish<entries::DateFeatures>(&kernel_features);
}

}  // namespace kx::crispel

KX_MODULE(crispel, m) {
    kx::crispel::init(m);
}
