// TransformBase.GetTransformObj: the registry's 36 names, each built into a
// configured, unfitted applier or block.
#include <array>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks.hpp"
#include "kx/arg_checks.hpp"

namespace kx::velkari {

namespace {

// Selects which module class construct builds, and so the positional layout that build passes to
// it.
enum class Builds { ZAV, QIR, TB1, VUP, Zobr };
// Where the first argument comes from: a numpy function, a plavik function,
// a quanteth class, a class bound in this module, or a new estimator.
enum class From { numpy, plavik, quanteth, module_class, fresh };

using Names = std::vector<const char *>;

// tags and constraints hold one inner list per transform argument. VUP entries hold none, and for
// Zobr their length becomes the argument count.
struct Entry {
    const char *name;
    Builds builds;
    From from;
    const char *fun;
    std::vector<Names> tags;         // one list per argument
    std::vector<Names> constraints;  // one list per argument
};

// The position of each name here is the index into Extra, both when importing and when
// first_argument picks a class.
const char *const kQuantethNames[] = {"NXOR",       "ClusterDBSCAN", "Frequency",
                                      "GroupByMax", "GroupByMean",   "GroupByMedian",
                                      "GroupByMin", "GroupByStd",    "IsolationForestAnomaly"};

// The table is built once, on the first call, as a function-local static: 13 unary, 6 binary, 4
// block, 6 frame, 5 groupby and 2 literal entries, 36 in all. Lookup is a linear scan where the
// first equal name wins.
const std::vector<Entry> &registry() {
    static const std::vector<Entry> table = [] {
        const Names numeric{"numeric"}, floats{"float"}, ints{"int"};
        const Names not_cat{"is_not_categorical"}, lt80{"is_lt80pc_unique_int"};
        // Each helper fixes the Builds kind and the argument shape. For example, binary("sum",
        // "add") yields a QIR over np.add with numeric tags and is_not_categorical on both
        // arguments.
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
        // Group-by entries take two arguments: int columns that pass is_lt80pc_unique_int, then
        // numeric, non-categorical columns.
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

// Interned names the factory reads at every call: attribute lookups with
// them hash nothing and build no text.
struct Names9 {
    py::object kwnames;
};

// The tuple is created once under the GIL; its order matches the two values that construct places
// after the positional arguments.
const Names9 &names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names9> store;
    return store
        .call_once_and_store_result([] {
            Names9 n;
            n.kwnames = py::make_tuple("tgraph"_id, "apply_all"_id);
            return n;
        })
        .get_stored();
}

// Attribute lookup through an interned name. A failed lookup raises the pending Python error.
py::object get(py::handle o, const char *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), interned(name).ptr());
    if (!r) throw py::error_already_set();
    return steal(r);
}

// `from kestrix_libs.ormisk.transforms.quanteth import NXOR, ...`, at every
// call: the interpreter's __import__ (as bound now), then the nine names.
using Extra = std::array<py::object, std::size(kQuantethNames)>;

// The module is imported again on every call. A failure to import it, or any of the nine names,
// propagates to GetTransformObj even when the requested transform does not use quanteth.
Extra import_extra_transforms() {
    Extra out;
    py::object mod = import_module("kestrix_libs.ormisk.transforms.quanteth"_id);
    for (size_t i = 0; i < out.size(); ++i) out[i] = import_from(mod, interned(kQuantethNames[i]));
    return out;
}

// Each call creates a new estimator: Nystroem with n_components=10, KBinsDiscretizer with 10
// ordinal uniform bins, and every other class with its defaults.
py::object fresh_estimator(const char *name) {
    py::object cls = module_global(name);
    std::string_view n(name);
    if (n == "Nystroem") return cls(py::arg("n_components") = 10);
    if (n == "KBinsDiscretizer")
        return cls(py::arg("n_bins") = 10, py::arg("encode") = "ordinal", py::arg("strategy") = "uniform");
    return cls();
}

// Quanteth classes are matched by name against kQuantethNames; a fun that is not listed there
// yields None.
py::object first_argument(const Entry &e, const Extra &extra) {
    switch (e.from) {
        case From::numpy:
            return get(module_global("np"_id), e.fun);
        case From::plavik:
            return get(module_global("plavik"_id), e.fun);
        case From::quanteth:
            for (size_t i = 0; i < std::size(kQuantethNames); ++i)
                if (std::string_view(kQuantethNames[i]) == e.fun) return extra[i];
            return py::none();
        case From::module_class:
            return module_global(e.fun);
        case From::fresh:
            return fresh_estimator(e.fun);
    }
    return py::none();
}

// PyList_SET_ITEM takes over a reference, while the interned string keeps its own, hence the
// increment.
py::list tag_list(const Names &tags) {
    py::list out(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        PyObject *t = interned(tags[i]).ptr();
        Py_INCREF(t);
        PyList_SET_ITEM(out.ptr(), i, t);
    }
    return out;
}

// Each constraint is the attribute of the module's FC with that name; release hands the new
// reference to the list.
py::list constraint_list(const Names &names) {
    py::object fc = module_global("FC"_id);
    py::list out(names.size());
    for (size_t i = 0; i < names.size(); ++i) PyList_SET_ITEM(out.ptr(), i, get(fc, names[i]).release().ptr());
    return out;
}

// cls(*args, tgraph=tgraph, apply_all=apply_all). For a plain class (made
// by type, no __new__ of its own) the steps of the class call are taken
// here: the instance allocated as object.__new__ does, then the __init__
// found on the class called with the arguments as they stand, without the
// tuple and dict the generic call packs them into.
py::object construct(py::handle cls_name, std::initializer_list<py::handle> args, py::handle tgraph,
                     py::handle apply_all) {
    py::object cls = module_global(cls_name);
    // Nine slots cover the widest call: slot 0 for self, up to six positional arguments (QIR),
    // then tgraph and apply_all.
    PyObject *argv[9];
    // Slot 0 is left free. For VUP, the two arguments make n=3, so tgraph goes into argv[3] and
    // apply_all into argv[4].
    size_t n = 1;
    for (py::handle a : args) argv[n++] = a.ptr();
    argv[n] = tgraph.ptr();
    argv[n + 1] = apply_all.ptr();
    PyObject *kwnames = names().kwnames.ptr();
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *init = nullptr;
    py::object keep_init;
    // The direct path is taken only when the metatype is exactly type, tp_new is object's, the
    // class has its own tp_init, and the class is not abstract.
    if (Py_IS_TYPE(cls.ptr(), &PyType_Type) && tp->tp_new == PyBaseObject_Type.tp_new &&
        tp->tp_init != PyBaseObject_Type.tp_init && !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        // The class's own __init__: a plain class hands its function back unbound.
        keep_init = steal(PyObject_GetAttr(cls.ptr(), "__init__"_id.ptr()));
        // init is set only when __init__ is of a method-descriptor type such as a plain function;
        // otherwise the generic call below is used.
        if (PyType_HasFeature(Py_TYPE(keep_init.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) init = keep_init.ptr();
    }
    if (!init) {
        // Passing argv+1 with the offset flag lets the callee write to argv[0]. n-1 is the
        // positional count, and kwnames adds the two trailing values.
        PyObject *r = PyObject_Vectorcall(cls.ptr(), argv + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
        if (!r) throw py::error_already_set();
        return steal(r);
    }
    py::object empty = steal(PyTuple_New(0));
    // The instance is allocated with an empty argument tuple, as object.__new__ would receive.
    py::object self = steal(tp->tp_new(tp, empty.ptr(), nullptr));
    if (!self) throw py::error_already_set();
    argv[0] = self.ptr();
    // self plus the positional arguments make n, and kwnames names the two values after them.
    py::object res = steal(PyObject_Vectorcall(init, argv, n, kwnames));
    if (!res) throw py::error_already_set();
    // This raises the same TypeError the ordinary class call raises when __init__ returns
    // something other than None.
    if (!res.is_none()) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(res.ptr())->tp_name);
        throw py::error_already_set();
    }
    return self;
}

// The first argument and the tag and constraint lists are rebuilt on each call, so no two built
// transforms share these lists.
py::object build(const Entry &e, py::handle tgraph, py::handle apply_all, const Extra &extra) {
    py::object fun = first_argument(e, extra);
    py::object name = py::reinterpret_borrow<py::object>(interned(e.name));
    switch (e.builds) {
        case Builds::ZAV:
            return construct("ZAV"_id, {fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0])}, tgraph,
                             apply_all);
        case Builds::TB1:
            return construct("TB1"_id, {fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0])}, tgraph,
                             apply_all);
        case Builds::QIR:
            return construct("QIR"_id,
                             {fun, name, tag_list(e.tags[0]), constraint_list(e.constraints[0]), tag_list(e.tags[1]),
                              constraint_list(e.constraints[1])},
                             tgraph, apply_all);
        case Builds::VUP:
            return construct("VUP"_id, {fun, name}, tgraph, apply_all);
        // Zobr receives lists of lists, one per argument, along with their count: 2 for group-by
        // and nxor, 1 for binning.
        case Builds::Zobr: {
            py::list tags, constraints;
            for (size_t k = 0; k < e.tags.size(); ++k) {
                tags.append(tag_list(e.tags[k]));
                constraints.append(constraint_list(e.constraints[k]));
            }
            return construct("Zobr"_id, {fun, name, py::int_(e.tags.size()), tags, constraints}, tgraph, apply_all);
        }
    }
    return py::none();
}

}  // namespace

