"""Every converter of the feature-engineering transforms and of the tree
ensembles against its own transform / predict on scikit-learn's bundled data
sets, for a float and a double input: bins and labels exactly, double
arithmetic to 1e-9, float32 models and float32 rows to float32 precision.
The feature-engineering converters also run on frames of large values
(thousands to hundreds of thousands, some nearly collinear), where float32
arithmetic cancels or overflows."""
import functools

import numpy as np
import pytest
import quobel
from checks import checked_session
from lightgbm import LGBMClassifier, LGBMRegressor
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
from sklearn import datasets
from sklearn.ensemble import GradientBoostingClassifier, IsolationForest
from xgboost import XGBRegressor

from kestrix_libs.estimators.xgboost import XGBClassifier
from kestrix_libs.onnx_converters import pelgrove  # noqa: F401
from kestrix_libs.onnx_converters.ensembles import glavent, sorbenic  # noqa: F401
from kestrix_libs.onnx_converters.estimators import xgboost as xgb_converter  # noqa: F401
from kestrix_libs.onnx_converters.ormisk import pruv, vup, zav, zobr  # noqa: F401
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.ormisk.transforms.velkari import PRUV, ZAV, TransformBase

pytestmark = pytest.mark.filterwarnings("ignore")

TARGET = {"": 21, "ai.onnx.ml": 3}
TYPES = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
LOADERS = ["load_diabetes", "load_wine", "load_iris", "load_breast_cancer", "load_digits"]


def longley_like():
    """Sixteen yearly rows shaped like the classic macro-economic table: a
    price index of 83 to 117 (its exp overflows float32 above 88.7), output,
    unemployment, armed forces, population, the year and employment, counts of
    1e3 to 5e5 that grow together, with one decimal."""
    rng = np.random.default_rng(1947)
    t = np.arange(16.0)
    return np.c_[83 + 2.2 * t + rng.normal(0, 0.8, 16), 234289 + 21000 * t + rng.normal(0, 4000, 16),
                 2000 + 180 * t + rng.normal(0, 500, 16), 1500 + 1400 * (t > 3) + rng.normal(0, 100, 16),
                 107608 + 1500 * t + rng.normal(0, 150, 16), 1947 + t, 60323 + 680 * t + rng.normal(0, 400, 16)
                 ].round(1)


def employment_like():
    """Monthly employment counts in thousands: three sectors of 1e4 to 1e5,
    the total with a small unlisted remainder, and goods = two sectors summed
    up to a few units: nearly collinear columns of ~1e5."""
    rng = np.random.default_rng(1990)
    n = 120
    trend = np.linspace(0, 1, n)
    a = np.round(20000 + 8000 * trend + rng.normal(0, 300, n))
    b = np.round(60000 + 30000 * trend + rng.normal(0, 900, n))
    c = np.round(12000 + 2000 * np.sin(6 * trend) + rng.normal(0, 200, n))
    total = a + b + c + rng.integers(100, 400, n)
    goods = a + c + rng.integers(-3, 4, n)
    return np.c_[a, b, c, total, goods]


def prices_like():
    """Yearly prices and CO2 readings: values of 90 to 420 (exp overflows
    float32), 1e3 to 1e5, and their negatives."""
    rng = np.random.default_rng(1958)
    n = 60
    co2 = np.round(315 + np.linspace(0, 100, n) + rng.normal(0, 0.5, n), 2)
    price = np.round(rng.uniform(1e3, 1e5, n), 2)
    return np.c_[co2, price, -price[::-1], np.round(rng.uniform(88.5, 89.5, n), 3), 1960 + np.arange(n)]


FRAMES = {"longley_like": longley_like, "employment_like": employment_like, "prices_like": prices_like}


@functools.cache
def data(name):
    """(X, class labels, numeric target) of a bundled data set or of a frame
    above; diabetes gets two classes by its median, a frame none."""
    if name in FRAMES:
        X = FRAMES[name]()
        return X, None, None
    X, y = getattr(datasets, name)(return_X_y=True)
    labels = (y > np.median(y)).astype(np.int64) if name == "load_diabetes" else y
    return X, labels, y.astype(np.float64)


