/*
 * Builds a tree that counts and enumerates argument tuples drawn from per-argument id sets,
 * throwing CountOverflow before any count leaves int64. build maps ids to bit positions, stores
 * each argument's set as a bitset in the shared words_ buffer, then grows nodes depth by depth. A
 * node at depth j holds argument j's set narrowed by membership in the subsets on its path, plus
 * j+1 sizes whose product is its size. cumulate gives every node an offset and count so each
 * subtree covers one contiguous index range. candidate, valid only after build, walks that range
 * down to a leaf and decodes the index into ids.
 */
#include "candidate_tree.hpp"

#include <algorithm>

namespace kx::velkari {

int64_t checked_mul(int64_t a, int64_t b) {
    int64_t r;
    // A product outside int64 throws instead of wrapping, so a count can never turn negative or
    // silently small.
    if (__builtin_mul_overflow(a, b, &r)) throw CountOverflow("candidate count exceeds the 64-bit integer range");
    return r;
}

int64_t checked_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw CountOverflow("candidate count exceeds the 64-bit integer range");
    return r;
}

namespace {

// Inline bit count: without -mpopcnt the builtin is a library call.
inline int bits_in(uint64_t x) {
    // Parallel bit count: sums bits in 2-, 4- and 8-bit fields, then the multiply adds all bytes
    // into the top byte.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

int64_t popcount(const uint64_t *w, size_t n) {
    int64_t c = 0;
    for (size_t i = 0; i < n; ++i) c += bits_in(w[i]);
    return c;
}

// Position of the k-th set bit (k counted from 0); the caller knows it exists.
size_t nth_bit(const uint64_t *w, size_t n, int64_t k) {
    for (size_t i = 0; i < n; ++i) {
        int64_t c = bits_in(w[i]);
        if (k < c) {
            uint64_t x = w[i];
            // Each x &= x - 1 clears the lowest set bit; e.g. x=0b10110, k=1 leaves 0b10100 and
            // ctz gives 2.
            for (; k > 0; --k) x &= x - 1;
            return i * 64 + static_cast<size_t>(__builtin_ctzll(x));
        }
        k -= c;
    }
    // Reached only when fewer than k+1 bits are set.
    return n * 64;
}

}  // namespace

// Ids become bit positions: id - min when the ids span a range not much wider
// than their number (column indices), else their rank among all ids.
void CandidateTree::map_ids(const std::vector<Ids> &dims) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    size_t total = 0;
    for (const Ids &d : dims) {
        total += d.size();
        for (int64_t v : d) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    // With no ids, lo and hi keep their sentinels; pinning both to 0 gives width 0 and one
    // position.
    if (total == 0) lo = hi = 0;
    // hi - lo as uint64 is exact; adding 1 could wrap when ids span all of int64.
    const uint64_t width = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // E.g. ids {3,5,9}: width 6 < 4096, so positions are id-3 over 7 bits; ids {0,1000000}: width
    // exceeds 4096, so they take ranks 0 and 1.
    compressed_ = width >= std::max<uint64_t>(4096, 8 * static_cast<uint64_t>(total));
    base_ = lo;
    size_t positions = compressed_ ? 0 : static_cast<size_t>(width) + 1;
    if (compressed_) {
        ids_.clear();
        for (const Ids &d : dims) ids_.insert(ids_.end(), d.begin(), d.end());
        std::sort(ids_.begin(), ids_.end());
        // Ids shared between dimensions collapse, so each id has exactly one rank.
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        positions = ids_.size();
    }
    words_per_set_ = (positions + 63) / 64;
}

size_t CandidateTree::position(int64_t id) const {
    // Unsigned subtraction avoids signed overflow; lower_bound assumes the id is present in ids_.
    if (!compressed_) return static_cast<size_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(base_));
    return static_cast<size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
}

size_t CandidateTree::new_set() {
    // Returns an offset, not a pointer, because the resize can move words_; callers take pointers
    // again after each new_set.
    size_t at = words_.size();
    words_.resize(at + words_per_set_, 0);
    return at;
}

void CandidateTree::build(const std::vector<Ids> &dims, size_t n_dims) {
    nodes_.clear();
    words_.clear();
    sizes_.clear();
    n_dims_ = n_dims;
    // With no dimensions no node exists, so candidate rejects every index.
    if (dims.empty()) return;
    map_ids(dims);
    words_.reserve(words_per_set_ * (dims.size() + 16));
    for (const Ids &d : dims) {
        const size_t at = new_set();
        uint64_t *w = words_.data() + at;
        if (compressed_) {
            for (int64_t v : d) {
                size_t p = position(v);
                w[p / 64] |= uint64_t(1) << (p % 64);
            }
        } else {
            const uint64_t base = static_cast<uint64_t>(base_);
            for (int64_t v : d) {
                uint64_t p = static_cast<uint64_t>(v) - base;
                w[p >> 6] |= uint64_t(1) << (p & 63);
            }
        }
    }
    // The root's subset is dimension 0's set, the first one stored.
    const int64_t n0 = popcount(words_.data(), words_per_set_);
    sizes_.push_back(n0);
    nodes_.push_back(Node{-1, 0, 0, 0, n0});
    // The tree grows only up to dims.size()-1, while cumulate treats depth n_dims-1 as the leaf
    // level.
    build_children(0, dims.size());
    cumulate(0, 0);
}

