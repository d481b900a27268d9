"""Plain-Python rendering of the candidate space: branch tree over numpy
meshgrid rows, cumulative offsets, mixed-radix decoding. The reference the
native descriptor is checked and benchmarked against."""
import numpy as np


class ReferenceCandidates:
    def __init__(self):
        self.matching_colids_by_arg = {}

    def add_dimension_spec(self, matching_colids):
        self.matching_colids_by_arg[len(self.matching_colids_by_arg)] = matching_colids

    def get_size(self):
        if len(self.matching_colids_by_arg) == 0:
            return 0
        if len(self.matching_colids_by_arg[0]) == 0:
            return 0
        tree = self.get_tree_desc()
        return self.compute_cumul_left_tree_size(tree)[()][1]

    def get_tree_desc(self):
        return self._build_tree_desc(0, [], {}, None)

    def _build_tree_desc(self, arg_index, colids_on_path, current_tree, current_node_id):
        colids = self.matching_colids_by_arg.get(arg_index)
        if colids is None:
            return current_tree
        if arg_index == 0:
            subsets = [sorted(set(colids))]
            n = len(subsets[0])
            current_tree[(0,)] = (n, n, subsets, (n,))
            return self._build_tree_desc(1, subsets, current_tree, (0,))
        parent = current_tree[current_node_id]
        rows = np.array(np.meshgrid(*[[0, 1]] * arg_index)).T.reshape(-1, arg_index)
        for n, bits in enumerate(rows):
            s = set(colids)
            size = 1
            sizes = []
            for i in range(arg_index):
                q = parent[3][i] - bits[i]
                size = size * q
                sizes.append(q)
                if bits[i] == 1:
                    s = s & set(colids_on_path[i])
                else:
                    s = s - set(colids_on_path[i])
            sizes.append(len(s))
            size = size * len(s)
            if size > 0:
                child = current_node_id + (n,)
                subsets = list(colids_on_path) + [sorted(s)]
                current_tree[child] = (len(s), size, subsets, tuple(sizes))
                current_tree = self._build_tree_desc(arg_index + 1, subsets, current_tree, child)
        return current_tree

    def compute_cumul_left_tree_size(self, tree):
        return self._compute_cumul(tree, (), {}, 0)

    def _compute_cumul(self, tree, node, cumul, offset):
        if len(node) == len(self.matching_colids_by_arg):
            if node in tree:
                cumul[node] = (offset, tree[node][1])
            return cumul
        first = None
        total = 0
        for n in range(2 ** len(node)):
            child = node + (n,)
            if child not in tree:
                continue
            if first is None:
                cumul = self._compute_cumul(tree, child, cumul, offset)
                first = cumul[child][0]
                total = cumul[child][1]
            else:
                cumul = self._compute_cumul(tree, child, cumul, first + total)
                total = total + cumul[child][1]
        cumul[node] = (first, total) if first is not None else (offset, 0)
        return cumul

    def _get_node_id(self, cumul, node, index):
        if len(node) == len(self.matching_colids_by_arg):
            return node
        for n in range(2 ** len(node)):
            child = node + (n,)
            if child in cumul:
                off, count = cumul[child]
                if off <= index < off + count:
                    return self._get_node_id(cumul, child, index)
        return None

    def get_candidate(self, index):
        tree = self.get_tree_desc()
        cumul = self.compute_cumul_left_tree_size(tree)
        leaf = self._get_node_id(cumul, (), index)
        offset = cumul[leaf][0]
        subsets = list(tree[leaf][2])[::-1]
        r = index - offset
        chosen = []
        for subset in subsets:
            available = [c for c in subset if c not in chosen]
            pos = r % len(available)
            chosen.append(available[pos])
            r = (r - pos) // len(available)
        chosen.reverse()
        return tuple(chosen) if len(chosen) > 1 else chosen[0]
