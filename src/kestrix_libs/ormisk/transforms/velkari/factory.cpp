// TransformBase.GetTransformObj: the registry's 36 names, each built into a
// configured, unfitted applier or block.
#include <string_view>
#include <vector>

#include "blocks.hpp"

namespace kx::velkari {

namespace {

enum class Builds { ZAV, QIR, TB1, VUP, Zobr };
// Where the first argument comes from: a numpy function, a plavik function,
// a quanteth class, a class bound in this module, or a new estimator.
enum class From { numpy, plavik, quanteth, module_class, fresh };

using Names = std::vector<const char *>;

struct Entry {
    const char *name;
    Builds builds;
    From from;
    const char *fun;
    std::vector<Names> tags;         // one list per argument
    std::vector<Names> constraints;  // one list per argument
};

const char *const kQuantethNames[] = {"NXOR",       "ClusterDBSCAN", "Frequency",
                                      "GroupByMax", "GroupByMean",   "GroupByMedian",
                                      "GroupByMin", "GroupByStd",    "IsolationForestAnomaly"};

const std::vector<Entry> &registry() {
    static const std::vector<Entry> table = [] {
        const Names numeric{"numeric"}, floats{"float"}, ints{"int"};
        const Names not_cat{"is_not_categorical"}, lt80{"is_lt80pc_unique_int"};
        auto unary = [&](const char *name, From from, const char *fun, const Names &tags, Names fcs) {
            return Entry{name, Builds::ZAV, from, fun, {tags}, {std::move(fcs)}};
        };
        auto binary = [&](const char *name, const char *fun) {
            return Entry{name, Builds::QIR, From::numpy, fun, {numeric, numeric}, {not_cat, not_cat}};
        };
        auto block = [&](const char *name, From from, const char *fun, const Names &tags, Names fcs) {
            return Entry{name, Builds::TB1, from, fun, {tags}, {std::move(fcs)}};
        };
        auto frame = [&](const char *name, From from, const char *fun) {
            return Entry{name, Builds::VUP, from, fun, {}, {}};
        };
        auto groupby = [&](const char *name, const char *cls) {
            return Entry{name, Builds::Zobr, From::quanteth, cls, {ints, numeric}, {lt80, not_cat}};
        };
        return std::vector<Entry>{
            unary("sqrt", From::numpy, "sqrt", numeric, {"is_non_negative", "is_not_categorical"}),
            unary("log", From::numpy, "log", numeric, {"is_positive", "is_not_categorical"}),
            unary("exp", From::numpy, "exp", numeric, not_cat),
            unary("round", From::numpy, "rint", numeric, not_cat),
            unary("square", From::numpy, "square", numeric, not_cat),
            unary("cube", From::plavik, "cube", numeric, not_cat),
            unary("cbrt", From::numpy, "cbrt", numeric, not_cat),
            unary("tanh", From::numpy, "tanh", floats, not_cat),
            unary("sin", From::numpy, "sin", floats, not_cat),
            unary("cos", From::numpy, "cos", floats, not_cat),
            unary("tan", From::numpy, "tan", floats, not_cat),
            unary("abs", From::numpy, "absolute", numeric, not_cat),
            unary("sigmoid", From::plavik, "sigmoid", numeric, not_cat),
            block("freq", From::quanteth, "Frequency", ints, lt80),
            binary("product", "multiply"),
            binary("sum", "add"),
            binary("diff", "subtract"),
            binary("min", "fmin"),
            binary("max", "fmax"),
            binary("divide", "true_divide"),
            block("onehot", From::module_class, "OneHotEncoder", ints, {"is_categorical", "is_positive"}),
            block("stdscaler", From::module_class, "StandardScaler", numeric, not_cat),
            block("minmaxscaler", From::module_class, "MinMaxScaler", numeric, not_cat),
            frame("pca", From::fresh, "PCA"),
            frame("ica", From::fresh, "FastICA"),
            frame("nystroem", From::fresh, "Nystroem"),
            frame("featureagglomeration", From::fresh, "FeatureAgglomeration"),
            groupby("groupbymean", "GroupByMean"),
            groupby("groupbystd", "GroupByStd"),
            groupby("groupbymin", "GroupByMin"),
            groupby("groupbymax", "GroupByMax"),
            groupby("groupbymedian", "GroupByMedian"),
            Entry{"nxor", Builds::Zobr, From::quanteth, "NXOR", {numeric, numeric}, {not_cat, not_cat}},
            Entry{"binning", Builds::Zobr, From::fresh, "KBinsDiscretizer", {numeric}, {not_cat}},
            frame("clusterdbscan", From::quanteth, "ClusterDBSCAN"),
            frame("isoforestanomaly", From::quanteth, "IsolationForestAnomaly"),
        };
    }();
    return table;
}

// `from kestrix_libs.ormisk.transforms.quanteth import NXOR, ...`, at every call.
py::dict import_extra_transforms() {
    const char *module_name = "kestrix_libs.ormisk.transforms.quanteth";
    py::object mod = py::module_::import(module_name);
    py::dict names;
    for (const char *n : kQuantethNames) {
        PyObject *value = PyObject_GetAttrString(mod.ptr(), n);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ImportError, std::string("cannot import name '") + n + "' from '" + module_name + "'");
        }
        names[n] = py::reinterpret_steal<py::object>(value);
    }
    return names;
}