void def_GetTransformObj(ClassBuilder &c) {
    c.staticmethod("GetTransformObj", {"trName", "tgraph"_p = py::none(), "apply_all"_p = true},
                   [](py::handle trName, py::handle tgraph, py::handle apply_all) -> py::object {
                       // The import runs before the name is checked, so even an unknown name
                       // triggers it.
                       Extra extra = import_extra_transforms();
                       // A trName that is not a str skips the lookup and reaches the warning.
                       if (PyUnicode_Check(trName.ptr())) {
                           Py_ssize_t size = 0;
                           const char *text = PyUnicode_AsUTF8AndSize(trName.ptr(), &size);
                           // Lone surrogates have no UTF-8 form and match no name.
                           if (!text) PyErr_Clear();
                           std::string_view wanted(text ? text : "", text ? static_cast<size_t>(size) : 0);
                           if (text)
                               for (const Entry &e : registry())
                                   if (wanted == e.name) return build(e, tgraph, apply_all, extra);
                       }
                       // An unknown name only warns and yields None; it never raises.
                       args::warn("TransformBase.GetTransformObj: trName " + args::shown(trName) +
                                  " is not a registered transform name; returning None (see "
                                  "TransformBase.GetAllTransformNames())");
                       return py::none();
                   }).doc(R"(A new, unfitted transform for a transform name.

Parameters
----------
trName : str
    A transform name such as "log" or "groupbymean".
tgraph : object, optional
    The caller's search-graph object, handed to the transform.
apply_all : bool, default True
    Handed to the transform.

Returns
-------
ZAV, QIR, Zobr, VUP, TB1 or None
    None for a name the registry does not hold.)");
}

}  // namespace kx::velkari
