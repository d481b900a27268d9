// ONNX parser, shape calculator and converter of the date transformer Molvane.
//
// The parser learns the new feature names from a dry run of the date
// function (no data); the converter joins the date columns, computes every
// feature in one "ApplyDateAggregations" node and splits its result.
#include "../columns.hpp"

namespace kx::chorvel_converter {

using namespace converter::column_helpers;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "import numpy as np",
                "from onnxconverter_common import apply_concat, apply_identity",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from skl2onnx.common.data_types import DoubleTensorType",
                "from skl2onnx.proto import onnx_proto",
                "from kestrix_libs.transformers.date_time.chorvel import Molvane",
                "from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations");
}

const char *const valid_options[] = {
    "all",  "Datetime",  "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year",  "Month",
    "Week", "DayOfYear", "DayOfMonth",           "DayOfWeek",       "Hour",      "Minute",         "Second"};

// None stands for every option, as in the transformer.
py::object options_of(py::handle raw) {
    py::object options = raw.attr("options"_id);
    return options.is_none() ? py::object(lst(py::str("all"))) : options;
}

// Without a valid option no feature exists, and the date texts would pass
// through as if they were numbers: refuse the conversion instead.
void require_valid_option(py::handle options) {
    for (const char *o : valid_options)
        if (contains(options, py::str(o))) return;
    py::list names;
    for (const char *o : valid_options) names.append(py::str(o));
    raise_value_error("Molvane: no valid date option in " + plain_repr(options) + "; valid options: " + kx::repr(names));
}

