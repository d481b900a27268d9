import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from kestrix_libs.utils import ebbrin
from kestrix_libs.utils.ebbrin import numpy_sample_rows, sample

X = np.arange(20).reshape(10, 2)
Y = np.array([0, 1] * 5)


def test_module_interface():
    assert ebbrin.__all__ == ["sample", "numpy_sample_rows"]
    params = inspect.signature(sample).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("y", None), ("test_size", None), ("random_state", 33), ("shuffle", True), ("stratify_flag", True)]
    assert sample.__annotations__["X"] == "Union[pd.DataFrame, np.array]"
    with pytest.raises(TypeError):
        numpy_sample_rows(X, Y, 2)


def test_no_size_returns_the_inputs():
    x, idx = sample(X)
    assert x is X and idx.tolist() == list(range(10))
    x, y, idx = sample(X, Y)
    assert x is X and y is Y


@pytest.mark.parametrize("size", [1.0, 0.0, -0.5, float("nan"), np.float64(1.5), False, 0, 10, np.int64(11)])
def test_size_errors(size):
    with pytest.raises(ValueError, match=r"^Parameter 'test_size' is of type: <class '[\w.]+'>\.It should be between 0 and "
                                         r"(1|maximum number of 'X' rows)\. Its current value is: ") as info:
        sample(X, Y, size)
    if isinstance(size, (int, np.integer)):
        assert str(info.value).endswith(". Maximum number of rows is: 10")


@pytest.mark.parametrize("size, rows", [(1, 1), (9, 9), (np.int64(3), 3), (0.3, 3), (np.float64(0.5), 5)])
def test_sample_sizes(size, rows):
    x, y, idx = sample(X, Y, size, stratify_flag=False)
    assert len(x) == len(y) == len(idx) == rows
    np.testing.assert_array_equal(x, X[idx])


def test_float32_size_goes_to_the_split():
    with pytest.raises(Exception) as info:
        sample(X, Y, np.float32(0.5))
    assert "It should be between" not in str(info.value)


def test_sample_matches_the_split():
    x, y, idx = sample(X, Y, 0.4, random_state=5, shuffle=False)
    expected = train_test_split(X, Y, np.arange(10), test_size=0.4, random_state=5, shuffle=True, stratify=Y)
    np.testing.assert_array_equal(idx, expected[5])
    assert sorted(y.tolist()) == [0, 0, 1, 1]
    x, idx = sample(X, test_size=3, shuffle=False)
    assert idx.tolist() == [7, 8, 9]


def test_positions_index_labelled_frames_by_position():
    frame = pd.DataFrame({"a": range(10)}, index=range(100, 110))
    target = pd.Series(Y, index=frame.index)
    x, y, idx = sample(frame, target, 4)
    assert isinstance(x, pd.DataFrame) and isinstance(y, pd.Series)
    assert x["a"].tolist() == idx.tolist() and x.index.tolist() == [100 + i for i in idx]


def test_single_member_class_is_sampled_without_stratification():
    y = np.array([0, 1] * 4 + [0, 2])
    x, ys, idx = sample(X, y, 0.5)
    expected = train_test_split(X, y, np.arange(10), test_size=0.5, random_state=33, shuffle=True)
    np.testing.assert_array_equal(idx, expected[5])


@pytest.mark.parametrize(
    "y, size, stratify, error, text",
    [
        (np.array([0, 1, 2, 0, 1, 2, 0, 1, 2, 0]), 2, True, ValueError, "should be greater or equal"),
        # a missing label is named (the library's own failure is the cause)
        (np.array([0, 1, np.nan, 0, 1, 0, 1, 0, 1, 0.0]), 0.5, True, ValueError, "y holds NaN at position 2"),
        (np.array([None, "a"] * 5, dtype=object), 0.5, True, TypeError, "y holds None at position 0"),
        (np.array([0, 1] * 4 + [0]), 3, False, ValueError, "inconsistent numbers of samples"),
    ],
)
def test_other_split_failures_reach_the_caller(y, size, stratify, error, text):
    with pytest.raises(error, match=text):
        sample(X, y, size, stratify_flag=stratify)


def test_same_seed_same_sample():
    a, b = sample(X, Y, 0.5, random_state=4), sample(X, Y, 0.5, random_state=4)
    np.testing.assert_array_equal(a[2], b[2])


@pytest.mark.parametrize("size", [None, 0, -1])
def test_numpy_sample_rows_without_sampling(size):
    x, y, idx = numpy_sample_rows(X, Y, size, "classification")
    assert x is X and y is Y and idx == list(range(10)) and type(idx[0]) is int
    assert len(numpy_sample_rows(X, Y, size, "classification", return_sampled_indices=False)) == 2


@pytest.mark.parametrize("learning_type, stratified", [("classification", True), ("binary", False),
                                                       ("multiclass", False), ("regression", False)])
def test_numpy_sample_rows_stratifies_classification_only(monkeypatch, learning_type, stratified):
    seen = []
    real = ebbrin.sample
    monkeypatch.setattr(ebbrin, "sample", lambda **kw: seen.append(kw) or real(**kw))
    x, y, idx = numpy_sample_rows(X, Y, 0.4, learning_type, random_state=3)
    assert seen[0]["stratify_flag"] is stratified and seen[0]["random_state"] == 3
    assert len(x) == 4 and isinstance(idx, np.ndarray)
    np.testing.assert_array_equal(y, Y[idx])


def test_numpy_sample_rows_without_target_counts_rows_of_X():
    x, y, idx = numpy_sample_rows(X, None, None, "regression")
    assert x is X and y is None and idx == list(range(10))
    x, y, idx = numpy_sample_rows(X, None, 3, "classification")
    assert y is None and len(x) == len(idx) == 3
