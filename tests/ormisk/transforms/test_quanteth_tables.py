import logging
import types

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.ormisk.transforms import quanteth as q

KEYS_VALUES = np.array([[1, 2], [1, 4], [1, 6], [2, 5]])


@pytest.mark.parametrize(
    "cls, expected",
    [
        (q.GroupByMean, {1: 4.0, 2: 5.0}),
        (q.GroupByStd, {1: 2.0, 2: np.nan}),
        (q.GroupByMedian, {1: 4.0, 2: 5.0}),
        (q.GroupByMin, {1: 2, 2: 5}),
        (q.GroupByMax, {1: 6, 2: 5}),
    ],
)
def test_group_by_tables(cls, expected):
    o = cls()
    assert o.fit(KEYS_VALUES) is o
    aggs = o.aggs
    assert isinstance(aggs, pd.Series)
    assert aggs.index.name == 0 and aggs.name == 1
    pd.testing.assert_series_equal(aggs, pd.Series(expected, name=1).rename_axis(0), check_dtype=False)
    if cls in (q.GroupByMin, q.GroupByMax):
        assert aggs.dtype == KEYS_VALUES.dtype
    out = o.transform(KEYS_VALUES)
    assert list(out.index) == [1, 1, 1, 2]
    np.testing.assert_array_equal(out.to_numpy(), [expected[k] for k in (1, 1, 1, 2)])


def test_keys_sorted_missing_values_skipped():
    X = np.array([[3, 1.0], [1, np.nan], [3, 3.0], [2, 7.0], [np.nan, 100.0]])
    o = q.GroupByMean().fit(X)
    assert list(o.aggs.index) == [1.0, 2.0, 3.0]
    assert np.isnan(o.aggs[1.0]) and o.aggs[3.0] == 2.0
    for bad in (np.nan, 9.0):
        with pytest.raises(KeyError):
            o.transform(np.array([[3.0], [bad]]))


def test_frequency():
    f = q.Frequency()
    assert f.fit(np.array([[5], [5], [7], [np.nan]]), y=[1, 2, 3, 4]) is f
    assert f.hsh_.to_dict() == {5: 2, 7: 1} and f.hsh_.dtype == np.int64 and f.hsh_.name == 0
    out = f.transform(np.array([[7], [5], [5]]))
    assert out.tolist() == [1, 2, 2] and list(out.index) == [7, 5, 5]
    for bad in ([[np.nan]], [[6]]):
        with pytest.raises(KeyError):
            f.transform(np.array(bad, dtype=float))
    with pytest.raises(IndexError):
        q.Frequency().fit(np.empty((3, 0)))


@pytest.mark.parametrize(
    "cls, X",
    [
        (q.GroupByMean, pd.DataFrame({"k": [True, False, True, True], "v": [1.0, 2.0, 3.0, 5.0]})),
        (q.GroupByMax, np.array([[True, 1.0], [False, 2.0], [True, 3.0], [True, 5.0]], dtype=object)),
        (q.Frequency, pd.DataFrame({"k": [True, False, True, True]})),
    ],
)
def test_boolean_keys_are_labels(cls, X):
    o = cls().fit(X)
    keys = [True, True, False, True, False]
    frame = pd.DataFrame({"k": keys})
    out = o.transform(frame)
    table = o.hsh_ if cls is q.Frequency else o.aggs
    assert out.tolist() == [table[True], table[True], table[False], table[True], table[False]]
    assert list(out.index) == keys
    lookup = o.get_hsh if cls is q.Frequency else o.get_val
    assert lookup([False, True]).tolist() == [table[False], table[True]]
    assert lookup(True) == table[True]
    # a key unseen at fit still fails as a whole
    only_true = cls().fit(pd.DataFrame({"k": [True, True], "v": [1.0, 2.0]}))
    with pytest.raises(KeyError, match=r"\[False\] not in index"):
        only_true.transform(frame)
    with pytest.raises(KeyError, match="None of"):
        only_true.transform(pd.DataFrame({"k": [False]}))


@pytest.mark.parametrize("cls", [q.GroupByMean, q.GroupByStd, q.GroupByMedian, q.GroupByMin, q.GroupByMax, q.Frequency])
@pytest.mark.parametrize("as_frame", [False, True])
def test_frames_and_arrays(cls, as_frame):
    X = np.array([[1.0, 2.0, 9.0], [2.0, 3.0, 9.0], [1.0, 4.0, 9.0]])
    data = pd.DataFrame(X, columns=["a", "b", "c"]) if as_frame else X
    out = cls().fit(data).transform(data)
    assert isinstance(out, pd.Series) and len(out) == 3
    assert out.iloc[0] == out.iloc[2]  # same key, same value
    with pytest.raises(AttributeError):
        cls().transform(data)


@pytest.mark.parametrize(
    "cls, X, error",
    [
        (q.GroupByMean, np.array([[1], [2]]), IndexError),
        (q.GroupByMean, pd.Series([1, 2]), IndexError),
        (q.GroupByStd, np.array([[1, "a"], [1, "b"]], dtype=object), KeyError),
        (q.GroupByMedian, np.array([[1, "a"], [1, "b"]], dtype=object), KeyError),
        (q.GroupByMean, np.array([[1, 2.0, "a"], [1, 3.0, "b"]], dtype=object), TypeError),
    ],
)
def test_group_by_failures_log_and_keep_table(cls, X, error, caplog):
    o = cls()
    o.aggs = "earlier"
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        with pytest.raises(error):
            o.fit(X)
    assert o.aggs == "earlier"
    assert [r.levelno for r in caplog.records] == [logging.DEBUG]
    assert isinstance(caplog.records[0].msg, pd.Index)
    if error is IndexError:  # the one-column X is named, with the shape the class takes
        with pytest.raises(IndexError, match=r"^GroupByMean.fit: X must hold 2 columns, the keys then the values "
                                             r"\(an \(n, 2\) array\), got 1; e.g. np.column_stack"):
            o.fit(X, X)  # a Series as y too: it is ignored


class _Stop(BaseException):
    pass


@pytest.mark.parametrize("exc, logged", [(ValueError("boom"), True), (_Stop(), False)])
def test_group_by_reraises_the_very_exception(monkeypatch, caplog, exc, logged):
    cols = pd.Index([0, 1])

    class Frame:
        columns = cols

        def groupby(self, key):
            raise exc

    monkeypatch.setattr(q, "pd", types.SimpleNamespace(DataFrame=lambda X: Frame()))
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        with pytest.raises(type(exc)) as info:
            q.GroupByMin().fit(None)
    assert info.value is exc
    assert bool(caplog.records) == logged


def test_transform_reads_only_first_column():
    o = q.GroupByMean().fit(KEYS_VALUES)
    out = o.transform(np.array([[2, "x", None], [1, "y", None]], dtype=object))
    assert out.tolist() == [5.0, 4.0]
