// Dtype-name lists and small pandas column helpers.
#include "kx/imports.hpp"
#include "kx/shared_classes.hpp"

namespace kx::vortane {

// The imports run first so that np and random exist as module globals, which the static methods
// look up each time they are called.
void init(py::module_ &m) {
    kx::imports(m, "import logging, random", "import numpy as np");
    bind_logger(m);

    ClassBuilder c(m, "Vortane");
    c.doc("Static helpers over numpy dtype names and pandas columns.");
    auto cls = c.ref();

    def_dtype_lists(c);

    c.staticmethod("replace_nan_and_inf", {"col"}, [](py::object col) {
        py::object np = module_global("np"_id);
        py::object inf = np.attr("inf"_id);
        py::object neg_inf = inf.attr("__neg__"_id)();
        // With NaN present, all three values are replaced in one chain; e.g. [1, nan, inf] gives
        // [1, 0, 0]. Only when no NaN exists does the inf check run, and a column with neither
        // comes back as the same object.
        if (truthy(np.attr("isnan"_id)(col).attr("any"_id)())) {
            return col.attr("replace"_id)(np.attr("nan"_id), 0).attr("replace"_id)(inf, 0).attr("replace"_id)(neg_inf, 0);
        }
        if (truthy(np.attr("isinf"_id)(col).attr("any"_id)())) {
            return col.attr("replace"_id)(inf, 0).attr("replace"_id)(neg_inf, 0);
        }
        return col;
    }).doc(R"(Replace NaN, +inf and -inf in a numeric column by 0.

Parameters
----------
col : pandas.Series
    A column of a numeric dtype.

Returns
-------
pandas.Series
    A new column with those values replaced, or ``col`` itself when it holds none.)");

    c.staticmethod("all_feats_numeric", {"df"}, [cls](py::object df) {
        py::object columns = df.attr("columns"_id);
        for (py::handle col : columns) {
            try {
                py::object dtype = df[col].attr("dtype"_id);
                // The numeric list is fetched through the class on every column, so an empty frame
                // never calls it and yields True.
                py::object numeric = cls->attr("NumericDataTypes")();
                if (!contains(numeric, dtype)) return py::bool_(false);
            } catch (py::error_already_set &e) {
                // Only Exception-derived errors are logged; others propagate untouched, and logged
                // ones are re-raised after the column names and the failing column are written at
                // debug level.
                if (!e.matches(PyExc_Exception)) throw;
                // The module's logger global, read now: rebinding it moves these records.
                py::object log = module_global("logger"_id);
                log.attr("error"_id)(py::str(""), py::arg("exc_info") = e.value());
                log.attr("debug"_id)(df.attr("columns"_id));
                log.attr("debug"_id)(df[col]);
                throw;
            }
        }
        return py::bool_(true);
    }).doc(R"(Whether every column of a data frame has a numeric dtype.

Parameters
----------
df : pandas.DataFrame

Returns
-------
bool
    True when each column's dtype is one of ``NumericDataTypes()`` (also for no columns).)");

    c.staticmethod("get_unique_column_name", {"proposed_name", "existing_name_list"},
                   [](py::object name, py::handle existing) {
                       py::str dash("-");
                       while (true) {
                           // The loop ends only once the name is free, and each pass extends the
                           // last candidate; e.g. with "a" and "a-3" taken, "a-3" then becomes
                           // "a-3-7".
                           if (!contains(existing, name)) return name;
                           py::object digit = module_global("random"_id).attr("randint"_id)(0, 9);
                           name = add(add(name, dash), py::str(digit));
                       }
                   })
        .doc(R"(A column name not yet taken.

Parameters
----------
proposed_name : str
    The name wanted.
existing_name_list : container
    The names taken.

Returns
-------
str
    ``proposed_name`` when free, else it with "-" and a random digit appended until free.)");

    c.finish();
}

}  // namespace kx::vortane

// Module entry point; all class setup happens in init.
KX_MODULE(vortane, m) {
    kx::vortane::init(m);
}
