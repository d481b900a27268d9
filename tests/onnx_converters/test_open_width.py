"""Input types of open width ([None, None], [N, None]): each converter takes the fitted column count."""
from types import SimpleNamespace

import numpy as np
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor
from skl2onnx import convert_sklearn
from skl2onnx.common._topology import Variable
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType, StringTensorType
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from xgboost import XGBRegressor

from kestrix_libs.estimators.xgboost import XGBClassifier
from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.onnx_converters import pelgrove  # noqa: F401
from kestrix_libs.onnx_converters.estimators import xgboost as xgb_converter  # noqa: F401
from kestrix_libs.onnx_converters.ormisk import pruv, vup, zav, zobr  # noqa: F401
from kestrix_libs.onnx_converters.transformers.date_time import chorvel  # noqa: F401
from kestrix_libs.onnx_converters.transformers.exportable import galdric, orrick, wexlin  # noqa: F401
from kestrix_libs.ormisk.transforms.velkari import PRUV, ZAV, TransformBase
from kestrix_libs.transformers.date_time.chorvel import Molvane
from kestrix_libs.transformers.exportable import Trumvel, Wexlin, pindrel

TARGET = {"": 17, "ai.onnx.ml": 3}
ROWS = 40
rng = np.random.default_rng(57)
X = rng.normal(size=(ROWS, 3)) * [1.0, 10.0, 0.1] + [3.0, 20.0, 1.0]
Y = (X[:, 0] + 10 * X[:, 2] > 13).astype(int)
NAMES, DTYPES = list("abc"), ["float64"] * 3
OPEN = {"[None, None]": [None, None], "[N, None]": [ROWS, None]}
# the input types of a step fitted on X's 3 columns; an open input holds what the others leave
LAYOUTS = {"[None, None]": [[None, None]], "[N, None]": [[ROWS, None]],
           "[None, 1] and [None, None]": [[None, 1], [None, None]]}


def registry(name):
    return TransformBase.GetTransformObj(name).fit(X, None, NAMES, DTYPES)


def zav_then_classifier():
    return make_pipeline(ZAV(np.sqrt, "sqrt", ["numeric"], col_names=NAMES, col_dtypes=DTYPES),
                         LogisticRegression(max_iter=1000)).fit(X, Y)


