"""Candidate space of 3 arguments over 200 columns: get_size and 10,000
get_candidate calls, native descriptor against the plain-Python rendering
(which rebuilds the branch tree on every call) and against the same Python
with the tree and its offsets built once."""

import numpy as np

from common import compare_both, header_both

from candidate_reference import ReferenceCandidates

from kestrix_libs.ormisk.transforms.velkari import CandidatesSpaceDescriptor

CALLS = 10_000


class CachedCandidates(ReferenceCandidates):
    """The tree and its cumulative offsets made once, until a dimension is added."""

    def add_dimension_spec(self, matching_colids):
        self._tree = None
        super().add_dimension_spec(matching_colids)

    def get_tree_desc(self):
        if getattr(self, "_tree", None) is None:
            self._tree = super().get_tree_desc()
            self._cumul = None
        return self._tree

    def compute_cumul_left_tree_size(self, tree):
        if getattr(self, "_cumul", None) is None:
            self._cumul = super().compute_cumul_left_tree_size(tree)
        return self._cumul


def build(cls, dims):
    s = cls()
    for d in dims:
        s.add_dimension_spec(d)
    return s


def workload(s, indices):
    def run():
        return s.get_size(), [s.get_candidate(i) for i in indices]

    return run


def main():
    rng = np.random.default_rng(0)
    cases = {
        "all 200 columns each": [list(range(200))] * 3,
        "overlapping ranges": [list(range(0, 200)), list(range(50, 200)), list(range(100, 200)) + list(range(25))],
    }
    for label, dims in cases.items():
        native = build(CandidatesSpaceDescriptor, dims)
        ref = build(ReferenceCandidates, dims)
        cached = build(CachedCandidates, dims)
        size = int(native.get_size())
        indices = [int(i) for i in rng.integers(0, size, CALLS)]
        assert [native.get_candidate(i) for i in indices[:50]] == [ref.get_candidate(i) for i in indices[:50]]
        # The reference is checked on 50 calls above: all of them take minutes.
        compare_both(f"candidates 3x200 ({label}): size + {CALLS} get_candidate", workload(native, indices),
                     workload(ref, indices), workload(cached, indices), repeat=3, straight_repeat=1, check=False)
        got = workload(native, indices)()
        assert (int(got[0]), got[1]) == workload(cached, indices)()


if __name__ == "__main__":
    header_both()
    main()
