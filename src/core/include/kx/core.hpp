// Shared core of every kestrix_libs extension module.
//
// Each module links its own copy of this library, so nothing here may rely on
// state shared between modules: types are created per module, Python objects
// kept for the life of the process are leaked on purpose (a static py::object
// would be destroyed after the interpreter is gone).
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kx/module.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Parameters of a Python-visible function.
//
//   "x"                 positional-or-keyword, required
//   "x"_p = value       positional-or-keyword with a default
//   "*args", "**kw"     var-positional / var-keyword
//   "*"                 marker: the parameters after it are keyword-only
//   "x"_p.ann("str")    declared type, shown in __annotations__/__signature__
// ---------------------------------------------------------------------------
enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword, marker };

struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    py::object default_value;  // null: no default
    py::object annotation;     // null: not declared

    Param(const char *spec);
    Param(std::string spec) : Param(spec.c_str()) {}

    template <class T>
    Param &operator=(T &&value) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            default_value = py::reinterpret_borrow<py::object>(value);
        else
            default_value = py::cast(std::forward<T>(value));
        return *this;
    }
    Param &ann(const char *text);
    Param &ann(py::object value);
    bool has_default() const { return static_cast<bool>(default_value); }
};

inline namespace literals {
inline Param operator""_p(const char *s, size_t) {
    return Param(s);
}
}  // namespace literals


// ---------------------------------------------------------------------------
// Bodies take their parameters as C++ parameters, one per declared
// parameter in declaration order:
//
//   kx::def(m, "f", {"x", "y"_p = py::none()}, [](py::object x, py::object y) { ... });
//
// The count is checked once, when the function is declared (a mismatch fails
// the import), so a body cannot silently read the wrong slot; the call itself
// costs what indexing Args costs. Each C++ parameter may be py::object,
// py::handle, or any pybind11 object type (py::tuple for "*args", py::dict
// for "**kw"), taken by value or const reference. A body may return void
// (None), any Python object (not an accessor), or a C++ value pybind11 can cast.
// ---------------------------------------------------------------------------
namespace detail {

// Bound arguments, one slot per declared parameter, in declaration order
// (a var-positional slot holds a tuple, a var-keyword slot a dict). The
// core's own calling convention; modules write typed bodies.
class Args {
 public:
    // Most functions take a few parameters: their slots need no allocation.
    explicit Args(size_t n) : n_(n) {
        if (n > inline_slots) more_.resize(n);
    }
    py::object &operator[](size_t i) { return n_ > inline_slots ? more_[i] : few_[i]; }
    const py::object &operator[](size_t i) const { return n_ > inline_slots ? more_[i] : few_[i]; }
    size_t size() const { return n_; }

 private:
    static constexpr size_t inline_slots = 8;
    size_t n_;
    std::array<py::object, inline_slots> few_;
    std::vector<py::object> more_;
};

using Body = std::function<py::object(Args &)>;

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
    static constexpr size_t arity = sizeof...(A);
    using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    using args = std::tuple<std::decay_t<A>...>;
};

template <class T>
T slot_as(const py::object &o) {
    if constexpr (std::is_same_v<T, py::handle>)
        return o;
    else
        return py::reinterpret_borrow<T>(o);
}

template <class F, size_t... I>
py::object invoke_typed(F &f, Args &a, std::index_sequence<I...>) {
    using A = typename callable_traits<F>::args;
    using R = decltype(f(slot_as<std::tuple_element_t<I, A>>(a[I])...));
    if constexpr (std::is_void_v<R>) {
        f(slot_as<std::tuple_element_t<I, A>>(a[I])...);
        return py::none();
    } else if constexpr (std::is_base_of_v<py::handle, R>) {
        return f(slot_as<std::tuple_element_t<I, A>>(a[I])...);
    } else {
        // An accessor may point into a temporary of the body that is gone by now.
        static_assert(!std::is_base_of_v<py::detail::pyobject_tag, R>,
                      "a body returns py::object, not an attribute or item accessor");
        return py::cast(f(slot_as<std::tuple_element_t<I, A>>(a[I])...));
    }
}