def meta(X):
    return [f"c{i}" for i in range(X.shape[1])], ["float64"] * X.shape[1]


def registry(name, X, keep=None):
    model = TransformBase.GetTransformObj(name).fit(X, None, *meta(X))
    if keep is not None:  # a few candidates keep the graph small
        model.candidates_, model.tobjects_ = model.candidates_[:keep], model.tobjects_[:keep]
    return model


def small_forest(X, y):
    model = registry("isoforestanomaly", X)
    model.trans_class_obj_.isoforest = IsolationForest(n_estimators=5, random_state=0).fit(X)
    return model


def zav_of(fun):
    def build(X, y):
        model = ZAV(fun, None, ["numeric"], col_names=meta(X)[0], col_dtypes=meta(X)[1]).fit(X, None)
        model.colids_ = model.colids_[::max(1, X.shape[1] // 8)]  # about eight columns, spread out
        return model

    return build


# name, kind, build(X, labels or target), tolerance of the float and of the double input
# (kind: "bins" exact, "transform" to the tolerance, "classifier" labels exact and
# probabilities to the tolerance, "regressor" predictions to the tolerance)
F32 = 2e-5
ZAV_FUNCTIONS = [np.absolute, np.log, np.sin, np.cos, np.tan, np.tanh, np.cbrt, np.square, np.rint, np.exp, np.sqrt,
                 plavik.cube, plavik.sigmoid]
FEATURE_CASES = [
    ("zobr-binning", "bins", lambda X, y: registry("binning", X), 0, 0),
    ("zobr-groupbymean", "transform", lambda X, y: registry("groupbymean", X, keep=3), F32, 1e-9),
    ("zobr-nxor", "transform", lambda X, y: registry("nxor", X, keep=3), F32, 1e-9),
    *[(f"zav-{f.__name__}", "transform", zav_of(f), F32, 1e-9) for f in ZAV_FUNCTIONS],
    *[(f"vup-{n}", "transform", (lambda n: lambda X, y: registry(n, X))(n), F32, 1e-9)
      for n in ("pca", "ica", "featureagglomeration")],
    # the kernel's squared distances subtract squared norms of up to 1e10 on
    # prices_like: both renderings keep about six digits of a near distance
    ("vup-nystroem", "transform", lambda X, y: registry("nystroem", X), F32, 1e-5),
    ("vup-clusterdbscan", "bins", lambda X, y: registry("clusterdbscan", X), 0, 0),
    ("vup-isoforest", "bins", small_forest, 0, 0),
    ("pruv", "transform", lambda X, y: PRUV([1.0, 0.0] * (X.shape[1] // 2) + [0.0] * (X.shape[1] % 2)).fit(X),
     F32, 1e-9),
]
MODEL_CASES = [
    ("sorbenic", "classifier", lambda X, y: quobel.BatchedTreeEnsembleClassifier(n_rounds=2).fit(X, y), F32, F32),
    ("glavent", "regressor", lambda X, y: quobel.BatchedTreeEnsembleRegressor(n_rounds=2).fit(X, y), F32, F32),
    ("xgb-classifier", "classifier", lambda X, y: XGBClassifier(n_estimators=3, max_depth=3, n_jobs=1).fit(X, y),
     F32, F32),
    ("lgbm-classifier", "classifier",
     lambda X, y: LGBMClassifier(n_estimators=3, verbose=-1, n_jobs=1).fit(X, y), F32, F32),
    # the runtime's tree-ensemble node writes float32 probabilities
    ("gb-classifier", "classifier", lambda X, y: GradientBoostingClassifier(n_estimators=3).fit(X, y), F32, F32),
    ("lgbm-regressor", "regressor", lambda X, y: LGBMRegressor(n_estimators=3, verbose=-1, n_jobs=1).fit(X, y),
     F32, F32),
    ("xgb-regressor", "regressor", lambda X, y: XGBRegressor(n_estimators=3, max_depth=3, n_jobs=1).fit(X, y),
     F32, F32),
]


def assert_close(got, want, rtol):
    """Equal within rtol of each value, or of the column's largest value
    where a value nearly cancels."""
    want = np.asarray(want, dtype=np.float64).reshape(got.shape)
    if rtol == 0:
        np.testing.assert_array_equal(got, want)
        return
    finite = np.where(np.isfinite(want), want, 0)
    scale = np.abs(finite).max(axis=0, keepdims=True) if want.ndim > 1 else np.abs(finite).max()
    np.testing.assert_array_equal(np.isfinite(got), np.isfinite(want))
    err = np.abs(np.where(np.isfinite(want), got - want, 0))
    bad = err > rtol * (np.abs(finite) + scale)
    assert not bad.any(), f"{bad.sum()} of {bad.size} off, largest error {err.max()}"


BUILDS = {c[0]: (c[1], c[2]) for c in FEATURE_CASES + MODEL_CASES}


@functools.cache
def fitted(name, loader):
    """The case's model fitted on the data set (once for both input types)."""
    kind, build = BUILDS[name]
    X, labels, target = data(loader)
    return build(X, target if kind == "regressor" else labels)


def check(name, kind, tol_float, tol_double, loader, dtype):
    X = data(loader)[0]
    model = fitted(name, loader)
    rows = X.astype(dtype)
    options = {id(model): {"zipmap": False}} if kind == "classifier" else None
    onx = convert_sklearn(model, initial_types=[("x", TYPES[dtype]([None, X.shape[1]]))], target_opset=TARGET,
                          options=options)
    sess = checked_session(onx)  # both batches through one session

    def run_onnx(X):
        return sess.run(None, {sess.get_inputs()[0].name: X})

    got = run_onnx(rows)
    tol = tol_float if dtype == np.float32 else tol_double
    with np.errstate(all="ignore"):
        if kind in ("bins", "transform"):
            want = model.transform(rows)
            if not name.startswith("pruv"):
                # the input columns pass unchanged: a double is not narrowed
                np.testing.assert_array_equal(got[0][:, :X.shape[1]], rows)
            assert_close(got[0], want, tol)
        elif kind == "classifier":
            np.testing.assert_array_equal(got[0], model.predict(rows))
            assert_close(got[1], model.predict_proba(rows), tol)
        else:
            assert_close(got[0].ravel(), model.predict(rows), tol)
    # a second, one-row batch gives that row's values again (the runtime's
    # double Log and Exp may round a lone row an ulp apart from a long batch)
    one = run_onnx(rows[-1:])[0]
    if one.dtype == np.float64:
        np.testing.assert_array_max_ulp(one, got[0][-1:], maxulp=1)
    else:
        np.testing.assert_array_equal(one, got[0][-1:])


DTYPES = pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float", "double"])


def feature_params():
    for case in FEATURE_CASES:
        for loader in LOADERS + list(FRAMES):
            if (case[0], loader) == ("vup-ica", "load_digits"):
                continue  # FastICA's fit on 64 columns takes half a minute
            for dtype, kind in ((np.float32, "float"), (np.float64, "double")):
                yield pytest.param(*case, loader, dtype, id=f"{case[0]}-{loader}-{kind}")


@pytest.mark.parametrize("name, kind, build, tol_float, tol_double, loader, dtype", feature_params())
def test_feature_graph_matches_the_transform(name, kind, build, tol_float, tol_double, loader, dtype):
    check(name, kind, tol_float, tol_double, loader, dtype)


@DTYPES
@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("name, kind, build, tol_float, tol_double", MODEL_CASES, ids=[c[0] for c in MODEL_CASES])
def test_graph_matches_the_model(name, kind, build, tol_float, tol_double, loader, dtype):
    check(name, kind, tol_float, tol_double, loader, dtype)
