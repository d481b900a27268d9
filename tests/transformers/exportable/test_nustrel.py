"""Nustrel: StandardScaler switched on or off at construction."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from kestrix_libs.transformers.exportable import nustrel
from kestrix_libs.transformers.exportable.nustrel import Nustrel

X = np.array([[1.0, 10.0], [3.0, 30.0], [5.0, 20.0]])


@pytest.mark.parametrize("kwargs, options", [
    ({}, (True, True, True)),
    ({"num_scaler_with_mean": False, "num_scaler_whit_std": False}, (True, False, True)),
    ({"num_scaler_copy": 0, "num_scaler_with_std": None}, (0, True, None)),
])
def test_options_build_the_scaler(kwargs, options):
    est = Nustrel(**kwargs)
    assert (est.num_scaler_copy, est.num_scaler_with_mean, est.num_scaler_with_std) == options
    got = est.scaler.get_params()
    assert (got["copy"], got["with_mean"], got["with_std"]) == options
    params = dict(zip(["num_scaler_copy", "num_scaler_with_mean", "num_scaler_with_std"], options))
    assert est.get_params() == {"use_scaler_flag": True, **params}
    got = clone(est).scaler.get_params()
    assert (got["copy"], got["with_mean"], got["with_std"]) == options


def test_scales_like_the_scaler():
    np.testing.assert_array_equal(Nustrel().fit_transform(X), StandardScaler().fit_transform(X))


def test_switched_off_at_construction():
    est = Nustrel(False, num_scaler_with_mean=False)
    assert vars(est) == {"use_scaler_flag": False, "num_scaler_copy": True, "num_scaler_with_mean": False,
                         "num_scaler_with_std": True}
    assert est.fit(X).n_features_in_ == 2
    assert est.transform(X) is X
    est.use_scaler_flag = True
    with pytest.raises(AttributeError, match="scaler"):  # switched on, not fitted since
        est.transform(X)
    # the next fit builds the scaler the options describe
    np.testing.assert_array_equal(est.fit(X).transform(X), StandardScaler(with_mean=False).fit_transform(X))


def test_unfitted_scaler_fails_after_the_start_line(monkeypatch):
    lines = []
    monkeypatch.setattr(nustrel, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    with pytest.raises(NotFittedError):
        Nustrel().transform(X)
    assert lines == ["Nustrel: Starting transform(3x2)"]


def test_without_copy_the_scaler_works_in_the_callers_array():
    mine = X.copy()
    Y = Nustrel(num_scaler_copy=False).fit(mine).transform(mine)
    assert Y is mine
    np.testing.assert_allclose(mine.mean(axis=0), 0, atol=1e-12)


def test_fit_hands_y_to_the_scaler(monkeypatch):
    est = Nustrel()
    seen = []
    monkeypatch.setattr(est.scaler, "fit", lambda X, y: seen.append(y))
    est.fit(X, "target")
    assert seen == ["target"]
