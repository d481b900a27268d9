import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from search_graph import SearchGraph

from kestrix_libs.ormisk.transforms import velkari

YEL = velkari.YEL
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


class Pair:
    """Per-pair estimator: remembers what it was fitted on, returns a chosen kind of output."""

    kind = "array1d"

    def fit(self, df):
        self.fitted_on = df.copy()

    def transform(self, a, b):
        s = a.values[:, 0] + b.values[:, 0]
        return {
            "array1d": lambda: s,
            "series": lambda: pd.Series(s, index=a.index[::-1]),
            "frame": lambda: pd.DataFrame({"a": s, "b": s * 2}, index=a.index + 100),
            "array2d": lambda: np.column_stack([s, s * 2]),
            "csr": lambda: sparse.csr_matrix(np.column_stack([s, s * 2])),
            "ints": lambda: s.astype(np.int64),
            "dupes": lambda: pd.DataFrame(np.column_stack([s, s]), columns=["a", "a"]),
            "short": lambda: s[:1],
        }[self.kind]()


def first_two(dfc):
    return dfc.name in (0, 1)


@pytest.fixture
def X():
    return np.array([[1.0, 2.0, 4.0], [3.0, 5.0, 7.0], [6.0, 8.0, 9.0]])


def test_pairs_in_enumeration_order_and_fitted_per_pair(X):
    y = YEL(Pair, "sum", ["numeric"], [first_two], ["float"], None)
    assert y.fit(X, None) is y
    assert y.col_id_pairs_ == [(0, 1), (0, 2), (1, 0), (1, 2)]
    assert y.datatypes1 == velkari.resolve_basic_datatypes(["numeric"])
    fitted = y.tobjects_[1].fitted_on
    assert list(fitted.columns) == [0, 2] and (fitted.values == X[:, [0, 2]]).all()
    out = y.transform(X)
    assert list(out.columns) == [0, 1, 2, "sum(0__1)", "sum(0__2)", "sum(1__0)", "sum(1__2)"]
    np.testing.assert_array_equal(out["sum(1__2)"], X[:, 1] + X[:, 2])
    assert isinstance(out, pd.DataFrame) and (out.index == range(3)).all()


@pytest.mark.parametrize("kind, names, second", [
    ("array1d", ["sum(0__1)"], None),
    ("series", ["sum(0__1)"], None),
    ("ints", ["sum(0__1)"], None),
    ("array2d", ["sum_0(0__1)", "sum_1(0__1)"], 2),
    ("csr", ["sum_0(0__1)", "sum_1(0__1)"], 2),
    ("frame", ["sum_a(0__1)", "sum_b(0__1)"], 2),
])
def test_output_kinds_are_named_and_stored_by_position(monkeypatch, X, kind, names, second):
    monkeypatch.setattr(Pair, "kind", kind)
    y = YEL(Pair, "sum", ["float"], [first_two], ["float"], [first_two]).fit(X, None)
    out = y.transform(X)
    assert list(out.columns[3:3 + len(names)]) == names
    s = X[:, 0] + X[:, 1]
    np.testing.assert_array_equal(out[names[0]], s)
    if second:
        np.testing.assert_array_equal(out[names[1]], s * 2)
    if kind == "ints":
        assert out[names[0]].dtype == np.int64


def test_missing_and_infinite_values_become_zero_everywhere(monkeypatch):
    X = np.array([[np.nan, 1.0], [np.inf, -np.inf], [2.0, 3.0]])
    before = X.copy()
    y = YEL(Pair, "sum", ["float"], None, ["float"], None).fit(X, None)
    out = y.transform(X, n_jobs=4, return_new_cols_only=True)
    np.testing.assert_array_equal(out.values, [[0, 1, 0, 0], [0, 0, 0, 0], [2, 3, 5, 5]])
    np.testing.assert_array_equal(X, before)
    monkeypatch.setattr(Pair, "kind", "ints")
    out = y.fit(X, None).transform(X)
    assert out[0].tolist() == [0.0, 0.0, 2.0] and out["sum(0__1)"].dtype == np.int64


