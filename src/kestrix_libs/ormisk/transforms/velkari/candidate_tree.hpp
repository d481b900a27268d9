// Native branch tree and cumulative tree of a candidate space over int64 ids.
//
// Candidates are sorted into classes by how each argument's id lies inside or
// outside the subsets of the earlier arguments on the same path; each class is
// a leaf whose candidates are numbered as a mixed-radix number (fastest digit:
// the last argument). Counts are exact int64: a count that does not fit throws
// CountOverflow instead of wrapping.
#pragma once

#include <cstdint>
#include <deque>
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

    // dims: the lists of dimensions 0, 1, ... that are present, each sorted
    // ascending without repeats; n_dims: the number of dimensions the space
    // declares (a leaf is a node of the last one). dims may be shorter when
    // the declared keys have a gap, and then the space is empty.
    void build(const std::vector<Ids> &dims, size_t n_dims);

    // Number of candidates (count of the entry above the root).
    int64_t total() const { return nodes_.empty() ? 0 : nodes_[0].count; }
    bool has_root() const { return !nodes_.empty(); }

    // The candidate numbered index, ids in argument order; false when no leaf
    // holds the index.
    bool candidate(int64_t index, Ids &out) const;

   private:
    struct Node {
        int parent;
        int depth;  // argument index
        Ids subset;
        int64_t size;
        std::vector<int64_t> path_sizes;
        std::vector<int> children;  // in increasing branch number
        int64_t offset = 0, count = 0;
    };

    void build_children(int node, const std::vector<Ids> &dims);
    void cumulate(int node, int64_t offset);

    std::deque<Node> nodes_;  // preorder; stable addresses while growing
    size_t n_dims_ = 0;
    Ids scratch_a_, scratch_b_;
};

}  // namespace kx::velkari
