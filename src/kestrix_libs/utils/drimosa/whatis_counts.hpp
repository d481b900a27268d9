// The dense and hashed counts of the numeric column's distinct values
// (whatis_numeric.hpp). Included by whatis_numeric.cpp only.
#pragma once

#include "whatis_numeric.hpp"

namespace kx::drimosa::whatis {

namespace {

// Whole numbers of a short span (what integer codes stored as floats
// are): counted in a dense table, in order, with no sort and no hashing.
// The zero shown is the one met first, as on the other roads.
template <class T>
inline bool NumericColumn<T>::dense_whole(const double *in, Py_ssize_t m, double zero_shown,
                                          std::vector<double> &vals, std::vector<int64_t> &counts) {
    if (m == 0) return false;
    constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles below are exact int64s
    double lo = in[0], hi = in[0];
    for (Py_ssize_t start = 0; start < m; start += kPollRows) {
        for (Py_ssize_t i = start, stop = std::min(m, start + kPollRows); i < stop; ++i) {
            const double x = in[i];
            if (!(std::fabs(x) < kExact) || x != static_cast<double>(static_cast<int64_t>(x))) return false;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        poll_signals(kPollRows);
    }
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo));
    if (span >= kDenseSpan || span > 4 * static_cast<uint64_t>(m) + 1024) return false;
    std::vector<uint32_t> table(span + 1, 0);
    const int64_t base = static_cast<int64_t>(lo);
    for (Py_ssize_t i = 0; i < m; ++i) ++table[static_cast<uint64_t>(static_cast<int64_t>(in[i]) - base)];
    for (uint64_t k = 0; k <= span; ++k) {
        if (!table[k]) continue;
        const int64_t v = base + static_cast<int64_t>(k);
        vals.push_back(v == 0 ? zero_shown : static_cast<double>(v));
        counts.push_back(table[k]);
    }
    return true;
}

// Distinct values and counts of vals[0..m) in sorted order by hashing;
// false once more are distinct than hashing pays for.
// (Or once every mix of the hash overran.)
template <class T>
inline bool NumericColumn<T>::hashed(const double *in, Py_ssize_t m, std::vector<double> &vals,
                                     std::vector<int64_t> &counts) const {
    const size_t limit = std::max<size_t>(1024, static_cast<size_t>(m) / 16);
    std::vector<double> seen;
    std::vector<int64_t> seen_counts;
    const bool all = hash::with_match([&]<class M>(M) {
        hash::Buckets<uint64_t> index(1024);
        return polled_rows(0, m, [&](Py_ssize_t start, Py_ssize_t stop) {
            for (Py_ssize_t i = start; i < stop; ++i) {
                bool added;
                const int32_t j = index.template insert<M>(key_of(in[i]), added);
                if (j < 0) return false;
                if (!added) {
                    ++seen_counts[j];
                    continue;
                }
                if (seen.size() == limit) return false;
                seen.push_back(in[i]);
                seen_counts.push_back(1);
            }
            return true;
        });
    });
    if (!all) return false;
    counts_in_order(seen, seen_counts, [](double a, double b) { return a < b; }, vals, counts);
    return true;
}

// Sorted distinct values with their row counts: a dense table for
// integers of a short span, a hash index otherwise.
template <class T>
inline void NumericColumn<T>::distinct_with_counts() {
    std::vector<W> vals;
    std::vector<int64_t> counts;
    if constexpr (sizeof(T) == 1) {
        dense_counts(vals, counts);  // a span of 8 bits is always dense: the other roads are not compiled
    } else {
        if (!dense_counts(vals, counts) && !hashed_counts(vals, counts)) return sorted_counts();
    }
    const Py_ssize_t d = static_cast<Py_ssize_t>(vals.size());
    count_words(vals.data(), counts.data(), d);
    c_.XX = array_of<T>(vals, X_.dtype());
    c_.counts = int64_array(counts);
    c_.n_distinct = d;
}

template <class T>
inline void NumericColumn<T>::count_words(const W *vals, const int64_t *counts, Py_ssize_t d) {
    if constexpr (std::is_floating_point_v<W>) {
        // Two words only; the running type ends on "float_num" once one is met.
        Py_ssize_t whole = 0;
        int64_t whole_rows = 0, rows = 0;
        for (Py_ssize_t start = 0; start < d; start += kPollRows) {
            for (Py_ssize_t i = start, stop = std::min(d, start + kPollRows); i < stop; ++i) {
                const bool w = integral(vals[i]);
                whole += w;
                whole_rows += w ? counts[i] : 0;
                rows += counts[i];
            }
            poll_signals(kPollRows);
        }
        if (d == 0) return;
        c_.cnt[FLOAT_INT_NUM] += whole;
        c_.cnt[FLOAT_NUM] += d - whole;
        c_.wsum[FLOAT_INT_NUM] += whole_rows;
        c_.wsum[FLOAT_NUM] += rows - whole_rows;
        if (whole) c_.wtouched[FLOAT_INT_NUM] = true;
        if (whole < d) c_.wtouched[FLOAT_NUM] = true;
        if (whole < d)
            c_.running = FLOAT_NUM;
        else if (c_.running != FLOAT_NUM)
            c_.running = FLOAT_INT_NUM;
    } else {
        for (Py_ssize_t i = 0; i < d; ++i) {
            const int w = word_of<T>(vals[i]);
            c_.cnt[w] += 1;
            c_.wsum[w] += counts[i];
            c_.wtouched[w] = true;
            c_.running = w;
        }
    }
}

template <class T>
inline bool NumericColumn<T>::dense_counts(std::vector<W> &vals, std::vector<int64_t> &counts) {
    if constexpr (std::is_floating_point_v<W>) {
        return false;
    } else {
        bool any = false;
        W lo = 0, hi = 0;
        if (!contiguous_min_max(lo, hi)) {
            for_each_kept([&](W x) {
                if (!any) lo = hi = x, any = true;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            });
            if (!any) return true;
        }
        kept_lo_ = lo, kept_hi_ = hi;
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        if (span >= kDenseSpan || span > 4 * static_cast<uint64_t>(n_) + 1024) return false;
        std::vector<uint32_t> table(span + 1, 0);
        for_each_kept([&](W x) { ++table[static_cast<uint64_t>(x) - static_cast<uint64_t>(lo)]; });
        for (uint64_t k = 0; k <= span; ++k) {
            if (!table[k]) continue;
            vals.push_back(static_cast<W>(static_cast<uint64_t>(lo) + k));
            counts.push_back(table[k]);
        }
        return true;
    }
}

// The least and greatest of every row of a column read in full (no
// row masked, its items adjacent and aligned), in a loop the compiler
// vectorises at the level in force: the one-at-a-time loop waits on its
// own compares. False (nothing set) when the column is not such.
template <class T>
inline bool NumericColumn<T>::contiguous_min_max(W &lo, W &hi) const {
    if constexpr (std::is_same_v<T, bool>) {
        return false;
    } else {
        const char *data = view_.data();
        if (!cum_.empty() || n_ == 0 || view_.stride() != static_cast<Py_ssize_t>(sizeof(T)) ||
            reinterpret_cast<uintptr_t>(data) % alignof(T) != 0)
            return false;
        T l = 0, h = 0;
        const bool done = simd::dispatch(
            []<class Lv>(Lv, const T *p, Py_ssize_t n, T *lo_out, T *hi_out) {
                T a = p[0], b = p[0];
                for (Py_ssize_t i = 1; i < n; ++i) {
                    a = p[i] < a ? p[i] : a;
                    b = p[i] > b ? p[i] : b;
                }
                *lo_out = a, *hi_out = b;
                return true;
            },
            false, reinterpret_cast<const T *>(data), n_, &l, &h);
        if (!done) return false;
        lo = static_cast<W>(l), hi = static_cast<W>(h);
        return true;
    }
}

// Whether the first kept rows show that hashed_counts gives up, in a
// fraction of its time: a bitmap of their mixes has no more bits set
// than they have distinct keys, so more than `limit` bits, or too few
// repeats at `sample` rows, is what the table would find. Given up (the
// table then decides) once a block of rows sets few new bits.
template <class T>
inline bool NumericColumn<T>::sample_proves_spread(size_t limit, size_t sample, size_t repeats_at_least) const {
    if (static_cast<size_t>(n_) < std::min(limit + 1, sample)) return false;
    constexpr int kLogBits = 16;
    constexpr size_t kBlock = 256;
    std::vector<uint64_t> bitmap((size_t{1} << kLogBits) / 64, 0);
    uint64_t *const words = bitmap.data();
    const hash::Mix mixer = hash::mix();
    size_t rows = 0, bits = 0, bits_before = 0;
    bool proved = false;
    kept_while([&](W x) {
        const size_t p = static_cast<size_t>(mixer(key_of(x)) >> (64 - kLogBits));
        const uint64_t bit = uint64_t{1} << (p & 63);
        bits += (words[p >> 6] & bit) == 0;
        words[p >> 6] |= bit;
        if (bits > limit) return !(proved = true);
        if (++rows == sample) return !(proved = sample - bits < repeats_at_least);
        if (rows % kBlock == 0) {
            if (bits - bits_before < kBlock / 2) return false;
            bits_before = bits;
        }
        return true;
    });
    return proved;
}

// Counted through the hash while the distinct values stay few; false
// for mostly distinct values (and keys every mix of the hash piles up),
// which are sorted and counted in runs instead.
template <class T>
inline bool NumericColumn<T>::hashed_counts(std::vector<W> &vals, std::vector<int64_t> &counts) const {
    const size_t limit = std::max<size_t>(2048, static_cast<size_t>(n_) / 64);
    std::vector<W> seen;
    std::vector<int64_t> seen_counts;
    // Keys that hardly repeat among the first kept rows are many more
    // than the limit (about h^2 / 2r for r repeats among h rows): they
    // are sorted at once.
    constexpr size_t kSample = 4096;
    const size_t repeats_at_least = kSample * kSample / (4 * limit) + 1;
    if (g_spread_sample.if_taken(sample_proves_spread(limit, kSample, repeats_at_least))) return false;
    seen.reserve(std::min(limit, kSample));
    seen_counts.reserve(std::min(limit, kSample));
    size_t kept = 0;
    const bool all = hash::with_match([&]<class M>(M) {
        hash::Buckets<uint64_t> index(1024);
        return kept_while([&](W x) {
            bool added = false;
            // At the limit a new key ends the count: only looked for, so
            // that the table does not grow for a key that is not kept.
            const int32_t j = seen.size() == limit ? index.lookup().template find<M>(key_of(x))
                                                   : index.template insert<M>(key_of(x), added);
            if (j < 0) return false;
            if (++kept == kSample && kSample - seen.size() - added < repeats_at_least) return false;
            if (added) {
                if (seen.size() == limit) return false;
                seen.push_back(x);
                seen_counts.push_back(1);
            } else {
                ++seen_counts[j];
            }
            return true;
        });
    });
    if (!all) return false;
    counts_in_order(seen, seen_counts, [](W a, W b) { return less(a, b); }, vals, counts);
    return true;
}

}  // namespace

}  // namespace kx::drimosa::whatis
