// The vector loops of the native runs' kernels (fused.cpp, blocked.cpp),
// written once over the lanes of kx/simd.hpp for either level and float
// type, and entered at a level through simd::at.
#pragma once

#include <cstddef>

#include "kx/simd.hpp"

namespace kx::velkari {

// What a lane loop computes from the input vector a at row r:
//   sqrt, round: sqrt(a) or a rounded in the current mode (numpy's rint),
//                both exact, so the bits are the scalar loop's;
//   absolute, square, cube: |a| (the sign bit cleared), a * a, (a * a) * a,
//                each product rounded as the scalar loop rounds it;
//   given:       the value at r of a run of results computed already.
enum class LaneOp { sqrt, round, absolute, square, cube, given };

template <class L, LaneOp Op, class T>
typename L::V lane_value(typename L::V a, const T *given, size_t r) {
    if constexpr (Op == LaneOp::sqrt) return L::sqrt(a);
    else if constexpr (Op == LaneOp::round) return L::round(a);
    else if constexpr (Op == LaneOp::absolute) return L::abs(a);
    else if constexpr (Op == LaneOp::square) return L::mul(a, a);
    else if constexpr (Op == LaneOp::cube) return L::mul(L::mul(a, a), a);
    else return L::load(given + r);
}

// The loops return how many elements they did, whole vectors only: the
// caller does the tail. `bad` records a value that is not finite.
//
// row: o[k] = f(x[k]) along a row; with Copy, each input vector is also
// stored at cp, so X's own copy into the output is written in the same pass.
template <class Lv, class T, LaneOp Op, bool Copy = false>
size_t row_lanes(const T *x, T *o, size_t m, unsigned &bad, T *cp = nullptr) {
    using L = typename Lv::template L<T>;
    typename L::M acc = L::none();
    size_t k = 0;
    for (; k + L::n <= m; k += L::n) {
        const typename L::V a = L::load(x + k);
        if constexpr (Copy) L::store(cp + k, a);
        const typename L::V v = lane_value<L, Op>(a, x, k);
        L::store(o + k, v);
        acc = L::either(acc, L::special(v));
    }
    bad |= L::any(acc) ? 1u : 0u;
    return k;
}

// column: a column of n rows into an output of rows of two, x and f(x) side
// by side (Pairs), or of f(x) alone; with Clean, values that are not finite
// are written as 0 (their conditions are known otherwise).
template <class Lv, class T, LaneOp Op, bool Pairs, bool Clean = false>
size_t column_lanes(const T *x, const T *given, T *o, size_t n, unsigned &bad) {
    using L = typename Lv::template L<T>;
    typename L::M acc = L::none();
    size_t r = 0;
    for (; r + L::n <= n; r += L::n) {
        const typename L::V a = L::load(x + r);
        typename L::V v = lane_value<L, Op>(a, given, r);
        const typename L::M special = L::special(v);
        if constexpr (Clean) v = L::keep_finite(v, special);
        if constexpr (Pairs) L::store_pairs(o + 2 * r, a, v);
        else L::store(o + r, v);
        acc = L::either(acc, special);
    }
    bad |= L::any(acc) ? 1u : 0u;
    return r;
}

}  // namespace kx::velkari
