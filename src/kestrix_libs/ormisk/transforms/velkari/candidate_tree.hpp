// Native branch tree and cumulative tree of a candidate space over int64 ids.
//
// Candidates are sorted into classes by how each argument's id lies inside or
// outside the subsets of the earlier arguments on the same path; each class is
// a leaf whose candidates are numbered as a mixed-radix number (fastest digit:
// the last argument). Subsets are bitsets over id positions, so the set
// algebra of a branch row is a few word operations. Counts are exact int64: a
// count that does not fit throws CountOverflow instead of wrapping.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kx::velkari {

struct CountOverflow : std::overflow_error {
    using std::overflow_error::overflow_error;
};

// int64 arithmetic that throws CountOverflow instead of wrapping.
int64_t checked_mul(int64_t a, int64_t b);
int64_t checked_add(int64_t a, int64_t b);

// Bit of earlier argument i in branch number n of argument j: for j >= 2 the
// lowest bit belongs to argument 1, the next to argument 0, then 2, 3, ...
inline int branch_bit(uint64_t n, size_t j, size_t i) {
    if (j == 1) return static_cast<int>(n & 1);
    if (i == 0) return static_cast<int>((n >> 1) & 1);
    if (i == 1) return static_cast<int>(n & 1);
    return static_cast<int>((n >> i) & 1);
}

class CandidateTree {
 public:
    using Ids = std::vector<int64_t>;

    // dims: the lists of dimensions 0, 1, ... that are present, in any order
    // (a repeated id counts once); n_dims: the number of dimensions the space
    // declares (a leaf is a node of the last one). dims may be shorter when
    // the declared keys have a gap, and then the space is empty.
    void build(const std::vector<Ids> &dims, size_t n_dims);

    // Number of candidates (count of the entry above the root).
    int64_t total() const { return nodes_.empty() ? 0 : nodes_[0].count; }

    // The candidate numbered index, ids in argument order; false when no leaf
    // holds the index.
    bool candidate(int64_t index, Ids &out) const;

 private:
    struct Node {
        int parent;
        int depth;     // argument index
        size_t bits;   // offset of the node's subset in words_
        size_t sizes;  // offset of its depth + 1 path sizes in sizes_
        int64_t size;  // sub-space size
        int first_child = -1, last_child = -1, next_sibling = -1;
        int64_t offset = 0, count = 0;
    };

    void map_ids(const std::vector<Ids> &dims);
    size_t position(int64_t id) const;
    int64_t id_at(size_t pos) const { return compressed_ ? ids_[pos] : base_ + static_cast<int64_t>(pos); }
    size_t new_set();
    void build_children(int node, size_t n_present);
    void cumulate(int node, int64_t offset);

    size_t words_per_set_ = 0;
    bool compressed_ = false;
    int64_t base_ = 0;
    Ids ids_;                      // position -> id when compressed
    std::vector<uint64_t> words_;  // dimension sets first, then node subsets
    std::vector<int64_t> sizes_;
    std::vector<Node> nodes_;  // preorder
    size_t n_dims_ = 0;
};

}  // namespace kx::velkari
