// Cross-module entries: a C++ function one module publishes for another.
//
// Every module is a shared library of its own and none links another, so a
// native path of one module reaches a kernel of another through the
// interpreter's state dictionary (a capsule under the entry's key). Each
// entry's key and signature are declared here once: the publisher's function
// and the reader's call are both checked against the same declaration at
// compile time.
//
// The convention of every entry: it answers a new reference, or null with no
// error set when its inputs are not the ones it was written for (the reader
// then takes its Python road), or null with an error set when it failed.
#pragma once

#include "kx/core.hpp"

namespace kx::entries {

// Drostel.transform over all references at once with one copy of X, for the
// function-column transformer (fintrask): (self, X, refs).
struct AppendAll {
    static constexpr const char *key = "kestrix_libs.fintrask.append_all";
    using Fn = PyObject *(PyObject *self, PyObject *X, PyObject *refs);
};

// The date features of every column of X as float64, where
// apply_date_aggregations would log nothing (crispel):
// (X, options, one_timestamp_type_flag, float32_processing_flag).
struct DateFeatures {
    static constexpr const char *key = "kestrix_libs.crispel.date_features_float64";
    using Fn = PyObject *(PyObject *X, PyObject *options, int one_timestamp, int float32);
};

// The candidates of velkari's CandidatesSpaceDescriptor at many positions,
// decoded from one build of its tree, for the candidate draw of harnic:
// (descriptor, its bound get_candidate, list of positions in ascending order).
struct CandidatesAt {
    static constexpr const char *key = "kestrix_libs.velkari.candidates_at";
    using Fn = PyObject *(PyObject *desc, PyObject *get_candidate, PyObject *positions);
};

// Publishes `fn` as entry E; called by the owning module's init.
template <class E>
void publish(typename E::Fn *fn) {
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) throw py::error_already_set();
    py::capsule entry(reinterpret_cast<void *>(fn), E::key);
    if (PyDict_SetItemString(shared, E::key, entry.ptr()) < 0) throw py::error_already_set();
}

// Entry E, or null while its module has not been imported.
template <class E>
typename E::Fn *find() {
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *entry = shared ? PyDict_GetItemString(shared, E::key) : nullptr;
    if (!entry || !PyCapsule_IsValid(entry, E::key)) return nullptr;
    return reinterpret_cast<typename E::Fn *>(PyCapsule_GetPointer(entry, E::key));
}

// Calls entry E: its result, or a null object when the entry is absent or
// declines the inputs; its error is raised.
template <class E, class... Args>
py::object call(Args... args) {
    typename E::Fn *fn = find<E>();
    if (!fn) return py::object();
    PyObject *out = fn(args...);
    if (!out && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace kx::entries
