// Tables keyed by the text of exact str objects, for kernels that look
// object cells up without calling into Python.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "kx/core.hpp"
#include "kx/cpython.hpp"
#include "kx/hash.hpp"

namespace kx {

// Codes of exact str objects, found by their text. CPython keeps every str
// in its narrowest kind, so two exact str objects are equal exactly when their
// kind, length and code units are: a lookup runs no Python code, and cells
// that are distinct objects with equal text (what astype(object) and the
// pandas string methods make) meet one entry. The objects stored are held
// until the table goes, and a direct-mapped index by address finds them
// without reading them: a column that shares one object per text (read_csv's)
// rarely needs more.
//
// Texts hash under the process's draw (kx/hash.hpp), every entry within
// kMaxProbe slots of its home: the first round from the str's own cached
// hash (hash::str_hash), the later ones from the text (hash::bytes). A text
// that finds no room within the bound has the texts hashed again under the
// next round, and past the last round they go in an ordered map.
class TextCodes {
 public:
    TextCodes() : texts_(64), addresses_(128), mask_(63), shift_(58) {}
    TextCodes(const TextCodes &) = delete;
    TextCodes &operator=(const TextCodes &) = delete;
    ~TextCodes() {
        for (auto &e : texts_) Py_XDECREF(e.key);
        if (ordered_)
            for (auto &[text, e] : *ordered_) Py_DECREF(e.key);
    }
    struct Found {
        const int64_t *code;  // nullptr when the text is new
        uint64_t hash;        // s's hash, for add (0 when found by address)
    };
    // Inlined into the caller's loop: a cell met before by its object
    // costs no call.
    __attribute__((always_inline)) Found find(PyObject *s) const {
        const Seen *pair = &addresses_[2 * address_slot(s)];
        if (pair[0].key == s) return {&pair[0].code, 0};
        if (pair[1].key == s) return {&pair[1].code, 0};
        return find_text(s);
    }
    // s's text must not be in the table yet; h is find(s).hash.
    void add(PyObject *s, uint64_t h, int64_t code) {
        const int was = round_;
        if (!ordered_ && (size_ + 1) * 2 > texts_.size()) grow();
        Entry e{Py_NewRef(s), h, code};
        if (ordered_) {
            seen(ordered_->try_emplace(text_of(s), e).first->second);
        } else {
            if (round_ != was) e.hash = hash_of(s);  // the growth took a later round
            if (!place(e)) remix(e);
        }
        ++size_;
    }

