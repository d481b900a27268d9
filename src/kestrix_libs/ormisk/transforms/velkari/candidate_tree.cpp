#include "candidate_tree.hpp"

#include <algorithm>

namespace kx::velkari {

int64_t checked_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw CountOverflow("candidate count exceeds the 64-bit integer range");
    return r;
}

int64_t checked_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw CountOverflow("candidate count exceeds the 64-bit integer range");
    return r;
}


void CandidateTree::build(const std::vector<Ids> &dims, size_t n_dims) {
    nodes_.clear();
    n_dims_ = n_dims;
    if (dims.empty()) return;
    const int64_t n0 = static_cast<int64_t>(dims[0].size());
    nodes_.push_back(Node{-1, 0, dims[0], n0, {n0}, {}});
    build_children(0, dims);
    cumulate(0, 0);
}

void CandidateTree::build_children(int node, const std::vector<Ids> &dims) {
    const int j = nodes_[node].depth + 1;
    if (static_cast<size_t>(j) >= dims.size()) return;
    // 2^j branch rows would not even be countable past this.
    if (j >= 63) throw CountOverflow("too many candidate-space dimensions");

    std::vector<const Ids *> path(j);
    for (int p = node, d = j - 1; p >= 0; p = nodes_[p].parent, --d) path[d] = &nodes_[p].subset;
    const std::vector<int64_t> parent_sizes = nodes_[node].path_sizes;

    const uint64_t rows = uint64_t(1) << j;
    std::vector<int64_t> sizes(j + 1);
    for (uint64_t n = 0; n < rows; ++n) {
        bool empty = false;
        for (int i = 0; i < j && !empty; ++i) {
            sizes[i] = parent_sizes[i] - branch_bit(n, j, i);
            empty = sizes[i] <= 0;
        }
        if (empty) continue;
        Ids &s = scratch_a_;
        s = dims[j];
        for (int i = 0; i < j && !s.empty(); ++i) {
            Ids &out = scratch_b_;
            out.clear();
            if (branch_bit(n, j, i))
                std::set_intersection(s.begin(), s.end(), path[i]->begin(), path[i]->end(), std::back_inserter(out));
            else
                std::set_difference(s.begin(), s.end(), path[i]->begin(), path[i]->end(), std::back_inserter(out));
            s.swap(out);
        }
        if (s.empty()) continue;
        sizes[j] = static_cast<int64_t>(s.size());
        int64_t size = 1;
        for (int i = 0; i <= j; ++i) size = checked_mul(size, sizes[i]);

        const int child = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{node, j, s, size, sizes, {}});
        nodes_[node].children.push_back(child);
        build_children(child, dims);
    }
}

void CandidateTree::cumulate(int node, int64_t offset) {
    Node &nd = nodes_[node];
    nd.offset = offset;
    if (static_cast<size_t>(nd.depth) + 1 == n_dims_) {
        nd.count = nd.size;
        return;
    }
    int64_t total = 0;
    for (int c : nd.children) {
        cumulate(c, checked_add(offset, total));
        total = checked_add(total, nodes_[c].count);
    }
    nd.count = total;
}

bool CandidateTree::candidate(int64_t index, Ids &out) const {
    if (nodes_.empty() || index < 0 || index >= nodes_[0].count) return false;
    int node = 0;
    while (static_cast<size_t>(nodes_[node].depth) + 1 != n_dims_) {
        int next = -1;
        for (int c : nodes_[node].children) {
            const Node &ch = nodes_[c];
            if (ch.offset <= index && index - ch.offset < ch.count) {
                next = c;
                break;
            }
        }
        if (next < 0) return false;
        node = next;
    }

    // Decode from the last argument to the first; each digit runs over the
    // ids of that argument's subset that later arguments have not taken.
    const size_t k = n_dims_;
    out.assign(k, 0);
    int64_t r = index - nodes_[node].offset;
    std::vector<size_t> taken;  // positions in the current subset already chosen
    int p = node;
    for (size_t a = k; a-- > 0; p = nodes_[p].parent) {
        const Ids &subset = nodes_[p].subset;
        taken.clear();
        for (size_t b = a + 1; b < k; ++b) {
            auto it = std::lower_bound(subset.begin(), subset.end(), out[b]);
            if (it != subset.end() && *it == out[b]) taken.push_back(static_cast<size_t>(it - subset.begin()));
        }
        const int64_t available = static_cast<int64_t>(subset.size() - taken.size());
        if (available <= 0) return false;
        const int64_t pos = r % available;
        r = (r - pos) / available;
        std::sort(taken.begin(), taken.end());
        size_t t = static_cast<size_t>(pos);
        for (size_t q : taken)
            if (q <= t) ++t;
        out[a] = subset[t];
    }
    return true;
}

}  // namespace kx::velkari
