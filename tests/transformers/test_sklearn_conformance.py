"""Every preprocessing transformer behaves as a scikit-learn transformer:
parameters, cloning, repr, pickling, copying, and use inside Pipeline,
ColumnTransformer and a parallel GridSearchCV. New transformers add a row."""
import copy
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline

from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable._debug import global_sklearn_version_family
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.transformers.exportable.trelland import Trelland

rng = np.random.default_rng(0)
NUMERIC = rng.normal(size=(60, 3))
NUMERIC[::7, 1] = np.nan
CODES = rng.integers(0, 3, size=(60, 3)).astype(float)
FLAGS = NUMERIC > 0
Y = np.arange(60) % 2


# (id, factory, data, expected get_params(), a parameter grid for GridSearchCV)
CASES = [
    ("trelland", lambda: Trelland("mean", np.nan, extra=1), NUMERIC,
     {"strategy": "mean", "missing_values": np.nan, "activate_flag": True},
     {"activate_flag": [True, False]}),
    ("fennow", lambda: Fennow("most_frequent", np.nan, fill_value=0), NUMERIC,
     {"strategy": "most_frequent", "missing_values": np.nan, "activate_flag": True,
      "sklearn_version_family": global_sklearn_version_family, "fill_value": 0},
     {"activate_flag": [True, False]}),
    ("nustrel", lambda: Nustrel(), NUMERIC[:, [0, 2]],
     {"use_scaler_flag": True, "num_scaler_copy": True, "num_scaler_with_mean": True, "num_scaler_with_std": True},
     {"use_scaler_flag": [True, False]}),
    ("plumvey", lambda: Plumvey("onehot-dense", "auto", np.float64, "error"), CODES,
     {"encoding": "onehot-dense", "categories": "auto", "dtype": np.float64, "handle_unknown": "error",
      "sklearn_version_family": global_sklearn_version_family, "activate_flag": True},
     {"activate_flag": [True, False]}),
    ("mirvanth", lambda: Mirvanth(), CODES,
     {"categories": "auto", "dtype": np.float64, "handle_unknown": "error"},
     {"dtype": [np.float64, np.float32]}),
    ("jostrel", lambda: Jostrel([2, 0]), NUMERIC,
     {"columns_indices_list": [2, 0], "activate_flag": True}, {"activate_flag": [True, False]}),
    ("thornel", lambda: thornel(), FLAGS, {"activate_flag": True}, {"activate_flag": [True, False]}),
    ("quimbal", lambda: QuimbalTransformer(), NUMERIC, {}, {}),
    ("hemlarn", lambda: Hemlarn([np.nan], 0.0), NUMERIC,
     {"missing_values": [np.nan], "filling_values": 0.0}, {"filling_values": [0.0, -1.0]}),
    ("swenthal", lambda: Swenthal([2, 0, 1]), NUMERIC,
     {"permutation_indices": [2, 0, 1], "axis": 0}, {"axis": [0, 2]}),
]

cases = pytest.mark.parametrize("factory, X, params, grid", [pytest.param(*c[1:], id=c[0]) for c in CASES])


def dense(a):
    return a.toarray() if hasattr(a, "toarray") else np.asarray(a)


def same_params(a, b):
    assert a.keys() == b.keys()
    for k in a:
        assert a[k] is b[k] or a[k] == b[k] or (a[k] != a[k] and b[k] != b[k]), k


@cases
def test_params_signature_and_repr(factory, X, params, grid):
    est = factory()
    same_params(est.get_params(), params)
    sig = inspect.signature(type(est))
    # parameters outside the signature are keyword options its **kwargs took
    extra = set(params) - set(sig.parameters)
    assert not extra or any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values())
    assert repr(est).startswith(type(est).__name__ + "(")
    if not grid:  # nothing to set
        return
    key = next(iter(grid))
    assert est.set_params(**{key: grid[key][-1]}) is est
    assert est.get_params()[key] is grid[key][-1]


@cases
def test_clone_keeps_parameter_objects(factory, X, params, grid):
    est = factory()
    twin = clone(est)
    assert type(twin) is type(est) and twin is not est
    for k, v in est.get_params(deep=False).items():
        got = twin.get_params(deep=False)[k]
        # clone deep-copies containers and keeps everything else as it is
        assert got == v and got is not v if isinstance(v, list) else got is v, k


@cases
@pytest.mark.parametrize("duplicate", [lambda e: pickle.loads(pickle.dumps(e)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_fitted_copies_transform_alike(factory, X, params, grid, duplicate):
    est = factory().fit(X)
    twin = duplicate(est)
    assert type(twin) is type(est)
    np.testing.assert_array_equal(dense(twin.transform(X)), dense(est.transform(X)))


@cases
def test_inside_pipeline_and_column_transformer(factory, X, params, grid):
    direct = dense(factory().fit_transform(X))
    pipe = Pipeline([("step", factory())])
    np.testing.assert_array_equal(dense(pipe.fit_transform(X)), direct)
    ct = ColumnTransformer([("step", factory(), list(range(X.shape[1])))], sparse_threshold=0)
    np.testing.assert_array_equal(ct.fit_transform(X), direct)


@cases
def test_parallel_grid_search(factory, X, params, grid):
    # Switched-off steps hand NaN on to the model, so the search runs on filled data.
    X = np.nan_to_num(X)
    pipe = Pipeline([("step", factory()), ("model", LogisticRegression())])
    # A step without parameters still runs in the workers under the model's grid.
    grid = {f"step__{k}": v for k, v in grid.items()} or {"model__C": [0.5, 1.0]}
    search = GridSearchCV(pipe, grid, cv=2, n_jobs=2, error_score="raise")
    search.fit(X, Y)
    assert len(search.cv_results_["params"]) == len(next(iter(grid.values())))
    assert search.predict(X).shape == Y.shape
