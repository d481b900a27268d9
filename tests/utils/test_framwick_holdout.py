import sys

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from kestrix_libs.utils import framwick

X = np.arange(40).reshape(20, 2)


def holdout(**kw):
    kw.setdefault("x", X)
    return framwick.make_holdout_split(**kw)


@pytest.fixture
def split_sizes(monkeypatch):
    """The test_size and stratify of every train_test_split call the module makes."""
    calls = []

    def spy(*arrays, **kw):
        calls.append((kw["test_size"], kw.get("stratify") is not None))
        return train_test_split(*arrays, **kw)

    monkeypatch.setattr(framwick, "train_test_split", spy)
    return calls


def test_time_ordered_plain_split_keeps_row_order():
    xh, yh, idx = holdout(y=np.arange(20.0), learning_type="regression", test_size=0.25, time_ordered_data=True)
    assert idx == [15, 16, 17, 18, 19]
    np.testing.assert_array_equal(xh, X[15:])
    np.testing.assert_array_equal(yh, np.arange(15.0, 20.0))


@pytest.mark.parametrize("learning_type, time_ordered", [("regression", False), (None, False), ("classification", True)])
def test_shuffled_splits_follow_random_state(learning_type, time_ordered):
    y = np.array([0, 1] * 10)
    stratify = y if learning_type == "classification" else None
    expected = train_test_split(X, y, range(20), test_size=0.3, random_state=7, shuffle=True, stratify=stratify)
    got = holdout(y=y, learning_type=learning_type, test_size=0.3, random_state=7, time_ordered_data=time_ordered,
                  return_only_holdout=False)
    assert got[5] == expected[5] and got[5] != sorted(got[5])
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def test_six_parts_are_consistent_and_repeatable():
    y = np.array([0, 1, 2, 3] * 5)
    parts = holdout(y=y, learning_type="multiclass", test_size=0.2, return_only_holdout=False)
    x_train, x_holdout, y_train, y_holdout, train_idx, holdout_idx = parts
    assert sorted(train_idx + holdout_idx) == list(range(20))
    np.testing.assert_array_equal(x_holdout, X[holdout_idx])
    np.testing.assert_array_equal(y_train, y[train_idx])
    again = holdout(y=y, learning_type="multiclass", test_size=0.2, return_only_holdout=False)
    assert again[5] == holdout_idx


def test_holdout_proportion_doubles_until_both_parts_hold_two_labels(split_sizes):
    y = np.array([0] * 18 + [1] * 2)
    xh, yh, idx = holdout(y=y, learning_type="binary", test_size=0.1)
    assert [s for s, _ in split_sizes] == [0.1, 0.2, 0.4]
    assert len(np.unique(yh)) == 2 and len(idx) == 8


@pytest.mark.parametrize(
    "y, test_size, attempts",
    [
        (np.zeros(20), 0.1, [0.1, 0.2, 0.4, 0.8]),  # one class never passes
        (np.zeros(20), 0.5, [0.5]),  # at the limit: no second attempt
        (np.zeros(20), 3, [3]),  # a row count never doubles
    ],
)
def test_too_imbalanced(split_sizes, y, test_size, attempts):
    with pytest.raises(ValueError, match="^Label distribution is too imbalanced to generate a holdout set$"):
        holdout(y=y, learning_type="classification", test_size=test_size)
    assert [s for s, _ in split_sizes] == attempts


def test_single_member_class_retries_without_stratification(split_sizes):
    y = np.array([0, 1] * 9 + [2, 0])
    idx = holdout(y=y, learning_type="classification", test_size=0.3)[2]
    assert split_sizes == [(0.3, True), (0.3, False)]
    expected = train_test_split(X, y, range(20), test_size=0.3, random_state=33, shuffle=True)
    assert idx == expected[5]


def test_more_classes_than_holdout_rows():
    with pytest.raises(ValueError, match=r"^The number of classes is greater than the number of rows reserved as holdout "
                                         r"data\. To resolve this, either increase") as info:
        holdout(y=np.array([0, 1, 2, 3] * 5), learning_type="classification", test_size=0.1)
    assert "should be greater or equal to the number of classes" in str(info.value.__cause__)


