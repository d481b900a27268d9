// Numeric column kernels over drimosa: value replacement and permutation.
#include "splenvar.hpp"

namespace kx::splenvar {

// Passes X, the reference values as a list and the kw options to the Python helper
// numpy_replace_values, then casts its result to float32; any failure yields a float32 NaN array
// of X's shape.
py::object replace_values(py::handle X, py::handle reference, const py::dict &kw) {
    return guarded(
        "op_replace_missing_values_num",
        [&] {
            // invert_flag counts as false when kw lacks it.
            bool invert = flag_attribute(kw, "invert_flag", false);
            // Without filling_values in kw, matched entries are filled with np.nan.
            py::object filling = kw.contains("filling_values") ? py::object(kw["filling_values"]) : module_global("np"_id).attr("nan"_id);
            py::object res = module_global("numpy_replace_values"_id)(
                X, py::arg("filling_values") = filling, py::arg("reference_values_list") = as_list(reference),
                py::arg("invert_flag") = invert);
            // The operator's output is float: the general-element result is cast.
            return module_global("np"_id).attr("asarray"_id)(res, py::arg("dtype") = "float32");
        },
        [&] { return nan_array(shape_of(X), py::str("float32")); });
}

// Reorders X along an axis through swenthal, with the permutation passed as a list.
py::object permute(py::handle X, py::handle permutation, const py::dict &kw) {
    return guarded(
        "op_permute_array_num",
        [&] {
            // The axis is 0 when kw gives none.
            py::object axis = kw.contains("axis") ? py::object(kw["axis"]) : py::object(py::int_(0));
            return module_global("swenthal"_id)(X, py::arg("permutation_indices") = as_list(permutation),
                                             py::arg("axis") = axis);
        },
        [&] {
            // The fallback array takes X's dtype where X has one, otherwise float32.
            py::object dtype = py::hasattr(X, "dtype"_id) ? py::object(X.attr("dtype"_id)) : py::object(py::str("float32"));
            return nan_array(shape_of(X), dtype);
        });
}

}  // namespace kx::splenvar
