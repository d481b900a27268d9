// Fennow: categorical imputer holding one scikit-learn SimpleImputer.
#include "kx/docs.hpp"
#include "kx/sklearn_release.hpp"
#include "kx/transformer.hpp"

namespace kx::fennow {

using transformer::Frame;

namespace {

// The constructor's extra keywords are the imputer's own options; their names
// are kept here so that get_params reports them and a clone gets them back.
constexpr const char *options_attr = "_imputer_options";

// The attribute is set only when the constructor received extra keywords, so an instance without
// them reads as an empty tuple.
py::tuple option_names(py::handle self) {
    return py::tuple(py::getattr(self, options_attr, py::tuple()));
}

// The keywords are rebuilt from the current attribute values, so options changed through
// set_params after construction reach the imputer that fit builds. The result pairs SimpleImputer
// with those keywords.
transformer::Inner imputer_of(py::handle self) {
    py::dict kw;
    kw["strategy"] = self.attr("strategy"_id);
    kw["missing_values"] = self.attr("missing_values"_id);
    for (py::handle name : option_names(self)) kw[name] = self.attr(name);
    sklearn_release::keep_empty_as_before(kw);  // "constant" fills the columns all missing at fit
    return {module_global("SimpleImputer"_id), kw};
}

// BaseEstimator's parameters, then the imputer options given to the
// constructor, nested ones included as BaseEstimator reports them.
py::object get_params(const std::shared_ptr<py::object> &cls, py::handle self, py::handle deep) {
    // `cls` is the class object captured at definition. BaseEstimator reports only the parameters
    // named in __init__'s signature, so the **kwargs options are added below.
    py::dict out = builtin("super")(*cls, self).attr("get_params"_id)(py::arg("deep") = deep);
    for (py::handle name : option_names(self)) {
        py::object value = self.attr(name);
        // A class also has a `get_params` attribute, but calling it unbound would fail, so types
        // are skipped. Example: an option `est` whose value reports {"alpha": 1} adds "est__alpha"
        // = 1.
        if (truthy(deep) && py::hasattr(value, "get_params"_id) && !isinstance_of(value, builtin("type"))) {
            py::dict nested = value.attr("get_params"_id)();
            for (auto item : nested) out[add(add(name, py::str("__")), item.first)] = item.second;
        }
        // The option itself is reported whether `deep` is true or not, after any nested keys.
        out[name] = value;
    }
    return out;
}

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(
        m, {.sklearn = {{"sklearn.impute", "SimpleImputer"}}, .settings = {"global_sklearn_version_family"}});

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Fennow", .switch_attr = "activate_flag", .assert_in_fit = true});

    ClassBuilder c(m, "Fennow", transformer::bases(m));
    c.doc(shared_doc(R"(
    This is a wrapper for categorical imputer

    Parameters
    ----------
    strategy : str
        The inner ``SimpleImputer``'s strategy, typically "most_frequent" or "constant".
    missing_values : int, float, str, np.nan or None
        The value that marks a missing entry.
    sklearn_version_family : str, default=global_sklearn_version_family
        The scikit-learn release family the imputer is built for.
    activate_flag : bool, default=True
        When false, ``fit`` only records the feature count and ``transform`` returns
        ``X`` unchanged.
    **kwargs
        Further ``SimpleImputer`` options (``fill_value``, ...), kept as attributes
        and reported by ``get_params``.

    Attributes
    ----------
    imputer : SimpleImputer
        The inner imputer, built by the constructor and fitted by ``fit``.
    %(fitted_width_notes)s
    )"));
    c.method("__init__",
             {"self", "strategy", "missing_values",
              "sklearn_version_family"_p = py::object(m.attr("global_sklearn_version_family"_id)),
              "activate_flag"_p = true, "**kwargs"},
             [](py::handle self, py::handle strategy, py::handle missing_values, py::handle sklearn_version_family,
                py::handle activate_flag, py::dict kwargs) {
                 self.attr("sklearn_version_family"_id) = sklearn_version_family;
                 self.attr("strategy"_id) = strategy;
                 self.attr("missing_values"_id) = missing_values;
                 self.attr("activate_flag"_id) = activate_flag;
                 py::dict kw;
                 kw["strategy"] = strategy;
                 kw["missing_values"] = missing_values;
                 for (auto item : kwargs) kw[item.first] = item.second;
                 sklearn_release::keep_empty_as_before(kw);
                 // The imputer refuses what is none of its options, before any is stored.
                 transformer::build_inner(self, "imputer"_id, {module_global("SimpleImputer"_id), kw});
                 py::list names;
                 for (auto item : kwargs) {
                     self.attr(item.first) = item.second;
                     names.append(item.first);
                 }
                 if (!names.empty()) self.attr(options_attr) = py::tuple(names);
             });
    c.method("get_params", {"self", "deep"_p = true},
             [cls = c.ref()](py::handle self, py::handle deep) { return get_params(cls, self, deep); })
        .doc("Get parameters for this estimator: the named ones and the imputer options given to the constructor.");
    // fit builds a fresh imputer through imputer_of into the `imputer` attribute, and transform
    // uses that fitted imputer. Both are gated by `activate_flag` through `frame`.
    transformer::def_fit_transform(c, frame, "imputer"_id, imputer_of)
        .doc(R"(Fit the inner SimpleImputer on ``X`` (and ``y``) with the current parameters; returns self.

Does nothing but record the feature count while ``activate_flag`` is false.)",
             shared_doc(R"(Fill the missing values of ``X`` with the fitted imputer.

Returns ``X`` unchanged while ``activate_flag`` is false.

%(feature_count_raises)s)"));
    // This is added on the finished class, after fit and transform exist.
    transformer::def_direct_fit_transform(c.finish());
}

}  // namespace kx::fennow

KX_MODULE(fennow, m) {
    kx::fennow::init(m);
}
