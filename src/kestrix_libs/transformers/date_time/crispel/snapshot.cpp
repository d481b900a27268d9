// What the native road stands in for, kept at import.
#include "crispel.hpp"

namespace kx::crispel {

AttrSnapshot *g_snapshot = nullptr;

void take_snapshot(py::module_ &m) {
    auto *snap = new AttrSnapshot;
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
    for (py::object cls : {py::object(fintrask.attr("Fintrask"_id)), py::object(drostel.attr("Drostel"_id))})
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

}  // namespace kx::crispel
