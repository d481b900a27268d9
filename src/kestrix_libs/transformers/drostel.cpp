// Drostel: abstract transformer over column references of a 2-D array. Each
// reference appends derived columns at the right; the sources can be removed
// in one step at the end.
#include "kx/core.hpp"
#include "kx/entries.hpp"
#include "kx/imports.hpp"

namespace kx::drostel {

namespace {

// Raises a bare NotImplementedError with no message, like `raise NotImplementedError` in Python;
// being [[noreturn]] lets the abstract lambdas declare a py::object result without a return
// statement.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// The function-column transformer's one-copy path for all references (see
// fintrask), or null when the references go one by one.
py::object append_all(py::handle self, py::handle X, py::handle refs) {
    // A null object from entries::call makes transform fall back to calling perform_transformation
    // once per reference.
    return entries::call<entries::AppendAll>(self.ptr(), X.ptr(), refs.ptr());
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import abc", "from typing import Union", "import numpy as np",
                "from kestrix_libs.transformers.hostrane import KestrixTransformer");
    py::object Union = m.attr("Union"_id);

    py::object ndarray = m.attr("np"_id).attr("ndarray"_id);
    py::object boolean = builtin("bool");
    py::object int_type = builtin("int");
    py::object tuple_type = builtin("tuple");
    py::object list_type = builtin("list");
    // The annotation for one column reference, Union[tuple, int], shared by the three abstract
    // operations.
    py::object colref = Union[py::make_tuple(tuple_type, int_type)];

    ClassBuilder c(m, "Drostel", py::make_tuple(m.attr("KestrixTransformer"_id)));
    c.doc(
        "\n    Transforms column references of a 2-D array, appending the derived columns at the right.\n\n"
        "    :param cols_to_be_transformed: list of column indices, or of tuples of column indices, to be\n"
        "        transformed\n"
        "    :param pass_x_and_col_ref_only: if True, perform_transformation passes the array and the column\n"
        "        reference instead of the entire column\n"
        "    :param delete_source_columns: if True, the source columns of the transformation are deleted\n    ");

    c.method("__init__",
             {"self", "cols_to_be_transformed"_p.ann(Union[py::make_tuple(list_type, int_type)]),
              "pass_x_and_col_ref_only"_p.ann(boolean) = false, "delete_source_columns"_p.ann(boolean) = false},
             [](py::handle self, py::handle cols, py::handle pass_x, py::handle delete_source) {
                 // A bare integer is one reference; everything else is the collection itself.
                 if (PyLong_Check(cols.ptr())) {
                     // A bool also passes PyLong_Check, being an int subclass, so True would be
                     // stored as [True].
                     py::list one;
                     one.append(cols);
                     self.attr("cols_to_be_transformed"_id) = one;
                 } else {
                     // The collection is stored as the same object, not a copy, so later changes
                     // the caller makes to that list change the references.
                     self.attr("cols_to_be_transformed"_id) = cols;
                 }
                 self.attr("pass_x_and_col_ref_only"_id) = pass_x;
                 self.attr("delete_source_columns"_id) = delete_source;
             });

    // The three operations a subclass must supply.
    auto abstract_op = [&](const char *name, py::object ret, const char *doc) {
        // Each operation raises NotImplementedError unless a subclass overrides it;
        // __isabstractmethod__ is the flag abc.abstractmethod sets.
        c.method(name, {"self", "X"_p.ann(ndarray), "column_ref"_p.ann(colref)},
                 [](py::handle, py::handle, py::handle) -> py::object { not_implemented(); })
            .returns(ret)
            .doc(doc)
            .attr("__isabstractmethod__", py::bool_(true));
    };
    abstract_op("perform_transformation", ndarray, R"(``X`` with the columns derived from one column reference appended.

Parameters
----------
X : numpy.ndarray
column_ref : int or tuple of int
    One column index, or a tuple of them.

Raises
------
NotImplementedError
    In the base class; subclasses supply it.)");
    abstract_op("is_colref_valid", boolean, R"(Whether one column reference is valid for ``X``.

Raises
------
NotImplementedError
    In the base class; subclasses supply it.)");
    abstract_op("perform_delete", ndarray, R"(``X`` without the source columns named by ``column_ref``.

Raises
------
NotImplementedError
    In the base class; subclasses supply it.)");

    c.method("is_valid", {"self", "X"_p.ann(ndarray)},
             [](py::handle self, py::handle X) {
                 // Stops at the first reference is_colref_valid rejects; an empty
                 // cols_to_be_transformed gives True.
                 for (py::handle ref : self.attr("cols_to_be_transformed"_id))
                     if (!truthy(self.attr("is_colref_valid"_id)(X, ref))) return false;
                 return true;
             })
        .returns(boolean)
        .doc("Whether every reference of ``cols_to_be_transformed`` is valid for ``X`` (``is_colref_valid``).");

    // X and y are ignored, so fit never checks or reads its input.
    c.method("fit", {"self", "X"_p.ann(ndarray), "y"_p.ann(ndarray) = py::none()},
             [](py::handle self, py::handle, py::handle) { return py::reinterpret_borrow<py::object>(self); })
        .doc("Learn nothing; returns self.");

    c.method("transform", {"self", "X"_p.ann(ndarray)},
             [](py::handle self, py::handle X_in) {
                 py::object X = py::reinterpret_borrow<py::object>(X_in);
                 py::object refs = self.attr("cols_to_be_transformed"_id);
                 // When append_all gives a result it already holds the columns of every reference,
                 // and perform_transformation is not called at all; otherwise each reference is
                 // applied in order to the growing X, whose original columns keep their indices
                 // because derived ones go on the right.
                 if (py::object all = append_all(self, X, refs)) {
                     X = all;
                 } else {
                     for (py::handle ref : refs) X = self.attr("perform_transformation"_id)(X, ref);
                 }
                 // Deletion runs once, after all appends, with the whole reference list as
                 // column_ref; removing sources before the later references ran would shift the
                 // indices those references name.
                 if (truthy(self.attr("delete_source_columns"_id)))
                     X = self.attr("perform_delete"_id)(X, self.attr("cols_to_be_transformed"_id));
                 return X;
             })
        .returns(ndarray)
        .doc(R"(Append the derived columns of every reference of ``cols_to_be_transformed`` to ``X``.

The source columns are then removed when ``delete_source_columns`` is true.)");

    c.finish();
}

}  // namespace kx::drostel

// Module entry point: builds the Drostel class into the extension module when it is imported.
KX_MODULE(drostel, m) {
    kx::drostel::init(m);
}
