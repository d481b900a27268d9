"""Column-reference transformers: the reference loop of Drostel, the function
application of Fintrask, and the base classes they stand on."""
import abc
import datetime
import logging

import numpy as np
import pytest

from kestrix_libs.transformers.crandel import Crandel
from kestrix_libs.transformers.drostel import Drostel
from kestrix_libs.transformers.fintrask import Fintrask
from kestrix_libs.transformers.hostrane import KestrixTransformer


class Recorder(Drostel):
    """Appends the reference as a column and records every call."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def perform_transformation(self, X, column_ref):
        self.calls.append(("t", X.shape[1], column_ref))
        return np.column_stack((X, np.full(X.shape[0], column_ref)))

    def is_colref_valid(self, X, column_ref):
        self.calls.append(("v", column_ref))
        return column_ref != 5

    def perform_delete(self, X, column_ref):
        self.calls.append(("d", X.shape[1], column_ref))
        return X[:, :1]


class Func(Fintrask):
    def __init__(self, func, *args, **kwargs):
        super().__init__(func, *args, **kwargs)


ABCD = np.array([["a0", "b0", "c0", "d0"], ["a1", "b1", "c1", "d1"]], dtype=object)


def test_bases_agree_and_order_lookup():
    assert type(KestrixTransformer) is type(Crandel) is abc.ABCMeta
    mro = Fintrask.__mro__
    assert mro.index(KestrixTransformer) < mro.index(Crandel)
    assert Func(lambda x: np.array([v.upper() for v in x]), [0]).fit_transform(ABCD)[:, 4].tolist() == ["A0", "A1"]
    with pytest.raises(TypeError):
        Drostel([0])
    with pytest.raises(NotImplementedError):
        Drostel.perform_transformation(Recorder([0]), ABCD, 0)


@pytest.mark.parametrize("cols, stored", [(3, [3]), (True, [True]), (np.int64(2), np.int64(2))])
def test_constructor_wraps_only_python_ints(cols, stored):
    assert Recorder(cols).cols_to_be_transformed == stored
    lst = [0, 1]
    assert Recorder(lst).cols_to_be_transformed is lst


@pytest.mark.parametrize("delete", [False, True])
def test_transform_chains_references_then_deletes_once(delete):
    t = Recorder([0, 2], delete_source_columns=delete)
    out = t.fit(ABCD).transform(ABCD)
    expected = [("t", 4, 0), ("t", 5, 2)] + ([("d", 6, [0, 2])] if delete else [])
    assert t.calls == expected
    assert out.shape[1] == (1 if delete else 6)


def test_tuple_collection_is_separate_references_and_empty_list_is_identity():
    t = Recorder((0, 2))
    t.transform(ABCD)
    assert [c[2] for c in t.calls] == [0, 2]
    t = Recorder([(0, 2)])
    t.transform(ABCD)
    assert [c[2] for c in t.calls] == [(0, 2)]
    assert Recorder([]).transform(ABCD) is ABCD
    t = Recorder([], delete_source_columns=True)
    t.transform(ABCD)
    assert t.calls == [("d", 4, [])]


def test_is_valid_stops_at_first_invalid():
    t = Recorder([0, 5, 1])
    assert t.is_valid(ABCD) is False
    assert t.calls == [("v", 0), ("v", 5)]
    assert Recorder([]).is_valid(ABCD) is True


def test_fintrask_deletes_sources_after_appending():
    out = Func(lambda x: np.char.upper(x.astype(str)), [0, 2], delete_source_columns=True).transform(ABCD)
    assert out.tolist() == [["b0", "d0", "A0", "C0"], ["b1", "d1", "A1", "C1"]]
    assert ABCD[0].tolist() == ["a0", "b0", "c0", "d0"]


def test_function_receives_what_the_reference_names():
    seen = []
    f = Func(lambda *a: seen.append(a) or np.zeros(2), [-1, (2, 0), ()])
    f.transform(ABCD)
    assert [len(a) for a in seen] == [1, 2, 0]
    assert seen[0][0].tolist() == ["d0", "d1"]
    assert seen[1][0].tolist() == ["c0", "c1"] and seen[1][1].tolist() == ["a0", "a1"]
    seen.clear()
    g = Func(lambda *a: seen.append(a) or np.zeros(2), [(0, 9), 1], pass_x_and_col_ref_only=True)
    g.transform(ABCD)
    assert seen[0][0] is ABCD and seen[0][1] == (0, 9) and seen[1][1] == 1


def test_two_dimensional_output_adds_its_columns():
    out = Func(lambda x: np.ones((2, 2)), 0).transform(np.zeros((2, 3)))
    assert out.shape == (2, 5)


@pytest.mark.parametrize("ref, index", [((0, 3), 3), ((-1, 0), -1)])
def test_tuple_out_of_range_asserts(ref, index):
    with pytest.raises(AssertionError, match=rf"^Column out of range: {index}, X has 3 columns\.$"):
        Func(lambda *a: a[0], [ref]).transform(np.zeros((2, 3)))


def test_is_colref_valid_logs_one_warning(caplog):
    def bad(*x):
        raise ValueError("no dates here")

    caplog.set_level(logging.WARNING, logger="kestrix_libs")
    assert Func(bad, [0]).is_colref_valid(ABCD, (0, 1)) is False
    (rec,) = caplog.records
    assert rec.getMessage() == "Error accessing column reference (0, 1), X has type: ndarray, error='no dates here'"
    assert rec.exc_info[0] is ValueError
    caplog.clear()
    assert Func(lambda x: x, [0]).is_colref_valid(ABCD, 3) is True
    assert not caplog.records


def test_perform_delete_single_column():
    assert Func(str, [0]).perform_delete(ABCD, 1).tolist() == [["a0", "c0", "d0"], ["a1", "c1", "d1"]]


def test_datetime64_array_with_numbers_stacks_onto_objects():
    X = np.array([["2021-01-01", "2021-01-02"]], dtype="M8[ns]")
    out = Func(lambda x: np.array([1.5]), [0, 1]).transform(X)
    assert out.dtype == object
    assert out.tolist() == [[X[0, 0].astype(np.int64), X[0, 1].astype(np.int64), 1.5, 1.5]]


NS_MIN, NS_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max
FIRST_US = -(2**63 // 1000)  # the first microsecond whose nanoseconds are in range


def dates(values, unit):
    return np.array(values, dtype=np.int64).view(f"M8[{unit}]")


def since_epoch(*date):
    return (datetime.datetime(*date) - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1) * 1000


# numpy stacks datetime64 (or timedelta64) arrays of two units at the finer
# one. A value past its range is refused alike on every numpy: 2.5 raises for
# most units, earlier releases wrapped it into another date (2**60 us into
# exactly NaT), and 2.5 still wraps months and years.
@pytest.mark.parametrize("x, new, whose", [
    (dates([0, NS_MAX // 10**9 + 1], "s"), dates([0, 0], "ns"), "X's datetime64\\[s\\]"),
    (dates([FIRST_US - 1, 0], "us"), dates([0, 0], "ns"), "X's datetime64\\[us\\]"),
    (dates([2**60, 0], "us"), dates([0, 0], "ns"), "X's datetime64\\[us\\]"),
    (np.array(["2262-05", "2021-01"], "M8[M]"), dates([0, 0], "ns"), "X's datetime64\\[M\\]"),
    (np.array(["1677", "2021"], "M8[Y]"), dates([0, 0], "ns"), "X's datetime64\\[Y\\]"),
    (dates([0, 0], "ns"), dates([0, -(10**6)], "D"), "the new column's datetime64\\[D\\]"),
    (np.array([2**62, 0], "m8[s]"), np.array([0, 0], "m8[ns]"), "X's timedelta64\\[s\\]"),
])
def test_datetime64_past_the_finer_unit_is_refused(x, new, whose):
    with pytest.raises(OverflowError, match=f"^Func.perform_transformation: {whose} values lie past the range of"):
        Func(lambda col: new, [0]).transform(x[:, None])


@pytest.mark.parametrize("x, new, want", [
    (dates([NS_MAX // 10**9, NS_MIN], "s"), dates([1, 2], "ns"), [[NS_MAX // 10**9 * 10**9, 1], [NS_MIN, 2]]),
    (dates([FIRST_US, 0], "us"), dates([1, NS_MIN], "ns"), [[FIRST_US * 1000, 1], [0, NS_MIN]]),
    (dates([1, 2], "ns"), dates([106_751, -106_751], "D"),  # the last and first whole days
     [[1, 106_751 * 86_400 * 10**9], [2, -106_751 * 86_400 * 10**9]]),
    (np.array(["2262-04", "1677-10"], "M8[M]"), dates([1, 2], "ns"),
     [[since_epoch(2262, 4, 1), 1], [since_epoch(1677, 10, 1), 2]]),
])
def test_datetime64_of_two_units_stack_at_the_finer(x, new, want):
    out = Func(lambda col: new, [0]).transform(x[:, None])
    assert out.dtype == np.dtype("M8[ns]") and out.view(np.int64).tolist() == want
