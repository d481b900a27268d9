"""The transformers holding a scikit-learn estimator inside scikit-learn's own
machinery: set_params, clone and GridSearchCV must reach the inner estimator,
keyword options included."""
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.datasets import load_diabetes, load_wine
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import (check_dont_overwrite_parameters, check_estimators_overwrite_params,
                                            check_get_params_invariance, check_set_params)

from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.trelland import Trelland

nan = np.nan


def diabetes_with_gaps():
    X, y = load_diabetes(return_X_y=True)
    X = X.copy()
    X[np.random.default_rng(3).random(X.shape) < 0.2] = nan
    return X, y


def wine_binned():
    """Wine features cut into four quantile bins each: a categorical table."""
    X, y = load_wine(return_X_y=True)
    edges = np.quantile(X, [0.25, 0.5, 0.75], axis=0)
    return np.stack([np.searchsorted(edges[:, j], X[:, j]) for j in range(X.shape[1])], axis=1).astype(float), y


DIABETES, DIABETES_Y = diabetes_with_gaps()
WINE, WINE_Y = load_wine(return_X_y=True)
WINE_BINS, _ = wine_binned()
# A training array with an entirely missing column: "constant" keeps it, the others drop it.
GAPPY = DIABETES[:40].copy()
GAPPY[:, 3] = nan


def dense(a):
    return a.toarray() if sp.issparse(a) else np.asarray(a)


def assert_same(a, b):
    assert sp.issparse(a) == sp.issparse(b) and a.dtype == b.dtype
    np.testing.assert_array_equal(dense(a), dense(b))


def differs(a, b):
    return sp.issparse(a) != sp.issparse(b) or a.dtype != b.dtype or a.shape != b.shape or not np.allclose(
        dense(a), dense(b), equal_nan=True)


def onehot(encoding="onehot-dense", dtype=np.float64):
    return Plumvey(encoding, "auto", dtype, "ignore")


# (factory, parameters changed afterwards, data): set_params then fit must equal
# constructing with the changed parameters, and the change must show in the data.
CHANGES = [
    pytest.param(lambda: Trelland("mean", nan), {"strategy": "median"}, DIABETES, id="trelland-strategy"),
    pytest.param(lambda: Trelland("mean", nan), {"strategy": "constant"}, GAPPY, id="trelland-constant"),
    pytest.param(lambda: Trelland("median", nan), {"missing_values": 0.0},
                 np.nan_to_num(DIABETES), id="trelland-marker"),
    pytest.param(lambda: Fennow("most_frequent", nan, fill_value=-1.0), {"strategy": "constant"}, DIABETES,
                 id="fennow-strategy"),
    pytest.param(lambda: Fennow("constant", nan, fill_value=-1.0), {"fill_value": 7.0}, DIABETES,
                 id="fennow-option"),
    pytest.param(lambda: Nustrel(), {"num_scaler_with_mean": False}, WINE, id="nustrel-option"),
    pytest.param(lambda: Nustrel(False), {"use_scaler_flag": True}, WINE, id="nustrel-switched-on"),
    pytest.param(lambda: onehot(), {"encoding": "ordinal"}, WINE_BINS, id="plumvey-to-ordinal"),
    pytest.param(lambda: onehot("ordinal"), {"encoding": "onehot"}, WINE_BINS, id="plumvey-to-onehot"),
    pytest.param(lambda: onehot("onehot"), {"encoding": "onehot-dense"}, WINE_BINS, id="plumvey-to-dense"),
    pytest.param(lambda: onehot(), {"dtype": np.float32}, WINE_BINS, id="plumvey-dtype"),
    pytest.param(lambda: onehot(), {"categories": [[0.0, 1.0, 2.0, 3.0, 4.0]] * 13}, WINE_BINS,
                 id="plumvey-categories"),
    pytest.param(lambda: Mirvanth(), {"dtype": np.float32}, WINE_BINS, id="mirvanth-dtype"),
]


@pytest.mark.parametrize("factory, change, X", CHANGES)
def test_set_params_then_refit_equals_constructing_so(factory, change, X):
    before = factory().fit(X)
    unchanged = before.transform(X)
    after = before.set_params(**change).fit(X).transform(X)
    direct = type(before)(**before.get_params(deep=False))  # constructed with the new parameters
    assert_same(after, direct.fit(X).transform(X))
    assert differs(after, unchanged)


