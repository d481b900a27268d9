// The module's body: imports, apply_date_aggregations, the snapshot, the
// cell types and the date kernel's entry.
#include "crispel.hpp"

#include "kx/entries.hpp"
#include "kx/imports.hpp"

namespace kx::crispel {

// Sets up the module in a fixed order: its exported names, the imports into its globals, the
// logger, the binding of apply_date_aggregations, then the snapshot, the datetime API and the
// kernel entry.
void init(py::module_ &m) {
    py::list all_names;
    all_names.append(py::str("apply_date_aggregations"));
    // With __all__ listing one name, a star-import of this module brings in
    // apply_date_aggregations and none of the imported names.
    m.attr("__all__"_id) = all_names;
    // The extractor classes land in the module's globals, where extractor_class looks them up by
    // name; FloatTimestampExtractTransformer32 is chosen for FloatTimestamp when float32
    // processing is asked for.
    kx::imports(
        m, "import logging", "from typing import List, Tuple", "import numpy as np",
        "from kestrix_libs.transformers.date_time.ostrevin import DayExtractTransformer, HourExtractTransformer, "
        "DayOfWeekExtractTransformer, DayOfYearExtractTransformer, WeekExtractTransformer, MonthExtractTransformer, "
        "YearExtractTransformer, SecondExtractTransformer, MinuteExtractTransformer, DateToFloatTimestampTransformer, "
        "DateToTimestampTransformer, TimestampExtractTransformer, FloatTimestampExtractTransformer, "
        "DatetimeExtractTransformer, FloatTimestampExtractTransformer32");
    // The warnings of deletion_countdown go through the module global logger's warning method.
    bind_logger(m);

    py::object boolean = builtin("bool");
    // When float32_processing_flag is false, native_plan turns the float32-seconds feature into
    // float64 nanoseconds.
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

    // This comes after the imports and the binding; native_plan falls back to the generic road
    // when there is no snapshot or it is no longer intact.
    take_snapshot(m);
    import_datetime_api();
    entries::publish<entries::DateFeatures>(&kernel_features);
}

}  // namespace kx::crispel

// The module's init function hands the new module object to init.
KX_MODULE(crispel, m) {
    kx::crispel::init(m);
}