 private:
    __attribute__((noinline)) Found find_text(PyObject *s) const {
        if (ordered_) {
            const auto it = ordered_->find(text_of(s));
            return {it == ordered_->end() ? nullptr : &it->second.code, 0};
        }
        const uint64_t h = hash_of(s);
        const Text t = text_of(s);
        size_t i = h >> shift_;
        for (size_t run = 0; run < kMaxProbe; ++run, i = (i + 1) & mask_) {
            const Entry &e = texts_[i];
            if (!e.key) break;
            if (e.hash == h && same_text(text_of(e.key), t)) return {&e.code, h};
        }
        return {nullptr, h};  // every entry lies within the bound
    }
    static constexpr size_t kMaxProbe = hash::kMaxRun * 8;
    struct Entry {
        PyObject *key = nullptr;
        uint64_t hash = 0;
        int64_t code = 0;
    };
    struct alignas(16) Seen {
        PyObject *key = nullptr;
        int64_t code = 0;
    };
    struct Text {
        const char *data;
        size_t size;
        int kind;
    };
    struct TextOrder {
        bool operator()(const Text &a, const Text &b) const {
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.size != b.size) return a.size < b.size;
            return std::memcmp(a.data, b.data, a.size) < 0;
        }
    };
    static Text text_of(PyObject *s) {
        const int kind = PyUnicode_KIND(s);
        return {static_cast<const char *>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * kind, kind};
    }
    // s's hash under the round in force.
    uint64_t hash_of(PyObject *s) const {
        if (round_ == 0) return hash::str_hash(s, mix_);
        const Text t = text_of(s);
        return hash::bytes(t.data, t.size, static_cast<uint64_t>(t.kind), keys_);
    }
    static bool same_text(const Text &a, const Text &b) {
        return a.size == b.size && a.kind == b.kind && same_bytes(a.data, b.data, a.size);
    }
    // The n bytes at a and b equal: a text of up to 16 bytes (most keys) by
    // whole loads in place, which costs the lookup of a cell that is its own
    // object less than a call to memcmp.
    static bool same_bytes(const char *a, const char *b, size_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        if (n >= 8)
            return ((load<uint64_t>(a) ^ load<uint64_t>(b)) | (load<uint64_t>(a + n - 8) ^ load<uint64_t>(b + n - 8))) == 0;
        if (n >= 4)
            return ((load<uint32_t>(a) ^ load<uint32_t>(b)) | (load<uint32_t>(a + n - 4) ^ load<uint32_t>(b + n - 4))) == 0;
        for (size_t j = 0; j < n; ++j)
            if (a[j] != b[j]) return false;
        return true;
    }
    template <class W>
    static W load(const char *p) {
        W w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    size_t address_slot(PyObject *s) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }
    void seen(const Entry &e) {
        Seen *pair = &addresses_[2 * address_slot(e.key)];
        pair[pair[0].key ? 1 : 0] = {e.key, e.code};  // a third key replaces the second
    }
    // False when no slot within the bound is free.
    bool place(const Entry &e) {
        size_t i = e.hash >> shift_;
        for (size_t run = 0; texts_[i].key; i = (i + 1) & mask_)
            if (++run == kMaxProbe) return false;
        texts_[i] = e;
        seen(e);
        return true;
    }
    // The entries in n slots, by their kept hashes; false (the entries kept
    // in `all`) when one lands past the bound.
    bool place_all(std::vector<Entry> &all, size_t n) {
        texts_.assign(n, Entry{});
        addresses_.assign(2 * n, Seen{});
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
        for (auto &e : all)
            if (e.key && !place(e)) return false;
        return true;
    }
    void grow() {
        std::vector<Entry> old;
        old.swap(texts_);
        if (!place_all(old, old.size() * 2)) remix(old, Entry{}, old.size() * 2);
    }
    // The entries (and `extra`, when it holds a key) hashed under the next
    // rounds until they fit in n slots, or the ordered map once the rounds
    // are spent.
    void remix(const Entry &extra) {
        std::vector<Entry> all;
        all.swap(texts_);
        remix(all, extra, all.size());
    }
    void remix(std::vector<Entry> &all, const Entry &extra, size_t n) {
        if (extra.key) all.push_back(extra);
        while (round_ + 1 < hash::kRounds) {
            ++round_;
            keys_ = hash::round(round_).text;
            hash::note_remix();
            for (auto &e : all)
                if (e.key) e.hash = hash_of(e.key);
            if (place_all(all, n)) return;
        }
        hash::note_overrun();
        ordered_ = std::make_unique<std::map<Text, Entry, TextOrder>>();
        addresses_.assign(addresses_.size(), Seen{});
        for (auto &e : all)
            if (e.key) seen(ordered_->try_emplace(text_of(e.key), e).first->second);
        std::vector<Entry>().swap(texts_);
    }
    std::vector<Entry> texts_;
    std::vector<Seen> addresses_;  // two places per slot, for keys of texts_ only
    size_t mask_;
    int shift_;  // a hash's home is its top bits
    size_t size_ = 0;
    int round_ = 0;
    hash::Mix mix_ = hash::mix(0);                // the first round's
    const uint64_t *keys_ = hash::round(0).text;  // the round's text keys
    std::unique_ptr<std::map<Text, Entry, TextOrder>> ordered_;  // past the last round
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
