// Nustrel: StandardScaler that can be switched off.
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/transformer.hpp"

namespace kx::nustrel {

using transformer::Frame;

namespace {

// Builds the inner StandardScaler from the three num_scaler_* attributes as they stand when it is
// called, so it must run after __init__ has stored them. The constructor calls it through
// build_inner, and def_fit_transform is handed it too, so the scaler can be rebuilt from the
// current parameters at fit.
transformer::Inner scaler_of(py::handle self) {
    py::dict kw;
    kw["copy"] = self.attr("num_scaler_copy"_id);
    kw["with_mean"] = self.attr("num_scaler_with_mean"_id);
    kw["with_std"] = self.attr("num_scaler_with_std"_id);
    return {module_global("StandardScaler"_id), kw};
}

}  // namespace

void init(py::module_ &m) {
    // Binds StandardScaler from sklearn.preprocessing into the module, which lets the
    // module_global lookup in scaler_of find it.
    transformer::bind_common_names(m, {.sklearn = {{"sklearn.preprocessing", "StandardScaler"}}, .settings = {}});

    // One Frame is shared through a shared_ptr by the fit and transform that def_fit_transform
    // defines. use_scaler_flag is the attribute the frame reads to decide whether the scaler acts
    // at all.
    auto frame = std::make_shared<Frame>(
        m, transformer::Options{
               .word = "Nustrel", .switch_attr = "use_scaler_flag", .assert_in_fit = true, .fit_lines = false});

    ClassBuilder c(m, "Nustrel", transformer::bases(m));
    c.doc(shared_doc(R"(
    Optional StandardScaler: acts as StandardScaler() when use_scaler_flag is
    true, otherwise returns the input array unchanged.

    Parameters
    ----------
    use_scaler_flag : bool, default=True
        Whether to standardise; when false, ``fit`` only records the feature count and
        ``transform`` returns ``X`` unchanged.
    num_scaler_copy : bool, default=True
        The inner ``StandardScaler``'s ``copy``.
    num_scaler_with_mean : bool, default=True
        The inner ``StandardScaler``'s ``with_mean``.
    num_scaler_with_std : bool, default=True
        The inner ``StandardScaler``'s ``with_std``.
    **kwargs
        Not used: each one is named in a UserWarning.

    Attributes
    ----------
    scaler : StandardScaler
        The inner scaler, built by the constructor (while ``use_scaler_flag`` is true)
        and fitted by ``fit``.
    %(fitted_width_notes)s
    )"));
    // The scaler's options are declared keyword parameters, so that get_params,
    // set_params and clone carry them; other keywords are still ignored.
    c.method("__init__",
             {"self", "use_scaler_flag"_p = true, "*", "num_scaler_copy"_p = true, "num_scaler_with_mean"_p = true,
              "num_scaler_with_std"_p = true, "**kwargs"},
             [](py::handle self, py::handle use_scaler_flag, py::handle copy, py::handle with_mean,
                py::handle with_std, py::dict kwargs) {
                 // All four values are stored under their parameter names. scaler_of reads them
                 // back by those names, so these assignments must come before the build below.
                 self.attr("use_scaler_flag"_id) = use_scaler_flag;
                 self.attr("num_scaler_copy"_id) = copy;
                 self.attr("num_scaler_with_mean"_id) = with_mean;
                 self.attr("num_scaler_with_std"_id) = with_std;
                 // The scaler is built only when the flag is truthy at construction. With the flag
                 // false, no scaler attribute is set here.
                 if (truthy(self.attr("use_scaler_flag"_id)))
                     transformer::build_inner(self, "scaler"_id, scaler_of(self));
                 // Unknown keywords are neither stored nor rejected: each one only produces a
                 // warning that names it and its value.
                 for (auto item : kwargs)
                     args::warn("Nustrel: keyword argument " + str(item.first) + "=" + args::shown(item.second) +
                                " is ignored: Nustrel has no such option (its options are use_scaler_flag, "
                                "num_scaler_copy, num_scaler_with_mean, num_scaler_with_std)");
             });
    // The fit and transform are defined around the "scaler" attribute, with scaler_of as the way
    // to rebuild it.
    transformer::def_fit_transform(c, frame, "scaler"_id, scaler_of)
        .doc(R"(Fit the inner StandardScaler on ``X`` with the current parameters; returns self.

Does nothing but record the feature count while ``use_scaler_flag`` is false.)",
             shared_doc(R"(Standardise ``X`` with the fitted scaler.

Returns ``X`` unchanged while ``use_scaler_flag`` is false.

%(feature_count_raises)s)"));
    // The fit_transform is added to the finished class, after the fit and transform it relies on
    // exist.
    transformer::def_direct_fit_transform(c.finish());
}

}  // namespace kx::nustrel

KX_MODULE(nustrel, m) {
    kx::nustrel::init(m);
}
