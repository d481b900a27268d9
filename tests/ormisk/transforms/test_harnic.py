import copy
import multiprocessing
import operator
import pickle
import tracemalloc

import numpy as np
import pytest
from sklearn.base import TransformerMixin
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from kestrix_libs.ormisk.transforms import harnic
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer

BASE = "kestrix_libs.ormisk.transforms.harnic.OrmiskTransformer"
M = __name__


class One(OrmiskTransformer):
    def __init__(self, p=None):
        super().__init__()
        self.p = p


class Two(OrmiskTransformer):
    def __init__(self, a, b="x", nested=None):
        super().__init__()
        self.a = a
        self.b = b
        self.nested = nested


class Forgetful(OrmiskTransformer):
    def __init__(self, kept=1, lost=2):
        super().__init__()
        self.kept = kept


def test_base_alone():
    t = OrmiskTransformer()
    assert t.get_params() == {} and t.get_params(deep=False) == {}
    assert repr(t) == f"{BASE}()" and str(t) == repr(t)
    assert isinstance(t, TransformerMixin)
    assert isinstance(t.rng, np.random.Generator)


def test_params_follow_constructor_order_and_current_values():
    inner = One(3)
    t = Two([1, 2], nested=inner)
    assert list(t.get_params()) == ["a", "b", "nested"]
    assert t.get_params(False)["nested"] is inner  # never expanded
    t.b = "changed"
    assert t.get_params()["b"] == "changed"
    assert "b = 'changed'" in repr(t)


@pytest.mark.parametrize(
    "value, shown",
    [
        ("", "p = ''"),
        ("it's", "p = 'it's'"),
        (np.str_("txt"), "p = txt"),
        (np.sqrt, "p = numpy.sqrt"),
        (np.mean, f"p = {np.mean}"),
        (["a", 1], "p = ['a', 1]"),
        (None, "p = None"),
        (True, "p = True"),
        (One("q"), f"p={M}.One(p = 'q')"),
        # classes are templates, not instances: shown by their string form
        (OneHotEncoder, "p = <class 'sklearn.preprocessing._encoders.OneHotEncoder'>"),
        (One, f"p = <class '{M}.One'>"),
        (StandardScaler(with_mean=False), "p=sklearn.preprocessing._data.StandardScaler("),
    ],
    # ids free of object addresses, so parallel runs collect the same tests
    ids=lambda v: v.split(" at 0x")[0] if isinstance(v, str) else None,
)
def test_repr_of_values(value, shown):
    text = repr(One(value))
    assert text.startswith(f"{M}.One(")
    assert shown in text


def test_repr_nested_and_several():
    t = Two(5, b="s", nested=Two(np.sqrt))
    assert repr(t) == (
        f"{M}.Two(a = 5, b = 's', nested={M}.Two(a = numpy.sqrt, b = 'x', nested = None))"
    )
    assert OrmiskTransformer._get_repr(t) == repr(t)


def test_missing_attribute_raises_key_error():
    with pytest.raises(KeyError, match="lost"):
        Forgetful().get_params()
    with pytest.raises(KeyError, match="lost"):
        repr(Forgetful())


@pytest.mark.parametrize("kwargs", [{}, {"a": 1, "zz": 2}])
def test_set_params_refuses(kwargs):
    t = Two(1)
    with pytest.raises(NotImplementedError) as caught:
        t.set_params(**kwargs)
    assert str(caught.value) == "set_params not implemented yet"
    assert t.get_params()["a"] == 1
    # the traceback names the class and what was asked
    assert caught.value.__notes__ == [f"Two.set_params({', '.join(kwargs)}): the parameters of Two are fixed at "
                                      "construction; build a new Two with the settings instead (in a Pipeline, a "
                                      "step of its own for each setting)"]
    with pytest.raises(TypeError):
        t.set_params(1)


