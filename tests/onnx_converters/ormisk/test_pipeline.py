"""Generated features and a scikit-learn model converted into one graph."""
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline

from kestrix_libs.onnx_converters.ormisk import pruv, zav, zobr  # noqa: F401
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.ormisk.transforms.velkari import PRUV, ZAV, TransformBase, Zobr

from .conftest import ops


def registry_zobr(name, col_names, col_dtypes):
    t = TransformBase.GetTransformObj(name)
    return Zobr(t.fun, name, t.arg_count, t.datatypes_list, t.feat_constraints_list, col_names=col_names,
                col_dtypes=col_dtypes)


def test_zav_zobr_zobr_pruv_and_a_model(export, rerun):
    rng = np.random.default_rng(8)
    X = np.c_[rng.integers(0, 5, 200), rng.normal(size=(200, 3))]
    y = X[:, 1] * np.abs(X[:, 2]) + (X[:, 0] == 3) + rng.normal(scale=0.1, size=200)
    names, dtypes = ["k", "a", "b", "c"], ["int64", "float64", "float64", "float64"]

    cube = ZAV(plavik.cube, "cube", ["float"], col_names=names, col_dtypes=dtypes)
    names2 = names + [f"cube({n})" for n in "abc"]
    group = registry_zobr("groupbymean", names2, dtypes + ["float64"] * 3)
    names3 = names2 + [f"g{i}" for i in range(6)]
    bins = registry_zobr("binning", names3, dtypes + ["float64"] * 9)
    pipe = make_pipeline(cube, group, bins, PRUV([1.0] * 4 + [0.0] * 100), Ridge())
    pipe.fit(X, y)
    assert len(pipe[1].candidates_) == 6 and len(pipe[2].candidates_) == 6

    onx, got = export(pipe, X)
    kinds = ops(onx)
    assert {"Pow", "CustomZobrGroupByMapping_float64", "Gather", "MatMul"} <= set(kinds)
    assert kinds.count("CustomZobrGroupByMapping_float64") == 6
    want = pipe.predict(X)
    np.testing.assert_allclose(got.ravel(), want, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(rerun(onx, X[5:6]).ravel(), want[5:6], rtol=1e-10, atol=1e-10)
