import itertools

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.ormisk.transforms.velkari import (
    AbstractCandidatesSpaceDescriptor,
    CandidatesSpaceDescriptor,
    SingletonCandidateSpaceDescriptor,
)

from candidate_reference import ReferenceCandidates


class GenericPath(CandidatesSpaceDescriptor):
    """A subclass goes through the tree methods instead of the native tree."""


def space(*dims, cls=CandidatesSpaceDescriptor):
    s = cls()
    for d in dims:
        s.add_dimension_spec(d)
    return s


both_paths = pytest.mark.parametrize("cls", [CandidatesSpaceDescriptor, GenericPath], ids=["native", "generic"])


@both_paths
@pytest.mark.parametrize(
    "dims, expected",
    [
        (([0, 1, 2], [1, 2, 3]), [(0, 3), (1, 3), (2, 3), (0, 1), (0, 2), (2, 1), (1, 2)]),
        (([2, 0], [0, 1], [1, 2]), [(0, 1, 2), (2, 0, 1)]),
        (([0, 1], [0, 1], [0, 1, 2]), [(1, 0, 2), (0, 1, 2)]),
        (([0, 1, 2], [0, 1, 2]), [(1, 0), (0, 1), (0, 2), (2, 0), (2, 1), (1, 2)]),
        (([0, 1], [5]), [(0, 5), (1, 5)]),
        (([5, 2, 9],), [2, 5, 9]),
        (([7, 3],), [3, 7]),
        (([3], [3]), []),
        (([0, 1], []), []),
        (([], [0, 1]), []),
        (([2**63 - 1, -(2**63)], [0]), [(-(2**63), 0), (2**63 - 1, 0)]),
    ],
)
def test_numbering_of_worked_spaces(cls, dims, expected):
    s = space(*dims, cls=cls)
    assert s.get_size() == len(expected)
    assert [s.get_candidate(i) for i in range(len(expected))] == expected
    for bad in (len(expected), -1, 2**70):
        with pytest.raises(KeyError):
            s.get_candidate(bad)


@both_paths
def test_no_dimension(cls):
    s = cls()
    assert s.get_size() == 0
    with pytest.raises(KeyError):
        s.get_candidate(0)
    with pytest.raises(KeyError):
        s._get_size()


def test_tree_and_cumulative_tree_of_worked_space():
    s = space([0, 1, 2], [1, 2, 3])
    tree = s.get_tree_desc()
    assert tree == {
        (0,): (3, 3, [[0, 1, 2]], (3,)),
        (0, 0): (1, 3, [[0, 1, 2], [3]], (3, 1)),
        (0, 1): (2, 4, [[0, 1, 2], [1, 2]], (2, 2)),
    }
    assert list(tree) == [(0,), (0, 0), (0, 1)]
    cumul = s.compute_cumul_left_tree_size(tree)
    assert cumul == {(): (0, 7), (0,): (0, 7), (0, 0): (0, 3), (0, 1): (3, 4)}
    assert s._get_node_id(cumul, (), 4) == (0, 1)
    assert s._get_node_id(cumul, (), 7) is None
    assert s._get_candidate(cumul, tree, 5) == (2, 1)


def test_three_argument_tree_and_pruned_node():
    s = space([2, 0], [0, 1], [1, 2])
    tree = s.get_tree_desc()
    assert tree[(0, 0)] == (1, 2, [[0, 2], [1]], (2, 1))
    assert tree[(0, 1)] == (1, 1, [[0, 2], [0]], (1, 1))
    assert tree[(0, 0, 2)][2:] == ([[0, 2], [1], [2]], (1, 1, 1))
    assert tree[(0, 1, 0)][2:] == ([[0, 2], [0], [1]], (1, 1, 1))
    cumul = s.compute_cumul_left_tree_size(tree)
    assert cumul[(0, 0, 2)] == (0, 1) and cumul[(0, 1, 0)] == (1, 1)
    # A node whose children are all pruned keeps the entry (its offset, 0).
    s = space([0], [1], [0])
    cumul = s.compute_cumul_left_tree_size(s.get_tree_desc())
    assert cumul[(0, 0)] == (0, 0) and s.get_size() == 0


@both_paths
def test_queries_see_later_changes(cls):
    first = [0, 1, 2]
    s = space(first, [0, 1, 2], cls=cls)
    assert s.get_size() == 6
    s.add_dimension_spec([3, 4])
    assert s.get_size() == 12
    first.append(5)  # held by reference, not copied
    assert s.get_size() == 18
    assert s.matching_colids_by_arg[0] is first