def test_generator_seed_and_rebinding(monkeypatch):
    first = OrmiskTransformer().rng.integers(1 << 30, size=4)
    assert np.array_equal(first, np.random.default_rng(seed=33).integers(1 << 30, size=4))
    before = OrmiskTransformer()
    monkeypatch.setattr(harnic, "SEED", 7)
    after = OrmiskTransformer()
    assert np.array_equal(before.rng.integers(1 << 30, size=4), first)
    assert np.array_equal(after.rng.integers(1 << 30, size=4), np.random.default_rng(7).integers(1 << 30, size=4))


def test_copies_carry_generator_state():
    t = Two(1, nested=One(2))
    t.rng.random()
    for c in (copy.deepcopy(t), pickle.loads(pickle.dumps(t))):
        assert repr(c) == repr(t)
        assert c.rng.random() == copy.deepcopy(t.rng).random()


def test_worker_pool_round_trip():
    from kestrix_libs.ormisk.transforms.quanteth import ToValues

    objs = [ToValues() for _ in range(3)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(operator.attrgetter("uid"), objs) == [o.uid for o in objs]


# ---------------------------------------------------------------- reduction


class Space:
    """Candidate-space descriptor that records what it was asked."""

    def __init__(self, n):
        self.n = n
        self.size_calls = 0
        self.decoded = []

    def get_size(self):
        self.size_calls += 1
        return self.n

    def get_candidate(self, index):
        self.decoded.append(index)
        return (int(index), int(index) + 1)


def _state(t):
    return t.rng.bit_generator.state["state"]["state"]


@pytest.mark.parametrize("limit", [True, False, None, np.int64(3), 3.0, "3"])
def test_limit_not_int_leaves_everything(limit):
    t = OrmiskTransformer()
    s = _state(t)
    cands = list(range(10))
    assert t.reduce_count_of_candidates(cands, limit) is cands
    assert t.reduce_count_of_candidates_from_search_space_descriptor(Space(10), limit) is None
    assert _state(t) == s


def test_limit_not_below_size_leaves_everything():
    t = OrmiskTransformer()
    s = _state(t)
    cands = list(range(10))
    assert t.reduce_count_of_candidates(cands, 10) is cands
    assert t.reduce_count_of_candidates_from_search_space_descriptor(Space(10), 10) is None
    empty = []
    assert t.reduce_count_of_candidates(empty, 0) is empty
    assert _state(t) == s


def test_draw_matches_generator_and_keeps_order():
    cands = [(i, i + 1) for i in range(10)]
    ref = np.random.default_rng(seed=33)
    idx = ref.choice(range(10), 3, replace=False)
    idx.sort()
    t = OrmiskTransformer()
    got = t.reduce_count_of_candidates(cands, 3)
    assert got == [cands[i] for i in idx]
    assert OrmiskTransformer().reduce_count_of_candidates(cands, 3) == got  # fresh: same sample
    again = t.reduce_count_of_candidates(cands, 3)  # same instance continues the stream
    idx2 = ref.choice(range(10), 3, replace=False)
    idx2.sort()
    assert again == [cands[i] for i in idx2] and again != got
    all_but_one = OrmiskTransformer().reduce_count_of_candidates(cands, 9)
    assert len(all_but_one) == 9 and all_but_one == [c for c in cands if c in all_but_one]


def test_descriptor_form_decodes_only_drawn():
    space = Space(50)
    got = OrmiskTransformer().reduce_count_of_candidates_from_search_space_descriptor(space, 4)
    listed = OrmiskTransformer().reduce_count_of_candidates([(i, i + 1) for i in range(50)], 4)
    assert got == listed
    assert space.size_calls == 2 and len(space.decoded) == 4
    assert all(type(i) is np.int64 for i in space.decoded)
    assert space.decoded == sorted(space.decoded)


def test_both_forms_share_generator():
    t = OrmiskTransformer()
    a = t.reduce_count_of_candidates(list(range(20)), 5)
    b = t.reduce_count_of_candidates_from_search_space_descriptor(Space(20), 5)
    u = OrmiskTransformer()
    assert a == u.reduce_count_of_candidates(list(range(20)), 5)
    # the descriptor draw is the second draw of the same stream
    assert [c[0] for c in b] == u.reduce_count_of_candidates(list(range(20)), 5)


def test_limit_zero_and_negative():
    t = OrmiskTransformer()
    assert t.reduce_count_of_candidates([1, 2], 0) == []
    assert t.reduce_count_of_candidates_from_search_space_descriptor(Space(5), 0) == []
    with pytest.raises(ValueError):
        t.reduce_count_of_candidates([1, 2], -1)
    with pytest.raises(ValueError):
        t.reduce_count_of_candidates([], -1)


def test_huge_space_costs_no_memory_proportional_to_size():
    space = Space(10_000_000)
    t = OrmiskTransformer()
    tracemalloc.start()
    try:
        got = t.reduce_count_of_candidates_from_search_space_descriptor(space, 100)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(got) == 100
    assert peak < 1_000_000  # an index array of 10M would be 80 MB
    idx = np.sort(np.random.default_rng(33).choice(range(10_000_000), 100, replace=False))
    assert [c[0] for c in got] == idx.tolist()


# ---------------------------------------------------------- column assembly

X = np.arange(6, dtype=np.int64).reshape(3, 2)
BLOCK = np.ones((3, 2), dtype=np.float64)


@pytest.mark.parametrize(
    "new_cols, only_new, shape, dtype",
    [
        ([BLOCK], True, (3, 2), np.float64),
        ([BLOCK, BLOCK[:, :1]], False, (3, 5), np.float64),
        ([], True, (3, 0), np.float32),
        (None, True, (3, 0), np.float32),
    ],
)
def test_safe_computed_columns(new_cols, only_new, shape, dtype):
    out = OrmiskTransformer.safe_computed_columns(new_cols, X, only_new)
    assert out.shape == shape and out.dtype == dtype
    if shape[1] == 5:
        assert np.array_equal(out[:, :2], X)


def test_safe_columns_edge_cases():
    assert OrmiskTransformer.safe_computed_columns([], X, False) is X
    e = OrmiskTransformer.safe_concat_columns(None, X)
    assert e.shape == (3, 0) and e.dtype == np.float32
    j = OrmiskTransformer().safe_concat_columns([BLOCK, X], X)
    assert j.shape == (3, 4)
    with pytest.raises(ValueError):
        OrmiskTransformer.safe_concat_columns(np.ones(3), X)  # no single truth value
    with pytest.raises(ValueError):
        OrmiskTransformer.safe_computed_columns([np.ones((2, 1))], X, False)  # row counts differ


def test_clone_or_new():
    t = OrmiskTransformer()
    made = t.get_obj_clone_or_new_class_obj(StandardScaler)
    assert type(made) is StandardScaler
    template = StandardScaler(with_mean=False)
    c = t.get_obj_clone_or_new_class_obj(template)
    assert c is not template and c.get_params() == template.get_params()
    c.set_params(with_std=False)
    assert template.with_std is True
    with pytest.raises(TypeError):
        t.get_obj_clone_or_new_class_obj(Two)


class _Drawn:
    """A generator stand-in whose choice returns a given index container."""

    def __init__(self, idx):
        self.idx = idx

    def choice(self, n, k, replace):
        return self.idx


@pytest.mark.parametrize(
    "idx",
    [
        np.array([7, 2, 9, 0], dtype=np.int64),  # sorted and turned into scalars natively
        np.array([7, 2, 9, 0, 5, 1, 8, 3], dtype=np.int64)[::2],  # strided
        np.array([7, 2, 9, 0], dtype=">i8"),  # numpy's own sort and iteration from here on
        np.array([7, 2, 9, 0], dtype=np.int32),
        np.array([7, 2, 9, 0], dtype=np.int64)[::-1],
    ],
)
def test_descriptor_draw_sorted_and_decoded_as_numpy_scalars(idx):
    space = Space(50)
    t = OrmiskTransformer()
    t.rng = _Drawn(idx.copy() if idx.flags.owndata else idx)
    got = t.reduce_count_of_candidates_from_search_space_descriptor(space, len(idx))
    want = np.sort(idx)
    assert [c[0] for c in got] == want.tolist()
    assert [type(i) for i in space.decoded] == [type(v) for v in want]
