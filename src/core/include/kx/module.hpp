// KX_MODULE(name, m): like PYBIND11_MODULE, except that an exception raised
// while the module body runs reaches the importer as it was raised (an
// ImportError of a missing dependency, say), the way a failing Python module
// body propagates its error, instead of being wrapped in
// ImportError("initialization failed").
#pragma once

#include <pybind11/pybind11.h>

#define KX_MODULE(name, variable)                                                                \
    PYBIND11_MODULE_PYINIT(name)                                                                 \
    static void PYBIND11_CONCAT(kx_init_, name)(::pybind11::module_ &);                          \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                   \
        try {                                                                                    \
            pybind11::detail::ensure_internals();                                                \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);                      \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {         \
                PYBIND11_CONCAT(kx_init_, name)(m);                                              \
                pybind11::detail::cache_completed_module(m);                                     \
            }                                                                                    \
            return 0;                                                                            \
        } catch (pybind11::error_already_set & e) {                                              \
            e.restore();                                                                         \
        } catch (const std::exception &e) {                                                      \
            ::pybind11::set_error(PyExc_ImportError, e.what());                                  \
        }                                                                                        \
        return -1;                                                                               \
    }                                                                                            \
    void PYBIND11_CONCAT(kx_init_, name)(::pybind11::module_ & variable)
