// The interpreter internals the modules use, all in this one place: no other
// file names a private function (`_Py...`) or reads a field of an object's
// layout (tests/core/test_cpython_internals.py scans src/). Each stays only
// where the public road is slower on a benchmark case, which it names
// (`python bench/run.py <file>`: the case's text), or cannot answer the same
// without running code or changing the object, which it says. Each is read in
// the form the version compiled against offers; the layouts were checked on
// CPython 3.11, 3.12 and 3.13, and any other version fails the build until
// they are checked again.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "kx/cpython.hpp reads interpreter internals checked on CPython 3.11, 3.12 and 3.13 only: check them against this version"
#endif
#ifdef Py_GIL_DISABLED
#error "kx/cpython.hpp reads interpreter internals of the build with the GIL only"
#endif

namespace kx::cpython {

// An exact int of at most one digit, read straight from the object; false
// for a longer one (the caller converts it through the C API). The candidate
// lookups take a quarter to half again as long through the C API.
// Case: velkari_candidates, "candidates 3x200 (...): size + N get_candidate".
// From 3.12 an int keeps its sign and size in a tag of its own, read through
// the unstable API's inline functions.
inline bool one_digit_int(PyObject *o, int64_t &v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(o))) return false;
    v = static_cast<int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(o)));
#else
    const Py_ssize_t digits = Py_SIZE(o);
    if (digits < -1 || digits > 1) return false;
    v = static_cast<int64_t>(digits) * static_cast<int64_t>(reinterpret_cast<PyLongObject *>(o)->ob_digit[0]);
#endif
    return true;
}

// A new list of n references to obj: the item array written in one sweep and
// the reference count raised once, where [obj] * n raises it n times in a
// dependent chain.
// Case: drimosa_baselines, "numpy_compute_missing_indicator float64 ...,
// default markers" (no marker found: the mask and n numpy False scalars).
inline PyObject *repeated_list(PyObject *obj, Py_ssize_t n) {
    PyObject *list = PyList_New(0);
    if (!list || n == 0) return list;
    PyObject **items = PyMem_New(PyObject *, static_cast<size_t>(n));
    if (!items) {
        Py_DECREF(list);
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = obj;
    Py_SET_REFCNT(obj, Py_REFCNT(obj) + n);
    auto *l = reinterpret_cast<PyListObject *>(list);
    l->ob_item = items;
    l->allocated = n;
    Py_SET_SIZE(l, n);
    return list;
}

// An unsigned big-endian byte string as an int. Built from two halves through
// the number protocol, hash compression of a million cells takes twice as long.
// Case: compress, "compress_str_column object 1M 'hash'".
// 3.13 offers the same conversion in the public API.
inline PyObject *int_from_big_endian(const unsigned char *bytes, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyLong_FromUnsignedNativeBytes(bytes, n, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
#else
    return _PyLong_FromByteArray(bytes, n, /*little_endian=*/0, /*is_signed=*/0);
#endif
}

// The hash an exact str caches in its object (-1 while none is computed);
// the text tables (kx/hash.hpp's str_hash) read it per cell instead of
// calling str's hash slot. Case: preprocessing, "Mirvanth.transform, object
// strings ... x 5" (cells that are distinct objects of equal text).
inline Py_hash_t cached_str_hash(PyObject *s) {
    return reinterpret_cast<PyASCIIObject *>(s)->hash;
}

// Versions for answers remembered while what they were read from stands
// (the guards of kx/objects.hpp, the module globals, the logger's level). A
// dict's changes on every change to it (3.12 deprecates the field, which
// still does so there); a class's is 0 while it has none and is withdrawn
// on any change to it or to a class of its MRO. The public road is the lookup
// itself, at every call: a guard then costs a lookup per entry instead of a
// comparison.
//
// From 3.13 the field misses changes: an attribute set on an instance whose
// dict shares the instance's inline values changes the dict without a new
// version. There the versions come from a dict watcher (public API), kept in
// a table that every module of the process shares (dict_versions.cpp).
#if PY_VERSION_HEX >= 0x030D0000
uint64_t watched_dict_version(PyObject *dict);
inline uint64_t dict_version(PyObject *dict) { return watched_dict_version(dict); }
#else
inline uint64_t dict_version(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}
#endif
inline unsigned int type_version(PyTypeObject *type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// `name` as the class or a class of its MRO holds it, as the attribute lookup
// finds it before it looks at the instance: borrowed, or null (no error set,
// no descriptor run), answered from the interpreter's method cache. The public
// API has no such lookup: reading each class's dict along the MRO misses the
// cache, and getattr on the class runs descriptors and makes an AttributeError
// for the common "no".
inline PyObject *class_lookup(PyTypeObject *type, PyObject *name) {
    return _PyType_Lookup(type, name);
}

// The slot of an object's own dict (null for a type without one; the slot may
// hold null while no dict was made, and a dict kept as inline values is made
// here). PyObject_GenericGetDict would make an empty dict for an object that
// has none, and raise for a type without one: the readers only look.
inline PyObject **instance_dict_slot(PyObject *o) {
    return _PyObject_GetDictPtr(o);
}

}  // namespace kx::cpython
