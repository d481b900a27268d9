// The hash of the native tables: key bits to ids in first-seen order, a
// bucket of keys a cache line, compared with a key at once at each vector level.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kx/simd.hpp"

namespace kx::quanteth::tables {

// The home bucket of a key is the top bits of mul * key + add, which depend
// on every bit of the key. Both are drawn at random once per process (mul
// odd), so keys chosen to share one home under some mix are spread under
// this one. Nothing ordered by the hash reaches a result. (A second round of
// fold and multiply would keep evenly spaced keys off the rare draws that
// pile them onto a few buckets, but costs 10-30% on every hashed row.)
struct HashMix {
    uint64_t mul, add;
    uint64_t operator()(uint64_t bits) const { return bits * mul + add; }
};
const HashMix &hash_mix();

// Key bits to ids numbered in first-seen order, for grouping rows: a bucket
// of keys fills one cache line and is compared with the key at once (Match:
// one vector compare, a bit per lane), so a probe costs no mispredicted
// branch while keys share a bucket. Buckets fill in order; a full one hands
// on to the next, at most kMaxRun of them: past that a search gives up
// (-1, and insert adds nothing), so that keys that pile onto one bucket
// cost the caller a bounded probe each, and it takes another road.
template <class Bits>
class KeyBuckets {
 public:
    static constexpr unsigned kLanes = 64 / sizeof(Bits);
    static constexpr size_t kMaxRun = 16;
    struct alignas(64) Bucket {
        Bits keys[kLanes];
        int32_t ids[kLanes];
        uint32_t fill;
    };
    explicit KeyBuckets(size_t expected) { init(std::max<size_t>(4, std::bit_ceil(2 * expected / kLanes + 1))); }
    size_t size() const { return size_; }
    // Past the first cache levels: the bucket of a key a few rows ahead is asked for early.
    bool large() const { return buckets_.size() * sizeof(Bucket) > (size_t{64} << 10); }
    void prefetch(Bits bits) const { __builtin_prefetch(&buckets_[home(bits)]); }
    // What a search reads, copied for a loop to keep in registers (stores
    // through the loop's own pointers could otherwise be the table's): valid
    // until the next insert.
    struct Lookup {
        const Bucket *buckets;
        size_t mask;
        int shift;
        HashMix mix;
        size_t home(Bits bits) const { return mix(bits) >> shift; }
        void prefetch(Bits bits) const { __builtin_prefetch(&buckets[home(bits)]); }
        // The key's id, or -1: a bucket with room that does not hold it ends the search.
        template <class Match>
        __attribute__((always_inline)) int32_t find(Bits bits) const {
            size_t b = home(bits);
            for (size_t run = 0; run < kMaxRun; ++run, b = (b + 1) & mask) {
                const Bucket &k = buckets[b];
                const unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
                if (hit) return k.ids[__builtin_ctz(hit)];
                if (k.fill < kLanes) return -1;
            }
            return -1;
        }
    };
    Lookup lookup() const { return {buckets_.data(), mask_, shift_, mix_}; }
    // The buckets as a loop keeps them in registers: a key's id when its home
    // bucket holds it, else -1. Valid until the next insert.
    struct Probe {
        const Bucket *buckets;
        int shift;
        HashMix mix;
        template <class Match>
        __attribute__((always_inline)) int32_t find(Bits bits) const {
            const Bucket &k = buckets[mix(bits) >> shift];
            const unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
            return hit ? k.ids[__builtin_ctz(hit)] : -1;
        }
    };
    Probe probe() const { return {buckets_.data(), shift_, mix_}; }
    // The key's id, added when new (added says which); -1 when the run from
    // its home is too long to search.
    template <class Match>
    __attribute__((always_inline)) int32_t insert(Bits bits, bool &added) {
        added = false;
        size_t b = home(bits);
        for (size_t run = 0; run < kMaxRun; ++run, b = (b + 1) & mask_) {
            Bucket &k = buckets_[b];
            unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
            if (__builtin_expect(hit != 0, 1)) {
                added = false;
                return k.ids[__builtin_ctz(hit)];
            }
            if (k.fill < kLanes) {
                added = true;
                auto id = static_cast<int32_t>(size_++);
                k.keys[k.fill] = bits;
                k.ids[k.fill++] = id;
                if (2 * size_ > buckets_.size() * kLanes) grow();  // at most half full
                return id;
            }
        }
        return -1;
    }

 private:
    size_t home(Bits bits) const { return mix_(bits) >> shift_; }
    void init(size_t buckets) {
        buckets_.assign(buckets, Bucket{{}, {}, 0});
        mask_ = buckets - 1;
        shift_ = 64 - std::countr_zero(buckets);
    }
    __attribute__((noinline)) void grow() {
        std::vector<Bucket> old;
        old.swap(buckets_);
        init(old.size() * 2);
        for (const Bucket &o : old)
            for (unsigned j = 0; j < o.fill; ++j) {
                size_t b = home(o.keys[j]);
                while (buckets_[b].fill == kLanes) b = (b + 1) & mask_;
                Bucket &k = buckets_[b];
                k.keys[k.fill] = o.keys[j];
                k.ids[k.fill++] = o.ids[j];
            }
    }
    std::vector<Bucket> buckets_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t size_ = 0;
    HashMix mix_ = hash_mix();
};

// The lanes of a bucket equal to a key, a bit each.
struct MatchPlain {
    template <class Bits>
    static unsigned match(const Bits *keys, Bits bits) {
        unsigned m = 0;
        for (unsigned j = 0; j < 64 / sizeof(Bits); ++j) m |= static_cast<unsigned>(keys[j] == bits) << j;
        return m;
    }
};

// The same at each vector level (simd::Avx2, simd::Avx512), compiled for
// its target: inlined where the caller has it (a run entered by simd::dispatch).
template <class Lv>
struct MatchAt;
#if KX_X86
template <>
struct MatchAt<simd::Avx2> {
    __attribute__((target(KX_AVX2_TARGET))) static inline unsigned match(const uint64_t *keys, uint64_t bits) {
        __m256i k = _mm256_set1_epi64x(static_cast<long long>(bits));
        auto lo = _mm256_cmpeq_epi64(_mm256_load_si256(reinterpret_cast<const __m256i *>(keys)), k);
        auto hi = _mm256_cmpeq_epi64(_mm256_load_si256(reinterpret_cast<const __m256i *>(keys + 4)), k);
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lo)) |
                                     _mm256_movemask_pd(_mm256_castsi256_pd(hi)) << 4);
    }
    __attribute__((target(KX_AVX2_TARGET))) static inline unsigned match(const uint32_t *keys, uint32_t bits) {
        __m256i k = _mm256_set1_epi32(static_cast<int>(bits));
        auto lo = _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(keys)), k);
        auto hi = _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(keys + 8)), k);
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lo)) |
                                     _mm256_movemask_ps(_mm256_castsi256_ps(hi)) << 8);
    }
};
template <>
struct MatchAt<simd::Avx512> {
    __attribute__((target(KX_AVX512_TARGET))) static inline unsigned match(const uint64_t *keys, uint64_t bits) {
        return _mm512_cmpeq_epi64_mask(_mm512_load_si512(keys), _mm512_set1_epi64(static_cast<long long>(bits)));
    }
    __attribute__((target(KX_AVX512_TARGET))) static inline unsigned match(const uint32_t *keys, uint32_t bits) {
        return _mm512_cmpeq_epi32_mask(_mm512_load_si512(keys), _mm512_set1_epi32(static_cast<int>(bits)));
    }
};
#endif

}  // namespace kx::quanteth::tables