py::object dry_run(py::handle indices, py::handle options, py::handle delete_source, py::handle headers,
                   py::handle float32_flag) {
    py::object res = module_global("apply_date_aggregations"_id)(
        py::arg("X") = py::none(), py::arg("date_column_indices") = indices, py::arg("options") = options,
        py::arg("delete_source_columns") = delete_source, py::arg("column_headers_list") = headers,
        py::arg("float32_processing_flag") = float32_flag);
    py::tuple pair(res);
    if (pair.size() != 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return pair[1];
}

// The date columns the transformer's fit chose (kept apart from its
// parameter); an object fitted before that has them in the parameter.
py::object date_indices(py::handle raw) {
    if (py::hasattr(raw, "date_column_indices_"_id)) return raw.attr("date_column_indices_"_id);
    return raw.attr("date_column_indices"_id);
}

void declare(py::handle scope, py::handle op, py::handle raw_name, py::handle type) {
    op.attr("outputs"_id).attr("append"_id)(scope.attr("declare_local_variable"_id)(raw_name, py::arg("type") = type));
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    py::object op = local_operator(scope, model, inputs);
    py::object raw = op.attr("raw_operator"_id);
    if (!truthy(raw.attr("activate_flag"_id))) {
        for (py::handle v : op.attr("inputs"_id)) declare(scope, op, v.attr("full_name"_id), v.attr("type"_id));
        one_column_or_copied_widths(op, false);  // an open input width becomes the count it stands for
        return outputs_copy(op);
    }
    require_one_column_inputs("Molvane", op);
    py::object indices = date_indices(raw);
    py::list filtered;
    py::ssize_t i = 0;
    for (py::handle v : inputs) {
        bool dropped = contains(indices, py::int_(i++)) && truthy(raw.attr("delete_source_columns"_id));
        if (!dropped) filtered.append(v);
    }
    py::object options = options_of(raw);
    if (truthy(indices)) require_valid_option(options);
    py::object headers = raw.attr("column_headers_list"_id);
    py::object new_headers = dry_run(indices, options, raw.attr("delete_source_columns"_id),
                                     truthy(headers) ? headers : py::object(op.attr("input_full_names"_id)),
                                     raw.attr("float32_processing_flag"_id));
    py::ssize_t n_new = py::len(new_headers);
    py::object selected;
    {
        py::list all;
        for (py::ssize_t k = 0; k < n_new; ++k) all.append(k);
        selected = all;
    }
    if (truthy(headers) && n_new != static_cast<py::ssize_t>(py::len(headers))) {
        selected = raw.attr("jostrel"_id).attr("columns_indices_list"_id);
        py::list picked;
        for (py::handle k : selected) picked.append(new_headers[k]);
        if (picked.size() != py::len(headers)) {
            raw.attr("new_column_headers_list"_id) = picked;
            raw.attr("columns_added_flag"_id) = true;
        } else {
            raw.attr("new_column_headers_list"_id) = headers;
            raw.attr("columns_added_flag"_id) = false;
        }
    } else {
        raw.attr("new_column_headers_list"_id) = n_new ? new_headers : headers;
        raw.attr("columns_added_flag"_id) = false;
    }
    py::ssize_t end_of_basic = py::len(op.attr("inputs"_id));
    if (truthy(raw.attr("delete_source_columns"_id))) end_of_basic -= py::len(indices);
    i = 0;
    for (py::handle v : filtered)
        if (contains(selected, py::int_(i++))) declare(scope, op, v.attr("full_name"_id), v.attr("type"_id));
    py::object double_type = module_global("DoubleTensorType"_id);
    for (py::ssize_t k = end_of_basic; k < n_new; ++k) {
        if (!contains(selected, py::int_(k))) continue;
        py::list shape;
        shape.append(py::none());
        shape.append(1);
        declare(scope, op, new_headers[py::int_(k)], double_type(shape));
    }
    one_column_or_copied_widths(op, true);  // kept columns are one column each, also where declared open
    return outputs_copy(op);
}

void identity(py::handle scope, py::handle from, py::handle to, py::handle container) {
    module_global("apply_identity"_id)(scope, lst(from), lst(to), container);
}

py::object string_initializer(py::handle scope, py::handle container, py::handle options) {
    py::object arr = module_global("np"_id).attr("array"_id)(options);
    py::object name = scope.attr("get_unique_variable_name"_id)("options");
    py::list content;
    for (py::handle o : arr.attr("ravel"_id)().attr("tolist"_id)()) content.append(py::str(o));
    container.attr("add_initializer"_id)(name, module_global("onnx_proto"_id).attr("TensorProto"_id).attr("STRING"_id),
                                      py::list(arr.attr("shape"_id)), content);
    return name;
}

// The transformer's missing-value markers that a date text can equal (texts
// only: a cell equals a marker by Python equality), as a text initializer.
// The transform reads a listed cell as missing even where it reads as a date.
py::object markers_initializer(py::handle scope, py::handle container, py::handle raw) {
    py::object markers = raw.attr("missing_values_reference_list"_id);
    py::list texts;
    if (markers.is_none()) {
        for (const char *s : {"?", "", "-"}) texts.append(py::str(s));
    } else {
        for (py::handle m : markers)
            if (PyUnicode_Check(m.ptr())) texts.append(py::str(m));
    }
    py::object name = scope.attr("get_unique_variable_name"_id)("missing_values_reference_list");
    container.attr("add_initializer"_id)(name, module_global("onnx_proto"_id).attr("TensorProto"_id).attr("STRING"_id),
                                      lst(py::len(texts)), texts);
    return name;
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::list inputs(op.attr("inputs"_id));
    py::list outputs(op.attr("outputs"_id));
    py::object raw = op.attr("raw_operator"_id);
    if (!truthy(raw.attr("activate_flag"_id))) {
        for (size_t i = 0; i < inputs.size(); ++i)
            identity(scope, inputs[i].attr("full_name"_id), outputs[i].attr("full_name"_id), container);
        return;
    }
    require_one_column_inputs("Molvane", op);
    // Kept columns are wired by name: the parser names each after its input,
    // so a selection that drops columns cannot shift them.
    py::dict by_name;
    for (py::handle v : inputs) by_name[v.attr("full_name"_id)] = v;
    py::list features;  // outputs that are new date features
    for (py::handle out : outputs) {
        py::object raw_name = out.attr("raw_name"_id);
        if (by_name.contains(raw_name))
            identity(scope, by_name[raw_name].attr("full_name"_id), out.attr("full_name"_id), container);
        else
            features.append(out);
    }
    // The date columns in the order of date_column_indices, which is the
    // order the feature names follow.
    py::object indices = date_indices(raw);
    py::list date_inputs, date_names;
    for (py::handle j : indices) {
        py::object v = inputs[j];
        date_inputs.append(v);
        date_names.append(v.attr("full_name"_id));
    }
    if (date_inputs.empty()) return;

    py::object options = options_of(raw);
    py::object options_name = string_initializer(scope, container, options);
    py::object concat_name = scope.attr("get_unique_variable_name"_id)("concat_date");
    module_global("apply_concat"_id)(scope, date_names, concat_name, container, py::arg("axis") = 1);
    py::object transformed = scope.attr("get_unique_variable_name"_id)("date_transformed");
    py::list node_inputs;
    node_inputs.append(concat_name);
    node_inputs.append(options_name);
    node_inputs.append(markers_initializer(scope, container, raw));
    container.attr("add_node"_id)(
        "ApplyDateAggregationsWithMarkers", node_inputs, transformed, py::arg("op_domain") = "ai.onnx.contrib",
        py::arg("op_version") = 1, py::arg("one_timestamp_type_flag") = "True",
        py::arg("float32_processing_flag") = truthy(raw.attr("float32_processing_flag"_id)) ? "True" : "");

    py::object headers = raw.attr("column_headers_list"_id);
    py::object date_headers;
    if (truthy(headers)) {
        py::list picked;
        for (py::handle j : indices) picked.append(headers[j]);
        date_headers = picked;
    } else {
        date_headers = date_names;
    }
    py::list positions;
    for (size_t k = 0; k < date_inputs.size(); ++k) positions.append(k);
    py::list names(dry_run(positions, options, py::bool_(true), date_headers, raw.attr("float32_processing_flag"_id)));
    py::list parts;
    for (py::handle h : names) parts.append(scope.attr("get_unique_variable_name"_id)(add(py::str("temp_"), py::str(h))));
    if (py::cast<int>(container.attr("target_opset"_id)) >= 18)
        container.attr("add_node"_id)("Split", transformed, parts, py::arg("axis") = 1,
                                   py::arg("num_outputs") = py::len(parts));
    else
        container.attr("add_node"_id)("Split", transformed, parts, py::arg("axis") = 1);
    for (py::handle out : features) {
        py::object index = names.attr("index"_id)(out.attr("raw_name"_id));
        identity(scope, parts[index], out.attr("full_name"_id), container);
    }
}

}  // namespace kx::chorvel_converter

KX_CONVERTER_MODULE(chorvel, kx::chorvel_converter,
                    {.model = "Molvane",
                     .shape = {"molvane_shape_calculator"},
                     .convert = {"molvane_converter", convert},
                     .parser = {"molvane_parser", parse}})
