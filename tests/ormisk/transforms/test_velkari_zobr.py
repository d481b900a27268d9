import numpy as np
import pandas as pd
import pytest
from search_graph import SearchGraph
from sklearn.preprocessing import KBinsDiscretizer

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.ormisk.transforms import quanteth, velkari

Zobr = velkari.Zobr
NUM = ["numeric"]


@pytest.fixture
def frame():
    X = np.array([[1.0, 10.0, 0.5], [2.0, 20.0, 1.5], [1.0, 30.0, 2.5], [2.0, 40.0, 3.5]])
    return X, ["price", "qty", "shop"], ["float64"] * 3


class Echo:
    """Fittable: returns a fixed kind of output built from its input."""

    def __init__(self, kind="ndarray"):
        self.kind = kind

    def fit(self, X):
        self.width = X.shape[1]

    def transform(self, X):
        s = X.sum(axis=1)
        return {
            "ndarray": s,
            "column": s[:, None],
            "three": np.stack([s, -s, s * np.inf], axis=1),
            "frame": pd.DataFrame({"x": s}),
            "series": pd.Series(s),
            "tuple_series": (pd.Series(s), pd.Series(-s), pd.Series(s)),
            "tuple_arrays": (s, np.stack([s, s], axis=1)),
            "list": [s],
        }[self.kind]


def test_constructor_types_identity_and_errors():
    t = Zobr(quanteth.GroupByMean, None, 2, [NUM, NUM], [[], []])
    assert (t.transform_type, t.name) == ("B", "GroupByMean")
    assert t.uid.startswith("Zobr-None_") and t.long_name == t.uid
    assert Zobr(np.add, "sum", 2, [NUM, NUM], [[], []]).transform_type == "A"

    class FitOnly:
        def fit(self, X):
            pass

    assert Zobr(FitOnly(), "f", 1, [NUM], [[]]).transform_type == "A"
    with pytest.raises(ValueError, match=r"^Need at least 1 argument. Provided 0$"):
        Zobr(np.add, "x", 0, [], [])
    with pytest.raises(ValueError, match=r"^Argument count does not match datatype_list \(1\) or fc_list \(2\)$"):
        Zobr(np.add, "x", 2, [NUM], [[], []])
    with pytest.raises(AttributeError):
        Zobr(KBinsDiscretizer(), None, 1, [NUM], [[]])


def test_group_by_candidates_fitted_objects_and_lineage(frame):
    X, names, dtypes = frame
    t = Zobr(quanteth.GroupByMean, "groupbymean", 2, [NUM, NUM], [[], []]).fit(X, None, names, dtypes)
    assert t.candidates_ == [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    assert len(t.tobjects_) == 6 and len({id(o) for o in t.tobjects_}) == 6
    out = t.transform(X)
    assert out.shape == (4, 9)
    np.testing.assert_array_equal(out[:, 3], [20.0, 30.0, 20.0, 30.0])  # mean qty per price
    assert t.new_column_names_[0] == "groupbymean(price___qty___)"
    lineage = t.new_column_as_json_objects_[0]
    assert lineage["parameter"] == [t.col_as_json_objects_[0], t.col_as_json_objects_[1]]
    assert lineage["parameter"][1] is t.col_as_json_objects_[1]


def test_plain_function_and_name_of_non_text_inputs(frame):
    X, _, dtypes = frame
    t = Zobr(np.multiply, "nxor", 2, [NUM, ["int64"]], [[], []]).fit(X, None, [3, 5, 7], ["float64", "float64", "int64"])
    assert t.candidates_ == [(0, 2), (1, 2)] and not hasattr(t, "tobjects_")
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out[:, 0], X[:, 0] * X[:, 2])
    assert t.new_column_names_ == ["nxor(3___7___)", "nxor(5___7___)"]


@pytest.mark.parametrize(
    "kind, width",
    [("ndarray", 1), ("column", 1), ("three", 3), ("frame", 1), ("series", 1), ("tuple_series", 2),
     ("tuple_arrays", 3)],
)
def test_output_kinds(kind, width, frame):
    X, names, dtypes = frame
    t = Zobr(Echo(kind), "echo", 1, [NUM], [[]]).fit(X[:, :1], None, names[:1], dtypes[:1])
    out = t.transform(X[:, :1], return_new_cols_only=True)
    assert out.shape == (4, width) and np.isfinite(out).all()
    if width == 1:
        assert t.new_column_names_ == ["echo(price___)"]
    else:
        assert t.new_column_names_ == [f"echo_{k}(price___)" for k in range(width)]
        assert [j["parameter"][0] for j in t.new_column_as_json_objects_] == [
            {"output_index": k} for k in range(width)]


