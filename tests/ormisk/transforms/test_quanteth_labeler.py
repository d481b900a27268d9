import datetime
import re

import numpy as np
import pandas as pd
import pytest
import quanteth_reference as ref
from hypothesis import given, settings
from strategies import Folded, text_cells

from kestrix_libs.ormisk.transforms.quanteth import StringLabeler

O = np.dtype("O")
F = np.dtype("float64")


def test_label_map_and_labels():
    m = StringLabeler.get_label_map(np.array(list("babc"), dtype=object))
    assert m == {"b": 0, "a": 1, "c": 2} and list(m) == ["b", "a", "c"]
    out = StringLabeler().get_labels(np.array(list("cza"), dtype=object), m)
    assert out.tolist() == [2, -1, 1] and out.dtype == np.int64


NAN = float("nan")
MIXED = [1, 1.0, True, NAN, NAN, None, "a", np.str_("a"), b"a", (1, 2), np.int64(1), float("nan")]
GRID = np.array([["x", 1], ["y", 2], ["x", 3], [None, 4]], dtype=object)


@pytest.mark.parametrize(
    "column",
    [
        np.array(MIXED, dtype=object),
        [v for v in MIXED if not isinstance(v, tuple)],
        pd.Series(["u", "v", "u", None]),
        GRID[:, 0],  # strided view
        GRID[::-1, 0],
        np.array([3, 1, 3, 2]),
        np.array([1.5, NAN, 1.5]),
        np.array(["p", "q", "p"]),
        np.array([], dtype=object),
        np.array([f"k{i % 3}" for i in range(12)], dtype=object),  # equal strings, distinct objects
    ],
)
def test_label_kernels_match_python(column):
    got = StringLabeler.get_label_map(column)
    want = ref.label_map(column)
    assert list(got.items()) == list(want.items()) or repr(got) == repr(want)
    # NaN keys match by identity only, so each map is probed with its own keys
    probe = np.array(list(got)[:3] + ["never", 99, NAN], dtype=object)
    assert StringLabeler.get_labels(probe, got).tolist() == ref.labels(probe, got).tolist()
    if len(column):
        assert StringLabeler.get_labels(column, got).tolist() == ref.labels(column, got).tolist()


def same_keys(got, want):
    # The first object met of each value is the key, as in the dict loop.
    return [(id(k), v) for k, v in got.items()] == [(id(k), v) for k, v in want.items()]


@settings(max_examples=300, deadline=None)
@given(text_cells(), text_cells())
def test_text_cells_match_python(column, other):
    # Exact str cells are matched by their text; every other kind of cell (and
    # every cell after a key that compares in Python code) goes to the dict.
    got = StringLabeler.get_label_map(column)
    assert same_keys(got, ref.label_map(column))
    for cells, label_map in [(column, got), (other, got), (column, ref.label_map(other))]:
        if len(cells):
            want = ref.labels(cells, label_map)
            assert StringLabeler.get_labels(cells, label_map).tolist() == want.tolist()


