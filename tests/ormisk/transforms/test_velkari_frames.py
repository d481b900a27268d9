import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.ormisk.transforms.velkari import DatasetS, MakeDFReady, Vortane


@pytest.fixture
def mixed():
    return pd.DataFrame({
        "i": np.arange(4, dtype=np.int64),
        "o": ["a", "b", "c", "d"],
        "f": np.ones(4, dtype=np.float32),
        "b": [True, False, True, False],
        "n": pd.array([1, None, 3, 4], dtype="Int64"),
        "c": pd.Categorical(["x", "y", "x", "y"]),
        "t": pd.to_datetime(["2020-01-01"] * 4),
        "u": np.arange(4, dtype=np.uint8),
    })


def test_fit_keeps_numeric_numpy_dtypes_by_position(mixed):
    m = MakeDFReady()
    assert m.run_ is None
    assert m.fit(mixed, None) is m
    assert m.run_ is True and m.numeric_colids_ == [0, 2, 7]
    out = m.transform(mixed, n_jobs=8)
    assert list(out.columns) == ["i", "f", "u"] and len(out) == 4
    # Positions, not labels: a reordered frame gives what stands there now.
    out = m.transform(mixed[list(reversed(mixed.columns))])
    assert list(out.columns) == ["u", "c", "i"]


def test_fit_reads_each_dtype_object_once_and_matches_the_dtype_texts():
    # Many columns share one dtype object; others share a text but not the object.
    cols = {}
    for i in range(30):
        kind = i % 6
        if kind == 0:
            cols[f"f{i}"] = np.arange(3, dtype=np.float64)
        elif kind == 1:
            # pandas 2 and 3.0 store it in native order beside float64
            # columns; 3.1 keeps ">f8", a text of no numeric name
            cols[f"b{i}"] = np.arange(3, dtype=">f8")
        elif kind == 2:
            cols[f"c{i}"] = pd.Categorical([str(i), "a", "b"])
        elif kind == 3:
            cols[f"i{i}"] = np.arange(3, dtype=np.int32)
        elif kind == 4:
            cols[f"n{i}"] = pd.array([1, None, i], dtype="Int64")
        else:
            cols[f"o{i}"] = ["x", "y", "z"]
    frame = pd.DataFrame(cols)
    numeric = Vortane.NumericDataTypes()
    expected = [i for i, d in enumerate(frame.dtypes) if str(d) in numeric]
    assert MakeDFReady().fit(frame, None).numeric_colids_ == expected
    numeric_kinds = (0, 1, 3) if frame.dtypes.iloc[1].isnative else (0, 3)
    assert expected == [i for i in range(30) if i % 6 in numeric_kinds]


@pytest.mark.parametrize(
    "X, kept",
    [
        (np.zeros((3, 4)), [0, 1, 2, 3]),
        (np.zeros((3, 2), dtype=object), []),
        (pd.DataFrame(), []),
        ([[1, 2.5]], [0, 1]),
    ],
)
def test_fit_on_arrays_and_empty_frames(X, kept):
    m = MakeDFReady().fit(X, None)
    assert m.numeric_colids_ == kept
    frame = pd.DataFrame(np.zeros((5, 4)))
    if not kept:
        out = m.transform(frame)
        assert out.shape == (5, 0)


def test_identity_strings():
    a, b = MakeDFReady(), MakeDFReady()
    assert re.fullmatch(r"SkReady-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", a.name)
    assert a.uid is a.name and a.long_name is a.name and a.name != b.name
    assert not hasattr(a, "get_params")
    a.fit(np.zeros((2, 3)), None)
    b = pickle.loads(pickle.dumps(a))
    assert b.name == a.name and b.numeric_colids_ == [0, 1, 2] and b.uid is b.name


def test_transform_errors(caplog, mixed):
    with pytest.raises(ValueError, match="^MakeDFReady issue$") as info:
        MakeDFReady().transform(mixed)
    assert type(info.value) is ValueError
    m = MakeDFReady().fit(mixed, None)
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        with pytest.raises(Exception, match=r"^Issue in MakeDFReady\.transform$") as info:
            m.transform(mixed.iloc[:, :2])
    assert type(info.value) is Exception
    assert [r.getMessage() for r in caplog.records] == ["present columns: 2", "numeric columns to keep[0, 2, 7]"]
    caplog.clear()
    with pytest.raises(AttributeError):
        m.transform(np.zeros((2, 8)))
    assert not caplog.records


def test_failed_fit_leaves_the_object_as_it_was(caplog):
    m = MakeDFReady()
    with pytest.raises(ValueError):
        m.fit(np.zeros((2, 2, 2)), None)
    assert m.run_ is None and not hasattr(m, "numeric_colids_")
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        with pytest.raises(ValueError, match="^MakeDFReady issue$"):
            m.transform(pd.DataFrame({"a": [1]}))
    assert not caplog.records
    m.fit(np.zeros((2, 2)), None)
    with pytest.raises(ValueError):
        m.fit(np.zeros((2, 2, 2)), None)
    assert m.run_ is True and m.numeric_colids_ == [0, 1]


# --- DatasetS over a small column-expression frame ---------------------------------------


class ExprFrame:
    """Column-expression frame: columns by label, withColumn returns a new frame."""

    def __init__(self, cols):
        self.cols = dict(cols)

    @property
    def columns(self):
        return list(self.cols)

    def __getitem__(self, label):
        return self.cols[label]

    def withColumn(self, name, column):
        return ExprFrame({**self.cols, name: column})


def test_add_new_columns_in_order():
    calls = []

    def fun(col):
        calls.append(col)
        return [v * 10 for v in col]

    frame = ExprFrame({"price": [1, 2], "weight": [3, 4]})
    ds = DatasetS(frame)
    assert ds.df is frame
    assert ds.AddNewColumns(fun) is None
    assert calls == [[1, 2], [3, 4]]
    assert ds.df.columns == ["price", "weight", "logprice", "logweight"]
    assert frame.columns == ["price", "weight"]


def test_add_new_columns_edge_cases():
    frame = ExprFrame({})
    ds = DatasetS(frame)
    ds.AddNewColumns(lambda c: pytest.fail("not called"))
    assert ds.df is frame
    ds = DatasetS(ExprFrame({"x": [1], "logx": [5]}))
    ds.AddNewColumns(lambda c: [v + 1 for v in c])
    assert ds.df.cols == {"x": [1], "logx": [2], "loglogx": [3]}
    ds = DatasetS(ExprFrame({"a": [1], 3: [2]}))
    with pytest.raises(TypeError):
        ds.AddNewColumns(lambda c: c)
    assert ds.df.columns == ["a", 3, "loga"]
    with pytest.raises(AttributeError):
        DatasetS(pd.DataFrame({"a": [1.0]})).AddNewColumns(np.log)


@pytest.mark.parametrize(
    "y, expected",
    [
        ([0, 1] * 500, "classification"),
        (list(range(5)) * 20, "classification"),
        ([0, 1, 2, 0, 1, 2, 0, 1, 2, 0], "regression"),
        (np.arange(10_000) % 20, "regression"),
        ([7] * 11, "classification"),
        ([7] * 10, "regression"),
        (pd.Series([1.5, 2.5] * 3), "classification"),
    ],
)
def test_target_type(y, expected):
    assert DatasetS.GetTargetType(y) == expected
    assert DatasetS(None).GetTargetType(y) == expected


def test_target_type_of_empty_target():
    with pytest.raises(ZeroDivisionError):
        DatasetS.GetTargetType(np.array([]))
