"""Every converter of the feature-engineering transforms and of the tree
ensembles against its own transform / predict on scikit-learn's bundled data
sets, for a float and a double input: bins and labels exactly, double
arithmetic to 1e-9, float32 models to float32 precision."""
import functools

import numpy as np
import pytest
import quobel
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


@functools.cache
def data(name):
    """(X, class labels, numeric target) of a bundled data set; diabetes gets
    two classes by its median."""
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
CASES = [
    ("zobr-binning", "bins", lambda X, y: registry("binning", X), 0, 0),
    ("zobr-groupbymean", "transform", lambda X, y: registry("groupbymean", X, keep=3), F32, 1e-9),
    ("zobr-nxor", "transform", lambda X, y: registry("nxor", X, keep=3), F32, 1e-9),
    ("zav-cos", "transform", zav_of(np.cos), F32, 1e-9),
    ("zav-tan", "transform", zav_of(np.tan), F32, 1e-9),
    ("zav-cube", "transform", zav_of(plavik.cube), F32, 1e-9),
    ("vup-pca", "transform", lambda X, y: registry("pca", X), F32, 1e-9),
    ("vup-isoforest", "bins", small_forest, 0, 0),
    ("pruv", "transform", lambda X, y: PRUV([1.0, 0.0] * (X.shape[1] // 2) + [0.0] * (X.shape[1] % 2)).fit(X),
     F32, 1e-9),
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


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float", "double"])
@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("name, kind, build, tol_float, tol_double", CASES, ids=[c[0] for c in CASES])
def test_graph_matches_the_model(run_onnx, name, kind, build, tol_float, tol_double, loader, dtype):
    X, labels, target = data(loader)
    model = build(X, target if kind == "regressor" else labels)
    rows = X.astype(dtype)
    options = {id(model): {"zipmap": False}} if kind == "classifier" else None
    onx = convert_sklearn(model, initial_types=[("x", TYPES[dtype]([None, X.shape[1]]))], target_opset=TARGET,
                          options=options)
    got = run_onnx(onx, rows)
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
    # a second, one-row batch gives that row's values again
    np.testing.assert_array_equal(run_onnx(onx, rows[-1:])[0], got[0][-1:])