def search(step, grid, X, y, model):
    pipe = Pipeline([("step", step), ("model", model)])
    grid = {f"step__{k}": v for k, v in grid.items()}
    return GridSearchCV(pipe, grid, cv=3, error_score="raise").fit(X, y)


@pytest.mark.parametrize("step, grid, X, y, model", [
    pytest.param(Trelland("mean", nan), {"strategy": ["mean", "median", "most_frequent", "constant"]},
                 DIABETES, DIABETES_Y, Ridge(alpha=0.01), id="trelland"),
    pytest.param(Fennow("most_frequent", nan, fill_value=-0.5), {"strategy": ["most_frequent", "constant"]},
                 DIABETES, DIABETES_Y, Ridge(alpha=0.01), id="fennow"),
    pytest.param(Fennow("constant", nan, fill_value=0.0), {"fill_value": [0.0, -0.5, 0.5]},
                 DIABETES, DIABETES_Y, Ridge(alpha=0.01), id="fennow-option"),
    pytest.param(Nustrel(), {"num_scaler_with_std": [True, False]}, WINE, WINE_Y, KNeighborsClassifier(),
                 id="nustrel"),
    pytest.param(Nustrel(False), {"use_scaler_flag": [False, True]}, WINE, WINE_Y, KNeighborsClassifier(),
                 id="nustrel-off"),
    pytest.param(onehot(), {"encoding": ["onehot-dense", "ordinal"]}, WINE_BINS, WINE_Y,
                 LogisticRegression(max_iter=2000), id="plumvey"),
])
def test_grid_search_scores_and_refits_what_the_parameters_say(step, grid, X, y, model):
    found = search(step, grid, X, y, model)
    scores = found.cv_results_["mean_test_score"]
    assert len(set(np.round(scores, 10))) == len(scores)  # each setting was really used
    best = {k.removeprefix("step__"): v for k, v in found.best_params_.items()}
    refitted = found.best_estimator_.named_steps["step"]
    direct = type(step)(**{**step.get_params(deep=False), **best}).fit(X, y)
    assert_same(refitted.transform(X), direct.transform(X))


@pytest.mark.parametrize("est, X, expected", [
    (Fennow("constant", None, fill_value="UNKNOWN"), np.array([["a"], [None], ["b"]], dtype=object),
     [["a"], ["UNKNOWN"], ["b"]]),
    (Nustrel(num_scaler_with_mean=False), WINE, StandardScaler(with_mean=False).fit_transform(WINE)),
    (Nustrel(num_scaler_with_std=False, num_scaler_copy=True), WINE,
     StandardScaler(with_std=False).fit_transform(WINE)),
])
def test_clone_keeps_keyword_options(est, X, expected):
    twin = clone(est)
    assert repr(twin) == repr(est) and twin.get_params() == est.get_params()
    np.testing.assert_array_equal(twin.fit_transform(X), expected)
    np.testing.assert_array_equal(est.fit_transform(X), expected)


def test_cross_val_score_uses_the_keyword_options():
    def scores(scaler):
        pipe = Pipeline([("scale", scaler), ("model", KNeighborsClassifier())])
        return cross_val_score(pipe, WINE, WINE_Y, cv=4, scoring="balanced_accuracy")

    mine = scores(Nustrel(num_scaler_with_std=False))
    np.testing.assert_array_equal(mine, scores(StandardScaler(with_std=False)))
    assert not np.array_equal(mine, scores(StandardScaler()))


@pytest.mark.parametrize("est", [
    Trelland("mean", nan), Fennow("constant", nan, fill_value=0.0), Nustrel(), Nustrel(num_scaler_with_mean=False),
    onehot(), onehot("ordinal")], ids=["trelland", "fennow", "nustrel", "nustrel-option", "onehot", "ordinal"])
@pytest.mark.parametrize("check", [check_get_params_invariance, check_set_params, check_dont_overwrite_parameters,
                                   check_estimators_overwrite_params], ids=lambda c: c.__name__)
def test_scikit_learn_parameter_checks(est, check):
    # Refreshed at fit, the inner estimator stays the same object, so fit
    # changes no public attribute; Trelland and Plumvey add one of their own.
    if check is check_dont_overwrite_parameters and isinstance(est, (Trelland, Plumvey)):
        pytest.skip("records bad_columns or categories_found at fit")
    check(type(est).__name__, est)