# A classifier is compared on labels and probabilities, a transformer on its transform.
STEPS = {
    "ZAV then LogisticRegression": zav_then_classifier,
    "ZAV": lambda: ZAV(np.log, "log", ["numeric"], col_names=NAMES, col_dtypes=DTYPES).fit(X, None),
    "Zobr binning": lambda: registry("binning"),
    "Zobr nxor": lambda: registry("nxor"),
    "VUP pca": lambda: registry("pca"),
    "VUP clusterdbscan": lambda: registry("clusterdbscan"),
    "pindrel": lambda: pindrel().fit(X),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("name", STEPS)
def test_open_inputs_convert_and_run_as_the_object(run_model, name, layout):
    model = STEPS[name]()
    classifier = hasattr(model, "predict_proba")
    options = {id(model[-1]): {"zipmap": False}} if classifier else None
    types = [(f"x{k}", DoubleTensorType(shape)) for k, shape in enumerate(layout)]
    onx = convert_sklearn(model, initial_types=types, target_opset=TARGET, options=options)
    dims = [d.dim_value or None for d in onx.graph.output[-1].type.tensor_type.shape.dim]
    declared = np.cumsum([shape[1] for shape in layout[:-1]], dtype=int)
    got = run_model(onx, {name: part for (name, _), part in zip(types, np.split(X, declared, axis=1))})
    rows = layout[0][0]
    if classifier:
        assert dims == [rows, 2]
        np.testing.assert_array_equal(got[0], model.predict(X))
        np.testing.assert_allclose(got[1], model.predict_proba(X), rtol=1e-9, atol=1e-12)
        return
    want = model.transform(X)
    # pindrel records no fitted width: its output's width stays open
    assert dims == [rows, None if name == "pindrel" else want.shape[1]]
    np.testing.assert_allclose(got[0], want, rtol=1e-12, atol=1e-12)


def frame():
    return np.array([[1.5, "2020-01-05", " 7 ", 3], [2.5, "2020-02-29", "?", -1], [0.0, "", "1e3", 0]],
                    dtype=object)


# Steps that read one setting per input: each open input is one column.
# name: (fitted object, input tensor classes)
PER_COLUMN = {
    "Trumvel": (lambda: Trumvel(dtypes_list=["float_num", "char_str", "float_str", "float_num"]).fit(frame()),
                [DoubleTensorType, StringTensorType, StringTensorType, Int64TensorType]),
    "Wexlin": (lambda: Wexlin(columns=[3, 0]).fit(frame()),
               [DoubleTensorType, StringTensorType, StringTensorType, Int64TensorType]),
    "Molvane": (lambda: Molvane(date_column_indices=[1], options=["Year", "Month"]).fit(frame()[:, :2]),
                [DoubleTensorType, StringTensorType]),
}
FEED = {DoubleTensorType: lambda c: c.astype(np.float64), Int64TensorType: lambda c: c.astype(np.int64),
        StringTensorType: lambda c: c.astype(str).astype(object)}


def same_cells(got, want):
    """Column by column: numbers within float32 rounding (NaN equal), texts equal."""
    assert got.shape == want.shape
    for g, w in zip(got.T, want.T):
        if all(isinstance(v, str) for v in g):
            assert list(g) == [str(v) for v in w]
        else:
            np.testing.assert_allclose(g.astype(float), w.astype(float), rtol=1e-6, equal_nan=True)


@pytest.mark.parametrize("shape", OPEN.values(), ids=OPEN.keys())
@pytest.mark.parametrize("name", PER_COLUMN)
def test_open_inputs_of_a_per_column_step_are_one_column_each(run_model, name, shape):
    build, classes = PER_COLUMN[name]
    model = build()
    rows = frame()[:, :len(classes)]
    types = [(f"x{k}", cls([len(rows) if shape[0] else None, None])) for k, cls in enumerate(classes)]
    onx = convert_sklearn(model, initial_types=types, target_opset=TARGET)
    assert [out.type.tensor_type.shape.dim[1].dim_value for out in onx.graph.output] == [1] * len(onx.graph.output)
    feeds = {i.name: FEED[cls](rows[:, [k]]) for k, (i, cls) in enumerate(zip(onx.graph.input, classes))}
    same_cells(np.hstack([g.astype(object) for g in run_model(onx, feeds)]), model.transform(rows))


def pelgrove_models():
    return {
        "LGBMRegressor": lambda: LGBMRegressor(n_estimators=3, min_child_samples=5, n_jobs=1, verbose=-1).fit(X, X[:, 0]),
        "LGBMClassifier": lambda: LGBMClassifier(n_estimators=3, min_child_samples=5, n_jobs=1, verbose=-1).fit(X, Y),
        "XGBRegressor": lambda: XGBRegressor(n_estimators=3, n_jobs=1).fit(X, X[:, 0]),
        "GradientBoostingClassifier": lambda: GradientBoostingClassifier(n_estimators=3).fit(X, Y),
    }


def five_columns_declared():
    return [("x0", DoubleTensorType([None, 5]))]


# A width that cannot be the fitted 3 columns is refused, also beside an open input
# and when declared as a numpy integer (a width skl2onnx writes as fixed).
REFUSED = [
    ("ZAV", lambda: ZAV(np.log, "log", ["numeric"], col_names=NAMES, col_dtypes=DTYPES).fit(X, None),
     [DoubleTensorType([None, np.int64(4)])], "4 columns"),
    ("ZAV", lambda: ZAV(np.log, "log", ["numeric"], col_names=NAMES, col_dtypes=DTYPES).fit(X, None),
     [DoubleTensorType([None, 3]), DoubleTensorType([None, None])], "3 columns and 1 input"),
    ("Zobr", lambda: registry("binning"), [DoubleTensorType([None, 2]), DoubleTensorType([None, None]),
                                           DoubleTensorType([None, None])], "2 columns and 2 input"),
    ("VUP", lambda: registry("pca"), [DoubleTensorType([None, None]), DoubleTensorType([None, 3])],
     "3 columns and 1 input"),
    ("PRUV", lambda: PRUV([1.0, 0.0, 0.0]).fit(X), [DoubleTensorType([None, None]), DoubleTensorType([None, 4])],
     "4 columns and 1 input"),
    ("XGBClassifier", lambda: XGBClassifier(n_estimators=2, n_jobs=1).fit(X, Y),
     [FloatTensorType([None, np.int32(2)])], "2 columns"),
] + [(name, build, [DoubleTensorType([None, 5])], "5 columns") for name, build in pelgrove_models().items()]


@pytest.mark.parametrize("name, build, types, declared", REFUSED, ids=[f"{c[0]} {c[3]}" for c in REFUSED])
def test_a_width_other_than_the_fitted_one_is_refused(name, build, types, declared):
    model = build()
    initial = [(f"x{k}", t) for k, t in enumerate(types)]
    options = {id(model): {"zipmap": False}} if hasattr(model, "predict_proba") else None
    with pytest.raises(ColumnCountError, match=f"ONNX conversion of {name}: its input declares {declared}.*"
                       f"but {name} was fitted on 3; declare the input type with 3 columns"):
        convert_sklearn(model, initial_types=initial, target_opset=TARGET, options=options)


@pytest.mark.parametrize("name", pelgrove_models())
@pytest.mark.parametrize("shape", OPEN.values(), ids=OPEN.keys())
def test_pelgrove_open_width_runs_and_another_is_refused(run_model, name, shape):
    model = pelgrove_models()[name]()
    options = {id(model): {"zipmap": False}} if hasattr(model, "predict_proba") else None
    onx = convert_sklearn(model, initial_types=[("X", DoubleTensorType(shape))], target_opset=TARGET, options=options)
    got = run_model(onx, {"X": X})
    np.testing.assert_allclose(got[0].ravel(), model.predict(X).ravel(), rtol=1e-4, atol=1e-4)
    with pytest.raises(ColumnCountError, match=f"its input declares 4 columns, but {name} was fitted on 3"):
        convert_sklearn(model, initial_types=[("X", DoubleTensorType([None, 4]))], target_opset=TARGET,
                        options=options)


# skl2onnx refuses a symbolic width whenever a type is set, but one written
# into a shape in place reaches the shape calculators, which take the fitted
# count for it.
@pytest.mark.parametrize("dim", ["cols", None])
@pytest.mark.parametrize("module, calculator, build, added", [
    (zav, "zav_shape_calculator", lambda: ZAV(np.log, "log", ["numeric"], col_names=NAMES,
                                              col_dtypes=DTYPES).fit(X, None), 3),
    (zobr, "zobr_shape_calculator", lambda: registry("binning"), 3),
    (vup, "vup_shape_calculator", lambda: registry("pca"), 3),
], ids=["ZAV", "Zobr", "VUP"])
def test_shape_calculators_take_the_fitted_count_for_a_symbolic_width(module, calculator, build, added, dim):
    inpt = Variable("X", "X", None, DoubleTensorType([None, 3]))
    inpt.type.shape[1] = dim
    out = Variable("y", "y", None, DoubleTensorType())
    op = SimpleNamespace(raw_operator=build(), inputs=[inpt], outputs=[out])
    getattr(module, calculator)(op)
    assert out.type.shape == [None, 3 + added]