py::object fresh_estimator(std::string_view name) {
    py::object cls = module_global(std::string(name).c_str());
    if (name == "Nystroem") return cls(py::arg("n_components") = 10);
    if (name == "KBinsDiscretizer")
        return cls(py::arg("n_bins") = 10, py::arg("encode") = "ordinal", py::arg("strategy") = "uniform");
    return cls();
}

py::object first_argument(const Entry &e, const py::dict &extra) {
    switch (e.from) {
        case From::numpy:
            return module_global("np").attr(e.fun);
        case From::plavik:
            return module_global("plavik").attr(e.fun);
        case From::quanteth:
            return extra[e.fun];
        case From::module_class:
            return module_global(e.fun);
        case From::fresh:
            return fresh_estimator(e.fun);
    }
    return py::none();
}

py::list tag_list(const Names &tags) {
    py::list out;
    for (const char *t : tags) out.append(py::str(t));
    return out;
}

py::list constraint_list(const Names &names) {
    py::object fc = module_global("FC");
    py::list out;
    for (const char *n : names) out.append(fc.attr(n));
    return out;
}

py::object build(const Entry &e, py::handle tgraph, py::handle apply_all, const py::dict &extra) {
    py::object fun = first_argument(e, extra);
    py::str name(e.name);
    auto kw = [&](const char *cls, py::tuple args) {
        return module_global(cls)(*args, py::arg("tgraph") = tgraph, py::arg("apply_all") = apply_all);
    };
    switch (e.builds) {
        case Builds::ZAV:
            return kw("ZAV", py::make_tuple(fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0])));
        case Builds::TB1:
            return kw("TB1", py::make_tuple(fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0])));
        case Builds::QIR:
            return kw("QIR", py::make_tuple(fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0]),
                                            tag_list(e.tags[1]), constraint_list(e.constraints[1])));
        case Builds::VUP:
            return kw("VUP", py::make_tuple(fun, name));
        case Builds::Zobr: {
            py::list tags, constraints;
            for (size_t k = 0; k < e.tags.size(); ++k) {
                tags.append(tag_list(e.tags[k]));
                constraints.append(constraint_list(e.constraints[k]));
            }
            return kw("Zobr", py::make_tuple(fun, name, py::int_(e.tags.size()), tags, constraints));
        }
    }
    return py::none();
}

}  // namespace

void def_GetTransformObj(ClassBuilder &c) {
    c.staticmethod("GetTransformObj", {"trName", "tgraph"_p = py::none(), "apply_all"_p = true},
                   [](py::handle trName, py::handle tgraph, py::handle apply_all) -> py::object {
                       py::dict extra = import_extra_transforms();
                       if (!PyUnicode_Check(trName.ptr())) return py::none();
                       Py_ssize_t size = 0;
                       const char *text = PyUnicode_AsUTF8AndSize(trName.ptr(), &size);
                       if (!text) {
                           // Lone surrogates have no UTF-8 form and match no name.
                           PyErr_Clear();
                           return py::none();
                       }
                       std::string_view wanted(text, static_cast<size_t>(size));
                       for (const Entry &e : registry())
                           if (wanted == e.name) return build(e, tgraph, apply_all, extra);
                       return py::none();
                   });
}

}  // namespace kx::velkari
