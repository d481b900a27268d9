"""VUP converter: whole-frame estimators, cluster and anomaly labels, run in onnxruntime."""
import numpy as np
import pytest
from onnx import TensorProto
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.onnx_converters.ormisk import vup  # noqa: F401
from kestrix_libs.ormisk.transforms.velkari import VUP, TransformBase

from .conftest import ops, out_dims, out_elem

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

rng = np.random.default_rng(11)
# three groups of 30 rows, and 8 rows that are too few for a cluster (noise, labelled -1)
CENTRES = np.repeat([[0.0] * 5, [8.0] * 5, [-8.0, 8.0, -8.0, 8.0, -8.0], [20.0] * 5], [30, 30, 30, 8], axis=0)
X = CENTRES + rng.normal(scale=0.5, size=(98, 5))
NAMES, DTYPES = list("abcde"), ["float64"] * 5

# registry name, estimator's new columns for 5 inputs
REGISTRY = [("pca", 5), ("ica", 5), ("nystroem", 10), ("featureagglomeration", 2), ("clusterdbscan", 1),
            ("isoforestanomaly", 1)]


def fitted(name):
    return TransformBase.GetTransformObj(name).fit(X, None, NAMES, DTYPES)


# skl2onnx takes seconds to write an isolation forest: its float case is left out
@pytest.mark.parametrize("name, added, dtype", [(n, k, d) for n, k in REGISTRY for d in (np.float64, np.float32)
                                                if (n, d) != ("isoforestanomaly", np.float32)])
def test_registry_estimators_match_transform(export, rerun, name, added, dtype):
    model = fitted(name)
    data = X.astype(dtype)
    onx, got = export(model, data)
    assert out_dims(onx) == [None, 5 + added] and got.shape == (98, 5 + added)
    single = dtype == np.float32
    assert out_elem(onx) == (TensorProto.FLOAT if single else TensorProto.DOUBLE)
    assert got.dtype == (np.float32 if single else np.float64)
    want = model.transform(data)
    np.testing.assert_array_equal(got[:, :5], data.astype(got.dtype))
    np.testing.assert_allclose(got[:, 5:], want[:, 5:], rtol=1e-4 if single else 1e-12, atol=1e-4 if single else 1e-13)
    if name == "clusterdbscan":
        assert set(got[:, 5]) == {-1.0, 0.0, 1.0, 2.0}
    if name == "isoforestanomaly":
        assert set(got[:, 5]) == {-1.0, 1.0}
    one = rerun(onx, data[:1])
    np.testing.assert_allclose(one, got[:1], rtol=1e-6 if single else 1e-15)


def longley_like():
    """Sixteen yearly rows of a macro-economic table's magnitudes: output,
    population and employment of 6e4 to 5e5 growing together, unemployment
    in thousands, the year and a price index near 100."""
    r = np.random.default_rng(1947)
    t = np.arange(16.0)
    return np.c_[234289 + 21000 * t + r.normal(0, 4000, 16), 107608 + 1500 * t + r.normal(0, 150, 16),
                 60323 + 680 * t + r.normal(0, 400, 16), 2000 + 180 * t + r.normal(0, 500, 16), 1947 + t,
                 83 + 2.2 * t + r.normal(0, 0.8, 16)].round(1)


def employment_like():
    """Sector counts of ~1e4 to 1e5 with one decimal and totals that are their
    sums: collinear in double, and the float32 rounding is all that the minor
    components hold."""
    r = np.random.default_rng(1990)
    a, b, c = (np.round(m * np.linspace(1, 1.4, 60) + r.normal(0, m / 100, 60), 1) for m in (20000, 60000, 12000))
    return np.c_[a, b, c, a + b + c, a + c]


def close_per_column(got, want, rtol):
    """Within rtol of each value plus the column's largest value."""
    want = want.astype(np.float64)
    err = np.abs(got - want)
    assert (err <= rtol * (np.abs(want) + np.abs(want).max(axis=0))).all(), err.max(axis=0)


# In float32, |x|^2 + |c|^2 - 2 x.c cancels on values of 1e5 (a row equal
# to a component got a kernel of 0, not 1), and so do the projections of
# nearly collinear columns; the transform works in double from float32 rows.
@pytest.mark.parametrize("name, frame", [("nystroem", longley_like), ("pca", employment_like), ("pca", longley_like),
                                         ("ica", employment_like), ("ica", longley_like),
                                         ("featureagglomeration", longley_like)])
