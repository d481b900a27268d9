// DatasetS: a holder of one frame that appends derived columns.
#include "drimosa.hpp"

namespace kx::drimosa {

// The DatasetS constructor stores the given frame as self.df and does nothing else, so
// AddNewColumns and any other code see that same frame object until AddNewColumns replaces it.
void def_DatasetS(py::module_ &m) {
    ClassBuilder c(m, "DatasetS");
    c.method("__init__", {"self", "dataframe"}, [](Args &a) -> py::object {
        a[0].attr("df") = a[1];
        return py::none();
    });
    // The column names are copied into a list before the loop and n is fixed, so columns added by
    // this call are never fed to fun again; each original column c gets a column named "log" + c.
    c.method("AddNewColumns", {"self", "fun"}, [](Args &a) -> py::object {
        py::handle self = a[0];
        py::list colnames(self.attr("df").attr("columns"));
        py::str prefix("log");
        size_t n = colnames.size();
        for (size_t i = 0; i < n; ++i) {
            // The frame is read again on each pass because withColumn returns a new frame that is
            // stored back on self, so every pass builds on the columns added before it.
            py::object df = self.attr("df");
            py::object new_name = add(prefix, colnames[i]);
            py::object column = a[1](df[colnames[i]]);
            self.attr("df") = df.attr("withColumn")(new_name, column);
        }
        return py::none();
    });
    c.staticmethod("GetTargetType", {"y"}, [](Args &a) -> py::object {
        // GetTargetType returns "regression" when the module's FC.is_not_categorical(y) is truthy
        // and "classification" otherwise.
        bool regression = truthy(global("FC").attr("is_not_categorical")(a[0]));
        return py::str(regression ? "regression" : "classification");
    });
    c.finish();
}

}  // namespace kx::drimosa
