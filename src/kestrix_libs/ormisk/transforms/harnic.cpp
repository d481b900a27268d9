// OrmiskTransformer: the base of every feature-engineering transform
// (parameters, one-line representation, seeded generator, candidate
// reduction, column assembly).
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/objects.hpp"

namespace kx::harnic {

namespace {

// Module globals (numpy, SEED, copy, inspect) are read at each call.
py::object mod(const char *name) {
    return module_global(name);
}

bool limit_is_int(py::handle limit) {
    return str(limit.attr("__class__").attr("__name__")) == "int";
}

bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// k distinct indices of [0, n) from the instance generator, ascending. The
// population is handed over as the count itself: numpy then draws the same
// indices as from range(n) without building an array of n integers. An empty
// population goes as range(0) so numpy's refusal keeps its usual wording.
py::object draw_sorted(py::handle self, py::handle n, py::handle k) {
    py::object population = py::reinterpret_borrow<py::object>(n);
    int empty = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ);
    if (empty < 0) throw py::error_already_set();
    if (empty) population = builtin("range")(0);
    py::object idx = self.attr("rng").attr("choice")(population, k, py::arg("replace") = false);
    idx.attr("sort")();
    return idx;
}

py::object call_no_args(py::handle o, const char *name) {
    return steal(PyObject_CallMethod(o.ptr(), name, nullptr));
}

// draw_sorted with the generator's choice reached by one vectorcall.
py::object draw_sorted_vectorcall(py::handle self, py::handle n, py::handle k) {
    int empty = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ);
    if (empty < 0) throw py::error_already_set();
    if (empty) return draw_sorted(self, n, k);
    py::object choice = self.attr("rng").attr("choice");
    static const char *replace_name = "replace";
    py::tuple kwnames = py::make_tuple(py::str(replace_name));
    PyObject *args[] = {n.ptr(), k.ptr(), Py_False};
    py::object idx = steal(PyObject_Vectorcall(choice.ptr(), args, 2, kwnames.ptr()));
    call_no_args(idx, "sort");
    return idx;
}

py::object join_blocks(py::handle new_cols) {
    return mod("numpy").attr("concatenate")(py::tuple(py::reinterpret_borrow<py::object>(new_cols)),
                                            py::arg("axis") = 1);
}

py::object empty_block(py::handle X) {
    py::object numpy = mod("numpy");
    py::object rows = X.attr("shape")[py::int_(0)];
    return numpy.attr("empty")(py::make_tuple(rows, 0), numpy.attr("float32"));
}

