// Distinct str values by their text, for columns whose cells may or may not
// share one object per distinct string.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "drimosa.hpp"
#include "kx/hash.hpp"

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

// The text's hash under round r of the process's draw (kx/hash.hpp).
inline uint64_t text_hash(const Text &t, int r = 0) {
    return hash::bytes(t.data, t.size, static_cast<uint64_t>(t.kind), r);
}

inline bool same_text(const Text &a, const Text &b) {
    return a.size == b.size && a.kind == b.kind && std::memcmp(a.data, b.data, a.size) == 0;
}

// Any order of texts in which equal texts are the ones same_text matches.
struct TextOrder {
    bool operator()(const Text &a, const Text &b) const {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.size != b.size) return a.size < b.size;
        return std::memcmp(a.data, b.data, a.size) < 0;
    }
};

// Distinct strings in first-seen order. Markers go in first, flagged as
// excluded. A small cache by object address skips the hashing for columns
// that share one object per distinct string. A probe runs through at most
// kMaxProbe slots: past it the texts are hashed again under the next round
// of the draw, and past the last round they go in an ordered map.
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
        int64_t e = -1;
        while (e < 0) {
            if (ordered_) {
                const auto [it, fresh] = ordered_->try_emplace(t, static_cast<int64_t>(objects_.size()));
                if (fresh) push(s, t, 0);
                e = it->second;
                break;
            }
            const uint64_t h = text_hash(t, round_);
            const size_t mask = slots_.size() - 1;
            size_t j = h & mask, run = 0;
            for (; slots_[j] >= 0 && run <= kMaxProbe; j = (j + 1) & mask, ++run) {
                const int64_t k = slots_[j];
                if (hashes_[k] == h && same_text(texts_[k], t)) {
                    e = k;
                    break;
                }
            }
            if (e >= 0) break;
            if (run > kMaxProbe) {
                remix();
                continue;
            }
            e = static_cast<int64_t>(objects_.size());
            slots_[j] = e;
            push(s, t, h);
            if (objects_.size() * 2 > slots_.size()) place_all(slots_.size() * 2);
        }
        c = {s, e};
        return e;
    }
    size_t size() const { return objects_.size(); }
    PyObject *object(int64_t e) const { return objects_[e]; }

 private:
    static constexpr size_t kCache = 4096;
    static constexpr size_t kMaxProbe = hash::kMaxRun * 8;
    struct Cached {
        PyObject *object = nullptr;
        int64_t entry = -1;
    };
    void push(PyObject *s, const Text &t, uint64_t h) {
        objects_.push_back(s);
        texts_.push_back(t);
        hashes_.push_back(h);
    }
    void place_all(size_t cap) {
        std::vector<int64_t> s(cap, -1);
        const size_t mask = s.size() - 1;
        for (size_t e = 0; e < hashes_.size(); ++e) {
            size_t j = hashes_[e] & mask;
            while (s[j] >= 0) j = (j + 1) & mask;
            s[j] = static_cast<int64_t>(e);
        }
        slots_.swap(s);
    }
    // The next round's hashes, or the ordered map once the rounds are spent.
    void remix() {
        if (round_ + 1 < hash::kRounds) {
            ++round_;
            for (size_t e = 0; e < texts_.size(); ++e) hashes_[e] = text_hash(texts_[e], round_);
            place_all(slots_.size());
            hash::note_remix();
            return;
        }
        hash::note_overrun();
        ordered_ = std::make_unique<std::map<Text, int64_t, TextOrder>>();
        for (size_t e = 0; e < texts_.size(); ++e) ordered_->emplace(texts_[e], static_cast<int64_t>(e));
        std::vector<int64_t>().swap(slots_);
    }
    std::vector<int64_t> slots_;
    std::vector<Cached> cache_;
    std::vector<PyObject *> objects_;
    std::vector<Text> texts_;
    std::vector<uint64_t> hashes_;
    int round_ = 0;
    std::unique_ptr<std::map<Text, int64_t, TextOrder>> ordered_;
};

}  // namespace kx::drimosa
