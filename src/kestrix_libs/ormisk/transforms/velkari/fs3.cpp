// FS3: drops a fixed list of column positions.
#include "blocks.hpp"

#include "kx/arg_checks.hpp"

namespace kx::velkari {

void def_FS3(py::module_ &m) {
    ClassBuilder c = transform_class(m, "FS3");
    c.doc(R"(Drop a fixed list of column positions and keep every other column in input order.

Parameters
----------
colids_to_remove : list of int
    The column positions to drop.)");
    // colids_to_remove is stored as given and checked only in transform.
    def_init(c, {"self", "colids_to_remove"},
             [](py::handle self, py::handle colids_to_remove) { self.attr("colids_to_remove"_id) = colids_to_remove; });

    // fit returns self and changes nothing.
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
        // A data frame is not indexed by position (pandas would name a key).
        args::refuse_frame_or_path(X, {"FS3.transform"});
        args::refuse_list(X, {"FS3.transform"});
        // n is the second entry of X's shape, the column count.
        py::ssize_t n = args::shape_entry(X, 1, {"FS3.transform"});
        py::list columns(n);
        // Starts from every position, 0 to n-1, in order.
        for (py::ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(columns.ptr(), i, PyLong_FromSsize_t(i));
        py::object ids = self.attr("colids_to_remove"_id);
        // Any iterable becomes a list. For a non-iterable value, the TypeError is raised again
        // with a message, chained to the original.
        PyObject *listed = PySequence_List(ids.ptr());
        if (!listed) {
            py::error_already_set e;
            if (!e.matches(PyExc_TypeError)) throw e;
            std::string msg = "FS3.transform: colids_to_remove " + args::shown(ids) +
                              " must be a list of column positions, e.g. [" + args::shown(ids) + "]";
            py::raise_from(e, PyExc_TypeError, msg.c_str());
            throw py::error_already_set();
        }
        py::list removed = steal(listed);
        // Removal by equality: numpy integers and 2.0 remove the position they equal.
        for (py::handle x : removed) {
            // Each listed id removes one equal position. A repeated id finds nothing the second
            // time, so with n=3 the list [1, 1] leaves [0, 2] and then raises ValueError.
            if (contains(columns, x)) {
                columns.attr("remove"_id)(x);
                continue;
            }
            raise(PyExc_ValueError, "FS3.transform: colids_to_remove holds " + args::shown(x) +
                                        ", which is not a column position of X (0 to " + std::to_string(n - 1) +
                                        ") or is listed twice; list each column to drop once");
        }
        // All rows are kept, with the remaining positions in input order; for example, n=4 with
        // ids [0, 2] keeps columns [1, 3].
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
