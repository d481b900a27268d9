// Classes built at import time the way a class statement builds them.
#include "kx/core.hpp"

namespace kx {

ClassBuilder::ClassBuilder(py::module_ &m, const char *name, py::tuple bases, py::dict kwds)
    : module_(m),
      name_(name),
      module_name_(py::str(m.attr("__name__"_id))),
      bases_(std::move(bases)),
      kwds_(std::move(kwds)),
      cls_(std::make_shared<py::object>()) {
    py::tuple prepared = import_kept("types").attr("prepare_class"_id)(name, bases_, kwds_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    kwds_ = prepared[2];
    ns_["__module__"] = py::str(module_name_);
    ns_["__qualname__"] = py::str(name_);
}

py::object ClassBuilder::make(const char *name, std::vector<Param> params, Body body) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = name_ + "." + name;
    spec.module = module_name_;
    spec.params = std::move(params);
    spec.body = std::move(body);
    return make_function(std::move(spec));
}

Fn ClassBuilder::method_body(const char *name, std::vector<Param> params, Body body) {
    py::object f = make(name, std::move(params), std::move(body));
    ns_[name] = f;
    return Fn(f);
}

Fn ClassBuilder::staticmethod_body(const char *name, std::vector<Param> params, Body body) {
    py::object f = make(name, std::move(params), std::move(body));
    ns_[name] = builtin("staticmethod")(f);
    return Fn(f);
}

Fn ClassBuilder::classmethod_body(const char *name, std::vector<Param> params, Body body) {
    py::object f = make(name, std::move(params), std::move(body));
    ns_[name] = builtin("classmethod")(f);
    return Fn(f);
}

Fn ClassBuilder::property_body(const char *name, Body getter) {
    py::object p = builtin("property")(make(name, {"self"}, std::move(getter)));
    ns_[name] = p;
    return Fn(p);
}

Fn ClassBuilder::property_body(const char *name, Body getter, Body setter) {
    py::object g = make(name, {"self"}, std::move(getter));
    py::object s = make(name, {"self", "value"}, std::move(setter));
    py::object p = builtin("property")(g, s);
    ns_[name] = p;
    return Fn(p);
}

void ClassBuilder::attr(const char *name, py::object value) {
    ns_[name] = std::move(value);
}

void ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = py::str(text);
}

// With metadata routing on, scikit-learn asks every estimator of a Pipeline
// for its routing. An estimator whose bases give none takes scikit-learn's
// own methods, so it answers as a BaseEstimator would, its bases unchanged.
// See DEVELOPING, Other libraries' private parts.
namespace {
void add_metadata_routing(py::dict &ns, const py::tuple &bases) {
    auto has = [&](const char *name) {
        if (ns.contains(name)) return true;
        for (py::handle base : bases)
            if (py::hasattr(base, name)) return true;
        return false;
    };
    if (!has("fit") || has("get_metadata_routing")) return;
    // Every routing helper the installed release defines: their names
    // changed between releases (1.8 dropped _get_default_requests).
    py::object own = import_kept("sklearn.utils.metadata_routing").attr("_MetadataRequester"_id).attr("__dict__"_id);
    for (auto item : py::dict(own)) {
        const std::string name = py::str(item.first);
        if (!name.starts_with("__")) ns[item.first] = item.second;
    }
}
bool has_member(const py::dict &ns, const py::tuple &bases, const char *name) {
    if (ns.contains(name)) return true;
    for (py::handle base : bases)
        if (py::hasattr(base, name)) return true;
    return false;
}
bool has_fit(const py::dict &ns, const py::tuple &bases) {
    return has_member(ns, bases, "fit");
}

// scikit-learn takes anything with a transform for a transformer, and from
// 1.7 refuses to check one whose tags say otherwise: such a class's tags
// say transformer, with the tags TransformerMixin gives.
void tag_transformer(py::handle tags) {
    if (tags.attr("transformer_tags"_id).is_none())
        tags.attr("transformer_tags"_id) = kept<"sklearn.utils", "TransformerTags">()();
}
}  // namespace

