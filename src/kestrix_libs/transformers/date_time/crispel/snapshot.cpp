// What the native road stands in for, kept at import.
#include "crispel.hpp"

namespace kx::crispel {

// Stays null until every keep call below has run, since it is assigned only as the last step of
// take_snapshot.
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
    // For each extractor name, the module's binding of the class is kept first, then seven of its
    // methods (including __new__), read from the class object bound at this moment.
    for (const char *name : extractors) {
        snap->keep(m, name);
        py::object cls = m.attr(name);
        for (const char *method : {"__init__", "fit_transform", "fit", "transform", "perform_transformation",
                                   "perform_delete", "__new__"})
            snap->keep(cls, method);
    }
    // The two base classes keep only __init__, the method each extractor's constructor reaches
    // through super().
    for (py::object cls : {py::object(fintrask.attr("Fintrask"_id)), py::object(drostel.attr("Drostel"_id))})
        snap->keep(cls, "__init__"_id);
    // Besides the names pd, np and datetime as bound inside ostrevin and fintrask, the functions
    // on the pandas and numpy modules themselves are kept, so rebinding either the alias or the
    // library attribute is recorded.
    py::object pandas = import_module("pandas");
    py::object numpy = import_module("numpy");
    snap->keep(ostrevin, "pd"_id);
    snap->keep(ostrevin, "np"_id);
    snap->keep(ostrevin, "datetime"_id);
    snap->keep(pandas, "to_datetime"_id);
    snap->keep(fintrask, "np"_id);
    snap->keep(numpy, "column_stack"_id);
    snap->keep(numpy, "delete"_id);
    snap->keep(numpy, "asanyarray"_id);
    snap->keep(numpy, "asarray"_id);  // a datetime64 array goes over to objects through it
    g_snapshot = snap;
}

}  // namespace kx::crispel
