// Operator Oxtarn: values missing from a column's reference list replaced.
// The one wrapper with no shared schema piece.
#include "wrapper.hpp"

namespace kx::tirvo::oxtarn {

// Builds `_OxtarnImpl` with the shared defaults: a keyword constructor without fresh defaults, a
// fit with no `**fit_params`, and a transform that only forwards to the wrapped model. The wrapped
// class is looked up again at each construction.
void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_OxtarnImpl", "kestrix_libs.transformers.exportable.Oxtarn");
}

// A hyperparameter that is either an array of anything or None, with None as its default. The
// transient marker is added only when asked, so `known_values_list` carries it and the two other
// list properties do not.
py::dict list_or_none(const char *description, bool transient) {
    py::dict d = dict({{"description", description}, {"anyOf", list({vector(), null_choice()})}});
    if (transient) d["transient"] = py::bool_(true);
    d["default"] = py::none();
    return d;
}

// All four names are required and none is relevant to the optimizer. `filling_values` accepts any
// value, with None as its default.
py::dict hyperparams(py::module_ &) {
    py::dict properties;
    properties["known_values_list"] = list_or_none("Reference list of lists of known values for each column.", true);
    properties["filling_values"] = dict(
        {{"description", "Special value assigned to unknown values."}, {"tirvoType", "Any"}, {"default", py::none()}});
    properties["missing_values_reference_list"] = list_or_none("Reference list of missing values.", false);
    properties["filling_values_list"] = list_or_none("list of special value assigned to unknown values.", false);
    return hyperparams_schema(
        py::str(kConstructorArguments),
        strings({"known_values_list", "filling_values", "missing_values_reference_list", "filling_values_list"}),
        py::list(), properties);
}

}  // namespace kx::tirvo::oxtarn

KX_TIRVO_OPERATOR(oxtarn,
                  Operator("Oxtarn", "kestrix_libs.transformers.exportable", {}, Data::vector_or_matrix,
                           "Given a numpy array and a reference list of known values for each column, replaces values "
                           "that are not part of a reference list with a special value (typically np.nan). This is "
                           "typically used to remove labels for columns in a test dataset that have not been seen in "
                           "the corresponding columns of the training dataset."))
