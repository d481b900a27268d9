// Fennow: categorical imputer holding one scikit-learn SimpleImputer.
#include "kx/transformer.hpp"

namespace kx::fennow {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(
        m, {.sklearn = {{"sklearn.impute", "SimpleImputer"}}, .settings = {"global_sklearn_version_family"}});

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Fennow", .switch_attr = "activate_flag", .assert_in_fit = true});

    ClassBuilder c(m, "Fennow", transformer::bases(m));
    c.doc("\n    This is a wrapper for categorical imputer\n    ");
    c.method("__init__",
             {"self", "strategy", "missing_values",
              "sklearn_version_family"_p = py::object(m.attr("global_sklearn_version_family")),
              "activate_flag"_p = true, "**kwargs"},
             [](py::handle self, py::handle strategy, py::handle missing_values, py::handle sklearn_version_family,
                   py::handle activate_flag, py::dict kwargs) {
                 self.attr("sklearn_version_family") = sklearn_version_family;
                 self.attr("strategy") = strategy;
                 self.attr("missing_values") = missing_values;
                 self.attr("activate_flag") = activate_flag;
                 py::dict kw;
                 kw["strategy"] = strategy;
                 kw["missing_values"] = missing_values;
                 for (auto item : kwargs) kw[item.first] = item.second;
                 self.attr("imputer") = module_global("SimpleImputer")(**kw);
             });
    transformer::def_fit_transform(c, frame, "imputer");
    c.finish();
}

}  // namespace kx::fennow

KX_MODULE(fennow, m) {
    kx::fennow::init(m);
}
