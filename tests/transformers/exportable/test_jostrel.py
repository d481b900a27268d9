"""Jostrel: keeps the listed columns of an array, or elements of a list."""
import logging

import numpy as np
import pytest
from sklearn.base import clone

from kestrix_libs.transformers.exportable import jostrel
from kestrix_libs.transformers.exportable.jostrel import Jostrel

X5 = np.arange(15, dtype=float).reshape(3, 5)
ONE_COLUMN = "numpy_select_columns(): Input array has only one column. No column selection will occur."


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def test_constructor_and_parameters():
    with pytest.raises(TypeError, match="columns_indices_list"):
        Jostrel()
    idx = [3, 1]
    est = Jostrel(idx, activate_flag=None)
    assert vars(est) == {"activate_flag": None, "columns_indices_list": idx, "columns_selected_flag": False}
    assert est.columns_indices_list is idx
    assert est.get_params() == {"columns_indices_list": [3, 1], "activate_flag": None}
    assert Jostrel.__doc__.strip().splitlines()[0] == ("Selects a subset of columns for a given numpy array "
                                                       "or subset of elements of a list")
    assert "determines whether transformer is active or not" in Jostrel.__init__.__doc__


@pytest.mark.parametrize("indices, columns", [
    ([2, 0, 2], [2, 0, 2]),
    ([-5], [0]),
    ([4], [4]),
    ([-1, 1], [4, 1]),
])
def test_selection_in_list_order(caplog, indices, columns):
    est = Jostrel(indices).fit(X5)
    Y = est.transform(X5)
    np.testing.assert_array_equal(Y, X5[:, columns])
    assert est.columns_selected_flag is True
    assert warnings_of(caplog) == []


@pytest.mark.parametrize("indices, reported", [
    ([5], "0th index is 5: this is out of dataset column range [0,5-1]"),
    ([-6], "0th index is -6: this is out of dataset column range [0,5-1]"),
    ([0, 7, 9], "1th index is 7: this is out of dataset column range [0,5-1]"),
])
def test_out_of_range_index_refuses_with_the_kernels_warnings(caplog, indices, reported):
    est = Jostrel(indices)
    assert est.transform(X5) is X5
    assert est.columns_selected_flag is False
    assert warnings_of(caplog) == ["numpy_select_columns(): train_sample_columns_index_list " + reported,
                                   "No column selection will occur."]


@pytest.mark.parametrize("indices", [None, [], (0, 1), np.array([0, 1])], ids=["none", "empty", "tuple", "array"])
def test_only_a_non_empty_list_selects(caplog, indices):
    est = Jostrel(indices)
    est.columns_selected_flag = "before"
    assert est.transform(X5) is X5
    assert est.columns_selected_flag is False
    assert warnings_of(caplog) == []


def test_single_column_array_is_selected():
    X = np.arange(3.0).reshape(3, 1)
    est = Jostrel([0])
    Y = est.transform(X)
    assert Y is not X and Y.shape == (3, 1) and est.columns_selected_flag is True


def test_nested_list_selects_rows_and_is_counted_as_a_list(monkeypatch, caplog):
    lines = []
    monkeypatch.setattr(jostrel, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    rows = [[1, 2], [3, 4], [5, 6], [7, 8]]
    est = Jostrel([2, 0])
    Y = est.transform(rows)
    assert isinstance(Y, list) and [list(r) for r in Y] == [[5, 6], [1, 2]]
    assert est.columns_selected_flag is True
    assert lines == ["Jostrel: Starting transform(4x1)", "Jostrel: Ending transform(4x1)"]

    single = [[1, 2]]
    assert est.transform(single) is single
    assert est.columns_selected_flag is False
    assert warnings_of(caplog) == [ONE_COLUMN]


def test_start_and_end_lines_count_input_and_selection(monkeypatch):
    lines = []
    monkeypatch.setattr(jostrel, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    Jostrel([4, 1]).transform(X5)
    assert lines == ["Jostrel: Starting transform(3x5)", "Jostrel: Ending transform(3x2)"]


def test_switch_and_flag_across_calls():
    est = Jostrel([1]).fit(X5)
    est.transform(X5)
    assert est.columns_selected_flag is True
    est.set_params(activate_flag=0)
    assert est.transform(X5) is X5
    assert est.columns_selected_flag is False
    narrow = X5[:, :2]
    assert est.transform(narrow) is narrow  # switched off: no feature-count check
    est.set_params(activate_flag=True, columns_indices_list=[9])
    est.columns_selected_flag = True
    assert est.transform(X5) is X5
    assert est.columns_selected_flag is False


def test_kernel_error_passes_and_keeps_the_flag():
    est = Jostrel([0])
    est.transform(X5)
    est.columns_indices_list = ["a"]
    with pytest.raises(TypeError):
        est.transform(X5)
    assert est.columns_selected_flag is True


def test_fit_records_the_count_and_leaves_the_flag():
    est = Jostrel([0], activate_flag=False)
    est.columns_selected_flag = "kept"
    assert est.fit(X5) is est
    assert est.n_features_in_ == 5 and est.columns_selected_flag == "kept"
    assert clone(est).columns_selected_flag is False


def test_fit_transform_selects():
    np.testing.assert_array_equal(Jostrel([3]).fit_transform(X5), X5[:, [3]])
