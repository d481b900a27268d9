// FS3: drops a fixed list of column positions.
#include "blocks.hpp"

namespace kx::velkari {

void def_FS3(py::module_ &m) {
    ClassBuilder c = transform_class(m, "FS3");
    c.doc(R"(Drop a fixed list of column positions and keep every other column in input order.

Parameters
----------
colids_to_remove : list of int
    The column positions to drop.)");
    def_init(c, {"self", "colids_to_remove"},
             [](py::handle self, py::handle colids_to_remove) { self.attr("colids_to_remove") = colids_to_remove; });

    c.method("fit", {"self", "X", "y"},
             [](py::handle self, py::handle, py::handle) { return py::reinterpret_borrow<py::object>(self); })
        .doc(R"(Nothing to learn.

Parameters
----------
X : ignored
y : ignored

Returns
-------
self)");

    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        py::ssize_t n = py::cast<py::ssize_t>(py::object(X.attr("shape"))[py::int_(1)]);
        py::list columns(n);
        for (py::ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(columns.ptr(), i, PyLong_FromSsize_t(i));
        // Removal by equality: numpy integers and 2.0 remove the position they equal.
        py::list removed = steal(PySequence_List(self.attr("colids_to_remove").ptr()));
        for (py::handle x : removed) columns.attr("remove")(x);
        return py::object(X[py::make_tuple(all_rows(), columns)]);
    }).doc(R"(``X`` without the columns of ``colids_to_remove``.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)

Returns
-------
ndarray)");
    c.finish();
}

}  // namespace kx::velkari
