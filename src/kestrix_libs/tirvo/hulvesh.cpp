// Operator Hulvesh: word-embedding features of text columns.
#include "wrapper.hpp"

namespace kx::tirvo::hulvesh {

void def_impl(py::module_ &m) {
    // Passes FitKeywords::refused and false, plus two keyword entries, with
    // text_processing_options flagged true.
    def_keyword_impl(m, "_HulveshImpl", "kestrix_libs.transformers.lunvek.Hulvesh", FitKeywords::refused, false,
                     {{"column_headers_list"}, {"text_processing_options", true}});
}

py::dict hyperparams(py::module_ &m) {
    py::dict properties;
    properties["output_dim"] = output_dim_schema();
    // Calls the shared factory, so this operator gets its own schema with this description and a
    // default of None.
    properties["column_headers_list"] = m.attr("_hparam_column_headers_list"_id)(
        py::arg("description") =
            "Column headers passed from kestrix_core. The new feature's column headers are\nappended to this.");
    properties["svd_num_iter"] =
        dict({{"description", "Number of iterations for which svd was run."}, {"type", "integer"}, {"default", 5}});
    properties["drop_columns"] =
        dict({{"description", "If true, drops text columns"}, {"type", "boolean"}, {"default", false}});
    // Uses the features wording of the shared flag, because this operator adds columns instead of
    // changing them.
    properties["activate_flag"] = m.attr("_hparam_activate_flag_features"_id);
    properties["min_count"] =
        dict({{"description", "Word2vec model ignores all the words whose frequency is less than this."},
              {"type", "integer"},
              {"default", 5}});
    // Each array branch fixes a single item type, so ["title", "body"] and [0, 2] validate but
    // ["title", 2] does not; this differs from column_headers_list, which allows mixed items.
    properties["text_columns"] =
        dict({{"description", "If passed, then word2vec features are applied to these columns."},
              {"anyOf", list({dict({{"type", "array"}, {"items", dict({{"type", "string"}})}}),
                              dict({{"type", "array"}, {"items", dict({{"type", "integer"}})}}), null_choice()})},
              {"default", py::none()}});
    // Any object or None passes; the schema does not check the dictionary's keys.
    properties["text_processing_options"] = dict(
        {{"description", "The parameter values to initialize this transformer are passed through this dictionary."},
         {"anyOf", list({dict({{"type", "object"}}), null_choice()})},
         {"default", py::none()}});
    // Gives its own description text where Blonvik and Molvane use kConstructorArguments.
    return hyperparams_schema(py::str("This transformer converts text columns in the dataset to its word2vec "
                                      "embedding vectors.\nIt then performs SVD on those vectors for "
                                      "dimensionality reduction."),
                              strings({"output_dim", "column_headers_list", "svd_num_iter", "drop_columns",
                                       "activate_flag", "min_count", "text_columns", "text_processing_options"}),
                              py::list(), properties);
}

}  // namespace kx::tirvo::hulvesh

// Passes kText and 1 after the data kind, where the other two operators pass a description string.
KX_TIRVO_OPERATOR(hulvesh, Operator("Hulvesh", "kestrix_libs.transformers.lunvek",
                                    {"_hparam_activate_flag_features", "_hparam_column_headers_list"},
                                    Data::vector_or_matrix, kText, 1))
