// ONNX export of the batched tree-ensemble regressor: shape calculator and
// converter, registered with skl2onnx at import (skl2onnx parses it).
#include "margin_chain.hpp"

namespace kx::glavent {

using ensembles::attr_or;
using ensembles::Chain;
using ensembles::fitted_number;
using ensembles::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    converter::import_sub_estimator_graph(m);
    kx::imports(m,
                "from skl2onnx.common.data_types import guess_proto_type",
                "from skl2onnx.proto import onnx_proto",
                "from quobel import BatchedTreeEnsembleRegressor");
}

void convert(py::handle scope, py::handle op, py::handle container) {
    Chain g(scope, op, container);
    py::object model = op.attr("raw_operator"_id);
    py::object out = op.attr("outputs"_id)[py::int_(0)].attr("full_name"_id);
    py::object fitted = attr_or(model, "base_ensemble_fitted_", py::bool_(false));
    if (truthy(fitted)) {
        g.delegate(fitted, lst(out));
        return;
    }
    py::object base_score = fitted_number(model, "base_score_");
    py::object ensembles = attr_or(model, "ensembles_", py::none());
    py::object lr = fitted_number(model, "learning_rate");

    py::object margin = g.margin_start(py::list(), lst(base_score), py::int_(1));
    py::object learning_rate = g.scalar("learning_rate", lr);
    for (py::handle ensemble : ensembles) margin = g.accumulate(margin, learning_rate, g.sub_ensemble(ensemble));
    g.squeeze_rows(margin, out);
}

// The output gets its [N] shape: without one the model fails the checker.
void shape_calculator(py::handle op) {
    py::object n = op.attr("inputs"_id)[py::int_(0)].attr("type"_id).attr("shape"_id)[py::int_(0)];
    py::object out = op.attr("outputs"_id)[py::int_(0)];
    out.attr("type"_id) = out.attr("type"_id).attr("__class__"_id)(lst(n));
}

}  // namespace kx::glavent

KX_CONVERTER_MODULE(glavent, kx::glavent,
                    {.model = "BatchedTreeEnsembleRegressor",
                     .alias = "KestrixLibsBatchedTreeEnsembleRegressor",
                     .shape = {"glavent_shape_calculator", shape_calculator},
                     .convert = {"glavent_converter", convert},
                     .signature = Signature::bare})