@both_paths
@pytest.mark.parametrize("index", [np.int64(3), np.int32(3), np.uint8(3)])
def test_numpy_integer_index(cls, index):
    assert space([0, 1, 2], [1, 2, 3], cls=cls).get_candidate(index) == (0, 1)


def test_generic_ids_and_unsortable_ids():
    s = space(["b", "a"], ["a", "c"])
    assert [s.get_candidate(i) for i in range(s.get_size())] == [("a", "c"), ("b", "c"), ("b", "a")]
    with pytest.raises(TypeError):
        space(["a", 1], [2]).get_size()
    with pytest.raises(TypeError):
        space([[0]], [1]).get_size()


# --- counts that do not fit 64 bits ------------------------------------------------


def disjoint(k, n):
    return [list(range(i * n, (i + 1) * n)) for i in range(k)]


@both_paths
def test_large_count_is_exact(cls):
    s = space(*disjoint(4, 2**15), cls=cls)
    assert int(s.get_size()) == 2**60
    assert s.get_candidate(2**60 - 1) == tuple((i + 1) * 2**15 - 1 for i in range(4))


@both_paths
@pytest.mark.parametrize("k, n", [(4, 2**16), (3, 2**21)])
def test_count_past_int64_raises_overflow(cls, k, n):
    s = space(*disjoint(k, n), cls=cls)
    with pytest.raises(OverflowError):
        s.get_size()
    with pytest.raises(OverflowError):
        s.get_candidate(0)


# --- against brute-force enumeration and the plain-Python rendering -----------------

# Small column indices, plus ids spread far apart (and past int64) that the
# native tree maps by rank or leaves to the generic path.
ids_strategy = st.one_of(
    st.integers(0, 7), st.sampled_from([-(2**63), -7, 10**12, 2**63 - 1, 2**64])
)
dims_strategy = st.lists(st.lists(ids_strategy, max_size=6, unique=True), min_size=1, max_size=4)


def brute_force(dims):
    return {c for c in itertools.product(*dims) if len(set(c)) == len(c)}


@settings(max_examples=300, deadline=None)
@given(dims_strategy)
def test_candidates_match_brute_force_and_reference(dims):
    native = space(*dims)
    generic = space(*dims, cls=GenericPath)
    ref = space(*dims, cls=ReferenceCandidates)
    size = native.get_size()
    assert size == generic.get_size() == ref.get_size() == len(brute_force(dims))
    got = [native.get_candidate(i) for i in range(size)]
    assert got == [generic.get_candidate(i) for i in range(size)]
    assert got == [ref.get_candidate(i) for i in range(size)]
    as_tuples = [c if len(dims) > 1 else (c,) for c in got]
    assert set(as_tuples) == brute_force(dims) and len(set(as_tuples)) == size
    with pytest.raises(KeyError):
        native.get_candidate(size)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.lists(st.sampled_from("abcdef"), max_size=4, unique=True), min_size=1, max_size=3))
def test_text_ids_match_brute_force(dims):
    s = space(*dims)
    got = [s.get_candidate(i) for i in range(s.get_size())]
    as_tuples = [c if len(dims) > 1 else (c,) for c in got]
    assert sorted(as_tuples) == sorted(brute_force(dims))


# --- the abstract interface and the singleton ------------------------------------


def test_abstract_descriptor_needs_both_methods():
    with pytest.raises(TypeError):
        AbstractCandidatesSpaceDescriptor()

    class OnlySize(AbstractCandidatesSpaceDescriptor):
        def get_size(self):
            return 0

    with pytest.raises(TypeError):
        OnlySize()

    class Both(OnlySize):
        def get_candidate(self, index):
            return None

    Both()
    assert issubclass(CandidatesSpaceDescriptor, AbstractCandidatesSpaceDescriptor)
    assert issubclass(SingletonCandidateSpaceDescriptor, AbstractCandidatesSpaceDescriptor)


def test_singleton():
    cand = (0, 1, 2)
    s = SingletonCandidateSpaceDescriptor(cand)
    assert s.get_size() == 1
    for zero in (0, 0.0, np.int64(0)):
        assert s.get_candidate(zero) is cand
    for bad in (1, -1):
        with pytest.raises(IndexError) as info:
            s.get_candidate(bad)
        assert type(info.value) is IndexError and str(info.value) == ""


def test_descriptors_pickle():
    import pickle

    s = space([0, 1, 2], [1, 2, 3])
    t = pickle.loads(pickle.dumps(s))
    assert type(t) is velkari.CandidatesSpaceDescriptor
    assert [t.get_candidate(i) for i in range(7)] == [s.get_candidate(i) for i in range(7)]
