import copy
import pickle

import numpy as np
import pytest
import xgboost
from sklearn.base import clone

from kestrix_libs.estimators.xgboost import XGBClassifier

X = np.random.default_rng(2).normal(size=(90, 3))


@pytest.mark.parametrize("labels", [["cat", "dog", "fish"], [3, 7, 9], [False, True]])
def test_fits_on_label_positions_and_predicts_labels(labels):
    labels = np.asarray(labels)
    y = labels[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.4).astype(int) * (len(labels) > 2)]
    model = XGBClassifier(n_estimators=5, max_depth=2, n_jobs=1).fit(X, y)
    assert isinstance(model, xgboost.XGBClassifier)
    np.testing.assert_array_equal(model._le_transformer.classes_, np.unique(y))
    np.testing.assert_array_equal(model.classes_, np.arange(len(labels)))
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
