// Dict versions from a dict watcher, where the dict's own version field no
// longer changes on every change (CPython 3.13 on; kx/cpython.hpp).
#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000

#include <cstdint>
#include <new>
#include <unordered_map>

#include "kx/cpython.hpp"

namespace kx::cpython {

namespace {

// An interpreter has eight dict watchers in all and every module links its
// own copy of this file: the first module to ask registers the one watcher
// and leaves its version function in the interpreter's dict, where the
// others find it. Everything here runs with the GIL held.
constexpr const char *kKey = "kestrix_libs.dict_versions";
constexpr const char *kCapsule = "kestrix_libs.dict_versions.v1";
using VersionFn = uint64_t (*)(PyObject *);

struct Table {
    int watcher = -1;
    uint64_t next = 0;  // versions are never reused, whatever dict held one
    std::unordered_map<PyObject *, uint64_t> versions;
};
Table *g_table = nullptr;  // the registering module's; kept for the life of the process
VersionFn g_version = nullptr;

int on_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    Table &t = *g_table;
    if (event == PyDict_EVENT_DEALLOCATED) {
        t.versions.erase(dict);
        return 0;
    }
    auto it = t.versions.find(dict);
    if (it != t.versions.end()) it->second = ++t.next;
    return 0;
}

uint64_t version_here(PyObject *dict) {
    Table &t = *g_table;
    try {
        auto [it, added] = t.versions.try_emplace(dict, 0);
        if (added) {
            if (PyDict_Watch(t.watcher, dict) < 0) {
                PyErr_Clear();
                t.versions.erase(it);
                return ++t.next;  // unwatched: a version nothing saved can equal
            }
            it->second = ++t.next;
        }
        return it->second;
    } catch (const std::bad_alloc &) {
        return ++t.next;
    }
}

VersionFn find_or_register() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return nullptr;
    PyObject *held = PyDict_GetItemString(state, kKey);  // borrowed; no error set
    if (held && PyCapsule_IsValid(held, kCapsule))
        return reinterpret_cast<VersionFn>(PyCapsule_GetPointer(held, kCapsule));
    Table *t = new (std::nothrow) Table;
    if (!t) return nullptr;
    t->watcher = PyDict_AddWatcher(on_event);
    if (t->watcher < 0) {
        PyErr_Clear();
        delete t;
        return nullptr;
    }
    g_table = t;
    PyObject *capsule = PyCapsule_New(reinterpret_cast<void *>(&version_here), kCapsule, nullptr);
    if (!capsule || PyDict_SetItemString(state, kKey, capsule) < 0) PyErr_Clear();
    Py_XDECREF(capsule);
    return &version_here;
}

}  // namespace

uint64_t watched_dict_version(PyObject *dict) {
    if (!g_version) g_version = find_or_register();
    if (!g_version) {
        // No watcher to be had: every version is new, so nothing remembered
        // is trusted.
        static uint64_t fresh = uint64_t{1} << 62;
        return ++fresh;
    }
    return g_version(dict);
}

}  // namespace kx::cpython

#endif
