// DatasetS (a column-expression frame that gains derived columns) and
// MakeDFReady (cut a frame to the columns that held a numeric dtype at fit).
#include <string>
#include <unordered_set>

#include "velkari.hpp"

namespace kx::velkari {

namespace {

py::object concat(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Raise `type(message)` with the exception being handled as its context, as
// a raise inside an except block does.
[[noreturn]] void raise_in_handler(py::handle type, const char *message, py::error_already_set &handled) {
    py::object exc = type(py::str(message));
    py::object context = handled.value();
    PyException_SetContext(exc.ptr(), context.release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

void def_DatasetS(py::module_ &m) {
    ClassBuilder c(m, "DatasetS");
    c.method("__init__", {"self", "dataframe"}, [](Args &a) {
        a[0].attr("df") = a[1];
        return py::none();
    });
    c.method("AddNewColumns", {"self", "fun"}, [](Args &a) {
        py::handle self = a[0];
        py::list labels(self.attr("df").attr("columns"));
        py::str prefix("log");
        for (py::handle label : labels) {
            py::object df = self.attr("df");
            py::object name = concat(prefix, label);
            py::object column = a[1](df[label]);
            self.attr("df") = df.attr("withColumn")(name, column);
        }
        return py::none();
    });
    c.staticmethod("GetTargetType", {"y"}, [](Args &a) {
        bool regression = truthy(global("FC").attr("is_not_categorical")(a[0]));
        return py::str(regression ? "regression" : "classification");
    });
    c.finish();
}

void def_MakeDFReady(py::module_ &m) {
    ClassBuilder c(m, "MakeDFReady");

    c.method("__init__", {"self"}, [](Args &a) {
        py::handle self = a[0];
        py::object name = concat(py::str("SkReady-"), py::str(global("uuid").attr("uuid4")()));
        self.attr("name") = name;
        self.attr("uid") = name;
        self.attr("long_name") = name;
        self.attr("run_") = py::none();
        return py::none();
    });

    c.method("transform", {"self", "X", "n_jobs"_p = 1}, [](Args &a) -> py::object {
        py::handle self = a[0], X = a[1];
        if (self.attr("run_").is_none()) raise_value_error("MakeDFReady issue");
        try {
            py::object iloc = X.attr("iloc");
            py::object all = py::slice(py::none(), py::none(), py::none());
            return iloc[py::make_tuple(all, self.attr("numeric_colids_"))];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object logger = global("logger");
            logger.attr("error")(concat(py::str("present columns: "), py::str(py::int_(py::len(X.attr("columns"))))));
            logger.attr("error")(concat(py::str("numeric columns to keep"), py::str(self.attr("numeric_colids_"))));
            raise_in_handler(PyExc_Exception, "Issue in MakeDFReady.transform", e);
        }
    });

    c.method("fit", {"self", "X", "y"}, [](Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("run_") = py::bool_(true);
        py::object X_ = global("pd").attr("DataFrame")(a[1]);
        // The dtypes are read once for the whole frame, not column by column.
        py::list dtypes(X_.attr("dtypes"));
        py::object numeric_names = global("Vortane").attr("NumericDataTypes")();
        std::unordered_set<std::string> numeric;
        for (py::handle n : numeric_names) numeric.insert(str(n));
        py::list kept;
        self.attr("numeric_colids_") = kept;
        const size_t n = dtypes.size();
        for (size_t i = 0; i < n; ++i) {
            try {
                if (numeric.count(str(dtypes[i]))) kept.append(py::int_(i));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object logger = global("logger");
                py::object all = py::slice(py::none(), py::none(), py::none());
                logger.attr("debug")(X_.attr("iloc")[py::make_tuple(all, i)]);
                logger.attr("debug")(concat(py::str("colname="), py::str(py::object(X_.attr("columns"))[py::int_(i)])));
            }
        }
        return py::reinterpret_borrow<py::object>(self);
    });

    c.finish();
}

}  // namespace kx::velkari
