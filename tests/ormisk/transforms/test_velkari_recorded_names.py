"""The names, dtypes and lineage ZAV and QIR record at transform, made once
per fitted state and reused by later calls: every call must record what the
per-column naming makes from the state of that call."""
import copy
import gc
import pickle
import random

import numpy as np
import pytest
from checks import road_taken

from kestrix_libs.ormisk.transforms import velkari


def expected_record(t, dtype):
    """The naming of one transform call, written out plainly (every new column
    of one native output has that output's dtype)."""
    names, jsons = t.col_names_, t.col_as_json_objects_
    pairs = [(c,) for c in t.colids_] if isinstance(t, velkari.ZAV) else t.colid_pairs_
    made, dtypes, lineage = [], [], []
    for p in pairs:
        inner = "__".join(str(names[c]) for c in p)
        proposed = t.name + "(" + inner + ")"
        while proposed in made + list(names):
            proposed = proposed + "-" + str(random.randint(0, 9))
        made.append(proposed)
        dtypes.append(dtype)
        lineage.append({velkari.JSON_FUNCTION_NAME_TOKEN: t.name, velkari.JSON_TYPE_TOKEN: velkari.JSON_TYPE_FUNCTION_VALUE,
                        velkari.JSON_PARAMETER_TOKEN: [jsons[c] for c in p]})
    return made, dtypes, lineage


def make(kind, X, names):
    dtypes = ["float64"] * X.shape[1]
    if kind == "ZAV":
        return velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes)
    if kind == "ZAV per column":  # no native run: the dtypes are read off each column's result
        return velkari.ZAV(lambda v: v * 2.0, "sqrt", ["numeric"]).fit(X, None, names, dtypes)
    return velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes)


def check(t, X, seed=0):
    random.seed(seed)
    out = t.transform(X)
    got = (t.new_column_names_, t.new_column_dtypes_, t.new_column_as_json_objects_)
    random.seed(seed)
    want = expected_record(t, out.dtype)
    assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2]
    assert [list(d) for d in got[2]] == [list(d) for d in want[2]]  # key order
    for d, w in zip(got[2], want[2]):  # the very input descriptors, not copies
        assert all(a is b for a, b in zip(d[velkari.JSON_PARAMETER_TOKEN], w[velkari.JSON_PARAMETER_TOKEN]))
    return out


def rename(t):
    t.col_names_[1] = "renamed"


def retitle(t):
    t.name = "other"


def new_descriptor(t):
    t.col_as_json_objects_[0] = {"featureName": "fresh", "type": "feature"}


def new_list(t):
    t.col_names_ = [n + "_x" for n in t.col_names_]


def fewer(t):
    if isinstance(t, velkari.ZAV):
        t.colids_ = t.colids_[1:]
    else:
        t.colid_pairs_ = t.colid_pairs_[1:]


def taken(t):
    # a proposed name among the inputs: the road draws random digits
    t.col_names_[2] = "sqrt(a)" if isinstance(t, velkari.ZAV) else "diff(a__b)"


def numbered(t):
    t.col_names_[:] = list(range(len(t.col_names_)))


def twins(t):
    # two inputs of one name: their proposals are equal
    t.col_names_[1] = t.col_names_[0]


def joined(t):
    # pairs (0, 1) and (2, 3) both propose diff(x__y__z); one-column names stay apart
    t.col_names_[:] = ["x__y", "z", "x", "y__z"]


def framed_elsewhere(t):
    # an input name of the proposals' form that none of them is
    t.col_names_[3] = "sqrt(zz)" if isinstance(t, velkari.ZAV) else "diff(zz)"


def draws_digits(kind, change):
    return change in (taken, numbered, twins) or (change is joined and kind == "QIR")


@pytest.mark.parametrize("kind", ["ZAV", "QIR", "ZAV per column"])
@pytest.mark.parametrize("change", [rename, retitle, new_descriptor, new_list, fewer, taken, numbered, twins, joined,
                                    framed_elsewhere])
def test_each_call_records_what_its_state_names(kind, change):
    X = np.random.default_rng(0).random((5, 4)) + 0.5
    t = make(kind, X, ["a", "b", "c", "d"])
    check(t, X)
    first = t.new_column_names_
    with road_taken(velkari, "recorded names"):
        check(t, X)
    # the names made once are reused while nothing changed (the recorded road ran) ...
    assert all(a is b for a, b in zip(first, t.new_column_names_))
    lineage = t.new_column_as_json_objects_
    check(t, X)
    # ... while the lists and lineage dictionaries are new at every call
    assert t.new_column_as_json_objects_ is not lineage
    assert all(a is not b for a, b in zip(lineage, t.new_column_as_json_objects_))
    change(t)
    # a taken proposal draws digits, and names that are not text are named
    # as the road names them: the per-column naming runs
    with road_taken(velkari, "recorded names", taken=not draws_digits(kind, change)):
        check(t, X, seed=1)
    check(t, X, seed=2)


