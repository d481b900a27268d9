// KestrixTransformer: the abstract root of the package's column transformers.
// It supplies the transformer convention fit_transform = fit, then transform.
#include "kx/class_helpers.hpp"
#include "kx/imports.hpp"

namespace kx::hostrane {

void init(py::module_ &m) {
    kx::imports(m, "import abc", "from sklearn.base import TransformerMixin");

    ClassBuilder c = abstract_class(m, "KestrixTransformer",
                                    "Base of the package's transformers: fit learns, transform derives, fit_transform "
                                    "does both.",
                                    py::make_tuple(m.attr("TransformerMixin"_id)));
    c.method("fit_transform", {"self", "X", "y"_p = py::none(), "**fit_params"},
             [](py::handle self, py::handle X, py::handle y, py::dict fit_params) {
                 // Like the scikit-learn convention: y is passed on only when given.
                 py::object fitted = y.is_none() ? self.attr("fit"_id)(X, **fit_params)
                                                 : self.attr("fit"_id)(X, y, **fit_params);
                 return fitted.attr("transform"_id)(X);
             })
        .doc("Fit to X, then return the transformed X.");
    c.finish();
}

}  // namespace kx::hostrane

KX_MODULE(hostrane, m) {
    kx::hostrane::init(m);
}
