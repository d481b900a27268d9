// Nustrel: StandardScaler that can be switched off at construction.
#include "kx/transformer.hpp"

namespace kx::nustrel {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(m, {.sklearn = {{"sklearn.preprocessing", "StandardScaler"}}, .settings = {}});

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{
               .word = "Nustrel", .switch_attr = "use_scaler_flag", .assert_in_fit = true, .fit_lines = false});

    ClassBuilder c(m, "Nustrel", transformer::bases(m));
    c.doc(
        "\n    Optional StandardScaler: acts as StandardScaler() when use_scaler_flag is\n"
        "    true, otherwise returns the input array unchanged.\n    ");
    c.method("__init__", {"self", "use_scaler_flag"_p = true, "**kwargs"},
             [](py::handle self, py::handle use_scaler_flag, py::dict kwargs) {
                 self.attr("use_scaler_flag") = use_scaler_flag;
                 if (!truthy(self.attr("use_scaler_flag"))) return;
                 auto option = [&](const char *name) {
                     py::str key(name);
                     self.attr(name) = kwargs.contains(key) ? py::object(kwargs[key]) : py::object(py::bool_(true));
                 };
                 option("num_scaler_copy");
                 option("num_scaler_with_mean");
                 option("num_scaler_with_std");
                 self.attr("scaler") =
                     module_global("StandardScaler")(py::arg("copy") = self.attr("num_scaler_copy"),
                                                py::arg("with_mean") = self.attr("num_scaler_with_mean"),
                                                py::arg("with_std") = self.attr("num_scaler_with_std"));
             });
    transformer::def_fit_transform(c, frame, "scaler");
    c.finish();
}

}  // namespace kx::nustrel

KX_MODULE(nustrel, m) {
    kx::nustrel::init(m);
}
