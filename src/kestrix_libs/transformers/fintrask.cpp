// Fintrask: the column transformer that applies one function to each column
// reference and appends its output at the right of the array.
#include "kx/core.hpp"

namespace kx::fintrask {

namespace {

py::object np_module() {
    return module_global("np");
}

// The columns of a tuple reference, each range-checked against X.
py::tuple slice_into_tuple(py::handle X, py::handle refs) {
    py::list out;
    py::int_ zero(0);
    for (py::handle column : refs) {
        py::object ncols = X.attr("shape")[py::int_(1)];
        if (!(compare(zero, column, Py_LE) && compare(column, ncols, Py_LT)))
            raise(PyExc_AssertionError, "Column out of range: " + str(column) + ", X has " + str(ncols) + " columns.");
        out.append(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column)]);
    }
    return py::tuple(out);
}

// np.column_stack((X, transformed)). Where numpy finds no common type (a
// datetime64 array beside numbers) both parts go over to object first, the
// way numpy itself puts datetime64 values into an object array.
py::object stack(py::handle X, py::handle transformed) {
    py::object numpy = np_module();
    try {
        return numpy.attr("column_stack")(py::make_tuple(X, transformed));
    } catch (py::error_already_set &e) {
        if (!e.matches(numpy.attr("exceptions").attr("DTypePromotionError"))) throw;
    }
    auto as_object = [&](py::handle a) { return numpy.attr("asarray")(a).attr("astype")(numpy.attr("object_")); };
    return numpy.attr("column_stack")(py::make_tuple(as_object(X), as_object(transformed)));
}

}  // namespace

void init(py::module_ &m) {
    bind_import(m, "abc", "abc");
    bind_import(m, "logging", "logging");
    bind_import(m, "numpy", "np");
    py::object drostel = bind_from(m, "kestrix_libs.transformers.drostel", "Drostel");
    py::object crandel = bind_from(m, "kestrix_libs.transformers.crandel", "Crandel");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");

    ClassBuilder c(m, "Fintrask", py::make_tuple(drostel, crandel));
    auto cls = c.ref();
    py::object super = py::module_::import("builtins").attr("super");

    c.method("__init__", {"self", "func", "*args", "**kwargs"},
             [cls, super](py::handle self, py::handle func, py::tuple args, py::dict kwargs) {
                 self.attr("func") = func;
                 super(*cls, self).attr("__init__")(*args, **kwargs);
             })
        .attr("__isabstractmethod__", py::bool_(true));

    c.method("is_colref_valid", {"self", "X", "column_ref"}, [](py::handle self, py::handle X, py::handle ref) {
        try {
            self.attr("perform_transformation")(X, ref);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object text = py::str("Error accessing column reference {0}, X has type: {1}, error='{2}'")
                                  .attr("format")(ref, py::type::handle_of(X).attr("__name__"), e.value());
            module_global("logger").attr("warning")(text, py::arg("exc_info") = e.value());
            return false;
        }
        return true;
    });

    c.method("perform_transformation", {"self", "X", "column_ref"},
             [](py::handle self, py::handle X, py::handle ref) {
                 py::object transformed;
                 if (truthy(self.attr("pass_x_and_col_ref_only"))) {
                     transformed = self.attr("func")(X, ref);
                 } else if (PyTuple_Check(ref.ptr())) {
                     py::tuple cols = self.attr("slice_into_tuple")(X, ref);
                     transformed = self.attr("func")(*cols);
                 } else {
                     transformed = self.attr("func")(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ref)]);
                 }
                 return stack(X, transformed);
             });

    c.method("perform_delete", {"self", "X", "column_ref"}, [](py::handle, py::handle X, py::handle ref) {
        return np_module().attr("delete")(X, ref, 1);
    });

    c.method("slice_into_tuple", {"self", "X", "column_ref_tuple"},
             [](py::handle, py::handle X, py::handle refs) { return slice_into_tuple(X, refs); });

    c.finish();
}

}  // namespace kx::fintrask

KX_MODULE(fintrask, m) {
    kx::fintrask::init(m);
}