[[noreturn]] void arity_mismatch(const char *name, size_t declared, size_t taken);

template <class F>
Body typed_body(const char *name, size_t declared, F f) {
    constexpr size_t n = callable_traits<F>::arity;
    if (n != declared) arity_mismatch(name, declared, n);
    return
        [f = std::move(f)](Args &a) mutable -> py::object { return invoke_typed(f, a, std::make_index_sequence<n>{}); };
}

// Declared parameters after the "*" marker, which takes no slot.
size_t slot_count(const std::vector<Param> &params);

template <class F>
concept TypedBody = !std::is_invocable_v<F &, Args &> && !std::is_same_v<std::decay_t<F>, Body>;

}  // namespace detail

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    py::object globals;  // null: the dict of this_module()
    py::object doc;      // null: None
    std::vector<Param> params;
    py::object return_annotation;  // null: not declared
    detail::Body body;             // detail::typed_body(name, n, f)
};

// A function object that behaves like a Python function: readable signature,
// the interpreter's TypeError wording, binding as a method, attributes,
// pickling by reference.
py::object make_function(FunctionSpec spec);

// Handle returned by the declaration helpers, to add what a few functions need.
class Fn {
 public:
    explicit Fn(py::object f) : f_(std::move(f)) {}
    Fn &doc(const char *text);
    Fn &doc(py::object text);
    Fn &returns(const char *text);
    Fn &returns(py::object annotation);
    Fn &attr(const char *name, py::object value);
    py::object object() const { return f_; }

 private:
    py::object f_;
};

namespace detail {
Fn def_body(py::module_ &m, const char *name, std::vector<Param> params, Body body);
}
// Declare a module-level function and bind it on the module.
template <detail::TypedBody F>
Fn def(py::module_ &m, const char *name, std::vector<Param> params, F f) {
    size_t n = detail::slot_count(params);
    return detail::def_body(m, name, std::move(params), detail::typed_body(name, n, std::move(f)));
}

// Builds a class the way a class statement does: namespace first, then the
// metaclass, so base-class hooks (__init_subclass__) see the finished methods.
class ClassBuilder {
 public:
    ClassBuilder(py::module_ &m, const char *name, py::tuple bases = py::tuple(), py::dict kwds = py::dict());

    template <detail::TypedBody F>
    Fn method(const char *name, std::vector<Param> params, F f) {
        size_t n = detail::slot_count(params);
        return method_body(name, std::move(params), detail::typed_body(name, n, std::move(f)));
    }
    template <detail::TypedBody F>
    Fn staticmethod(const char *name, std::vector<Param> params, F f) {
        size_t n = detail::slot_count(params);
        return staticmethod_body(name, std::move(params), detail::typed_body(name, n, std::move(f)));
    }
    template <detail::TypedBody F>
    Fn classmethod(const char *name, std::vector<Param> params, F f) {
        size_t n = detail::slot_count(params);
        return classmethod_body(name, std::move(params), detail::typed_body(name, n, std::move(f)));
    }
    // Typed property bodies: getter(self), setter(self, value). The handle
    // holds the property object, so .doc() sets the property's docstring.
    template <detail::TypedBody G>
    Fn property(const char *name, G getter) {
        return property_body(name, detail::typed_body(name, 1, std::move(getter)));
    }
    template <detail::TypedBody G, detail::TypedBody S>
    Fn property(const char *name, G getter, S setter) {
        return property_body(name, detail::typed_body(name, 1, std::move(getter)),
                             detail::typed_body(name, 2, std::move(setter)));
    }
    void attr(const char *name, py::object value);
    void doc(const char *text);
    // A class with a fit gets scikit-learn's get_metadata_routing where its
    // bases give none; a class that is no scikit-learn estimator opts out.
    void without_metadata_routing() { metadata_routing_ = false; }

