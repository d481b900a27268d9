// Distinct str values by their text, for columns whose cells may or may not
// share one object per distinct string.
#pragma once

#include <cstring>
#include <vector>

#include "drimosa.hpp"
#include "kx/distinct.hpp"

namespace kx::drimosa {

// Text of a str as bytes: CPython stores every str in its narrowest width,
// so equal strings have equal widths and equal bytes.
struct Text {
    const char *data;
    size_t size;
    int kind;
};

inline Text text_of(PyObject *s) {
    return {static_cast<const char *>(PyUnicode_DATA(s)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * PyUnicode_KIND(s), static_cast<int>(PyUnicode_KIND(s))};
}

inline uint64_t read64(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t text_hash(const Text &t) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (t.size * 0xff51afd7ed558ccdULL) ^ static_cast<uint64_t>(t.kind);
    size_t i = 0;
    for (; i + 8 <= t.size; i += 8) h = mix64(h ^ read64(t.data + i));
    uint64_t tail = 0;
    std::memcpy(&tail, t.data + i, t.size - i);
    return mix64(h ^ tail);
}

inline bool same_text(const Text &a, const Text &b) {
    return a.size == b.size && a.kind == b.kind && std::memcmp(a.data, b.data, a.size) == 0;
}

// Distinct strings in first-seen order. Markers go in first, flagged as
// excluded. A small cache by object address skips the hashing for columns
// that share one object per distinct string.
class StringIndex {
 public:
    // The address cache is sized to the rows, up to 4096 entries.
    explicit StringIndex(size_t rows) : slots_(1024, -1) {
        size_t c = 16;
        while (c < rows && c < kCache) c <<= 1;
        cache_.resize(c);
    }

    // The entry of s, added when new.
    int64_t find_or_add(PyObject *s) {
        Cached &c = cache_[(reinterpret_cast<uintptr_t>(s) >> 4) & (cache_.size() - 1)];
        if (c.object == s) return c.entry;
        const Text t = text_of(s);
        const uint64_t h = text_hash(t);
        size_t mask = slots_.size() - 1;
        size_t j = h & mask;
        while (slots_[j] >= 0) {
            const int64_t e = slots_[j];
            if (hashes_[e] == h && same_text(texts_[e], t)) {
                c = {s, e};
                return e;
            }
            j = (j + 1) & mask;
        }
        const int64_t e = static_cast<int64_t>(objects_.size());
        slots_[j] = e;
        objects_.push_back(s);
        texts_.push_back(t);
        hashes_.push_back(h);
        if (objects_.size() * 2 > slots_.size()) grow();
        c = {s, e};
        return e;
    }
    size_t size() const { return objects_.size(); }
    PyObject *object(int64_t e) const { return objects_[e]; }

 private:
    static constexpr size_t kCache = 4096;
    struct Cached {
        PyObject *object = nullptr;
        int64_t entry = -1;
    };
    void grow() {
        std::vector<int64_t> s(slots_.size() * 2, -1);
        const size_t mask = s.size() - 1;
        for (size_t e = 0; e < hashes_.size(); ++e) {
            size_t j = hashes_[e] & mask;
            while (s[j] >= 0) j = (j + 1) & mask;
            s[j] = static_cast<int64_t>(e);
        }
        slots_.swap(s);
    }
    std::vector<int64_t> slots_;
    std::vector<Cached> cache_;
    std::vector<PyObject *> objects_;
    std::vector<Text> texts_;
    std::vector<uint64_t> hashes_;
};

}  // namespace kx::drimosa
