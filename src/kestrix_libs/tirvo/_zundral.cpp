// Hyperparameter schemas that several operator wrappers share. The mappings
// are single objects: every wrapper that uses one holds this very object.
#include "wrapper.hpp"

namespace kx::tirvo::zundral {

namespace {

// Builds a schema whose value is either an array of `items` or None, with the given default;
// `items` is passed in, so callers choose the element schema.
py::dict strings_or_none(const char *description, py::object items, py::object fallback) {
    return dict({{"description", description},
                 {"anyOf", list({dict({{"type", "array"}, {"items", std::move(items)}}), null_choice()})},
                 {"default", std::move(fallback)}});
}

py::dict string_items() {
    return dict({{"type", "string"}});
}

// Each schema is stored as a module attribute; the operator files read them back with m.attr, and
// their Operator declarations list the names they use, such as _hparam_dtypes_list.
void def_mappings(py::module_ &m) {
    // Positions are integers with no lower bound in the schema, and the default is an empty list,
    // so no column is forced to stay.
    m.attr("_hparam_fs_cols_ids_must_keep"_id) =
        dict({{"description", "Positions of the input columns that are always kept."},
              {"type", "array"},
              {"items", dict({{"type", "integer"}})},
              {"default", py::list()}});
    // The schema sets only a minimum of 0, so any non-negative number passes: per the description,
    // 3 keeps three more columns, 0.25 keeps a quarter of the rest, and 0 keeps those above the
    // mean score.
    m.attr("_hparams_fs_additional_col_count_to_keep"_id) =
        dict({{"description",
               "How many further columns to keep, by score: a count from 1 up, a share of the other columns between "
               "0 and 1, or 0 to keep the columns that score above the mean score."},
              {"type", "number"},
              {"minimum", 0},
              {"default", 0}});
    // Only the two listed strings validate, and classification is assumed when the argument is
    // left out.
    m.attr("_hparams_fs_ptype"_id) = dict({{"description", "Kind of learning problem the target belongs to."},
                                        {"enum", strings({"classification", "regression"})},
                                        {"default", "classification"}});
    // The three activate flags differ only in their description text: Blonvik uses the unmodified
    // one, Molvane the active one, and Hulvesh the features one.
    m.attr("_hparam_activate_flag_unmodified"_id) =
        dict({{"description", "If False, transform() returns its input unmodified."},
              {"type", "boolean"},
              {"default", true}});
    m.attr("_hparam_activate_flag_active"_id) =
        dict({{"description", "If False, the transformer is not active and transform() returns its input."},
              {"type", "boolean"},
              {"default", true}});
    m.attr("_hparam_activate_flag_features"_id) =
        dict({{"description", "If False, no features are generated and transform() returns its input."},
              {"type", "boolean"},
              {"default", true}});
    // The value is a list of strings or None, and None is the default.
    m.attr("_hparam_dtypes_list"_id) = strings_or_none(
        "Type of each input column as kestrix_core infers it (such as `float_str`, `char_str`, `float_num`).",
        string_items(), py::none());
    // There is no type or default here; tirvoType Any is the only constraint on the value.
    m.attr("_hparams_tans_class"_id) =
        dict({{"description", "Estimator class of which one new instance is fitted per chosen column pair."},
              {"tirvoType", "Any"}});
    m.attr("_hparams_transformer_name"_id) =
        dict({{"description", "Name of the transform, used in its identity and in the names of the new columns."},
              {"anyOf", list({dict({{"type", "string"}}), null_choice()})}});
    // Marked transient with alwaysPrint, as is the schema built by _hparams_fun_pointer below.
    m.attr("_hparams_tgraph"_id) =
        dict({{"description", "Transformation-graph object of the feature-engineering search, or None."},
              {"tirvoType", "Any"},
              {"transient", "alwaysPrint"},
              {"default", py::none()}});
    m.attr("_hparams_apply_all"_id) =
        dict({{"description", "Kept for the feature-engineering search; the transform itself does not read it."},
              {"type", "boolean"},
              {"default", true}});
    m.attr("_hparams_col_names"_id) = strings_or_none("Names of the input columns.", string_items(), py::none());
    m.attr("_hparam_col_dtypes"_id) = strings_or_none("Dtype names of the input columns.", string_items(), py::none());
    // Unlike the three mappings above, the items here are objects or None rather than strings.
    m.attr("_hparams_col_as_json_objects"_id) =
        strings_or_none("Lineage descriptors of the input columns; None entries are built from the column names.",
                        dict({{"anyOf", list({dict({{"type", "object"}}), null_choice()})}}), py::none());
}

// Unlike the mappings, these are factories: each call builds a new schema around the caller's
// description, so Hulvesh and Molvane get separate column-header schemas with different wording.
void def_functions(py::module_ &m) {
    // minItems 1 means an empty list fails validation, and there is no None branch or default.
    def(m, "_hparams_datatypes", {"description"}, [](py::handle description) {
        return dict({{"description", py::reinterpret_borrow<py::object>(description)},
                     {"type", "array"},
                     {"items", string_items()},
                     {"minItems", 1}});
    });
    // The value is a vector or None, with no default set.
    def(m, "_hparams_feat_constraints", {"description"}, [](py::handle description) {
        return dict({{"description", py::reinterpret_borrow<py::object>(description)},
                     {"anyOf", list({vector(), null_choice()})}});
    });
    def(m, "_hparams_fun_pointer", {"description"}, [](py::handle description) {
        return dict({{"description", py::reinterpret_borrow<py::object>(description)},
                     {"tirvoType", "Any"},
                     {"transient", "alwaysPrint"}});
    });
    def(m, "_hparam_column_headers_list", {"description"}, [](py::handle description) {
        // Each header may be a string or an integer, so a mixed list such as ["age", 3] validates.
        py::dict header = dict({{"anyOf", list({dict({{"type", "string"}}), dict({{"type", "integer"}})})}});
        return dict({{"description", py::reinterpret_borrow<py::object>(description)},
                     {"anyOf", list({dict({{"type", "array"}, {"items", header}}), null_choice()})},
                     {"default", py::none()}});
    });
}

}  // namespace

}  // namespace kx::tirvo::zundral

// Both groups are registered when the module loads; neither reads the other, so their order does
// not matter.
KX_MODULE(_zundral, m) {
    kx::tirvo::zundral::def_mappings(m);
    kx::tirvo::zundral::def_functions(m);
}