class Mutates:
    def fit(self, df):
        pass

    def transform(self, a, b):
        a.iloc[:, 0] = -1.0
        return b.values[:, 0]


def test_estimators_never_write_into_the_input(X):
    before = X.copy()
    out = YEL(Mutates, "m", ["float"], None, ["float"], None).fit(X, None).transform(X)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_array_equal(out.values[:, :3], before)


@pytest.mark.parametrize("limit, count", [(3, 3), (3.0, 6), (True, 6), (np.int64(3), 6), (10, 6), (0, 0), (None, 6)])
def test_candidate_limit(X, limit, count):
    make = lambda: YEL(Pair, "s", ["float"], None, ["float"], None, tgraph=SearchGraph(limit))  # noqa: E731
    y = make().fit(X, None)
    everything = YEL(Pair, "s", ["float"], None, ["float"], None).fit(X, None).col_id_pairs_
    assert len(y.col_id_pairs_) == len(y.tobjects_) == count
    assert [everything.index(p) for p in y.col_id_pairs_] == sorted(everything.index(p) for p in y.col_id_pairs_)
    assert make().fit(X, None).col_id_pairs_ == y.col_id_pairs_


def test_no_pair_cleans_and_returns_the_input():
    calls = []

    class Never:
        def __init__(self):
            calls.append(1)

    X = np.array([[np.nan, 1.0]])
    y = YEL(Never, "n", ["int"], None, ["float"], None).fit(X, None)
    assert y.col_id_pairs_ == [] and y.tobjects_ == [] and calls == []
    out = y.transform(X)
    pd.testing.assert_frame_equal(out, pd.DataFrame([[0.0, 1.0]]), check_column_type=True)


def test_names_identity_and_unique_labels(monkeypatch, X):
    monkeypatch.setattr(velkari.random, "randint", lambda a, b: 7)
    monkeypatch.setattr(Pair, "kind", "dupes")
    y = YEL(Pair, "sum", ["float"], [first_two], ["float"], [first_two]).fit(X, None)
    assert list(y.transform(X).columns[3:]) == ["sum_a(0__1)", "sum_a(0__1)-7", "sum_a(1__0)", "sum_a(1__0)-7"]
    monkeypatch.setattr(Pair, "kind", "array1d")
    y = YEL(Pair, None, ["float"], [first_two], ["float"], [first_two])
    assert y.name == "type" and re.fullmatch("YEL-None_" + UUID, y.uid) and y.long_name == y.uid
    assert y.fit(X, None).transform(X).columns[3] == "type(0__1)"
    assert list(y.get_params()) == ["tans_class", "name", "datatypes1", "feat_constraints1", "datatypes2",
                                    "feat_constraints2", "tgraph", "apply_all"]


class Returns:
    other = object()

    def fit(self, df):
        return Returns.other


def test_fit_result_replaces_the_object(X):
    y = YEL(Returns, "r", ["float"], [first_two], ["float"], [first_two]).fit(X, None)
    assert y.tobjects_ == [Returns.other, Returns.other]


def test_constraint_cache_is_keyed_by_label(X):
    g = SearchGraph()
    y = YEL(Pair, "s", ["float"], [first_two], ["float"], [first_two], tgraph=g).fit(X, None)
    assert g.fc_cache == {("first_two", 0): True, ("first_two", 1): True, ("first_two", 2): False}
    desc = y.get_candidates_space_descriptor(pd.DataFrame(X), None, None)
    assert desc.get_size() == len(y.col_id_pairs_) == 2


class Labels:
    def fit(self, df):
        pass

    def transform(self, a, b):
        return pd.Series(pd.Categorical(["x", None, "x"]))