@pytest.mark.parametrize("kind", ["ZAV", "QIR"])
def test_rebound_lineage_keys_are_read_at_each_call(kind, monkeypatch):
    X = np.random.default_rng(1).random((3, 3)) + 0.5
    t = make(kind, X, ["a", "b", "c"])
    check(t, X)
    monkeypatch.setattr(velkari, "JSON_TYPE_TOKEN", "kind")
    monkeypatch.setattr(velkari, "JSON_TYPE_FUNCTION_VALUE", "fn")
    check(t, X)
    assert t.new_column_as_json_objects_[0]["kind"] == "fn"


def test_records_follow_their_objects():
    # many objects made and dropped in turn, some at the addresses of earlier ones
    X = np.random.default_rng(2).random((4, 3)) + 0.5
    # Older objects set aside after one full collection: each collection in
    # the loop then walks only what the loop made (100 ms less a round).
    gc.collect()
    gc.freeze()
    try:
        for k in range(60):
            t = make("ZAV" if k % 2 else "QIR", X, [f"c{k}", "b", "c"])
            check(t, X)
            del t
            gc.collect()
    finally:
        gc.unfreeze()


def test_a_mutated_record_of_an_earlier_call_stays_its_own():
    X = np.random.default_rng(3).random((4, 3)) + 0.5
    t = make("ZAV", X, ["a", "b", "c"])
    t.transform(X)
    old_names, old_lineage = t.new_column_names_, t.new_column_as_json_objects_
    old_names.append("extra")
    old_lineage[0]["functionName"] = "changed"
    old_lineage[0][velkari.JSON_PARAMETER_TOKEN].append("x")
    check(t, X)
    assert t.new_column_names_ == ["sqrt(a)", "sqrt(b)", "sqrt(c)"]


def same_lineage(got, want):
    assert got == want and [list(d) for d in got] == [list(d) for d in want]
    for d, w in zip(got, want):  # the very input descriptors
        assert all(a is b for a, b in zip(d[velkari.JSON_PARAMETER_TOKEN], w[velkari.JSON_PARAMETER_TOKEN]))


@pytest.mark.parametrize("kind", ["ZAV", "QIR"])
def test_lineage_read_later_is_that_of_its_call(kind, monkeypatch):
    # The lineage list is made when first read: what changes after the call
    # must not reach it.
    X = np.random.default_rng(4).random((4, 3)) + 0.5
    t = make(kind, X, ["a", "b", "c"])
    with road_taken(velkari, "lazy lineage"):
        out = t.transform(X)
    want = expected_record(t, out.dtype)[2]
    t.name = "other"
    t.col_as_json_objects_[0] = {"featureName": "fresh", "type": "feature"}
    monkeypatch.setattr(velkari, "JSON_TYPE_TOKEN", "kind")
    got = t.new_column_as_json_objects_
    same_lineage(got, want)
    assert t.new_column_as_json_objects_ is got  # made once, then kept
    assert "new_column_as_json_objects_" in vars(t)
    # an unread lineage is replaced by the next call's
    t.transform(X)
    t.transform(X)
    assert t.new_column_as_json_objects_[0]["kind"] == velkari.JSON_TYPE_FUNCTION_VALUE
    assert t.new_column_as_json_objects_[0][velkari.JSON_FUNCTION_NAME_TOKEN] == "other"


@pytest.mark.parametrize("copy_of", [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_unread_lineage_travels_with_its_object(copy_of):
    X = np.random.default_rng(5).random((4, 3)) + 0.5
    t = make("QIR", X, ["a", "b", "c"])
    out = t.transform(X)
    u = copy_of(t)
    same_lineage(u.new_column_as_json_objects_, expected_record(u, out.dtype)[2])
    same_lineage(t.new_column_as_json_objects_, expected_record(t, out.dtype)[2])
    assert u.new_column_as_json_objects_ is not t.new_column_as_json_objects_


def test_no_lineage_before_a_transform():
    t = make("ZAV", np.ones((2, 2)), ["a", "b"])
    assert not hasattr(t, "new_column_as_json_objects_")
    with pytest.raises(AttributeError, match="'ZAV' object has no attribute 'new_column_as_json_objects_'"):
        t.new_column_as_json_objects_


def test_a_subclass_that_owns_the_attribute_gets_the_list_set():
    class Kept(velkari.ZAV):
        @property
        def new_column_as_json_objects_(self):
            return self.__dict__["kept"]

        @new_column_as_json_objects_.setter
        def new_column_as_json_objects_(self, value):
            self.__dict__["kept"] = value

    X = np.random.default_rng(6).random((3, 2)) + 0.5
    t = Kept(np.sqrt, "sqrt", ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2)
    with road_taken(velkari, "lazy lineage", taken=False):
        check(t, X)
    assert isinstance(vars(t)["kept"], list)


def test_a_replaced_pending_lineage_is_refused_not_read():
    X = np.random.default_rng(7).random((3, 2)) + 0.5
    t = make("ZAV", X, ["a", "b"])
    t.transform(X)
    pending = vars(t)["_pending_lineage"]
    inputs = list(pending[6])

    class Key(str):
        def __hash__(self):
            inputs.clear()  # would leave the loop reading past the list's end
            return 0

    vars(t)["_pending_lineage"] = (pending[0], Key("k"), *pending[2:6], inputs)
    with pytest.raises(AttributeError, match="new_column_as_json_objects_"):
        t.new_column_as_json_objects_