    // The class once finish() has run; usable from method bodies (super()).
    std::shared_ptr<py::object> ref() const { return cls_; }
    const std::string &qualname() const { return name_; }

    // Create the class, bind it on the module, return it.
    py::object finish();

 private:
    using Body = detail::Body;
    Fn method_body(const char *name, std::vector<Param> params, Body body);
    Fn staticmethod_body(const char *name, std::vector<Param> params, Body body);
    Fn classmethod_body(const char *name, std::vector<Param> params, Body body);
    Fn property_body(const char *name, Body getter);
    Fn property_body(const char *name, Body getter, Body setter);
    py::object make(const char *name, std::vector<Param> params, Body body);
    void add_sklearn_tags();

    py::module_ module_;
    std::string name_;
    std::string module_name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    py::dict kwds_;
    std::shared_ptr<py::object> cls_;
    bool metadata_routing_ = true;
};

// ---------------------------------------------------------------------------
// Runtime helpers
// ---------------------------------------------------------------------------

// Imports. At load a module binds its globals with kx::imports
// (kx/imports.hpp); a function that imports when called (a lazy import)
// calls import_module (`import name`) or import_from (`from module import
// name`), run then as the interpreter runs them: they follow sys.modules at
// each call. On every path a missing module raises ModuleNotFoundError and a
// missing name ImportError (missing_name), as the interpreter does.
py::object import_module(const char *name);
py::object import_from(const char *module, const char *name);
// The same with the names as str objects (interned ones cost no hashing),
// from a module imported already.
py::object import_module(py::handle name);
py::object import_from(py::handle module, py::handle name);
[[noreturn]] void missing_name(const char *name, const char *module);
// A module kept for the life of the process, for the core's own needs and
// for hot paths over modules nothing replaces (numpy, logging).
py::handle import_kept(const char *name);

// An attribute of a module, looked up once per process and kept:
// kept<"numpy", "ndarray">(). For names the module never rebinds (types).
template <size_t N>
struct Text {
    char s[N];
    constexpr Text(const char (&t)[N]) { std::copy_n(t, N, s); }
};
template <Text Module, Text Attr>
py::handle kept() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store.call_once_and_store_result([] { return import_kept(Module.s).attr(Attr.s); }).get_stored();
}

// The module being built or run, as set by KX_MODULE. The core keeps a
// strong reference, so a module dropped from sys.modules and imported again
// never leaves a dangling handle behind (each extension links its own copy
// of the core, so this is per module).
py::handle this_module();
// The interned str of a name the code spells as a literal, found by the
// literal's address: a hot path's attribute lookups then neither build nor
// hash the text at each call. The text is compared too, so a reused buffer
// is found by its new text.
py::handle interned(const char *name);

namespace detail {
// One slot per distinct literal, filled at its first use. Every use runs
// with the GIL held (making the str needs it anyway), so a plain pointer
// serves: no guard variable, no per-literal initialiser to compile.
template <Text Name>
inline constinit PyObject *literal_name = nullptr;
// Fills the slot; out of line, so a use compiles to a load and a test.
[[gnu::cold]] PyObject *intern_literal(PyObject *&slot, const char *text);
}  // namespace detail

// obj.attr("name"_id): the literal's interned str, made once. pybind11's
// obj.attr("name") builds and hashes a new str at every call, and a str
// that is not interned misses the type's attribute cache, so each lookup
// walks the whole MRO.
template <Text Name>
[[gnu::always_inline]] inline py::handle operator""_id() {
    PyObject *s = detail::literal_name<Name>;
    return s ? s : detail::intern_literal(detail::literal_name<Name>, Name.s);
}

// A global of this module read now, so rebinding it takes effect; the one
// way to reach one (module_global("np"_id) on a hot path).
py::object module_global(py::handle name);
py::object module_global(const char *name);

