// The fifteen date-time extractors: each is a Fintrask whose function parses
// a column with pd.to_datetime and returns one calendar, clock or timestamp
// value per row.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/pandas_dates.hpp"

namespace kx::ostrevin {

namespace {

using Extract = py::object (*)(py::handle x);

// Parsing is shared within one apply_date_aggregations call: it puts a list
// under this key of the thread's state dictionary while its extractors run.
// Each entry is (a copy of a parsed column, its parse or None), and a column
// whose values are the very same immutable objects (or bytes) gets the parse
// again. Only the genuine pd.to_datetime is shared, and only a parse that
// neither warned nor failed, so no caller can tell the difference.
constexpr const char *kParseScopeKey = "kestrix_libs.date_time.parse_scope";

// The module's pd.to_datetime as imported: parses are shared only while it is
// still bound.
AttrSnapshot *g_parser = nullptr;
Road g_shared_road("shared parse");

struct Known {
    PyObject *datetime_index;
    PyObject *index;
    std::vector<PyObject *> immutable_types;
};

const Known &known() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Known> store;
    return store
        .call_once_and_store_result([] {
            py::object pd = import_module("pandas");
            py::object dt = import_module("datetime");
            py::object numpy = import_module("numpy");
            Known k;
            k.datetime_index = py::object(pd.attr("DatetimeIndex"_id)).release().ptr();
            k.index = py::object(pd.attr("Index"_id)).release().ptr();
            for (py::object t : {py::object(py::type::of(py::str())), py::object(py::type::of(py::float_())),
                                 py::object(py::type::of(py::int_())), py::object(py::type::of(py::none())),
                                 py::object(py::type::of(py::bool_())), py::object(dt.attr("datetime"_id)),
                                 py::object(dt.attr("date"_id)), py::object(pd.attr("Timestamp"_id)),
                                 py::object(py::type::of(pd.attr("NaT"_id))), py::object(numpy.attr("datetime64"_id)),
                                 py::object(numpy.attr("str_"_id))})
                k.immutable_types.push_back(t.release().ptr());
            return k;
        })
        .get_stored();
}

PyObject *parse_scope() {
    PyObject *state = PyThreadState_GetDict();
    if (!state) return nullptr;
    PyObject *scope = PyDict_GetItemString(state, kParseScopeKey);
    return scope && PyList_CheckExact(scope) ? scope : nullptr;
}

// Values that cannot change while the copy holds them.
bool immutable_values(const py::array &copy) {
    char k = np::kind(copy);
    if (k != 'O') return std::string_view("MUSiufb").find(k) != std::string_view::npos;
    const auto &types = known().immutable_types;
    auto *items = static_cast<PyObject *const *>(copy.data());
    for (py::ssize_t i = 0; i < copy.shape(0); ++i) {
        if (!items[i]) return false;
        auto *t = reinterpret_cast<PyObject *>(Py_TYPE(items[i]));
        if (std::find(types.begin(), types.end(), t) == types.end()) return false;
    }
    return true;
}

// x holds exactly what `copy` (contiguous) holds: the same objects, or the same bytes.
bool same_values(const py::array &copy, const py::array &x) {
    if (x.ndim() != 1 || x.shape(0) != copy.shape(0)) return false;
    if (!compare(copy.dtype(), x.dtype(), Py_EQ) || x.itemsize() != copy.itemsize()) return false;
    const char *a = static_cast<const char *>(copy.data());
    const char *b = static_cast<const char *>(x.data());
    py::ssize_t size = copy.itemsize(), stride = x.strides(0);
    for (py::ssize_t i = 0; i < copy.shape(0); ++i)
        if (std::memcmp(a + i * size, b + i * stride, static_cast<size_t>(size)) != 0) return false;
    return true;
}

// pd.to_datetime(x), in nanoseconds on every pandas release.
py::object parse(py::handle x) {
    py::object to_datetime = module_global("pd"_id).attr("to_datetime"_id);
    auto open_parse = [&] { return pandas_dates::parse(to_datetime, x); };
    PyObject *scope = parse_scope();
    if (!scope || !g_parser || !g_parser->intact()) return open_parse();
    // Any dtype: a column is matched with the parsed copies by its values.
    auto gated = np::gate<np::Any>(x, 1);
    if (!gated) return open_parse();
    py::array column = *gated;
    py::list entries = py::reinterpret_borrow<py::list>(scope);
    for (py::handle entry : entries) {
        auto copy = py::reinterpret_borrow<py::array>(entry[py::int_(0)]);
        if (!same_values(copy, column)) continue;
        py::object parsed = entry[py::int_(1)];
        if (parsed.is_none()) return open_parse();
        g_shared_road.taken();
        return parsed;
    }
    py::array copy = column.attr("copy"_id)();
    if (!immutable_values(copy)) {
        entries.append(py::make_tuple(copy, py::none()));
        return open_parse();
    }
    py::object parsed = pandas_dates::quiet_parse(to_datetime, x);
    if (!parsed) {
        // Warnings and errors are the caller's to see: parse again, in the open.
        entries.append(py::make_tuple(copy, py::none()));
        return open_parse();
    }
    bool shareable = py::type::handle_of(parsed).ptr() == known().datetime_index;
    entries.append(py::make_tuple(copy, shareable ? parsed : py::none()));
    return parsed;
}

// Texts of several UTC offsets parse to an Index of Timestamps rather than
// dates, which has no fields or instants to read: say why instead of
// failing on a missing attribute.
void refuse_mixed_offsets(py::handle parsed) {
    if (py::type::handle_of(parsed).ptr() != known().index) return;
    py::object datetime = import_module("datetime").attr("datetime"_id);
    py::object nat = import_module("pandas").attr("NaT"_id);
    py::list offsets;
    for (py::handle v : parsed) {
        if (v.is(nat) || !py::isinstance(v, datetime)) continue;
        py::object offset = v.attr("utcoffset"_id)();
        if (!contains(offsets, offset)) offsets.append(offset);
        if (py::len(offsets) == 2) break;
    }
    if (py::len(offsets) < 2) return;
    auto text = [](py::handle offset) {
        if (offset.is_none()) return std::string("none");
        const long total = std::lround(py::cast<double>(offset.attr("total_seconds"_id)()));
        const long a = std::labs(total);
        char buf[32];
        std::snprintf(buf, sizeof buf, a % 60 ? "%c%02ld:%02ld:%02ld" : "%c%02ld:%02ld", total < 0 ? '-' : '+',
                      a / 3600, a / 60 % 60, a % 60);
        return std::string(buf);
    };
    throw py::value_error("the date column mixes UTC offsets (" + text(offsets[0]) + " and " + text(offsets[1]) +
                          "), which pandas parses into objects rather than dates; give its dates one offset, or "
                          "convert them to UTC first (pd.to_datetime(x, utc=True))");
}

// The column parsed into dates, for the extractors that read fields or instants.
py::object parse_dates(py::handle x) {
    py::object parsed = parse(x);
    refuse_mixed_offsets(parsed);
    return parsed;
}

// A float timestamp of a missing date is NaN, not the float of the int64
// sentinel that stands for NaT.
py::object nan_at_nat(py::handle parsed, py::object floats) {
    py::object mask = parsed.attr("isna"_id)();
    if (truthy(mask.attr("any"_id)())) floats[mask] = module_global("np"_id).attr("nan"_id);
    return floats;
}

template <const char *Field>
py::object field(py::handle x) {
    return parse_dates(x).attr(Field);
}

// The spellings both pandas 2.2 and 3 offer (3.1 deprecates dayofweek, dayofyear).
constexpr char kDay[] = "day", kHour[] = "hour", kDayOfWeek[] = "day_of_week", kDayOfYear[] = "day_of_year",
               kMonth[] = "month", kYear[] = "year", kSecond[] = "second", kMinute[] = "minute";

py::object week(py::handle x) {
    return parse_dates(x).attr("isocalendar"_id)().attr("week"_id);
}

// The integers of the instants in UTC: what .values of a zoned index gave,
// which pandas 3.1 deprecates for zoned values.
py::object date_to_float_timestamp(py::handle x) {
    py::object parsed = parse_dates(x);
    return nan_at_nat(parsed, parsed.attr("asi8"_id).attr("astype"_id)(builtin("float")));
}

py::object date_to_timestamp(py::handle x) {
    return parse_dates(x).attr("asi8"_id).attr("astype"_id)(module_global("np"_id).attr("int64"_id));
}

py::object timestamp(py::handle x) {
    return parse_dates(x).attr("asi8"_id);
}

py::object float_timestamp(py::handle x) {
    py::object parsed = parse_dates(x);
    return nan_at_nat(parsed, parsed.attr("asi8"_id).attr("astype"_id)(builtin("float")));
}

py::object date_time(py::handle x) {
    return parse(x);
}

// Seconds of the wall-clock time since 1970-01-01 00:00:00, as float32; a
// missing date gives NaN. The epoch
// is spelt out: datetime.utcfromtimestamp, which gave it, warns from Python 3.12.
py::object float_timestamp32(py::handle x) {
    py::object epoch = module_global("datetime"_id)(1970, 1, 1);
    py::object naive = parse_dates(x).attr("tz_localize"_id)(py::none());
    // Nanoseconds divided in float64, then narrowed, on every pandas: pandas
    // 3's total_seconds rounds otherwise than 2's, and a float32 second could
    // differ by one step between releases.
    py::object spans = steal(PyNumber_Subtract(naive.ptr(), epoch.ptr())).attr("as_unit"_id)("ns");
    py::object floats = spans.attr("asi8"_id).attr("astype"_id)(builtin("float"));
    floats = steal(PyNumber_InPlaceTrueDivide(floats.ptr(), py::float_(1e9).ptr()));
    return nan_at_nat(spans, floats).attr("astype"_id)(module_global("np"_id).attr("float32"_id));
}

struct Extractor {
    const char *name;
    Extract extract;
    const char *doc;
};

constexpr Extractor kExtractors[] = {
    {"DayExtractTransformer", field<kDay>,
     "Derives the day of the month, 1 to 31, from date columns; arguments as for Drostel."},
    {"HourExtractTransformer", field<kHour>,
     "Derives the hour, 0 to 23, from date columns; arguments as for Drostel."},
    {"DayOfWeekExtractTransformer", field<kDayOfWeek>,
     "Derives the day of the week, Monday 0 to Sunday 6, from date columns; arguments as for Drostel."},
    {"DayOfYearExtractTransformer", field<kDayOfYear>,
     "Derives the day of the year, 1 to 366, from date columns; arguments as for Drostel."},
    {"WeekExtractTransformer", week,
     "Derives the ISO 8601 week number, 1 to 53, from date columns; arguments as for Drostel."},
    {"MonthExtractTransformer", field<kMonth>,
     "Derives the month, 1 to 12, from date columns; arguments as for Drostel."},
    {"YearExtractTransformer", field<kYear>,
     "Derives the calendar year from date columns; arguments as for Drostel."},
    {"SecondExtractTransformer", field<kSecond>,
     "Derives the second, 0 to 59, from date columns; arguments as for Drostel."},
    {"MinuteExtractTransformer", field<kMinute>,
     "Derives the minute, 0 to 59, from date columns; arguments as for Drostel."},
    {"DateToFloatTimestampTransformer", date_to_float_timestamp,
     "Derives nanoseconds since the epoch as float64 from date columns; arguments as for Drostel."},
    {"DateToTimestampTransformer", date_to_timestamp,
     "Derives nanoseconds since the epoch as int64 from date columns; arguments as for Drostel."},
    {"TimestampExtractTransformer", timestamp,
     "Derives nanoseconds since the epoch as int64 (the integer view) from date columns; arguments as for Drostel."},
    {"FloatTimestampExtractTransformer", float_timestamp,
     "Derives nanoseconds since the epoch as float64 (the integer view) from date columns; arguments as for Drostel."},
    {"DatetimeExtractTransformer", date_time,
     "Derives the parsed date-time values themselves from date columns; arguments as for Drostel."},
    {"FloatTimestampExtractTransformer32", float_timestamp32,
     "Derives seconds since the epoch of the wall-clock time as float32 from date columns; arguments as for Drostel."},
};

// A new anonymous one-parameter function per constructor call, named as a
// lambda defined in the constructor would be.
py::object make_lambda(const std::string &module, const std::string &owner, Extract extract) {
    FunctionSpec spec;
    spec.name = "<lambda>";
    spec.qualname = owner + ".__init__.<locals>.<lambda>";
    spec.module = module;
    spec.params = {"x"};
    spec.body = detail::typed_body("<lambda>", 1, [extract](py::handle x) { return extract(x); });
    return make_function(std::move(spec));
}

void define(py::module_ &m, py::handle base, const Extractor &e) {
    ClassBuilder c(m, e.name, py::make_tuple(base));
    c.doc(e.doc);
    auto cls = c.ref();
    std::string module = py::str(m.attr("__name__"_id));
    std::string owner = e.name;
    Extract extract = e.extract;
    c.method("__init__", {"self", "*args", "**kwargs"},
             [cls, module, owner, extract](py::handle self, py::tuple args, py::dict kwargs) {
                 py::object func = make_lambda(module, owner, extract);
                 py::object init = builtin("super")(*cls, self).attr("__init__"_id);
                 py::tuple all(py::len(args) + 1);
                 all[0] = func;
                 for (size_t i = 0; i < py::len(args); ++i) all[i + 1] = args[i];
                 init(*all, **py::dict(kwargs));
             });
    c.finish();
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "from datetime import datetime", "import numpy as np", "import pandas as pd",
                "from kestrix_libs.transformers.fintrask import Fintrask");
    auto *parser = new AttrSnapshot;
    parser->keep(m, "pd"_id);
    parser->keep(m.attr("pd"_id), "to_datetime"_id);
    g_parser = parser;
    py::object base = m.attr("Fintrask"_id);
    for (const Extractor &e : kExtractors) define(m, base, e);
}

}  // namespace kx::ostrevin

KX_MODULE(ostrevin, m) {
    kx::ostrevin::init(m);
}