def test_other_value_errors_pass_unchanged():
    with pytest.raises(ValueError, match="parameter of train_test_split must be"):
        holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=1.5)


def test_keyword_only_and_required():
    with pytest.raises(TypeError):
        framwick.make_holdout_split(X, np.zeros(20), "regression", 0.2)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'test_size'"):
        framwick.make_holdout_split(x=X, y=np.zeros(20), learning_type="regression")


# --- fairness-aware splitting through the pipeline library ---------------------------------

FAIRNESS = {"favorable_labels": [1], "protected_attributes": [{"feature": 0, "reference_group": [0, 2, 4, 6, 8]}]}


@pytest.fixture
def fair_calls(monkeypatch):
    from tirvo.lib.mosket import util

    calls, real = [], util.fair_stratified_train_test_split

    def spy(*args, **kw):
        calls.append((args[2], kw))
        return real(*args, **kw)

    monkeypatch.setattr(util, "fair_stratified_train_test_split", spy)
    return calls


def test_fairness_info_selects_the_fair_splitter(fair_calls):
    xs = np.column_stack([np.arange(40) % 10, np.arange(40)])
    y = np.array([0, 1] * 20)
    parts = framwick.make_holdout_split(x=xs, y=y, learning_type="binary", test_size=0.25, fairness_info=FAIRNESS,
                                        return_only_holdout=False)
    (rows, kw), = fair_calls
    assert rows == range(40)
    assert list(kw) == ["favorable_labels", "protected_attributes", "test_size", "random_state"]
    assert kw["random_state"] == 33 and kw["favorable_labels"] is FAIRNESS["favorable_labels"]
    assert sorted(parts[4] + parts[5]) == list(range(40))


def test_fairness_info_ignored_for_other_learning_types(fair_calls):
    holdout(y=np.arange(20.0), learning_type="regression", test_size=0.2, fairness_info=FAIRNESS)
    assert fair_calls == []


def test_fair_splitter_refusal_falls_back_to_plain_split(monkeypatch, split_sizes):
    from tirvo.lib.mosket import util

    attempts = []

    def refusing(*args, **kw):
        attempts.append(kw["test_size"])
        if len(attempts) == 1:
            raise ValueError("The least populated class in y has only 1 member, which is too few.")
        return train_test_split(*args, test_size=kw["test_size"], random_state=kw["random_state"])

    monkeypatch.setattr(util, "fair_stratified_train_test_split", refusing)
    y = np.array([0] * 18 + [1] * 2)
    holdout(y=y, learning_type="classification", test_size=0.1, fairness_info=FAIRNESS)
    # the retry is the plain splitter; later attempts use the fair splitter again
    assert split_sizes[0] == (0.1, False)
    assert attempts[:2] == [0.1, 0.2]


def test_fairness_errors_are_not_caught(monkeypatch):
    with pytest.raises(KeyError, match="favorable_labels"):
        holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=0.2, fairness_info={})
    monkeypatch.setitem(sys.modules, "tirvo.lib.mosket.util", None)
    with pytest.raises(ImportError):
        holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=0.2, fairness_info=FAIRNESS)
    # without fairness information the module needs no pipeline library
    assert len(holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=0.2)) == 3


def test_fair_splitter_missing_from_its_module_is_an_import_error(monkeypatch):
    import types
    monkeypatch.setitem(sys.modules, "tirvo.lib.mosket.util", types.ModuleType("tirvo.lib.mosket.util"))
    with pytest.raises(ImportError, match="cannot import name 'fair_stratified_train_test_split'"):
        holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=0.2, fairness_info=FAIRNESS)


def test_splitter_result_of_wrong_length_is_a_value_error(monkeypatch):
    from tirvo.lib.mosket import util

    monkeypatch.setattr(util, "fair_stratified_train_test_split", lambda *a, **k: (1, 2, 3))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 6, got 3\)"):
        holdout(y=np.array([0, 1] * 10), learning_type="classification", test_size=0.2, fairness_info=FAIRNESS)
