// Fennow: categorical imputer holding one scikit-learn SimpleImputer.
#include "kx/transformer.hpp"

namespace kx::fennow {

using transformer::Frame;

void init(py::module_ &m) {
    bind_from(m, "time", "time");
    bind_from(m, "sklearn.base", "BaseEstimator");
    bind_from(m, "sklearn.base", "TransformerMixin");
    bind_from(m, "sklearn.impute", "SimpleImputer");
    bind_from(m, "sklearn.utils", "check_array");
    for (const char *name : {"debug_timings", "debug_transform_return", "global_sklearn_version_family", "logger"})
        bind_from(m, transformer::debug_module, name);

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Fennow", .switch_attr = "activate_flag", .assert_in_fit = true});

    ClassBuilder c(m, "Fennow", transformer::bases(m));
    c.doc("\n    This is a wrapper for categorical imputer\n    ");
    c.method("__init__",
             {"self", "strategy", "missing_values",
              "sklearn_version_family"_p = py::object(m.attr("global_sklearn_version_family")),
              "activate_flag"_p = true, "**kwargs"},
             [](Args &a) -> py::object {
                 py::handle self = a[0];
                 self.attr("sklearn_version_family") = a[3];
                 self.attr("strategy") = a[1];
                 self.attr("missing_values") = a[2];
                 self.attr("activate_flag") = a[4];
                 py::dict kw;
                 kw["strategy"] = a[1];
                 kw["missing_values"] = a[2];
                 for (auto item : py::reinterpret_borrow<py::dict>(a[5])) kw[item.first] = item.second;
                 self.attr("imputer") = module_global("SimpleImputer")(**kw);
                 return py::none();
             });
    c.method("fit", {"self", "X", "y"_p = py::none()}, [frame](Args &a) {
        py::handle self = a[0], X = a[1], y = a[2];
        return frame->fit(self, X, [&] { self.attr("imputer").attr("fit")(X, y); });
    });
    c.method("transform", {"self", "X"}, [frame](Args &a) {
        py::handle self = a[0], X = a[1];
        return frame->transform(self, X, [&] { return self.attr("imputer").attr("transform")(X); });
    });
    c.finish();
}

}  // namespace kx::fennow

KX_MODULE(fennow, m) {
    kx::fennow::init(m);
}
