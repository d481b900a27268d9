// scikit-learn's per-thread config (see kx/sklearn_config.hpp), read through
// its private names: see DEVELOPING, Other libraries' private parts.
#include "kx/sklearn_config.hpp"

#include "kx/objects.hpp"

namespace kx::sklearn_config {

namespace {

enum class Cfg { threadlocal, local, count };

const Snapshot<Cfg> &snapshot() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Snapshot<Cfg> *> store;
    return *store
                .call_once_and_store_result([] {
                    py::handle config = import_kept("sklearn._config");
                    return new Snapshot<Cfg>(
                        {{Cfg::threadlocal, config, "_get_threadlocal_config"}, {Cfg::local, config, "_threadlocal"}});
                })
                .get_stored();
}

}  // namespace

bool intact() {
    return snapshot().intact();
}

// The config as the thread-local object holds it; the function itself where
// the thread has none yet (it makes one), the object is not the plain kind or
// a name was rebound.
py::object thread_config() {
    const Snapshot<Cfg> &s = snapshot();
    if (!s.intact()) return import_kept("sklearn._config").attr("_get_threadlocal_config"_id)();
    PyObject *local = s.kept(Cfg::local).ptr();
    if (py::handle(reinterpret_cast<PyObject *>(Py_TYPE(local))).is(kept<"_thread", "_local">())) {
        if (PyObject *config = PyObject_GetAttr(local, "global_config"_id.ptr())) return steal(config);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return s.kept(Cfg::threadlocal)();
}

bool default_output(py::handle config) {
    if (!PyDict_Check(config.ptr())) return false;
    PyObject *out = PyDict_GetItemWithError(config.ptr(), "transform_output"_id.ptr());
    if (!out && PyErr_Occurred()) throw py::error_already_set();
    return out && PyUnicode_CheckExact(out) && PyUnicode_CompareWithASCIIString(out, "default") == 0;
}

bool default_output() {
    return default_output(thread_config());
}

bool routing_enabled() {
    py::object config = thread_config();
    if (!PyDict_Check(config.ptr())) return false;
    PyObject *routing = PyDict_GetItemWithError(config.ptr(), "enable_metadata_routing"_id.ptr());
    if (!routing && PyErr_Occurred()) throw py::error_already_set();
    return routing && truthy(routing);
}

namespace detail {

py::object enter_default_output() {
    py::object context = import_kept("sklearn").attr("config_context"_id)(py::arg("transform_output") = "default");
    context.attr("__enter__"_id)();
    return context;
}

void leave(py::handle context, bool raising) noexcept(false) {
    try {
        context.attr("__exit__"_id)(py::none(), py::none(), py::none());
    } catch (...) {
        // The error that led here goes on.
        if (!raising) throw;
    }
}

}  // namespace detail

}  // namespace kx::sklearn_config
