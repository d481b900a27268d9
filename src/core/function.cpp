// The function object behind every Python-visible function of the package.
//
// A heap type made with the C API: it carries __name__, __qualname__,
// __module__, __doc__ and __signature__ as members, a __dict__ (for
// __annotations__ and any attribute callers set), vectorcall, binds as a
// method through __get__ and pickles by reference through __reduce__.
#include "kx/arg_checks.hpp"
#include "kx/core.hpp"

#include <structmember.h>

#include <optional>

namespace kx {

using detail::Args;
using detail::Body;

namespace {

struct Impl {
    std::vector<Param> params;
    Body body;
    size_t n_positional = 0;  // positional-or-keyword parameters
    size_t n_pos_defaults = 0;
    Py_ssize_t var_pos = -1;
    Py_ssize_t var_kw = -1;
    Py_ssize_t input = -1;  // the parameter X (or x): its kind is named when the call fails
};

struct KxFunction {
    PyObject_HEAD PyObject *name;
    PyObject *qualname;
    PyObject *globals;
    PyObject *doc;
    PyObject *signature;
    PyObject *dict;
    PyObject *weaklist;
    vectorcallfunc vectorcall;
    Impl *impl;
};

PyTypeObject *function_type = nullptr;

// --- argument binding, worded as the interpreter words it -----------------

// TypeError "<qualname>() <tail>"; formatted by the interpreter, so a
// qualname that is no valid UTF-8 (a lone surrogate) is still shown.
void type_error(KxFunction *f, const std::string &tail) {
    PyObject *msg = PyUnicode_FromFormat("%U() %s", f->qualname, tail.c_str());
    if (!msg) return;
    PyErr_SetObject(PyExc_TypeError, msg);
    Py_DECREF(msg);
}

std::string quoted_list(const std::vector<std::string> &names) {
    auto q = [](const std::string &n) { return "'" + n + "'"; };
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " and " + q(names[1]);
    std::string out;
    for (size_t i = 0; i + 2 < names.size(); ++i) out += q(names[i]) + ", ";
    return out + q(names[names.size() - 2]) + ", and " + q(names.back());
}

void too_many_positional(KxFunction *f, const Impl &im, Py_ssize_t given, const Args &a) {
    size_t kwonly_given = 0;
    for (size_t i = 0; i < im.params.size(); ++i)
        if (im.params[i].kind == Kind::keyword_only && a[i]) ++kwonly_given;
    std::string sig;
    bool plural;
    if (im.n_pos_defaults) {
        plural = true;
        sig = "from " + std::to_string(im.n_positional - im.n_pos_defaults) + " to " + std::to_string(im.n_positional);
    } else {
        plural = im.n_positional != 1;
        sig = std::to_string(im.n_positional);
    }
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(f, "takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) +
                      kwonly_sig + " " + (given == 1 && !kwonly_given ? "was" : "were") + " given");
}

void missing(KxFunction *f, const std::vector<std::string> &names, const char *kind) {
    type_error(f, "missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                      (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

bool bind(KxFunction *f, Args &a, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Impl &im = *f->impl;
    const auto &ps = im.params;
    // Made only for a function that takes **kwargs.
    py::object kwdict;
    if (im.var_kw >= 0) {
        kwdict = py::dict();
        a[im.var_kw] = kwdict;
    }

    Py_ssize_t n = std::min<Py_ssize_t>(nargs, im.n_positional);
    for (Py_ssize_t i = 0; i < n; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (im.var_pos >= 0) {
        Py_ssize_t extra = nargs > n ? nargs - n : 0;
        py::tuple t(extra);
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(args[n + i]));
        a[im.var_pos] = std::move(t);
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        Py_ssize_t len;
        const char *kname = PyUnicode_AsUTF8AndSize(key, &len);
        if (!kname) return false;
        std::string_view kv(kname, len);
        Py_ssize_t found = -1;
        for (size_t i = 0; i < ps.size(); ++i) {
            if ((ps[i].kind == Kind::positional_or_keyword || ps[i].kind == Kind::keyword_only) && ps[i].name == kv) {
                found = static_cast<Py_ssize_t>(i);
                break;
            }
        }
        if (found < 0) {
            if (im.var_kw >= 0) {
                if (PyDict_SetItem(kwdict.ptr(), key, value) < 0) return false;
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            return false;
        }
        if (a[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return false;
        }
        a[found] = py::reinterpret_borrow<py::object>(value);
    }

    if (nargs > static_cast<Py_ssize_t>(im.n_positional) && im.var_pos < 0) {
        too_many_positional(f, im, nargs, a);
        return false;
    }

    // Unfilled parameters of one kind take their defaults; the rest are
    // reported together, positional ones first.
    auto fill_defaults = [&](Kind kind, const char *what) {
        std::vector<std::string> absent;
        for (size_t i = 0; i < ps.size(); ++i) {
            if (ps[i].kind != kind || a[i]) continue;
            if (ps[i].has_default())
                a[i] = ps[i].default_value;
            else
                absent.push_back(ps[i].name);
        }
        if (absent.empty()) return true;
        missing(f, absent, what);
        return false;
    };
    return fill_defaults(Kind::positional_or_keyword, "positional") &&
           fill_defaults(Kind::keyword_only, "keyword-only");
}

// --- type slots --------------------------------------------------------------

// A call that failed on an input of a kind no function computes on (a sparse
// matrix, a generator, a datetime64 array, ...) says so, in the words the
// caller wrote ("Trelland.fit" for a method of the object's own class, even
// one a base defines; the class's name for its constructor); raises the named
// error, or returns to let the original stand. A lambda, a local helper or a
// private method leaves it to the public call around it.
void name_the_input(KxFunction *f, const Args &a, py::error_already_set &caught) {
    const std::string qualname = str(f->qualname);
    std::string name = str(f->name);
    if (qualname.find('<') != std::string::npos || name.empty()) return;
    const bool of_class = qualname.find('.') != std::string::npos;
    std::string call = qualname;
    const auto &params = f->impl->params;
    py::handle self;
    for (size_t i = 0; of_class && i < params.size(); ++i)
        if (params[i].name == "self" && a[i] && !a[i].is_none()) self = a[i];
    const bool bound = static_cast<bool>(self);
    if (name[0] == '_' && name != "__init__") {
        // The private step of a public method the object has (Mirvanth's
        // _transform under OrdinalEncoder's transform) speaks for that method.
        if (!bound || name.size() < 2 || name[1] == '_' ||
            !py::hasattr(py::type::handle_of(self), name.substr(1).c_str()))
            return;
        name = name.substr(1);
    }
    if (bound) call = std::string(Py_TYPE(self.ptr())->tp_name) + "." + name;
    const std::string init = ".__init__";
    if (call.size() > init.size() && call.compare(call.size() - init.size(), init.size(), init) == 0)
        call.resize(call.size() - init.size());
    const Py_ssize_t input = f->impl->input;
    args::explain_input(a[input], {call.c_str(), params[input].name.c_str()}, caught, of_class);
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<KxFunction *>(self);
    if (!f->impl || !f->qualname) {
        PyErr_SetString(PyExc_TypeError, "uninitialised kestrix_libs.function is not callable");
        return nullptr;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::optional<Args> bound;  // outside the try: a failed call names its input from it
    try {
        Args &a = bound.emplace(f->impl->params.size());
        if (!bind(f, a, args, nargs, kwnames)) return nullptr;
        py::object result = f->impl->body(a);
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (py::error_already_set &e) {
        if (f->impl->input >= 0 && bound && (*bound)[f->impl->input]) {
            try {
                name_the_input(f, *bound, e);
            } catch (py::error_already_set &named) {
                named.restore();
                return nullptr;
            } catch (...) {
                // Naming the input failed in C++ (out of memory): the original error stands.
            }
        }
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        // A bare MemoryError says nothing of what ran out; name the call.
        PyErr_Format(PyExc_MemoryError, "%U: could not allocate its working memory", f->qualname);
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Only make_function creates these (the type refuses instantiation from
// Python); the slots still hold on an object whose fields were never set.
PyObject *fn_repr(PyObject *self) {
    auto *f = reinterpret_cast<KxFunction *>(self);
    if (!f->qualname) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *fn_reduce(PyObject *self, PyObject *) {
    auto *f = reinterpret_cast<KxFunction *>(self);
    if (!f->qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle an uninitialised kestrix_libs.function");
        return nullptr;
    }
    return Py_NewRef(f->qualname);
}

void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<KxFunction *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    delete f->impl;
    f->impl = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef fn_members[] = {
    {"__globals__", T_OBJECT, offsetof(KxFunction, globals), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(KxFunction, doc), 0, nullptr},
    {"__signature__", T_OBJECT, offsetof(KxFunction, signature), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(KxFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(KxFunction, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(KxFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __name__ and __qualname__ stay strings, as on Python functions: the
// binding errors and repr format them.
int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *text_or_empty(PyObject *slot) {
    return slot ? Py_NewRef(slot) : PyUnicode_FromString("");
}

PyObject *get_name(PyObject *self, void *) {
    return text_or_empty(reinterpret_cast<KxFunction *>(self)->name);
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<KxFunction *>(self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) {
    return text_or_empty(reinterpret_cast<KxFunction *>(self)->qualname);
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<KxFunction *>(self)->qualname, value, "__qualname__");
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *get_function_type() {
    if (function_type) return function_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(fn_dealloc)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(fn_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(fn_repr)},
        {Py_tp_members, fn_members},
        {Py_tp_methods, fn_methods},
        {Py_tp_getset, fn_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "kestrix_libs.function",
        sizeof(KxFunction),
        0,
        // Not instantiable from Python, as the interpreter's own builtin
        // function type: only make_function fills the fields.
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    // __module__ of each function lives in its __dict__, so the type's own
    // __module__ stays a string.
    if (PyObject_SetAttr(t, "__module__"_id.ptr(), py::str("kestrix_libs").ptr()) < 0) {
        Py_DECREF(t);
        throw py::error_already_set();
    }
    function_type = reinterpret_cast<PyTypeObject *>(t);  // kept for the life of the process
    return function_type;
}

py::object build_signature(const std::vector<Param> &params, const py::object &return_annotation) {
    py::module_ inspect = py::reinterpret_borrow<py::module_>(import_kept("inspect"));
    py::object P = inspect.attr("Parameter"_id);
    py::object empty = P.attr("empty"_id);
    py::list out;
    for (const Param &p : params) {
        const char *kind = nullptr;
        switch (p.kind) {
            case Kind::positional_or_keyword:
                kind = "POSITIONAL_OR_KEYWORD";
                break;
            case Kind::keyword_only:
                kind = "KEYWORD_ONLY";
                break;
            case Kind::var_positional:
                kind = "VAR_POSITIONAL";
                break;
            case Kind::var_keyword:
                kind = "VAR_KEYWORD";
                break;
            case Kind::marker:
                continue;
        }
        py::dict kw;
        kw["default"] = p.has_default() ? p.default_value : empty;
        kw["annotation"] = p.annotation ? p.annotation : empty;
        out.append(P(p.name, P.attr(kind), **kw));
    }
    py::dict kw;
    kw["return_annotation"] = return_annotation ? return_annotation : inspect.attr("Signature"_id).attr("empty"_id);
    return inspect.attr("Signature"_id)(out, **kw);
}

}  // namespace

Param::Param(const char *spec) {
    std::string_view s(spec);
    if (s == "*") {
        kind = Kind::marker;
    } else if (s.starts_with("**")) {
        kind = Kind::var_keyword;
        name = s.substr(2);
    } else if (s.starts_with("*")) {
        kind = Kind::var_positional;
        name = s.substr(1);
    } else {
        name = s;
    }
}

Param &Param::ann(const char *text) {
    annotation = py::str(text);
    return *this;
}

Param &Param::ann(py::object value) {
    annotation = std::move(value);
    return *this;
}

py::object make_function(FunctionSpec spec) {
    PyTypeObject *tp = get_function_type();
    auto impl = std::make_unique<Impl>();

    // Resolve the "*" marker into keyword-only kinds and drop it.
    bool kwonly = false;
    for (Param &p : spec.params) {
        if (p.kind == Kind::marker || p.kind == Kind::var_positional)
            kwonly = true;
        else if (kwonly && p.kind == Kind::positional_or_keyword)
            p.kind = Kind::keyword_only;
        if (p.kind != Kind::marker) impl->params.push_back(std::move(p));
    }
    // Positional-or-keyword parameters come first, so slot i is positional i.
    for (size_t i = 0; i < impl->params.size(); ++i) {
        const Param &p = impl->params[i];
        if (p.kind == Kind::positional_or_keyword) {
            if (i != impl->n_positional) throw std::logic_error("positional parameter after keyword-only one");
            ++impl->n_positional;
            if (p.has_default())
                ++impl->n_pos_defaults;
            else if (impl->n_pos_defaults)
                throw std::logic_error("non-default parameter follows default parameter");
        } else if (p.kind == Kind::var_positional) {
            impl->var_pos = static_cast<Py_ssize_t>(i);
        } else if (p.kind == Kind::var_keyword) {
            impl->var_kw = static_cast<Py_ssize_t>(i);
        }
        if (impl->input < 0 && (p.name == "X" || p.name == "x") &&
            (p.kind == Kind::positional_or_keyword || p.kind == Kind::keyword_only))
            impl->input = static_cast<Py_ssize_t>(i);
    }
    impl->body = std::move(spec.body);

    py::dict annotations;
    for (const Param &p : impl->params)
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    if (spec.return_annotation) annotations["return"] = spec.return_annotation;
    py::object signature = build_signature(impl->params, spec.return_annotation);

    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    auto *f = reinterpret_cast<KxFunction *>(obj);
    f->name = py::str(spec.name).release().ptr();
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    py::object globals = spec.globals;
    if (!globals) globals = py::reinterpret_borrow<py::object>(this_module()).attr("__dict__"_id);
    f->globals = globals.release().ptr();
    f->doc = (spec.doc ? spec.doc : py::none()).release().ptr();
    f->signature = signature.release().ptr();
    f->dict = PyDict_New();
    f->weaklist = nullptr;
    f->vectorcall = fn_vectorcall;
    f->impl = impl.release();
    py::object result = py::reinterpret_steal<py::object>(obj);
    result.attr("__module__"_id) = py::str(spec.module);
    result.attr("__annotations__"_id) = annotations;
    return result;
}

Fn &Fn::doc(const char *text) {
    return doc(py::str(text));
}

Fn &Fn::doc(py::object text) {
    f_.attr("__doc__"_id) = std::move(text);
    return *this;
}

Fn &Fn::returns(const char *text) {
    return returns(py::str(text));
}

Fn &Fn::returns(py::object ann) {
    py::dict anns = f_.attr("__annotations__"_id);
    anns["return"] = ann;
    f_.attr("__signature__"_id) = f_.attr("__signature__"_id).attr("replace"_id)(py::arg("return_annotation") = ann);
    return *this;
}

Fn &Fn::attr(const char *name, py::object value) {
    f_.attr(name) = std::move(value);
    return *this;
}

Fn detail::def_body(py::module_ &m, const char *name, std::vector<Param> params, Body body) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = name;
    spec.module = py::str(m.attr("__name__"_id));
    spec.params = std::move(params);
    spec.body = std::move(body);
    py::object f = make_function(std::move(spec));
    m.attr(name) = f;
    return Fn(f);
}

}  // namespace kx
