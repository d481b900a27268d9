// Tables keyed by the text of exact str objects, for kernels that look
// object cells up without calling into Python.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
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
// Texts hash as the str tables of kx/hash.hpp do (hash::TextHash), every
// entry within kMaxSlots slots of its home; past the bound the texts are
// hashed again under the next round, and past the last round they go in an
// ordered map.
class TextCodes {
 public:
    TextCodes() : addresses_(128) {}
    // Room for `expected` texts before the first growth: a table grown from
    // the smallest size places every entry again at each doubling.
    explicit TextCodes(size_t expected)
        : entries_(std::bit_ceil(std::max<size_t>(64, 2 * expected))), addresses_(2 * entries_.size()) {}
    TextCodes(const TextCodes &) = delete;
    TextCodes &operator=(const TextCodes &) = delete;
    ~TextCodes() {
        for (const Entry &e : entries_) Py_XDECREF(e.key);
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
        const int was = hash_.round();
        if (!ordered_ && entries_.crowded(size_ + 1)) grow();
        Entry e{Py_NewRef(s), h, code};
        if (ordered_) {
            seen(ordered_->try_emplace(hash::text_of(s), e).first->second);
        } else {
            if (hash_.round() != was) e.hash = hash_(s);  // the growth took a later round
            if (!place(e)) remix(e);
        }
        ++size_;
    }

 private:
    struct Entry {
        PyObject *key = nullptr;
        uint64_t hash = 0;
        int64_t code = 0;
        bool empty() const { return !key; }
    };
    __attribute__((noinline)) Found find_text(PyObject *s) const {
        if (ordered_) {
            const auto it = ordered_->find(hash::text_of(s));
            return {it == ordered_->end() ? nullptr : &it->second.code, 0};
        }
        const uint64_t h = hash_(s);
        const hash::Text t = hash::text_of(s);
        const auto f =
            entries_.find(h, [&](const Entry &e) { return e.hash == h && hash::same_text(hash::text_of(e.key), t); });
        return {f.same ? &f.slot->code : nullptr, h};  // every entry lies within the bound
    }
    struct alignas(16) Seen {
        PyObject *key = nullptr;
        int64_t code = 0;
    };
    size_t address_slot(PyObject *s) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull >> 32) &
               entries_.mask();
    }
    void seen(const Entry &e) {
        Seen *pair = &addresses_[2 * address_slot(e.key)];
        pair[pair[0].key ? 1 : 0] = {e.key, e.code};  // a third key replaces the second
    }
    // False when no slot within the bound is free.
    bool place(const Entry &e) {
        if (!entries_.place(e.hash, e)) return false;
        seen(e);
        return true;
    }
    // The entries in n slots, by their kept hashes; false (the entries kept
    // in `all`) when one lands past the bound.
    bool place_all(const std::vector<Entry> &all, size_t n) {
        entries_.clear(n);
        addresses_.assign(2 * n, Seen{});
        for (const Entry &e : all)
            if (e.key && !place(e)) return false;
        return true;
    }
    void grow() {
        const size_t n = entries_.size() * 2;
        std::vector<Entry> old = entries_.take();
        if (!place_all(old, n)) remix(old, Entry{}, n);
    }
    // The entries (and `extra`, when it holds a key) hashed under the next
    // rounds until they fit in n slots, or the ordered map once the rounds
    // are spent.
    void remix(const Entry &extra) {
        const size_t n = entries_.size();
        std::vector<Entry> all = entries_.take();
        remix(all, extra, n);
    }
    void remix(std::vector<Entry> &all, const Entry &extra, size_t n) {
        if (extra.key) all.push_back(extra);
        if (hash::next_rounds(hash_, [&] {
                for (Entry &e : all)
                    if (e.key) e.hash = hash_(e.key);
                return place_all(all, n);
            }))
            return;
        ordered_ = std::make_unique<hash::TextMap<Entry>>();
        addresses_.assign(addresses_.size(), Seen{});
        for (const Entry &e : all)
            if (e.key) seen(ordered_->try_emplace(hash::text_of(e.key), e).first->second);
        entries_.release();
    }
    hash::Slots<Entry> entries_;
    std::vector<Seen> addresses_;  // two places per slot, for keys of entries_ only
    size_t size_ = 0;
    hash::TextHash hash_;
    std::unique_ptr<hash::TextMap<Entry>> ordered_;  // past the last round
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
