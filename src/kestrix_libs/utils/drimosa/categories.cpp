// Category lists of the categorical columns of an array.
#include "kx/arg_checks.hpp"
#include "drimosa.hpp"

namespace kx::drimosa {

// Builds one list of distinct values per listed column, in column order, by asking numpy_whatis
// for each column's missing markers, dtype label and unique values.
void def_numpy_get_categories(py::module_ &m) {
    def(m, "numpy_get_categories", {"X", "cat_indices", "missing_values_list", "categories_list2"_p = py::none()},
        [](py::object X, py::object wanted, py::object markers, py::object categories_list2) -> py::object {
            // Given a list, the column lists are appended to the caller's own object and that same
            // object is returned; None starts a new list.
            py::object out = categories_list2.is_none() ? py::object(py::list()) : categories_list2;
            // A 1-D X counts as one column with index 0, so cat_indices must hold 0 for it to be
            // listed; a result of -1 means the comparison itself raised.
            int flat = PyObject_RichCompareBool(X.attr("ndim"_id).ptr(), py::int_(1).ptr(), Py_EQ);
            if (flat < 0) throw py::error_already_set();
            const Py_ssize_t n = flat ? 1 : args::shape_entry(X, 1, {"numpy_get_categories"});
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::int_ index(i);
                int in = PySequence_Contains(wanted.ptr(), index.ptr());
                if (in < 0) throw py::error_already_set();
                if (!in) continue;
                // When n is 1, whether X is 1-D or 2-D with a single column, X itself is passed
                // unsliced.
                py::object column = n == 1 ? X : X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                py::tuple r = module_global("numpy_whatis"_id)(column, markers, py::arg("return_stats_flag") = true);
                if (r.size() != 3) raise_value_error("numpy_whatis() did not return three results");
                py::object missing = r[0], dtype = r[1];
                py::object u = r[2]["unique_values"];
                int is_str = PyObject_RichCompareBool(dtype.ptr(), py::str("char_str").ptr(), Py_EQ);
                if (is_str < 0) throw py::error_already_set();
                // Only "char_str" columns are rewritten: nulls, listed markers and alphanumeric
                // values stay, and the rest go through compress_string in its default mode, so "a
                // b" becomes "ab" while "ab1" is kept.
                if (is_str) {
                    const Py_ssize_t k = py::len(u);
                    py::object isnull = module_global("pd"_id).attr("isnull"_id);
                    for (Py_ssize_t j = 0; j < k; ++j) {
                        py::object v = u[py::int_(j)];
                        if (truthy(isnull(v))) continue;
                        int listed = PySequence_Contains(missing.ptr(), v.ptr());
                        if (listed < 0) throw py::error_already_set();
                        if (listed) continue;
                        if (truthy(v.attr("isalnum"_id)())) continue;
                        // compress_string is looked up at call time, and its result is written
                        // into u itself before tolist turns u into a list.
                        u[py::int_(j)] = module_global("compress_string"_id)(u[py::int_(j)]);
                    }
                }
                out.attr("append"_id)(u.attr("tolist"_id)());
            }
            return out;
        }).doc(R"(Append the category list of each chosen column.

Parameters
----------
X : numpy.ndarray
    One or two dimensions.
cat_indices : sequence of int
    Indices of the columns to list.
missing_values_list : list or None
    Missing-value markers, left out of the categories.
categories_list2 : list, optional
    List to append to; a new one when None.

Returns
-------
list
    ``categories_list2`` with one list of distinct values per chosen column.)");
}

}  // namespace kx::drimosa