def test_list_output_fails_and_keeps_earlier_results(frame):
    X, names, dtypes = frame
    t = Zobr(Echo("list"), "echo", 1, [NUM], [[]]).fit(X, None, names, dtypes)
    with pytest.raises(AttributeError):
        t.transform(X)
    assert not hasattr(t, "new_column_names_")


def test_series_tuple_names_the_callers_series():
    a, b = pd.Series([1.0, 2.0]), pd.Series([3.0, 4.0])
    df = Zobr.get_df_from_tuple_of_series([a, b])
    assert list(df.columns) == ["0", "1"] and (a.name, b.name) == ("0", "1")


def test_identity_like_function_leaves_input_untouched(frame):
    X, names, dtypes = frame
    X[1, 1] = np.nan
    t = Zobr(lambda c: c, "same", 1, [NUM], [[]]).fit(X, None, names, dtypes)
    out = t.transform(X, return_new_cols_only=True)
    assert np.isnan(X[1, 1]) and out[1, 1] == 0.0


@pytest.mark.parametrize("limit, count", [(3, 3), (3.0, 6), (6, 6), (None, 6)])
def test_candidate_limit(limit, count, frame):
    X, names, dtypes = frame
    t = Zobr(quanteth.NXOR, "nxor", 2, [NUM, NUM], [[], []], tgraph=SearchGraph(limit)).fit(X, None, names, dtypes)
    assert len(t.candidates_) == count == len(t.tobjects_)


def test_one_argument_limit_gives_tuples(frame):
    X, names, dtypes = frame
    t = Zobr(KBinsDiscretizer(n_bins=2, encode="ordinal", strategy="uniform"), "binning", 1, [NUM], [[]],
             tgraph=SearchGraph(2)).fit(X, None, names, dtypes)
    assert len(t.candidates_) == 2 and all(type(c) is tuple and len(c) == 1 for c in t.candidates_)
    assert t.candidates_ == sorted(t.candidates_)
    assert t.transform(X).shape == (4, 5)


def test_no_candidate_when_one_column_fits_both_positions(frame):
    X, names, dtypes = frame
    t = Zobr(quanteth.NXOR, "nxor", 2, [NUM, NUM], [[], []]).fit(X[:, :1], None, names[:1], dtypes[:1])
    assert t.candidates_ == [] and t.tobjects_ == []
    assert t.transform(X[:, :1]).shape == (4, 1)
    assert t.transform(X[:, :1], return_new_cols_only=True).shape == (4, 0)
    with pytest.raises(ColumnCountError, match="X has 3 features, but Zobr is expecting 1"):
        t.transform(X, return_new_cols_only=True)


def test_failing_fit_leaves_the_object_as_it_was(frame):
    X, names, dtypes = frame

    class Fragile:
        count, fail_at = 0, 2

        def fit(self, X):
            Fragile.count += 1
            if Fragile.count == Fragile.fail_at:
                raise RuntimeError("second")

        def transform(self, X):
            return X

    t = Zobr(Fragile, "f", 1, [NUM], [[]])
    with pytest.raises(RuntimeError, match="second"):
        t.fit(X, None, names, dtypes)
    assert not hasattr(t, "candidates_") and not hasattr(t, "tobjects_")  # nothing half-written
    t.fit(X, None, names, dtypes)
    fitted = t.tobjects_
    Fragile.fail_at = Fragile.count + 2
    with pytest.raises(RuntimeError, match="second"):
        t.fit(X, None, names, dtypes)
    assert t.tobjects_ is fitted and len(fitted) == len(t.candidates_) == 3


def test_constraints_run_once_per_fit_and_answer_for_their_own_matrix(frame):
    # A fit reads its candidate space more than once: the constraints run
    # once per column and argument, and a constraint that itself fits a Zobr
    # on other data (another matrix, the same names) gets that matrix's answer.
    X, names, dtypes = frame
    other = X[:, [1, 0, 2]].copy()
    calls = []

    def wide(col):
        calls.append(col[0])
        return bool(np.ptp(col) > 5)

    def nested(col):
        inner = Zobr(np.add, "add", 2, [NUM, NUM], [[wide], []]).fit(other, None, names, dtypes)
        return inner.candidates_ == [(0, 1), (0, 2)]

    z = Zobr(np.add, "add", 2, [NUM, NUM], [[wide, nested], []]).fit(X, None, names, dtypes)
    assert z.candidates_ == [(1, 0), (1, 2)]
    z.fit(other, None, names, dtypes)
    assert z.candidates_ == [(0, 1), (0, 2)]
    calls.clear()
    Zobr(np.add, "add", 2, [NUM, NUM], [[wide], []]).fit(X, None, names, dtypes)
    assert sorted(calls) == sorted(X[0])
