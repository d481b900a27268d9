import logging
import warnings

import numpy as np
import pytest
from search_graph import SearchGraph

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.utils import gadrim

QIR = velkari.QIR
NUMERIC = ["numeric"]


class PlainQIR(QIR):
    """Same behaviour through the per-pair path (the kernels serve only QIR itself)."""


@pytest.fixture
def abc():
    X = np.array([[1.0, 2.0, 4.0], [3.0, 0.0, 5.0], [6.0, 7.0, 0.5], [2.0, 9.0, 8.0], [5.0, 1.0, 3.0]] * 5)
    return X, ["a", "b", "c"], ["float64"] * 3


def qir(fun, name, **kw):
    fc = [gadrim.is_not_categorical]
    return QIR(fun, name, NUMERIC, fc, NUMERIC, fc, **kw)


def test_ordered_pairs_names_and_lineage(abc):
    X, names, dtypes = abc
    t = qir(np.subtract, "diff").fit(X, None, names, dtypes)
    assert t.colid_pairs_ == [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    out = t.transform(X)
    assert t.new_column_names_ == ["diff(a__b)", "diff(a__c)", "diff(b__a)", "diff(b__c)", "diff(c__a)", "diff(c__b)"]
    want = np.hstack([X] + [(X[:, a] - X[:, b])[:, None] for a, b in t.colid_pairs_])
    assert out.tobytes() == want.tobytes()
    lineage = t.new_column_as_json_objects_[0]
    assert list(lineage) == ["functionName", "type", "parameter"]
    assert lineage["functionName"] == "diff" and lineage["type"] == "function"
    assert lineage["parameter"][0] is t.col_as_json_objects_[0] and lineage["parameter"][1] is t.col_as_json_objects_[1]
    assert t.datatypes1 == velkari.Vortane.NumericDataTypes() == t.get_params()["datatypes2"]


def test_commutative_names_merge_mirrored_pairs(abc):
    X, names, dtypes = abc
    t = qir(np.add, "sum").fit(X, None, names, dtypes)
    assert t.colid_pairs_ == [(0, 1), (0, 2), (1, 2)]
    t.transform(X)
    assert t.new_column_names_ == ["sum(a__b)", "sum(a__c)", "sum(b__c)"]
    # only column 2 first and column 0 second: still ordered ascending
    one = QIR(np.fmax, "max", ["float64"], [], ["int64"], []).fit(X, None, names, ["int64", "int32", "float64"])
    assert one.colid_pairs_ == [(0, 2)]
    one.transform(X)
    assert one.new_column_names_ == ["max(a__c)"]
    # a name outside the commutative list keeps both orientations
    add = QIR(np.add, None, NUMERIC, None, NUMERIC, None).fit(X, None, names, dtypes)
    assert add.name == "add" and add.uid.startswith("QIR-None_") and len(add.colid_pairs_) == 6


@pytest.mark.parametrize("fun", [np.add, np.subtract, np.multiply, np.true_divide, np.fmin, np.fmax, np.power])
def test_native_pass_equals_per_pair_path(fun):
    v = [0.0, -0.0, 1.5, -2.0, np.nan, np.inf, -np.inf, 1e308, -1e308, 1e-308, 3.0]
    rows = np.array([[x, y, y * 0.5] for x in v for y in v])
    # X at the head of a longer buffer: numpy takes a column's reach as
    # stride x rows, past X's last byte, and numpy 1.26's np.power gives other
    # bits (its scalar loop) when the output it allocates for the per-pair
    # path starts there, which the heap left by earlier tests decided.
    X = np.zeros(rows.size + rows.shape[1] * 8)[:rows.size].reshape(rows.shape)
    X[...] = rows
    names, dtypes = ["p", "q", "r"], ["float64"] * 3
    results = []
    for cls in (QIR, PlainQIR):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = cls(fun, "f", NUMERIC, [], NUMERIC, []).fit(X, None, names, dtypes)
            out = t.transform(X, return_new_cols_only=True)
        results.append((out, t.new_column_names_, t.new_column_dtypes_, sorted(str(w.message) for w in caught)))
    (fast, *fast_meta), (slow, *slow_meta) = results
    assert np.isfinite(fast).all()
    assert fast.tobytes() == slow.tobytes()
    assert fast_meta == slow_meta


def test_division_by_zero_warns_and_gives_zero(abc):
    X, names, dtypes = abc
    t = qir(np.true_divide, "divide").fit(X, None, names, dtypes)
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in divide"):
        out = t.transform(X, return_new_cols_only=True)
    assert out[1, 2] == 0.0 and np.isfinite(out).all()
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError):
            t.transform(X)


@pytest.mark.parametrize("limit, count", [(2, 2), (2.0, 3), (np.int64(2), 3), (6, 3), (None, 3)])
def test_candidate_limit(limit, count, abc):
    X, names, dtypes = abc
    t = qir(np.add, "sum", tgraph=SearchGraph(limit)).fit(X, None, names, dtypes)
    assert len(t.colid_pairs_) == count
    again = qir(np.add, "sum", tgraph=SearchGraph(limit)).fit(X, None, names, dtypes)
    assert again.colid_pairs_ == t.colid_pairs_


def test_single_or_no_admitted_column(abc):
    X, names, dtypes = abc
    t = qir(np.add, "sum").fit(X[:, :1], None, names[:1], dtypes[:1])
    assert t.colid_pairs_ == []
    X1 = X[:, :1]
    assert t.transform(X1) is X1
    assert t.transform(X1, return_new_cols_only=True).shape == (25, 0)
    with pytest.raises(ColumnCountError, match="X has 3 features, but QIR is expecting 1"):
        t.transform(X)
    assert t.new_column_names_ == []


def test_fit_reuses_names_and_handles_missing_lineage(abc, caplog):
    X, names, dtypes = abc
    t = qir(np.add, "sum").fit(X, None, names, dtypes)
    t.fit(X[:, :2], None)
    assert t.col_names_ is names and t.colid_pairs_ == [(0, 1)]
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        with pytest.raises(IndexError, match="QIR.fit: col_dtypes has 2 entries for the 3 columns of X"):
            qir(np.add, "sum").fit(X, None, names, dtypes[:2])
    assert caplog.records == []
    with pytest.raises(TypeError):
        qir(np.add, "sum").fit(X, None)  # no names: the first admitted column fails
    u = qir(np.add, "sum")
    with pytest.raises(AttributeError):
        u.transform(X)


def test_proposed_names_taken_by_inputs(abc, monkeypatch):
    X, _, dtypes = abc
    monkeypatch.setattr(velkari.random, "randint", lambda a, b: 4)
    t = qir(np.add, "sum").fit(X, None, ["a", "b", "sum(a__b)"], dtypes)
    t.transform(X)
    assert t.new_column_names_[0] == "sum(a__b)-4"
