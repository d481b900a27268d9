// Native distinct-value counting over numeric numpy columns, with the
// semantics of len(np.unique(column)): NaNs count as one value, -0.0 equals
// 0.0, and float16/float32 values compare as their exact doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kx/core.hpp"

namespace kx {

// A bijective 64-bit mixer: equal outputs mean equal inputs.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Open-addressing set of 64-bit keys.
class U64Set {
 public:
    explicit U64Set(size_t expected = 16);
    // True when the key was not yet present.
    bool insert(uint64_t key);
    size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
    void for_each(const std::function<void(uint64_t)> &fn) const;

 private:
    void grow();
    std::vector<uint64_t> slots_;  // 0 marks an empty slot; key 0 is tracked apart
    size_t mask_ = 0;
    size_t size_ = 0;
    bool has_zero_ = false;
};

// Counts the distinct values of a one-dimensional numeric (bool, int, uint,
// float) numpy array, stopping as soon as `stop_at` values were seen (the
// count returned is then `stop_at`). Returns nothing for arrays it can't
// handle (other dtypes, other dimensions, non-native byte order), for which
// callers fall back to numpy.
std::optional<size_t> count_distinct(py::handle column, size_t stop_at = SIZE_MAX);

// len(np.unique(column)), np being the calling module's global: counted
// natively where count_distinct can, stopping at `stop_at`.
size_t distinct_count(py::handle column, size_t stop_at = SIZE_MAX);
// The same; a failure is logged (the exception, the column's type, the
// column, its null summary) before it propagates unchanged.
size_t logged_distinct_count(py::handle column, size_t stop_at = SIZE_MAX);

}  // namespace kx
