import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from kestrix_libs.transformers.exportable import Trumvel, Wexlin, pindrel


@pytest.mark.parametrize("obj, params", [
    (Wexlin(columns=[1, 0]), {"columns": [1, 0]}),
    (pindrel(activate_flag=False), {"activate_flag": False}),
    (Trumvel(dtypes_list=["float_str"], missing_values_reference_list=None, activate_flag=True),
     {"dtypes_list": ["float_str"], "missing_values_reference_list": None, "activate_flag": True}),
])
def test_estimator_protocol(obj, params):
    assert obj.get_params() == params
    for other in (clone(obj), pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert type(other) is type(obj) and other.get_params() == params
    assert obj.fit(np.zeros((1, 2))) is obj
    assert type(obj).__name__ in repr(obj)


def test_defaults_construct_without_arguments():
    assert Trumvel().get_params() == {"dtypes_list": None, "missing_values_reference_list": None,
                                      "activate_flag": True}
    assert pindrel().activate_flag is True and Wexlin().columns is None


def test_wexlin_transform():
    X = np.arange(6).reshape(2, 3)
    np.testing.assert_array_equal(Wexlin(columns=[2, 0]).transform(X), X[:, [2, 0]])
    assert Wexlin().transform(X) is X


@pytest.mark.parametrize("flag, X, dtype", [
    (True, np.array([[0.1, 2.0]]), np.float32),
    (True, np.array([[1, 2]]), np.int64),
    (False, np.array([[0.1, 2.0]]), np.float64),
])
def test_pindrel_transform(flag, X, dtype):
    Y = pindrel(activate_flag=flag).transform(X)
    assert Y.dtype == dtype
    np.testing.assert_array_equal(Y, X.astype(dtype))


def test_trumvel_transform_converts_float_str_columns_only():
    X = np.array([["1.5", "a b"], ["?", "x"], ["", "y"], ["nan", "z"], ["-2e1", "w"]], dtype=object)
    Y = Trumvel(dtypes_list=["float_str", "char_str"]).transform(X)
    np.testing.assert_array_equal(Y[:, 0].astype(float), [1.5, np.nan, np.nan, np.nan, -20.0])
    assert list(Y[:, 1]) == list(X[:, 1])
    assert X[0, 0] == "1.5"  # input untouched
    all_float = Trumvel(dtypes_list=["float_str"] * 2, missing_values_reference_list=["x"]).transform(X)
    assert all_float.dtype == np.float64
    assert Trumvel(dtypes_list=["float_str"], activate_flag=False).transform(X) is X