class EqualTo:
    """Hashes like a text; equal to one given object only."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return hash(str(self.target))

    def __eq__(self, other):
        return other is self.target


class Recoder:
    """Hashes like "ab"; comparing it rewrites the code of "ab" in a map."""

    def __init__(self, label_map):
        self.label_map = label_map

    def __hash__(self):
        return hash("ab")

    def __eq__(self, other):
        self.label_map["ab"] = 5
        return False


def test_python_equality_stops_the_text_shortcut():
    first, second = "".join(["a", "b"]), "".join(["a", "b"])
    # A key equal to one object of a text only: the other object is a new key.
    column = np.array([EqualTo(first), first, second], dtype=object)
    got = StringLabeler.get_label_map(column)
    assert same_keys(got, ref.label_map(column)) and list(got.values()) == [0, 1]
    # A cell whose comparison changes the map: later cells see the change.
    label_map = {"ab": 0}
    column = np.array([first, Recoder(label_map), second], dtype=object)
    assert StringLabeler.get_labels(column, label_map).tolist() == [0, -1, 5]


@pytest.mark.parametrize(
    "label_map",
    [{"a": 2.5, "b": 1}, pd.Series({"a": 7, "b": 8}), {"a": True}, {"a": 1 << 70}],
)
def test_labels_with_other_maps_follow_vectorize(label_map):
    column = np.array(["a", "b", "z"], dtype=object)
    got = StringLabeler.get_labels(column, label_map)
    want = ref.labels(column, label_map)
    assert got.dtype == want.dtype and got.tolist() == want.tolist()


def test_labels_of_empty_column_and_unhashable():
    for empty in (np.array([], dtype=object), [], np.array([], dtype=float)):
        out = StringLabeler.get_labels(empty, {"a": 0})
        assert out.dtype == np.int64 and out.shape == (0,)
    unhashable = np.empty(2, dtype=object)
    unhashable[:] = ["a", ["l"]]
    with pytest.raises(TypeError, match="unhashable"):
        StringLabeler.get_labels(unhashable, {"a": 0})
    with pytest.raises(ValueError):  # numpy refuses the ragged list, as vectorize does
        StringLabeler.get_labels(["a", (1, 2)], {"a": 0})


def frame_like(n=40):
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = np.arange(n, dtype=float)
    X[:, 1] = np.array(list("babc") * (n // 4), dtype=object)
    X[:, 2] = [f"free text {i}" for i in range(n)]
    X[:, 3] = ["1970-01-01", "1970-01-02"] * (n // 2)
    return X


NAMES = ["num", "cat", "txt", "day"]
DTYPES = [F, O, O, "object"]


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_mixed_columns():
    sl = StringLabeler(col_names=NAMES, col_dtypes=DTYPES)
    X = frame_like()
    assert sl.fit(X, None) is sl
    assert (sl.string_feats_, sl.string_datetime_feats_, sl.string_categorical_feats_) == ([1, 2, 3], [3], [1])
    assert sl.label_maps_ == {1: {"b": 0, "a": 1, "c": 2}}
    out = sl.transform(X)
    assert out.shape == (40, 3)
    assert sl.new_column_names_ == ["num", "cat__catlist", "day__dt"]
    assert sl.new_column_dtypes_ == [F, np.dtype("int16"), np.dtype("int64")]
    assert out[:4, 1].tolist() == [0, 1, 0, 2]
    assert out[:2, 2].tolist() == [0, 86_400 * 10**9]
    assert StringLabeler(drop_string_cols=False).fit(X, None, NAMES, DTYPES).transform(X).tolist() == out.tolist()
    # zero rows after a fit: label codes come back empty
    empty = sl.transform(X[:0])
    assert empty.shape == (0, 3)


@pytest.mark.parametrize("column", [
    np.array(["1970-01-02", "1970-01-03"], dtype=object),
    np.array(["1970-01-02 02:00:00+02:00", "1970-01-03 02:00:00+02:00"], dtype=object),  # UTC instants
    np.array([datetime.datetime(1970, 1, 2), datetime.datetime(1970, 1, 3)], dtype=object),
    np.array(["1970-01-02", "1970-01-03"], dtype="M8[s]"),
])
def test_epochs_count_nanoseconds(column):
    # pandas 3 parses these at microseconds or seconds.
    epochs = StringLabeler().get_epochs_from_datetime(column)
    assert epochs.dtype == np.int64 and epochs.tolist() == [86_400 * 10**9, 2 * 86_400 * 10**9]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("flag", [False, 1])
def test_date_detection_needs_true_itself(flag):
    sl = StringLabeler(datetime_to_epoch=flag).fit(frame_like(), None, NAMES, DTYPES)
    assert sl.string_datetime_feats_ == [] and sl.string_categorical_feats_ == [1, 3]
    assert sl.transform(frame_like()).shape == (40, 3)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_column_count_mismatch():
    sl = StringLabeler().fit(frame_like()[:, :3], None, NAMES[:3], DTYPES[:3])
    sl.transform(frame_like()[:, :3])
    with pytest.raises(ValueError, match=re.escape("Input dimensions not the same as in fit (3) and predict (4)")):
        sl.transform(frame_like())
    assert sl.new_column_names_ == [] and sl.new_column_dtypes_ == []


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_all_free_text_and_no_text():
    X = frame_like()
    sl = StringLabeler().fit(X[:, 2:3], None, ["t"], [O])
    with pytest.raises(ValueError):
        sl.transform(X[:, 2:3])
    num = np.arange(6).reshape(3, 2)
    sl = StringLabeler(col_names=["a", "b"], col_dtypes=[np.dtype("float32"), np.dtype("int64")]).fit(num, None)
    out = sl.transform(num)
    assert out.tolist() == num.tolist()
    assert sl.new_column_names_ == sl.col_names_ and sl.new_column_dtypes_ == sl.col_dtypes_


def test_errors_of_the_protocol():
    with pytest.raises(TypeError):
        StringLabeler().fit(np.zeros((2, 1)))  # y is required
    with pytest.raises(TypeError):
        StringLabeler().fit(np.zeros((2, 1)), None)  # no dtypes at all
    with pytest.raises(AttributeError):
        StringLabeler().transform(np.zeros((2, 1)))
    with pytest.raises(IndexError):
        StringLabeler(col_dtypes=[F]).fit(np.zeros(3), None)
    with pytest.raises(pd.errors.InvalidIndexError):  # a data frame has no [:, j]
        StringLabeler(col_names=["a"], col_dtypes=[O]).fit(pd.DataFrame({"a": ["x", "y"]}), None)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_refit_replaces_everything():
    sl = StringLabeler().fit(frame_like(), None, NAMES, DTYPES)
    sl.fit(np.array([["q"], ["r"]] * 20, dtype=object), None, ["only"], [O])
    assert sl.col_count_ == 1 and sl.string_feats_ == [0] and sl.label_maps_ == {0: {"q": 0, "r": 1}}
    assert sl.string_datetime_feats_ == []


def test_identity():
    a, b = StringLabeler(), StringLabeler()
    assert a.name == "StringLabeler" and a.uid == a.long_name and a.uid != b.uid
    assert re.fullmatch(r"QIR-StringLabeler_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", a.uid)
    assert len(a.uid) == 54
    assert not hasattr(a, "get_params")