def test_float_rows_of_large_and_collinear_values(export, name, frame):
    X = frame()
    n = X.shape[1]
    model = TransformBase.GetTransformObj(name).fit(X, None, list("abcdefg")[:n], ["float64"] * n)
    rows = X.astype(np.float32)
    onx, got = export(model, rows)
    assert out_elem(onx) == TensorProto.FLOAT
    np.testing.assert_array_equal(got[:, :n], rows)
    close_per_column(got[:, n:], model.transform(rows)[:, n:], 1e-6)


def test_float_fitted_estimator_stays_in_float(export):
    data = X.astype(np.float32)
    model = VUP(PCA(n_components=3), "pca", col_names=NAMES, col_dtypes=["float32"] * 5).fit(data, None)
    assert model.trans_class_obj_.components_.dtype == np.float32
    onx, got = export(model, data)
    assert "Cast" not in ops(onx)
    close_per_column(got[:, 5:], model.transform(data)[:, 5:], 1e-5)


def test_double_precision_of_the_standard_operator_renderings(export):
    for name in ("ica", "nystroem", "featureagglomeration"):
        model = fitted(name)
        _, got = export(model, X)
        want = model.transform(X)
        # double throughout: far inside float32's 1e-7, scaled by the largest
        # value, since the runtime's and numpy's dot products may sum in
        # another order (the machine's vector width and the thread split
        # decide each; a sum of such terms differs by some ulps of the largest)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * max(1.0, np.abs(want).max()))


def test_nan_in_new_columns_only_and_any_convertible_estimator(export):
    model = VUP(StandardScaler(), "scale").fit(X, None, NAMES, DTYPES)
    data = X[:4].copy()
    data[1, 2] = np.nan
    onx, got = export(model, data)
    assert out_dims(onx) == [None, 10]
    assert np.isnan(got[1, 2]) and got[1, 7] == 0.0
    np.testing.assert_array_equal(got, model.transform(data))


def test_two_inputs_join_in_double_and_two_steps_in_one_graph(export):
    a, b = X[:, :3] + 1e-9, np.round(X[:, 3:] * 10).astype(np.int64)
    joined = np.hstack([a, b.astype(float)])
    pca = VUP(PCA(n_components=2), "pca").fit(joined, None, NAMES, DTYPES)
    onx, got = export(pca, a, b)
    assert "FeatureVectorizer" not in ops(onx) and out_dims(onx) == [None, 7]
    np.testing.assert_allclose(got, pca.transform(joined), rtol=1e-12, atol=1e-12)

    second = VUP(TransformBase.GetTransformObj("clusterdbscan").tans_class, "db", col_names=NAMES + ["p0", "p1"],
                 col_dtypes=["float64"] * 7)
    pipe = make_pipeline(VUP(PCA(n_components=2), "pca", col_names=NAMES, col_dtypes=DTYPES), second)
    pipe.fit(joined, np.zeros(len(joined)))
    onx, got = export(pipe, a, b)
    assert out_dims(onx) == [None, 8]
    np.testing.assert_allclose(got, pipe.transform(joined), rtol=1e-12, atol=1e-12)


def test_isolation_forest_keeps_double_pass_through_columns(export):
    model = fitted("isoforestanomaly")
    model.trans_class_obj_.isoforest = IsolationForest(n_estimators=5, random_state=0).fit(X)  # quick to convert
    data = X[:6].copy()
    data[2, 1] = 1e40  # beyond float32: the forest reads inf, the block keeps the value
    data[3, 0] = 0.1 + 1e-12
    onx, got = export(model, data)
    assert out_elem(onx) == TensorProto.DOUBLE and got.dtype == np.float64
    np.testing.assert_array_equal(got[:, :5], data)
    rows = [0, 1, 3, 4, 5]
    np.testing.assert_array_equal(got[rows], model.transform(data[rows]))


@pytest.mark.parametrize("width", [4, 6])
def test_an_input_of_another_width_is_refused_at_conversion(export, width):
    with pytest.raises(ColumnCountError, match=f"its input declares {width} columns, but VUP was fitted on 5"):
        export(fitted("pca"), np.c_[X, X][:, :width])
