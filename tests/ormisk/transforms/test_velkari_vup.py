import numpy as np
import pytest
from sklearn.decomposition import PCA

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.ormisk.transforms import quanteth, velkari

VUP = velkari.VUP


@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    return rng.normal(size=(30, 3)), ["a", "b", "c"], ["float64"] * 3


def test_pca_columns_names_and_lineage(frame):
    X, names, dtypes = frame
    t = VUP(PCA(n_components=2), None, col_names=names)
    assert t.name == "PCA" and t.uid.startswith("VUP-None_")
    assert t.fit(X, None) is t and t.cands == [(0, 1, 2)]
    assert t.col_as_json_objects_ == [{"featureName": n, "type": "feature"} for n in names]
    assert t.tans_class is not t.trans_class_obj_ and not hasattr(t.tans_class, "components_")
    out = t.transform(X)
    np.testing.assert_allclose(out[:, 3:], PCA(n_components=2).fit(X).transform(X))
    assert t.new_column_names_ == ["PCA_0", "PCA_1"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    assert t.new_column_as_json_objects_ == [{"featureName": "PCA_0", "type": "feature"},
                                             {"featureName": "PCA_1", "type": "feature"}]


def test_class_as_estimator_and_wider_transform_input(frame, monkeypatch):
    X, names, dtypes = frame
    assert VUP(quanteth.IsolationForestAnomaly, None).name == "type"
    monkeypatch.setattr(velkari.random, "randint", lambda a, b: 1)
    t = VUP(quanteth.IsolationForestAnomaly, "iso").fit(X, None, ["iso_0", "b", "c"], dtypes)
    # a wider X is refused, not cut to the fitted columns
    with pytest.raises(ColumnCountError, match="X has 4 features, but VUP is expecting 3"):
        t.transform(np.hstack([X, X[:, :1]]))
    out = t.transform(X)
    assert out.shape == (30, 4) and set(np.unique(out[:, 3])) <= {-1.0, 1.0}
    assert t.new_column_names_ == ["iso_0-1"]


class Returning:
    def __init__(self, result=None, fail=None, out=None):
        self.result, self.fail, self.out, self.calls = result, fail, out, []

    def fit(self, X):
        self.calls.append(X.dtype)
        if self.fail and len(self.calls) == 1:
            raise self.fail
        return self.result

    def transform(self, X):
        return self.out if self.out is not None else X.copy()


def test_fit_results_and_value_errors(frame):
    X, names, _ = frame
    # the estimator is deep-copied, and what its fit returns replaces the copy
    fitted = VUP(Returning(result=Returning()), "r").fit(X, None, names).trans_class_obj_
    assert type(fitted) is Returning and fitted.calls == []
    t = VUP(Returning(fail=ValueError("Input array must not contain infs or NaNs")), "r").fit(X.astype("float32"), 0)
    assert t.trans_class_obj_.calls == [np.float32, np.float64]
    with pytest.raises(ValueError, match="^bad shape$") as info:
        VUP(Returning(fail=ValueError("bad shape")), "r").fit(X, 0)
    assert isinstance(info.value.args[0], ValueError)
    with pytest.raises(TypeError, match="^odd$"):
        VUP(Returning(fail=TypeError("odd")), "r").fit(X, 0)


def test_output_cleaning_and_empty_output(frame):
    X, names, _ = frame
    raw = np.array([[np.nan, np.inf, -np.inf]] * 30)
    t = VUP(Returning(out=raw), "r").fit(X, 0, names)
    got = t.transform(X, return_new_cols_only=True)
    assert got is t.trans_class_obj_.out and (got == 0).all()
    none = VUP(Returning(out=np.empty((30, 0))), "r").fit(X, 0)
    np.testing.assert_array_equal(none.transform(X), X)
    assert none.new_column_names_ == []
    with pytest.raises(TypeError):  # no names anywhere: the first new name cannot be checked
        VUP(Returning(), "r").fit(X, 0).transform(X)
    with pytest.raises(AttributeError):
        VUP(Returning(), "r").transform(X)
