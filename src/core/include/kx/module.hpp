// KX_MODULE(name, m) { ...module body... }
//
// The module entry point of every kestrix_libs extension. Unlike pybind11's
// own macro, an exception raised while the body runs reaches the importer as
// it was raised (the ImportError of a missing dependency, say), the way a
// failing Python module body propagates its error, instead of being wrapped
// in ImportError("initialization failed"). Only the public C API is used.
#pragma once

#include <pybind11/pybind11.h>

namespace kx::detail {
// Keeps a strong reference to the module object being initialised.
void adopt_module(PyObject *module);
// A RuntimeWarning when KX_SIMD names no level or KX_HASH_SEED holds no
// decimal integer, from the first of the package's modules made in the
// process (once its body, which may import others, has run).
void warn_unread_settings(PyObject *module);
}  // namespace kx::detail

#define KX_MODULE(name, variable)                                                                \
    static void kx_module_body_##name(::pybind11::module_ &);                                    \
    static PyModuleDef kx_module_def_##name = {                                                  \
        PyModuleDef_HEAD_INIT, #name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr}; \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                       \
        PyObject *pm = PyModule_Create(&kx_module_def_##name);                                   \
        if (!pm) return nullptr;                                                                 \
        try {                                                                                    \
            ::kx::detail::adopt_module(pm);                                                      \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                    \
            kx_module_body_##name(m);                                                            \
            ::kx::detail::warn_unread_settings(pm);                                              \
            return pm;                                                                           \
        } catch (::pybind11::error_already_set & e) {                                            \
            e.restore();                                                                         \
        } catch (::pybind11::builtin_exception & e) {                                            \
            e.set_error();                                                                       \
        } catch (const std::exception &e) {                                                      \
            PyErr_SetString(PyExc_ImportError, e.what());                                        \
        }                                                                                        \
        Py_DECREF(pm);                                                                           \
        return nullptr;                                                                          \
    }                                                                                            \
    static void kx_module_body_##name(::pybind11::module_ &variable)
