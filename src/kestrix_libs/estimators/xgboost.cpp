// The package's XGBoost classifier: xgboost's own classifier trained on the
// positions of the labels, so any labels (text, 3/7/9, booleans) can be used;
// the fitted label encoder maps positions back.
#include "kx/core.hpp"
#include "kx/imports.hpp"

using namespace pybind11::literals;

KX_MODULE(xgboost, m) {
    using namespace kx;
    // An absolute import: the library itself, not this module.
    py::object base = import_module("xgboost").attr("XGBClassifier"_id);
    kx::imports(m, "from sklearn.preprocessing import LabelEncoder");

    ClassBuilder c(m, "XGBClassifier", py::make_tuple(base));
    c.doc(R"(xgboost's classifier fitted on label positions; `_le_transformer` maps them back to the labels.

    Any labels can be used: text, booleans, or numbers that are not ``0 .. k-1``.

    Parameters
    ----------
    objective : str, default="binary:logistic"
        The learning objective, as xgboost takes it.
    **kwargs
        The parameters of xgboost's ``XGBClassifier`` (``n_estimators``,
        ``max_depth``, ``learning_rate``, ...), unchanged.

    Attributes
    ----------
    classes_ : ndarray
        The labels, in the order of ``predict_proba``'s columns.
    n_classes_ : int
        The number of labels.
    )");
    auto cls = c.ref();
    // xgboost checks the positions it is fitted on against `classes_`, so the
    // label encoder joins the instance only once the booster is fitted.
    c.method("fit", {"self", "X", "y", "**kwargs"}, [cls](py::handle self, py::handle X, py::handle y, py::dict kw) {
        py::object le = module_global("LabelEncoder"_id)().attr("fit"_id)(y);
        py::dict state = self.attr("__dict__"_id);
        py::object previous = state.attr("pop"_id)("_le_transformer", py::none());
        try {
            builtin("super")(*cls, self).attr("fit"_id)(X, le.attr("transform"_id)(y), **kw);
        } catch (...) {
            if (!previous.is_none()) state["_le_transformer"] = previous;
            throw;
        }
        state["_le_transformer"] = le;
        return py::reinterpret_borrow<py::object>(self);
    }).doc(R"(Fit the booster on the positions of the labels of ``y``; returns self.

Keyword arguments go to xgboost's ``fit``. The label encoder is kept in ``_le_transformer``.)");
    // The labels `predict` returns, in the order of predict_proba's columns
    // (scorers and calibration look labels up here); the positions while no
    // encoder is fitted.
    c.property("classes_", [cls](py::handle self) -> py::object {
        py::dict state = self.attr("__dict__"_id);
        if (state.contains("_le_transformer")) return state["_le_transformer"].attr("classes_"_id);
        return builtin("super")(*cls, self).attr("classes_"_id);
    }).doc("The labels, in the order of ``predict_proba``'s columns; the label positions before ``fit``.");
    c.method("predict", {"self", "X", "**kwargs"}, [cls](py::handle self, py::handle X, py::dict kw) {
        py::object sup = builtin("super")(*cls, self);
        py::object pos = sup.attr("predict"_id)(X, **kw);
        // Raw margins are not positions.
        if (kw.contains("output_margin") && truthy(kw["output_margin"])) return pos;
        return self.attr("_le_transformer"_id).attr("inverse_transform"_id)(pos);
    }).doc("The predicted labels of ``X``; raw margins when ``output_margin`` is true.");
    c.finish();
}
