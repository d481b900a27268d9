"""Converted tree ensembles in onnxruntime (one thread) against the models'
own predict_proba on 100k rows, and the time of converting ~100-tree models."""
import pathlib
import sys
import time

import numpy as np

from common import compare_both, header_both, label, ort_op_times, ort_session, print_op_times, rows

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "stand_ins"))
import quobel  # noqa: E402
from skl2onnx import convert_sklearn  # noqa: E402
from skl2onnx.common.data_types import FloatTensorType  # noqa: E402
from sklearn.ensemble import GradientBoostingClassifier  # noqa: E402

from kestrix_libs.estimators.xgboost import XGBClassifier  # noqa: E402
from kestrix_libs.onnx_converters import pelgrove, splenvar  # noqa: E402,F401
from kestrix_libs.onnx_converters.ensembles import sorbenic  # noqa: E402,F401
from kestrix_libs.onnx_converters.estimators import xgboost as xgb_converter  # noqa: E402,F401

TARGET = {"": 17, "ai.onnx.ml": 3}


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 8))
    y = np.array(["a", "b", "c"])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)]
    return X, y


def convert(model):
    t0 = time.perf_counter()
    onx = convert_sklearn(model, initial_types=[("X", FloatTensorType([None, 8]))], target_opset=TARGET,
                          options={"zipmap": False} if isinstance(model, GradientBoostingClassifier) else None)
    return onx, time.perf_counter() - t0


def stacked_proba(model, X):
    """The strongest plain rendering of the batched ensemble: every tree's
    output in one matrix, one product with the class masks, one softmax."""
    K = model.n_classes_
    S = np.stack([e.predict(X) for e in model.ensembles_], axis=1)
    masks = np.eye(K)[np.arange(S.shape[1]) % K]
    m = np.asarray(model.base_score_) + model.learning_rate * (S @ masks)
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def main():
    N = rows(100_000)
    Xfit, yfit = data(5_000)
    X, _ = data(N, seed=1)
    X32 = X.astype(np.float32)
    models = {
        "batched ensemble 3 classes x 34 rounds": quobel.BatchedTreeEnsembleClassifier(n_rounds=34).fit(Xfit, yfit),
        "gradient boosting 3 classes x 34 stages": GradientBoostingClassifier(n_estimators=34, max_depth=3).fit(
            Xfit, yfit),
        "package XGBClassifier 3 classes x 34 rounds": XGBClassifier(n_estimators=34, max_depth=3, n_jobs=1).fit(
            Xfit, yfit),
    }
    for name, model in models.items():
        onx, took = convert(model)
        sess = ort_session(onx)
        # The model's own predict_proba is the straightforward rendering; for
        # the batched ensemble one stacked numpy product is the strongest.
        plain = [lambda: model.predict_proba(X)]
        if isinstance(model, quobel.BatchedTreeEnsembleClassifier):
            plain.append(lambda: stacked_proba(model, X))
        compare_both(f"{name}: onnxruntime {label(N)}", lambda: sess.run(None, {"X": X32})[1],
                     lambda: model.predict_proba(X), plain, repeat=3,
                     equal=lambda a, b: np.allclose(a, b, atol=1e-4))
        # The tree-ensemble operators come from the converters the models'
        # converters hand the trees to; the rest of each graph is the split.
        print_op_times(name, ort_op_times(onx, {"X": X32}))
        print(f"{name}: conversion (102 trees) {took:.3f} s", flush=True)


if __name__ == "__main__":
    header_both()
    main()