def test_nulls_left_after_cleaning_are_reported(caplog, X):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    out = YEL(Labels, "d", ["float"], [first_two], ["float"], [first_two]).fit(X, None).transform(X)
    assert out["d(0__1)"].isnull().tolist() == [False, True, False]
    assert "Null values in newly transformed df through d : True " in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("cells, categories, cleaned, cleaned_categories", [
    # a NaN cell stays NaN; no category is a marker: the column as it was
    (["x", None, "x"], None, ["x", np.nan, "x"], ["x"]),
    # infinite categories become 0, merged into a 0 already there
    ([1.0, np.inf, np.nan], [np.inf, 0.0, 1.0], [1.0, 0.0, np.nan], [0.0, 1.0]),
    # ... or taking the place of the first of them
    ([np.inf, -np.inf, 2.0], [2.0, -np.inf, np.inf], [0.0, 0.0, 2.0], [2.0, 0.0]),
])
def test_categorical_outputs_are_cleaned_in_their_categories(X, cells, categories, cleaned, cleaned_categories):
    """The cleaning of a categorical column replaces the markers among its
    categories, as pandas 2's replace does, on every pandas."""
    class Labels:
        def fit(self, df):
            pass

        def transform(self, a, b):
            return pd.Series(pd.Categorical(cells, categories=categories, ordered=categories is not None))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # pandas 2's own word on its replace
        out = YEL(Labels, "d", ["float"], [first_two], ["float"], [first_two]).fit(X, None).transform(X)
    column = out["d(0__1)"]
    assert column.dtype == "category" and column.cat.ordered is (categories is not None)
    assert list(column.cat.categories) == cleaned_categories
    assert column.astype(object).reset_index(drop=True).equals(pd.Series(cleaned, dtype=object))
    assert out.iloc[:, :3].to_numpy().tolist() == X.tolist()


def test_errors_pass_through(monkeypatch, X):
    with pytest.raises(TypeError):
        YEL(Pair, "s", None, None, ["float"], None).fit(X, None)
    with pytest.raises(TypeError):
        YEL(Pair(), "s", ["float"], None, ["float"], None).fit(X, None)
    with pytest.raises(TypeError):
        YEL(Pair, 5, ["float"], None, ["float"], None).fit(X, None).transform(X)
    with pytest.raises(AttributeError):
        YEL(Pair, "s", ["float"], None, ["float"], None).transform(X)
    monkeypatch.setattr(Pair, "kind", "short")
    with pytest.raises(ValueError, match="Length of values"):
        YEL(Pair, "s", ["float"], None, ["float"], None).fit(X, None).transform(X)


def column_at_a_time(yel, X):
    """The plain rendering: insert each output column into a frame, then clean the frame."""
    df = pd.DataFrame(X)
    work = df.copy(deep=False)
    for (c1, c2), obj in zip(yel.col_id_pairs_, yel.tobjects_):
        out = obj.transform(pd.DataFrame(df.iloc[:, c1]), pd.DataFrame(df.iloc[:, c2]))
        out = pd.DataFrame(out.values) if type(out).__name__ == "Series" else pd.DataFrame(out)
        for j, label in enumerate(out.columns):
            inner = f"({df.columns[c1]}__{df.columns[c2]})"
            proposed = yel.name + inner if out.shape[1] == 1 else f"{yel.name}_{label}{inner}"
            work[velkari.Vortane.get_unique_column_name(proposed, work.columns)] = out.iloc[:, j].values
    return work.replace([np.nan, np.inf, -np.inf], 0)


@pytest.mark.parametrize("kind", ["array1d", "frame", "ints"])
def test_matches_the_column_at_a_time_rendering(monkeypatch, kind):
    monkeypatch.setattr(Pair, "kind", kind)
    rng = np.random.default_rng(3)
    X = rng.normal(size=(50, 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    y = YEL(Pair, "p", ["float"], None, ["float"], None).fit(X, None)
    pd.testing.assert_frame_equal(y.transform(X), column_at_a_time(y, X))
