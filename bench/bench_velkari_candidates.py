"""Candidate space of 3 arguments over 200 columns: get_size and 10,000
get_candidate calls, native descriptor against the plain-Python rendering."""

import numpy as np

from common import compare

from candidate_reference import ReferenceCandidates

from kestrix_libs.ormisk.transforms.velkari import CandidatesSpaceDescriptor

CALLS = 10_000


def build(cls, dims):
    s = cls()
    for d in dims:
        s.add_dimension_spec(d)
    return s


def workload(s, indices):
    def run():
        s.get_size()
        for i in indices:
            s.get_candidate(i)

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
        size = int(native.get_size())
        indices = [int(i) for i in rng.integers(0, size, CALLS)]
        assert [native.get_candidate(i) for i in indices[:50]] == [ref.get_candidate(i) for i in indices[:50]]
        compare(f"candidates 3x200 ({label}): size + {CALLS} get_candidate", workload(native, indices),
                workload(ref, indices), repeat=1)


if __name__ == "__main__":
    main()
