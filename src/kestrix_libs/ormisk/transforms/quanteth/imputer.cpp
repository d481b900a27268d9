// ImputerWrapper: scikit-learn's imputer with the frame (names, dtypes) restored.
#include "quanteth.hpp"

namespace kx::quanteth {

void def_ImputerWrapper(py::module_ &m) {
    ClassBuilder c(m, "ImputerWrapper");
    c.doc(R"(Fill the missing values of a data frame with scikit-learn's imputer.

The result is a data frame again, with the same column names and each
column cast back to the dtype it had at fit.)");
    // The constructor makes a new imputer from the module's `Imputer` and sets `long_name` to the
    // same value as `uid`, which is built from the "QIR-" prefix and the name.
    c.method("__init__", {"self"}, [](py::handle self) {
        self.attr("sklimputr"_id) = module_global("Imputer"_id)();
        self.attr("name"_id) = py::str("Imputer");
        self.attr("uid"_id) = random_uid("QIR-", self.attr("name"_id));
        self.attr("long_name"_id) = self.attr("uid"_id);
    });
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle X, py::handle y) {
        // The imputer is refitted in place: a failed fit puts it back too.
        py::object imputer = self.attr("sklimputr"_id);
        return fit_keeping_state(self, [&] {
            imputer.attr("fit"_id)(X, y);
            // `dtypes_` is stored only after the imputer's fit returns. `transform` reads it, so
            // calling `transform` before a successful fit fails on the missing attribute.
            self.attr("dtypes_"_id) = X.attr("dtypes"_id);
            return self;
        }, {imputer});
    }).doc(R"(Fit the imputer and remember the column dtypes of ``X``.

Parameters
----------
X : pandas.DataFrame
    The data to learn the fill values from.
y : array-like or None
    Passed on to the imputer.

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        py::object filled = sklearn_config::default_transform(self.attr("sklimputr"_id), X);
        // The filled values are wrapped with X's column labels. That needs the imputer to return
        // exactly as many columns as X has, or pandas raises.
        py::object frame =
            module_global("pd"_id).attr("DataFrame"_id)(filled, py::arg("columns") = X.attr("columns"_id));
        py::dict dtypes(self.attr("dtypes_"_id).attr("to_dict"_id)());
        // Each column is cast back to its dtype from fit. For example, an int64 column whose gap
        // was filled with a mean of 2.5 comes back holding 2.
        return frame.attr("astype"_id)(py::arg("dtype") = dtypes);
    }).doc(R"(Fill the missing values of ``X``.

Parameters
----------
X : pandas.DataFrame
    Data with the columns seen at fit.

Returns
-------
pandas.DataFrame
    The filled data, with the columns and dtypes of the fitted frame.)");
    c.finish();
}

}  // namespace kx::quanteth
