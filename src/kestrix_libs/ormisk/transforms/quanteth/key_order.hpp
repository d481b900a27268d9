// The distinct keys of the hash sorted by key, for tables in key order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "key_columns.hpp"
#include "kx/hash.hpp"

namespace kx::quanteth::tables {

// A key's bits in an order that sorts as the key does (no NaN; one zero).
inline uint64_t sort_bits(int64_t v) {
    return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}
inline uint64_t sort_bits(uint64_t v) {
    return v;
}
inline uint64_t sort_bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}

// v[0..n) sorted by key: spread over about 2n buckets by the leading bits
// in which the keys differ, each bucket sorted the same way (a few keys by
// insertion). tmp and count are scratch space.
template <class K>
void sort_spread(std::pair<K, int32_t> *v, size_t n, std::vector<std::pair<K, int32_t>> &tmp,
                 std::vector<uint32_t> &count) {
    if (n <= 24) {
        for (size_t i = 1; i < n; ++i) {
            auto x = v[i];
            size_t j = i;
            for (uint64_t b = sort_bits(x.first); j > 0 && sort_bits(v[j - 1].first) > b; --j) v[j] = v[j - 1];
            v[j] = x;
        }
        return;
    }
    uint64_t lo = ~uint64_t{0}, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t b = sort_bits(v[i].first);
        lo = std::min(lo, b);
        hi = std::max(hi, b);
    }
    const uint64_t span = hi - lo;  // distinct keys: never 0 here
    const int varying = 64 - __builtin_clzll(span), wanted = 65 - __builtin_clzll(n);
    const int shift = std::max(0, varying - wanted);
    const size_t buckets = static_cast<size_t>(span >> shift) + 1;
    tmp.resize(n);
    hash::split_by_part<hash::AllRows>(v, tmp.data(), n, buckets, [lo, shift](const std::pair<K, int32_t> &p) {
        return (sort_bits(p.first) - lo) >> shift;
    }, count);
    std::copy(tmp.begin(), tmp.begin() + static_cast<Ssize>(n), v);
    if (shift == 0) return;  // one key a bucket
    uint32_t most = 0;
    for (size_t b = 0; b < buckets; ++b) most = std::max(most, count[b + 1] - count[b]);
    // Few keys a bucket: the buckets in order leave each key at most that
    // many places from its own, which one insertion pass over all mends
    // (no branch per bucket).
    constexpr uint32_t kFew = 8;
    if (most <= kFew) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t b = sort_bits(v[i].first);
            if (__builtin_expect(sort_bits(v[i - 1].first) <= b, 1)) continue;
            auto x = v[i];
            size_t j = i;
            for (; j > 0 && sort_bits(v[j - 1].first) > b; --j) v[j] = v[j - 1];
            v[j] = x;
        }
        return;
    }
    const std::vector<uint32_t> start(count);  // count is the scratch of the parts' own splits
    for (size_t b = 0; b < buckets; ++b)
        if (start[b + 1] - start[b] > 1) sort_spread(v + start[b], start[b + 1] - start[b], tmp, count);
}

// Distinct keys with their ids sorted by key: bucketed by leading bits up
// to tens of thousands of keys, beyond that a radix sort by digits of the
// keys' distance from the least (hash::sort_by_digits), digits that all keys
// share skipped.
template <class K>
void sort_by_key(std::vector<std::pair<K, int32_t>> &v) {
    if (v.size() < (size_t{1} << 16)) {
        std::vector<std::pair<K, int32_t>> tmp;
        std::vector<uint32_t> count;
        sort_spread(v.data(), v.size(), tmp, count);
        return;
    }
    uint64_t lo = ~uint64_t{0}, hi = 0;
    for (const auto &p : v) {
        lo = std::min(lo, sort_bits(p.first));
        hi = std::max(hi, sort_bits(p.first));
    }
    std::vector<std::pair<K, int32_t>> other(v.size());
    std::vector<size_t> count;
    auto rank = [lo](const std::pair<K, int32_t> &p) { return sort_bits(p.first) - lo; };
    if (hash::sort_by_digits<hash::kDigitBits, hash::AllRows>(v.data(), other.data(), v.size(), std::bit_width(hi - lo),
                                                          rank, count) != v.data())
        v.swap(other);
}

}  // namespace kx::quanteth::tables