// From 1.6 scikit-learn asks every estimator for its tags, which
// BaseEstimator's __sklearn_tags__ starts and the mixins' extend through
// super(). A class with a fit and no BaseEstimator among its bases answers
// as a class of its bases and BaseEstimator would: the mixins' methods run
// on a shadow instance of such a class, made once per class.
void ClassBuilder::add_sklearn_tags() {
    // A class without a fit imports no scikit-learn.
    if (ns_.contains("__sklearn_tags__") || !has_fit(ns_, bases_)) return;
    py::handle base_estimator = kept<"sklearn.base", "BaseEstimator">();
    if (!py::hasattr(base_estimator, "__sklearn_tags__"_id)) return;
    for (py::handle base : bases_)
        if (PyObject_IsSubclass(base.ptr(), base_estimator.ptr()) == 1) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    auto shadow = std::make_shared<py::object>();
    py::tuple bases = bases_;
    std::string name = name_;
    const bool transforms = has_member(ns_, bases_, "transform");
    method("__sklearn_tags__", {"self"}, [shadow, bases, name, transforms](py::handle) {
        if (!*shadow) {
            py::list with_base(bases);
            with_base.append(kept<"sklearn.base", "BaseEstimator">());
            py::dict ns;
            ns["__module__"] = "kestrix_libs";
            ns["__qualname__"] = name + "Tags";
            *shadow = builtin("type")(py::str(name + "Tags"), py::tuple(with_base), ns);
            // Only its tags are read: an abstract base must not stop the instance.
            shadow->attr("__abstractmethods__"_id) = py::frozenset(py::tuple());
        }
        py::object instance = py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__new__"_id)(*shadow);
        py::object tags = shadow->attr("__sklearn_tags__"_id)(instance);
        if (transforms) tag_transformer(tags);
        return tags;
    });
}

namespace {

enum EstimatorKind : unsigned { transformer = 1, classifier = 2, regressor = 4 };

// The kinds whose mixin's __sklearn_tags__ never runs for cls: BaseEstimator's
// is the first its MRO reaches, and it starts the tags without calling on, so
// a mixin after it (class X(BaseEstimator, TransformerMixin)) adds nothing.
unsigned shadowed_kinds(py::handle cls) {
    py::handle base_estimator = kept<"sklearn.base", "BaseEstimator">();
    if (!py::hasattr(base_estimator, "__sklearn_tags__"_id)) return 0;  // tags as _more_tags (1.5)
    py::tuple mro = cls.attr("__mro__"_id);
    size_t at = 1;
    for (; at < mro.size(); ++at)
        if (mro[at].attr("__dict__"_id).contains("__sklearn_tags__")) break;
    if (at == mro.size() || mro[at].ptr() != base_estimator.ptr()) return 0;
    const std::pair<py::handle, EstimatorKind> mixins[] = {{kept<"sklearn.base", "TransformerMixin">(), transformer},
                                                  {kept<"sklearn.base", "ClassifierMixin">(), classifier},
                                                  {kept<"sklearn.base", "RegressorMixin">(), regressor}};
    unsigned kinds = py::hasattr(cls, "transform"_id) ? transformer : 0;
    for (size_t i = at + 1; i < mro.size(); ++i)
        for (const auto &[mixin, kind] : mixins)
            if (mro[i].ptr() == mixin.ptr()) kinds |= kind;
    return kinds;
}

// From 1.7 scikit-learn refuses to check an estimator that has a transform
// but no transformer tags (likewise a classifier's or a regressor's). A class
// whose mixins BaseEstimator shadows gets what each of them adds, over the
// tags its MRO starts, as the mixins' own __sklearn_tags__ write them. Set on
// the finished class: only its MRO says which, and no base hook reads it.
void give_shadowed_mixin_tags(py::handle cls) {
    const unsigned kinds = shadowed_kinds(cls);
    if (!kinds) return;
    auto ref = std::make_shared<py::object>(py::reinterpret_borrow<py::object>(cls));
    FunctionSpec spec;
    spec.name = "__sklearn_tags__";
    spec.qualname = str(cls.attr("__qualname__"_id)) + ".__sklearn_tags__";
    spec.module = str(cls.attr("__module__"_id));
    spec.params = {"self"};
    spec.body = detail::typed_body("__sklearn_tags__", 1, [ref, kinds](py::handle self) {
        py::object tags = builtin("super")(*ref, self).attr("__sklearn_tags__"_id)();
        if (kinds & transformer) tag_transformer(tags);
        for (auto [kind, name, tag] : {std::tuple{classifier, "classifier", "classifier_tags"},
                                       std::tuple{regressor, "regressor", "regressor_tags"}}) {
            if (!(kinds & kind)) continue;
            tags.attr("estimator_type"_id) = py::str(name);
            tags.attr(tag) = kind == classifier ? kept<"sklearn.utils", "ClassifierTags">()()
                                                : kept<"sklearn.utils", "RegressorTags">()();
            tags.attr("target_tags"_id).attr("required"_id) = true;
        }
        return tags;
    });
    py::setattr(cls, "__sklearn_tags__"_id, make_function(std::move(spec)));
}

}  // namespace

py::object ClassBuilder::finish() {
    if (metadata_routing_) {
        add_metadata_routing(ns_, bases_);
        add_sklearn_tags();
    }
    py::object cls = meta_(py::str(name_), bases_, ns_, **kwds_);
    if (metadata_routing_ && has_fit(ns_, bases_)) give_shadowed_mixin_tags(cls);
    *cls_ = cls;
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace kx
