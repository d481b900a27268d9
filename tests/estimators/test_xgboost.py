import copy
import pickle

import numpy as np
import pytest
import xgboost
from sklearn.base import clone
from sklearn.calibration import CalibratedClassifierCV
from sklearn.datasets import load_iris, load_wine
from sklearn.model_selection import cross_val_score

from kestrix_libs.estimators.xgboost import XGBClassifier

X = np.random.default_rng(2).normal(size=(90, 3))


@pytest.mark.parametrize("labels", [["cat", "dog", "fish"], [3, 7, 9], [False, True]])
def test_fits_on_label_positions_and_predicts_labels(labels):
    labels = np.asarray(labels)
    y = labels[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.4).astype(int) * (len(labels) > 2)]
    model = XGBClassifier(n_estimators=5, max_depth=2, n_jobs=1).fit(X, y)
    assert isinstance(model, xgboost.XGBClassifier)
    np.testing.assert_array_equal(model._le_transformer.classes_, np.unique(y))
    # the labels predict returns, in the order of predict_proba's columns
    np.testing.assert_array_equal(model.classes_, np.unique(y))
    pred = model.predict(X)
    assert pred.dtype == labels.dtype and set(pred) <= set(labels)
    assert (pred == y).mean() > 0.9
    assert model.predict_proba(X).shape == (len(X), len(labels))


def test_behaves_as_an_estimator():
    model = XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1)
    assert model.set_params(n_estimators=4) is model and model.get_params()["n_estimators"] == 4
    assert repr(model).startswith("XGBClassifier(")
    twin = clone(model)
    assert type(twin) is XGBClassifier and twin.get_params() == model.get_params()
    y = np.where(X[:, 0] > 0, "b", "a")
    model.fit(X, y)
    for back in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        np.testing.assert_array_equal(back.predict(X), model.predict(X))
    assert XGBClassifier.__module__ == "kestrix_libs.estimators.xgboost"


@pytest.mark.parametrize("load, names", [(load_iris, ["setosa", "versicolor", "virginica"]),
                                         (load_wine, [30, 10, 20])])
def test_scikit_learn_machinery_finds_the_labels_in_classes(load, names):
    X, y = load(return_X_y=True)
    labels = np.asarray(names)[y]
    model = XGBClassifier(n_estimators=4, max_depth=2, n_jobs=1)
    for scoring in ("f1_macro", "neg_log_loss", "roc_auc_ovr"):
        scores = cross_val_score(model, X, labels, scoring=scoring, cv=3)
        assert np.isfinite(scores).all()
    calibrated = CalibratedClassifierCV(model, cv=3).fit(X, labels)
    np.testing.assert_array_equal(calibrated.classes_, np.unique(labels))
    assert (calibrated.predict(X) == labels).mean() > 0.8
    model.fit(X, labels)
    proba = model.predict_proba(X)
    np.testing.assert_array_equal(model.classes_[proba.argmax(axis=1)], model.predict(X))
    # a refit on other labels, and a refit that fails, leave classes_ with the fitted labels
    model.fit(X, y + 5)
    np.testing.assert_array_equal(model.classes_, [5, 6, 7])
    with pytest.raises(xgboost.core.XGBoostError, match="at least 1 column"):
        model.fit(X[:, :0], labels)
    np.testing.assert_array_equal(model.classes_, [5, 6, 7])
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model)).classes_, [5, 6, 7])


def test_unfitted_classifier_has_no_classes():
    assert not hasattr(XGBClassifier(), "classes_")
