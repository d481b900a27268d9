// MakeDFReady: cut a frame to the columns that held a numeric dtype at fit.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kx/class_helpers.hpp"
#include "velkari.hpp"

namespace kx::velkari {

namespace {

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

void def_MakeDFReady(py::module_ &m) {
    ClassBuilder c(m, "MakeDFReady");
    c.doc("Reduce a data frame to its columns of numeric dtype.");

    c.method("__init__", {"self"}, [](py::handle self) {
        py::object name = add(py::str("SkReady-"), py::str(module_global("uuid"_id).attr("uuid4"_id)()));
        self.attr("name"_id) = name;
        self.attr("uid"_id) = name;
        self.attr("long_name"_id) = name;
        self.attr("run_"_id) = py::none();
    });

    c.method(
        "transform", {"self", "X", "n_jobs"_p = 1},
        [](py::handle self, py::handle X, py::handle /*n_jobs*/) -> py::object {
            if (self.attr("run_"_id).is_none()) raise_value_error("MakeDFReady issue");
            try {
                py::object iloc = X.attr("iloc"_id);
                py::object all = py::slice(py::none(), py::none(), py::none());
                return iloc[py::make_tuple(all, self.attr("numeric_colids_"_id))];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object logger = module_global("logger"_id);
                logger.attr("error"_id)(add(py::str("present columns: "), py::str(py::int_(py::len(X.attr("columns"_id))))));
                logger.attr("error"_id)(add(py::str("numeric columns to keep"), py::str(self.attr("numeric_colids_"_id))));
                raise_in_handler(PyExc_Exception, "Issue in MakeDFReady.transform", e);
            }
        }).doc(R"(The columns of ``X`` found numeric at fit, selected by position.

Parameters
----------
X : pandas.DataFrame
n_jobs : ignored

Returns
-------
pandas.DataFrame

Raises
------
ValueError
    When the transform is not fitted.
Exception
    When the columns cannot be selected.)");

    // A fit whose frame cannot be built leaves the object as it was (unfitted
    // stays unfitted), not marked fitted beside the earlier columns.
    c.method("fit", {"self", "X", "y"}, keeping_state([](py::object self, py::handle X, py::handle) {
        self.attr("run_"_id) = py::bool_(true);
        py::object X_ = module_global("pd"_id).attr("DataFrame"_id)(X);
        // The dtypes are read once for the whole frame, not column by column.
        py::list dtypes(X_.attr("dtypes"_id));
        py::object numeric_names = module_global("Vortane"_id).attr("NumericDataTypes"_id)();
        std::unordered_set<std::string> numeric;
        for (py::handle n : numeric_names) numeric.insert(str(n));
        py::list kept;
        self.attr("numeric_colids_"_id) = kept;
        const size_t n = dtypes.size();
        // Columns share a few dtype objects; each one's text is read once (the
        // list holds them, so the addresses stay theirs).
        std::unordered_map<PyObject *, bool> seen;
        for (size_t i = 0; i < n; ++i) {
            try {
                PyObject *d = PyList_GET_ITEM(dtypes.ptr(), i);
                auto hit = seen.find(d);
                bool is_numeric;
                if (hit != seen.end()) {
                    is_numeric = hit->second;
                } else {
                    is_numeric = numeric.count(str(py::handle(d))) > 0;
                    seen.emplace(d, is_numeric);
                }
                if (is_numeric) kept.append(py::int_(i));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object logger = module_global("logger"_id);
                py::object all = py::slice(py::none(), py::none(), py::none());
                logger.attr("debug"_id)(X_.attr("iloc"_id)[py::make_tuple(all, i)]);
                logger.attr("debug"_id)(add(py::str("colname="), py::str(py::object(X_.attr("columns"_id))[py::int_(i)])));
            }
        }
        return self;
    })).doc(R"(Record the positions of the columns of ``X`` with a numeric numpy dtype.

Parameters
----------
X : array-like or pandas.DataFrame
y : ignored

Returns
-------
self)");

    c.finish();
}

}  // namespace kx::velkari