void CandidateTree::build_children(int node, size_t n_present) {
    const size_t j = static_cast<size_t>(nodes_[node].depth) + 1;
    if (j >= n_present) return;
    // 2^j branch rows would not even be countable past this.
    if (j >= 63) throw CountOverflow("too many candidate-space dimensions");
    const size_t W = words_per_set_;

    std::vector<size_t> path(j);  // word offsets of the path subsets
    // Walks the parent chain, recording each depth's subset offset for intersecting below.
    for (int p = node; p >= 0; p = nodes_[p].parent) path[static_cast<size_t>(nodes_[p].depth)] = nodes_[p].bits;
    std::vector<int64_t> parent_sizes(sizes_.begin() + static_cast<std::ptrdiff_t>(nodes_[node].sizes),
                                      sizes_.begin() + static_cast<std::ptrdiff_t>(nodes_[node].sizes + j));
    const size_t dim = j * W;  // dimension j's set

    std::vector<uint64_t> s(W);
    std::vector<int64_t> q(j + 1);
    const uint64_t rows = uint64_t(1) << j;
    for (uint64_t n = 0; n < rows; ++n) {
        bool empty = false;
        for (size_t i = 0; i < j && !empty; ++i) {
            // Each earlier argument's size drops by branch_bit; a row leaving any of them at 0 or
            // below has no candidates and is skipped before any set work.
            q[i] = parent_sizes[i] - branch_bit(n, j, i);
            empty = q[i] <= 0;
        }
        if (empty) continue;
        // s becomes dimension j's set, kept to path subsets where the branch bit is set and
        // outside them where it is clear.
        std::copy(words_.begin() + static_cast<std::ptrdiff_t>(dim),
                  words_.begin() + static_cast<std::ptrdiff_t>(dim + W), s.begin());
        for (size_t i = 0; i < j; ++i) {
            const uint64_t *other = words_.data() + path[i];
            if (branch_bit(n, j, i))
                for (size_t w = 0; w < W; ++w) s[w] &= other[w];
            else
                for (size_t w = 0; w < W; ++w) s[w] &= ~other[w];
        }
        q[j] = popcount(s.data(), W);
        if (q[j] == 0) continue;
        int64_t size = 1;
        for (size_t i = 0; i <= j; ++i) size = checked_mul(size, q[i]);

        const size_t bits = new_set();
        std::copy(s.begin(), s.end(), words_.begin() + static_cast<std::ptrdiff_t>(bits));
        const size_t sizes = sizes_.size();
        sizes_.insert(sizes_.end(), q.begin(), q.end());
        const int child = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{node, static_cast<int>(j), bits, sizes, size});
        // Taken after push_back, which can reallocate nodes_ and would invalidate an earlier
        // reference.
        Node &parent = nodes_[node];
        if (parent.last_child < 0)
            parent.first_child = child;
        else
            nodes_[parent.last_child].next_sibling = child;
        parent.last_child = child;
        build_children(child, n_present);
    }
}

void CandidateTree::cumulate(int node, int64_t offset) {
    nodes_[node].offset = offset;
    if (static_cast<size_t>(nodes_[node].depth) + 1 == n_dims_) {
        nodes_[node].count = nodes_[node].size;
        return;
    }
    int64_t total = 0;
    for (int c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling) {
        // E.g. children with counts 6 and 4 under offset 0 get offsets 0 and 6, and the parent
        // count 10.
        cumulate(c, checked_add(offset, total));
        total = checked_add(total, nodes_[c].count);
    }
    nodes_[node].count = total;
}

bool CandidateTree::candidate(int64_t index, Ids &out) const {
    if (nodes_.empty() || index < 0 || index >= nodes_[0].count) return false;
    int node = 0;
    while (static_cast<size_t>(nodes_[node].depth) + 1 != n_dims_) {
        int next = -1;
        for (int c = nodes_[node].first_child; c >= 0; c = nodes_[c].next_sibling) {
            // Sibling ranges are disjoint, so at most one child holds the index.
            if (nodes_[c].offset <= index && index - nodes_[c].offset < nodes_[c].count) {
                next = c;
                break;
            }
        }
        if (next < 0) return false;
        node = next;
    }

    // Decode from the last argument to the first; each digit runs over the
    // ids of that argument's subset that later arguments have not taken.
    const size_t k = n_dims_, W = words_per_set_;
    std::vector<size_t> chosen(k);
    std::vector<uint64_t> available(W);
    // r is the index within the leaf, a mixed-radix number whose digits pick one id per argument.
    int64_t r = index - nodes_[node].offset;
    int p = node;
    for (size_t a = k; a-- > 0; p = nodes_[p].parent) {
        const uint64_t *subset = words_.data() + nodes_[p].bits;
        std::copy(subset, subset + W, available.begin());
        for (size_t b = a + 1; b < k; ++b) available[chosen[b] / 64] &= ~(uint64_t(1) << (chosen[b] % 64));
        const int64_t count = popcount(available.data(), W);
        if (count <= 0) return false;
        // E.g. both subsets {10,11,12}, r=4: argument 1 has count 3, takes pos 1 (11), r=1;
        // argument 0 then has {10,12}, takes pos 1 (12), giving (12,11).
        const int64_t pos = r % count;
        r = (r - pos) / count;
        chosen[a] = nth_bit(available.data(), W, pos);
    }
    out.resize(k);
    // Bit positions turn back into ids only at the end, so decoding works on positions throughout.
    for (size_t a = 0; a < k; ++a) out[a] = id_at(chosen[a]);
    return true;
}

}  // namespace kx::velkari