py::object get_repr(py::handle cls, py::handle instance) {
    py::object numpy = mod("numpy");
    py::str apostrophe("'");
    py::object path = py::str(instance.attr("__class__")).attr("split")(apostrophe)[py::int_(1)];
    py::list parts;  // joined once at the end
    bool first = true;
    py::object params = instance.attr("get_params")();
    for (py::handle item : params.attr("items")()) {
        py::object k = item[py::int_(0)], v = item[py::int_(1)];
        if (!first) parts.append(py::str(", "));
        first = false;
        bool exact_str = Py_IS_TYPE(v.ptr(), &PyUnicode_Type);
        py::str quote(exact_str ? "'" : "");
        if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(numpy.attr("ufunc").ptr())) {
            parts.append(k);
            parts.append(py::str(" = numpy."));
            parts.append(py::str(v).attr("split")(apostrophe)[py::int_(1)]);
        } else if (optional_attr(v, "get_params") && !PyType_Check(v.ptr())) {
            // A class (an estimator class given as a template) has get_params
            // too, but only an instance can report parameters: classes fall
            // through to their plain string form below.
            parts.append(k);
            parts.append(py::str("="));
            parts.append(cls.attr("_get_repr")(v));
        } else {
            parts.append(k);
            parts.append(py::str(" = "));
            parts.append(quote);
            parts.append(py::str(v));
            parts.append(quote);
        }
    }
    py::object text = steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    py::list all;
    all.append(path);
    all.append(py::str("("));
    all.append(text);
    all.append(py::str(")"));
    return steal(PyUnicode_Join(py::str("").ptr(), all.ptr()));
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import copy, inspect, numpy", "from sklearn.base import TransformerMixin");
    py::object mixin = m.attr("TransformerMixin");
    m.attr("SEED") = py::int_(33);

    ClassBuilder c(m, "OrmiskTransformer", py::make_tuple(mixin));
    auto cls = c.ref();

    c.method("__init__", {"self"}, [cls](py::handle self) {
        super_init(*cls, self);
        py::object numpy = mod("numpy");
        self.attr("rng") = numpy.attr("random").attr("default_rng")(py::arg("seed") = mod("SEED"));
    });

    c.method("get_params", {"self", "deep"_p = true}, [](py::handle self, py::handle /*deep*/) {
        py::object sig = mod("inspect").attr("signature")(self.attr("__init__"));
        py::object attrs = self.attr("__dict__");
        py::dict out;
        for (py::handle name : sig.attr("parameters")) out[name] = attrs[name];
        return out;
    });

    c.method("set_params", {"self", "**params"},
             [](py::handle, py::handle) { raise(PyExc_NotImplementedError, "set_params not implemented yet"); });

    c.method("__repr__", {"self"}, [cls](py::handle self) { return cls->attr("_get_repr")(self); });

    c.classmethod("_get_repr", {"cls", "instance"}, get_repr);

    c.method("reduce_count_of_candidates", {"self", "candidates", "max_feature_generate_one_node"},
             [](py::handle self, py::handle candidates, py::handle limit) -> py::object {
                 if (!limit_is_int(limit)) return py::reinterpret_borrow<py::object>(candidates);
                 py::int_ n(py::len(candidates));
                 if (less_equal(n, limit)) return py::reinterpret_borrow<py::object>(candidates);
                 py::list out;
                 for (py::handle i : draw_sorted(self, n, limit)) out.append(candidates[i]);
                 return out;
             });

    c.method("reduce_count_of_candidates_from_search_space_descriptor",
             {"self", "tree_desc", "max_feature_generate_one_node"},
             [](py::handle self, py::handle desc, py::handle limit) -> py::object {
                 // Called once per applier fit: straight C-API calls keep the
                 // per-candidate cost at that of a plain Python loop.
                 if (!PyLong_CheckExact(limit.ptr()) && !limit_is_int(limit)) return py::none();
                 if (less_equal(call_no_args(desc, "get_size"), limit)) return py::none();
                 py::object n = call_no_args(desc, "get_size");
                 py::object get_candidate = desc.attr("get_candidate");
                 py::object idx = draw_sorted_vectorcall(self, n, limit);
                 py::object it = steal(PyObject_GetIter(idx.ptr()));
                 py::list out;
                 // Iterating the index array hands numpy int64 scalars to get_candidate.
                 while (PyObject *raw = PyIter_Next(it.ptr())) {
                     py::object i = steal(raw);
                     py::object candidate = steal(PyObject_CallOneArg(get_candidate.ptr(), i.ptr()));
                     if (PyList_Append(out.ptr(), candidate.ptr()) < 0) throw py::error_already_set();
                 }
                 if (PyErr_Occurred()) throw py::error_already_set();
                 return out;
             });

    c.method("get_obj_clone_or_new_class_obj", {"self", "class_or_obj"}, [](py::handle, py::handle class_or_obj) {
        if (truthy(mod("inspect").attr("isclass")(class_or_obj))) return class_or_obj();
        return mod("copy").attr("deepcopy")(class_or_obj);
    });

    c.classmethod("safe_concat_columns", {"cls", "new_cols", "X"}, [](py::handle, py::handle new_cols, py::handle X) {
        if (truthy(new_cols)) return join_blocks(new_cols);
        return empty_block(X);
    });

    c.classmethod("safe_computed_columns", {"cls", "new_cols", "X", "return_only_new"},
                  [](py::handle, py::handle new_cols, py::handle X, py::handle return_only_new) {
                      if (truthy(new_cols)) {
                          py::object joined = join_blocks(new_cols);
                          if (truthy(return_only_new)) return joined;
                          return mod("numpy").attr("concatenate")(py::make_tuple(X, joined), py::arg("axis") = 1);
                      }
                      if (truthy(return_only_new)) return empty_block(X);
                      return py::reinterpret_borrow<py::object>(X);
                  });

    c.finish();
}

}  // namespace kx::harnic

KX_MODULE(harnic, m) {
    kx::harnic::init(m);
}
