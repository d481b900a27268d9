// Operator Molvane: date columns detected and expanded into features. The
// wrapped class is bound at load as `model_to_be_wrapped`, since `Molvane`
// names the operator.
#include "kx/imports.hpp"
#include "wrapper.hpp"

namespace kx::tirvo::molvane {

// A data frame reaches the wrapped class as the array of its values.
py::object plain(py::handle X) {
    // pd is looked up at call time through module_global, so it relies on imports having bound
    // pandas as pd. Only DataFrame instances are converted; arrays, lists and other inputs go
    // through unchanged.
    if (isinstance_of(X, module_global("pd"_id).attr("DataFrame"_id))) return X.attr("to_numpy"_id)();
    return py::reinterpret_borrow<py::object>(X);
}

void def_impl(py::module_ &m) {
    // The builder collects the methods below and only takes effect at c.finish(), so every method
    // must be added before that call.
    ClassBuilder c(m, "_MolvaneImpl");
    c.without_metadata_routing();  // an operator implementation: its methods are the operator's
    // The keyword init names model_to_be_wrapped, which is the name that imports binds the wrapped
    // class to.
    def_keyword_init(c, "model_to_be_wrapped");
    // y defaults to None and is forwarded unconverted; only X goes through plain, so a pandas y
    // reaches the wrapped fit as it is.
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::handle self, py::handle X, py::handle y) {
        py::object data = plain(X);
        return forward_fit(self, data, y);
    });
    // transform applies the same conversion as fit, so the wrapped class sees arrays in both calls
    // when given data frames.
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        py::object data = plain(X);
        return forward_transform(self, data);
    });
    c.finish();
}

py::dict null_or(py::dict first) {
    return dict({{"anyOf", list({std::move(first), null_choice()})}});
}

py::dict hyperparams(py::module_ &m) {
    // These 15 strings are the allowed items of options, for example ["Year", "Month"]; "all" is
    // listed among them.
    py::list options =
        strings({"all", "Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp",
                 "DayOfWeek", "DayOfMonth", "Hour", "DayOfYear", "Week", "Month", "Year", "Second", "Minute"});
    py::dict properties;
    // Indices must be integers of at least 0, so [0, 3] validates and [-1] fails; None is the
    // default.
    properties["date_column_indices"] =
        dict({{"description",
               "List specifying indexes for date columns. Providing one omits automatic date column detection in fit() "
               "call"},
              {"anyOf", list({dict({{"type", "array"}, {"items", dict({{"type", "integer"}, {"minimum", 0}})}}),
                              null_choice()})},
              {"default", py::none()}});
    properties["options"] =
        dict({{"description",
               "List containing the types of new feature columns to add for each detected datetime column.\n"
               "Default is None, in this case all the above options are applied"},
              {"anyOf", list({dict({{"type", "array"}, {"items", dict({{"enum", options}})}}), null_choice()})},
              {"default", py::none()}});
    properties["delete_source_columns"] =
        dict({{"description", "Flag determining whether the original date columns will be deleted or not."},
              {"type", "boolean"},
              {"default", true}});
    // Calls the same factory as Hulvesh, but with this operator's description.
    properties["column_headers_list"] = m.attr("_hparam_column_headers_list"_id)(
        py::arg("description") = "List containing the column names of the input array");
    // The value is a vector or None, and None is the default.
    properties["missing_values_reference_list"] =
        dict({{"description", "List containing missing values of the input array"},
              {"anyOf", list({vector(), null_choice()})},
              {"default", py::none()}});
    properties["activate_flag"] = m.attr("_hparam_activate_flag_active"_id);
    properties["float32_processing_flag"] =
        dict({{"description", "Flag that determines whether timestamps will be float32-compatible."},
              {"type", "boolean"},
              {"default", true}});
    return hyperparams_schema(py::str(kConstructorArguments),
                              strings({"options", "delete_source_columns", "column_headers_list",
                                       "missing_values_reference_list", "activate_flag", "float32_processing_flag"}),
                              py::list(), properties);
}

// tirvo and pandas; the wrapped class under its own name.
void imports(py::module_ &m) {
    // import_tirvo runs first, then pandas is bound as pd for plain, and the chorvel class as
    // model_to_be_wrapped.
    import_tirvo(m);
    kx::imports(m, "import pandas as pd",
                "from kestrix_libs.transformers.date_time.chorvel import Molvane as model_to_be_wrapped");
}

}  // namespace kx::tirvo::molvane

// imported_by attaches molvane::imports to this operator, which binds the names that plain and the
// keyword init depend on.
KX_TIRVO_OPERATOR(molvane,
                  Operator("Molvane", "kestrix_libs.transformers.date_time.chorvel",
                           {"_hparam_activate_flag_active", "_hparam_column_headers_list"}, Data::vector_or_matrix,
                           "Detects date columns on an input array and adds new feature columns for each detected date "
                           "column.")
                      .imported_by(molvane::imports))
