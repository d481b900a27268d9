// Native distinct-value counting over numeric numpy columns, with the
// semantics of len(np.unique(column)): NaNs count as one value, -0.0 equals
// 0.0, and float16/float32 values compare as their exact doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kx/core.hpp"

namespace kx {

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
