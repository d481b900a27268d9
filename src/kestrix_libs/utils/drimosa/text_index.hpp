// Distinct str values by their text, for columns whose cells may or may not
// share one object per distinct string.
#pragma once

#include <vector>

#include "drimosa.hpp"
#include "kx/hash.hpp"

namespace kx::drimosa {

// Distinct strings in first-seen order, by the core's text ids
// (hash::TextIds). Markers go in first, flagged as excluded. A small cache
// by object address skips the hashing for columns that share one object per
// distinct string.
class StringIndex {
 public:
    // The address cache is sized to the rows, up to 4096 entries.
    explicit StringIndex(size_t rows) : ids_(1024) {
        size_t c = 16;
        while (c < rows && c < kCache) c <<= 1;
        cache_.resize(c);
    }

    // The entry of s, added when new.
    int64_t find_or_add(PyObject *s) {
        Cached &c = cache_[(reinterpret_cast<uintptr_t>(s) >> 4) & (cache_.size() - 1)];
        if (c.object == s) return c.entry;
        const auto e = static_cast<int64_t>(ids_.find_or_add(s, objects_));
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
    hash::TextIds ids_;
    std::vector<Cached> cache_;
    std::vector<PyObject *> objects_;
};

}  // namespace kx::drimosa
