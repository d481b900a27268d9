// Operator Blonvik: string compression of text columns.
#include "wrapper.hpp"

namespace kx::tirvo::blonvik {

// Registers _BlonvikImpl on the module, bound to the class at the given dotted path, with no extra
// options, unlike Hulvesh.
void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_BlonvikImpl", "kestrix_libs.transformers.exportable.Blonvik");
}

// The enum holds only None, so this branch accepts exactly None and carries the description of
// what None means.
py::dict discovered() {
    return dict(
        {{"description", "If None, the missing values of each column are discovered."}, {"enum", list({py::none()})}});
}

py::dict hyperparams(py::module_ &m) {
    py::dict properties;
    properties["compress_type"] =
        dict({{"description",
               "Type of string compression: `string` for removing spaces from a string and `hash` for creating an int "
               "hash, used when there are columns with strings and cat_imp_strategy=`most_frequent`."},
              {"enum", strings({"string", "hash"})},
              {"default", "string"}});
    // This is the shared object from _zundral, not a copy built here.
    properties["dtypes_list"] = m.attr("_hparam_dtypes_list"_id);
    // Either a list of vectors, one per column, or None through the discovered branch; None is the
    // default.
    properties["misslist_list"] = dict(
        {{"anyOf", list({dict({{"description",
                                "List containing lists of missing values of each column of the input numpy array X."},
                               {"type", "array"},
                               {"items", vector()}}),
                         discovered()})},
         {"default", py::none()}});
    properties["missing_values_reference_list"] =
        dict({{"anyOf", list({dict({{"description", "Reference list of missing values in the input numpy array X."},
                                    {"type", "array"},
                                    {"items", anything()}}),
                              discovered()})},
              {"default", py::none()}});
    properties["activate_flag"] = m.attr("_hparam_activate_flag_unmodified"_id);
    // The second list names all five properties. The third names only compress_type and
    // activate_flag, while Hulvesh and Molvane pass an empty list there.
    return hyperparams_schema(
        py::str(kConstructorArguments),
        strings({"compress_type", "dtypes_list", "misslist_list", "missing_values_reference_list", "activate_flag"}),
        strings({"compress_type", "activate_flag"}), properties);
}

}  // namespace kx::tirvo::blonvik

// The listed attribute names are the two shared schemas that hyperparams reads with m.attr.
KX_TIRVO_OPERATOR(blonvik, Operator("Blonvik", "kestrix_libs.transformers.exportable",
                                    {"_hparam_activate_flag_unmodified", "_hparam_dtypes_list"}, Data::vector_or_matrix,
                                    "Removes spaces and special characters from string columns of a numpy array."))
