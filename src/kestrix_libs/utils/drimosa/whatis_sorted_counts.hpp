// The sorted counts of the numeric column's distinct values, for values too
// many to hash (whatis_numeric.hpp). Included by whatis_numeric.cpp only.
#pragma once

#include "whatis_numeric.hpp"

namespace kx::drimosa::whatis {

namespace {

// The kept values sorted (the core's ordered road over their order keys) and counted
// in runs, into the statistics: the distinct keys written over the
// sorted ones, so that no array of the rows' size is made twice. A zero
// and a NaN are shown as first met, as the hash shows them.
template <class T>
inline void NumericColumn<T>::sorted_counts() {
    constexpr uint64_t kSign = uint64_t{1} << 63;  // order keys as int64 that sort alike
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) return sorted_wide_counts();
    py::array buf = new_array(n_, py::dtype::of<int64_t>());
    auto *keys = static_cast<int64_t *>(buf.mutable_data());
    py::ssize_t m = 0;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    std::optional<W> zero, nan;
    kept_while([&](W x) {
        if constexpr (std::is_floating_point_v<W>) {
            if (x == 0 && !zero) zero = x;
            if (std::isnan(x) && !nan) nan = x;
        }
        const auto key = static_cast<int64_t>(order_key(x) ^ kSign);
        lo = std::min(lo, key);
        hi = std::max(hi, key);
        keys[m++] = key;
        return true;
    });
    hash::sort_keys(keys, nullptr, static_cast<size_t>(m), lo, hi);
    const int64_t *k = keys;
    py::ssize_t d = m > 0;
    for (py::ssize_t i = 1; i < m; ++i) d += k[i] != k[i - 1];
    py::array cnt = new_array(d, py::dtype::of<int64_t>());
    int64_t *cn = static_cast<int64_t *>(cnt.mutable_data());
    std::vector<W> vals(static_cast<size_t>(d));
    for (py::ssize_t i = 0, r = 0; i < m; ++r) {
        py::ssize_t j = i + 1;
        while (j < m && k[j] == k[i]) ++j;
        const uint64_t key = static_cast<uint64_t>(k[i]) ^ kSign;
        W v = from_order_key(key);
        if constexpr (std::is_floating_point_v<W>) {
            if (key == ~uint64_t{0})
                v = *nan;
            else if (v == 0)
                v = *zero;
        }
        vals[static_cast<size_t>(r)] = v;
        cn[r] = j - i;
        i = j;
    }
    buf = py::array();
    count_words(vals.data(), cn, d);
    c_.XX = array_of<T>(vals, X_.dtype());
    c_.counts = cnt;
    c_.n_distinct = d;
}

// sorted_counts for 8-byte integers, whose order keys are their bits
// (the sign flipped for uint64): the keys sorted in an array of the
// column's dtype, the distinct values written over the sorted keys and
// their counts into an array of the rows' size, both then cut to the
// distinct count in place (pages never written are never made).
template <class T>
inline void NumericColumn<T>::sorted_wide_counts() {
    constexpr uint64_t kFlip = std::is_signed_v<T> ? 0 : uint64_t{1} << 63;
    py::array buf = new_array(n_, X_.dtype());
    auto *keys = static_cast<int64_t *>(buf.mutable_data());
    py::ssize_t m = 0;
    // The least and greatest kept values, as dense_counts found them
    // (the flip keeps their order).
    const auto lo = static_cast<int64_t>(static_cast<uint64_t>(kept_lo_) ^ kFlip);
    const auto hi = static_cast<int64_t>(static_cast<uint64_t>(kept_hi_) ^ kFlip);
    if (cum_.empty() && view_.stride() == static_cast<py::ssize_t>(sizeof(T)) && !kFlip) {
        std::memcpy(keys, view_.data(), static_cast<size_t>(n_) * sizeof(T));  // every row kept
        m = n_;
    } else {
        kept_while([&](W x) {
            keys[m++] = static_cast<int64_t>(static_cast<uint64_t>(x) ^ kFlip);
            return true;
        });
    }
    // The counts go where the sort worked.
    py::array cnt = new_array(std::max<py::ssize_t>(m, 1), py::dtype::of<int64_t>());
    auto *cn = static_cast<int64_t *>(cnt.mutable_data());
    hash::sort_keys(keys, cn, static_cast<size_t>(m), lo, hi);
    int64_t *k = keys;
    py::ssize_t d = 0;
    if (m > 0) {
        // The leading keys that each differ from the one before are runs
        // of one and stay where they are: found a block at a time, a
        // vector at a time (all of a column of distinct keys).
        const py::ssize_t lead = simd::dispatch(
            []<class Lv>(Lv, const int64_t *s, py::ssize_t n) {
                using L = typename Lv::template L<uint64_t>;
                constexpr py::ssize_t kBlock = 64;
                py::ssize_t i = 1;
                for (; i + kBlock <= n; i += kBlock) {
                    typename L::M same = L::none();
                    for (py::ssize_t j = 0; j < kBlock; j += static_cast<py::ssize_t>(L::n))
                        same = L::either(same, L::eq(L::load(s + i + j), L::load(s + i + j - 1)));
                    if (L::any(same)) break;
                }
                return i;
            },
            py::ssize_t{1}, static_cast<const int64_t *>(k), m);
        std::fill_n(cn, lead - 1, int64_t{1});
        d = pack_runs(k, cn, m, lead);
        if constexpr (kFlip != 0)
            for (py::ssize_t r = 0; r < d; ++r) k[r] = static_cast<int64_t>(static_cast<uint64_t>(k[r]) ^ kFlip);
    }
    if (d) {
        c_.cnt[INT_NUM] += d;
        c_.wsum[INT_NUM] += m;
        c_.wtouched[INT_NUM] = true;
        c_.running = INT_NUM;
    }
    c_.XX = shrunk(buf, d);
    c_.counts = shrunk(cnt, d);
    c_.n_distinct = d;
}

}  // namespace

}  // namespace kx::drimosa::whatis