// `logger = logging.getLogger(name)` on m: the module's logger global.
void bind_logger(py::module_ &m, const char *name = "kestrix_libs");

// The package logger "kestrix_libs" (or another named logger), with cheap
// level tests so unread debug records cost nothing.
class Logger {
 public:
    explicit Logger(const char *name = "kestrix_libs");
    py::handle object() const { return obj_; }
    bool enabled(int level) const;
    bool debug_enabled() const { return enabled(10); }
    void log(int level, py::handle msg, py::handle exc_info = py::handle()) const;
    void debug(py::handle msg) const { log(10, msg); }
    void info(py::handle msg) const { log(20, msg); }
    void warning(py::handle msg) const { log(30, msg); }
    void error(py::handle msg, py::handle exc_info = py::handle()) const { log(40, msg, exc_info); }
    void debug(const std::string &msg) const;
    void warning(const std::string &msg) const;
    void error(const std::string &msg, py::handle exc_info = py::handle()) const;

 private:
    py::object obj_;
};

// Raise a Python exception of the given type with one argument.
[[noreturn]] void raise(py::handle type, py::handle arg);
[[noreturn]] void raise(py::handle type, const std::string &msg);
[[noreturn]] void raise_type_error(const std::string &msg);
[[noreturn]] void raise_value_error(const std::string &msg);

// fn(arg) with every warning recorded instead of shown: its result, or a
// null object when it warned or raised an Exception (a caller then takes a
// road that does the same in the open).
py::object quiet_call(py::handle fn, py::handle arg);

// Runs f; a failed C++ allocation becomes a MemoryError that says what could
// not be allocated: "<call>: could not allocate <what> (<bytes>)".
[[noreturn]] void no_memory(const char *call, const std::string &what, double bytes);
template <class F>
decltype(auto) allocating(const char *call, const std::string &what, double bytes, F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        no_memory(call, what, bytes);
    }
}

// The interpreter's assert: checked unless running under -O.
bool asserts_enabled();
[[noreturn]] void assertion_failed();
inline void py_assert(bool condition) {
    if (!condition && asserts_enabled()) assertion_failed();
}
void py_assert(bool condition, const std::string &msg);

// Interpreter helpers.
std::string str(py::handle o);
std::string repr(py::handle o);
// str(o) and repr(o) with numpy's scalars written as numpy 1 writes them (7,
// 'a'; numpy 2 writes np.int64(7), np.str_('a')), through numpy's own legacy
// print mode: a message or log line that shows values reads alike on every
// release.
py::str plain_str(py::handle o);
std::string plain_repr(py::handle o);
bool truthy(py::handle o);
bool is_none(py::handle o);
// Whether a weak reference still answers `target` (no reference kept).
inline bool weakly_refers_to(PyObject *ref, PyObject *target) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *now = nullptr;
    if (PyWeakref_GetRef(ref, &now) < 0) {
        PyErr_Clear();
        return false;
    }
    Py_XDECREF(now);  // compared by address only
    return now == target;
#else
    return PyWeakref_GetObject(ref) == target;
#endif
}
bool isinstance_of(py::handle o, py::handle type);
// The interpreter's rich comparison as a truth value (a op b).
bool compare(py::handle a, py::handle b, int op);
// The comparison's own result object (a numpy bool for numpy operands).
py::object rich_compare(py::handle a, py::handle b, int op);
// a == text, as the interpreter's == followed by a truth test.
bool equals(py::handle a, const char *text);
// A builtin (`float`, `list`, ...) found as a name in Python code finds it:
// a dict lookup, where importing the builtins module costs a microsecond.
py::object builtin(const char *name);
// The interpreter's `item in container`.
bool contains(py::handle container, py::handle item);
// `a, b, ... = value`: exactly n items, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, size_t n);
// The interpreter's a + b (string concatenation included).
py::object add(py::handle a, py::handle b);
// Own a new reference returned by the C API, raising its error when null.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace kx
