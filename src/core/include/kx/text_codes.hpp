// Tables keyed by the text of exact str objects, for kernels that look
// object cells up without calling into Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kx/core.hpp"
#include "kx/cpython.hpp"

namespace kx {

// Codes of exact str objects, found by their text. CPython keeps every str
// in its narrowest kind, so two exact str objects are equal exactly when their
// kind, length and code units are: a lookup runs no Python code, and cells
// that are distinct objects with equal text (what astype(object) and the
// pandas string methods make) meet one entry. The objects stored are held
// until the table goes, and a direct-mapped index by address finds them
// without reading them: a column that shares one object per text (read_csv's)
// rarely needs more.
class TextCodes {
 public:
    TextCodes() : texts_(64), addresses_(128), mask_(63) {}
    TextCodes(const TextCodes &) = delete;
    TextCodes &operator=(const TextCodes &) = delete;
    ~TextCodes() {
        for (auto &e : texts_) Py_XDECREF(e.key);
    }
    struct Found {
        const int64_t *code;  // nullptr when the text is new
        Py_hash_t hash;       // s's hash, for add (0 when found by address)
    };
    Found find(PyObject *s) const {
        const Seen *pair = &addresses_[2 * address_slot(s)];
        if (pair[0].key == s) return {&pair[0].code, 0};
        if (pair[1].key == s) return {&pair[1].code, 0};
        const Py_hash_t h = hash(s);
        for (size_t i = static_cast<size_t>(h) & mask_;; i = (i + 1) & mask_) {
            const Entry &e = texts_[i];
            if (!e.key) return {nullptr, h};
            if (e.hash == h && same_text(e.key, s)) return {&e.code, h};
        }
    }
    // s's text must not be in the table yet; h is find(s).hash.
    void add(PyObject *s, Py_hash_t h, int64_t code) {
        if ((size_ + 1) * 2 > texts_.size()) grow();
        place({Py_NewRef(s), h, code});
        ++size_;
    }

 private:
    struct Entry {
        PyObject *key = nullptr;
        Py_hash_t hash = 0;
        int64_t code = 0;
    };
    struct alignas(16) Seen {
        PyObject *key = nullptr;
        int64_t code = 0;
    };
    // Python's hash of an exact str: the one cached in the object, or
    // computed (and cached) now, as a dict lookup would.
    static Py_hash_t hash(PyObject *s) {
        Py_hash_t h = cpython::cached_str_hash(s);
        if (h == -1 && (h = PyObject_Hash(s)) == -1) throw py::error_already_set();
        return h;
    }
    static bool same_text(PyObject *a, PyObject *b) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        return n == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
    }
    size_t address_slot(PyObject *s) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }
    void place(const Entry &e) {
        size_t i = static_cast<size_t>(e.hash) & mask_;
        while (texts_[i].key) i = (i + 1) & mask_;
        texts_[i] = e;
        Seen *pair = &addresses_[2 * address_slot(e.key)];
        pair[pair[0].key ? 1 : 0] = {e.key, e.code};  // a third key replaces the second
    }
    void grow() {
        std::vector<Entry> old(texts_.size() * 2);
        old.swap(texts_);
        addresses_.assign(2 * texts_.size(), Seen{});
        mask_ = texts_.size() - 1;
        for (auto &e : old)
            if (e.key) place(e);
    }
    std::vector<Entry> texts_;
    std::vector<Seen> addresses_;  // two places per slot, for keys of texts_ only
    size_t mask_;
    size_t size_ = 0;
};

// Objects whose comparison with a str is C code that answers "not equal"
// (or, for an exact str, compares the text). While every key of a map is of
// this kind, finding a str cell by its text gives what the dict gives, and no
// lookup can run Python code that changes the map.
inline bool compares_plainly(PyObject *o) {
    return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None;
}

// Cells that are their own objects lie all over the heap: reading each one's
// header is a cache miss unless it is asked for a few cells ahead.
constexpr py::ssize_t prefetch_distance = 32;
inline void prefetch(PyObject *o) {
    __builtin_prefetch(o);
}

}  // namespace kx
