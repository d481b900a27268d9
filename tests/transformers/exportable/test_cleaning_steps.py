import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from kestrix_libs.transformers.exportable import Blonvik, Oxtarn
from kestrix_libs.utils.drimosa import compress_string


@pytest.mark.parametrize("obj, params", [
    (Blonvik(compress_type="hash", dtypes_list=["char_str"]),
     {"compress_type": "hash", "dtypes_list": ["char_str"], "misslist_list": None,
      "missing_values_reference_list": None, "activate_flag": True}),
    (Oxtarn(known_values_list=[[1, 2]], filling_values=-1),
     {"known_values_list": [[1, 2]], "filling_values": -1, "missing_values_reference_list": None,
      "filling_values_list": None}),
])
def test_estimator_protocol(obj, params):
    assert obj.get_params() == params
    for other in (clone(obj), pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert type(other) is type(obj) and other.get_params() == params
    assert obj.fit(np.zeros((1, 2))) is obj


X_TEXT = np.array([["a b", "x y", 1.5], ["?", "n a", 2.0], [np.nan, "-", 3.0], ["ok", "", 4.0]], dtype=object)


def test_blonvik_string_mode_compresses_char_str_columns_only():
    out = Blonvik(dtypes_list=["char_str", "float_num", "float_num"]).fit(X_TEXT).transform(X_TEXT)
    assert out[:, 0].tolist()[:2] == ["ab", "?"] and np.isnan(out[2, 0]) and out[3, 0] == "ok"
    assert out[:, 1].tolist() == X_TEXT[:, 1].tolist() and X_TEXT[0, 0] == "a b"


def test_blonvik_hash_mode_and_column_markers():
    b = Blonvik(compress_type="hash", misslist_list=[["?"], ["n a"], []], dtypes_list=["char_str", "char_str"])
    out = b.transform(X_TEXT)
    assert out[0, 0] == compress_string("a b", "hash") and np.isnan(out[1, 0]) and np.isnan(out[2, 0])
    assert np.isnan(out[1, 1]) and out[2, 1] == compress_string("-", "hash")
    assert out[0, 2] == 1.5  # a column beyond dtypes_list stays
    assert Blonvik(activate_flag=False).transform(X_TEXT) is X_TEXT


def test_blonvik_one_dimensional_input():
    assert Blonvik().transform(np.array(["a b", "c"], dtype=object)).tolist() == ["ab", "c"]


def test_oxtarn_replaces_unknown_values():
    X = np.array([[1.0, 5.0], [2.0, np.nan], [9.0, 7.0]])
    out = Oxtarn(known_values_list=[[1.0, 2.0], None]).transform(X)
    assert out.dtype == np.float64 and np.isnan(out[2, 0]) and out[:2, 0].tolist() == [1.0, 2.0]
    np.testing.assert_array_equal(out[:, 1], X[:, 1])
    kept_marker = Oxtarn(known_values_list=[[1.0], [5.0]], missing_values_reference_list=[np.nan],
                         filling_values_list=[0.0, -1.0]).transform(X)
    assert kept_marker[:, 0].tolist() == [1.0, 0.0, 0.0] and kept_marker[1, 1] != kept_marker[1, 1]
    assert kept_marker[2, 1] == -1.0


def test_oxtarn_learns_known_values_in_fit():
    train = np.array([["a", 1], ["b", 2]], dtype=object)
    test = np.array([["a", 3], ["c", 2]], dtype=object)
    o = Oxtarn(filling_values="unseen").fit(train)
    assert o.known_values_list is None and o.known_values_list_ == [["a", "b"], [1, 2]]
    assert o.transform(test).tolist() == [["a", "unseen"], ["unseen", 2]]
    with pytest.raises(NotFittedError):
        Oxtarn().transform(test)


@pytest.mark.parametrize("known, markers", [
    ([[0.0, 1.0, 2], [np.nan, -1.0]], None),          # ints and NaN among the known values
    ([[0.0, 1.0], None], [np.nan, 3.0]),               # markers stay; a None list leaves its column
    ([[0.0, "1.0"], [1.0]], [np.nan]),                  # a text among the known values: the general path
    ([[], [2 ** 60]], None),                            # an integer no double holds exactly
])
def test_oxtarn_float_arrays_match_the_plain_rendering(known, markers):
    rng = np.random.default_rng(1)
    X = rng.integers(-1, 4, size=(200, 2)).astype(float)
    X[rng.random(X.shape) < 0.1] = np.nan
    out = Oxtarn(known_values_list=known, missing_values_reference_list=markers, filling_values=-9.0).transform(X)
    expected = X.astype(object)
    for j, values in enumerate(known):
        if values is None:
            continue
        col = X[:, j]
        hit = np.array([any(v == k or (v != v and k != k) for k in values) for v in col], dtype=bool)
        if markers is not None:
            hit |= np.array([any(v == k or (v != v and k != k) for k in markers) for v in col], dtype=bool)
        expected[~hit, j] = -9.0
    np.testing.assert_array_equal(out.astype(float), expected.astype(float))


@pytest.mark.parametrize("column, markers, values", [
    ([{"k": 1}, None, {"k": 1}], None, r"\{'k': 1\} and None"),
    ([None, 2, {"k": 1}], [None], r"2 and \{'k': 1\}"),  # the excluded markers are not named
    ([1.0, 2.0, {"k": 1}, {"k": 2}], None, r"1\.0 and \{'k': 1\}"),
    # numpy's scalars read as numpy 1 writes them (numpy 2: np.float64(1.5))
    ([np.float64(1.5), {"k": 1}], None, r"1\.5 and \{'k': 1\}"),
    ([np.str_("b"), {"k": 1}], None, r"'b' and \{'k': 1\}"),
])
def test_oxtarn_fit_on_unorderable_values_raises_a_type_error(caplog, column, markers, values):
    X = np.empty((len(column), 2), dtype=object)
    X[:, 0] = "a"
    X[:, 1] = column
    with pytest.raises(TypeError, match=f"column 1: {values} cannot be ordered") as info:
        Oxtarn(missing_values_reference_list=markers).fit(X)
    assert isinstance(info.value.__cause__, TypeError) and "not supported" in str(info.value.__cause__)
    # numpy's failure is still logged with its traceback
    assert [r.levelname for r in caplog.records] == ["ERROR"]
    assert "Traceback" in caplog.records[0].getMessage()
