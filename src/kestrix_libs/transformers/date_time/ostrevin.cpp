// The fifteen date-time extractors: each is a Fintrask whose function parses
// a column with pd.to_datetime and returns one calendar, clock or timestamp
// value per row.
#include "kx/core.hpp"

namespace kx::ostrevin {

namespace {

using Extract = py::object (*)(py::handle x);

py::object parse(py::handle x) {
    return module_global("pd").attr("to_datetime")(x);
}

// A float timestamp of a missing date is NaN, not the float of the int64
// sentinel that stands for NaT.
py::object nan_at_nat(py::handle parsed, py::object floats) {
    py::object np = module_global("np");
    py::object mask = np.attr("isnat")(parsed.attr("values"));
    if (truthy(mask.attr("any")())) floats[mask] = np.attr("nan");
    return floats;
}

template <const char *Field>
py::object field(py::handle x) {
    return parse(x).attr(Field);
}

constexpr char kDay[] = "day", kHour[] = "hour", kDayOfWeek[] = "dayofweek", kDayOfYear[] = "dayofyear",
               kMonth[] = "month", kYear[] = "year", kSecond[] = "second", kMinute[] = "minute";

py::object week(py::handle x) {
    return parse(x).attr("isocalendar")().attr("week");
}

py::object builtin_float() {
    return py::module_::import("builtins").attr("float");
}

py::object date_to_float_timestamp(py::handle x) {
    py::object parsed = parse(x);
    return nan_at_nat(parsed, parsed.attr("values").attr("astype")(builtin_float()));
}

py::object date_to_timestamp(py::handle x) {
    return parse(x).attr("values").attr("astype")(module_global("np").attr("int64"));
}

py::object timestamp(py::handle x) {
    return parse(x).attr("asi8");
}

py::object float_timestamp(py::handle x) {
    py::object parsed = parse(x);
    return nan_at_nat(parsed, parsed.attr("asi8").attr("astype")(builtin_float()));
}

py::object date_time(py::handle x) {
    return parse(x);
}

// Seconds of the wall-clock time since 1970-01-01 00:00:00, as float32. A
// missing date gives NaN here already (NaT spans have no seconds).
py::object float_timestamp32(py::handle x) {
    py::object epoch = module_global("datetime").attr("utcfromtimestamp")(0);
    py::object naive = parse(x).attr("tz_localize")(py::none());
    py::object spans = steal(PyNumber_Subtract(naive.ptr(), epoch.ptr()));
    return spans.attr("total_seconds")().attr("astype")(module_global("np").attr("float32"));
}

struct Extractor {
    const char *name;
    Extract extract;
};

constexpr Extractor kExtractors[] = {
    {"DayExtractTransformer", field<kDay>},
    {"HourExtractTransformer", field<kHour>},
    {"DayOfWeekExtractTransformer", field<kDayOfWeek>},
    {"DayOfYearExtractTransformer", field<kDayOfYear>},
    {"WeekExtractTransformer", week},
    {"MonthExtractTransformer", field<kMonth>},
    {"YearExtractTransformer", field<kYear>},
    {"SecondExtractTransformer", field<kSecond>},
    {"MinuteExtractTransformer", field<kMinute>},
    {"DateToFloatTimestampTransformer", date_to_float_timestamp},
    {"DateToTimestampTransformer", date_to_timestamp},
    {"TimestampExtractTransformer", timestamp},
    {"FloatTimestampExtractTransformer", float_timestamp},
    {"DatetimeExtractTransformer", date_time},
    {"FloatTimestampExtractTransformer32", float_timestamp32},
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
    auto cls = c.ref();
    std::string module = py::str(m.attr("__name__"));
    std::string owner = e.name;
    Extract extract = e.extract;
    c.method("__init__", {"self", "*args", "**kwargs"},
             [cls, module, owner, extract](py::handle self, py::tuple args, py::dict kwargs) {
                 py::object func = make_lambda(module, owner, extract);
                 py::object init = py::module_::import("builtins").attr("super")(*cls, self).attr("__init__");
                 py::tuple all(py::len(args) + 1);
                 all[0] = func;
                 for (size_t i = 0; i < py::len(args); ++i) all[i + 1] = args[i];
                 init(*all, **py::dict(kwargs));
             });
    c.finish();
}

}  // namespace

void init(py::module_ &m) {
    bind_from(m, "datetime", "datetime");
    bind_import(m, "numpy", "np");
    bind_import(m, "pandas", "pd");
    py::object base = bind_from(m, "kestrix_libs.transformers.fintrask", "Fintrask");
    for (const Extractor &e : kExtractors) define(m, base, e);
}

}  // namespace kx::ostrevin

KX_MODULE(ostrevin, m) {
    kx::ostrevin::init(m);
}
