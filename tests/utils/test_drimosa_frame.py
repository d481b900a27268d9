"""Module body, the raise-and-log helper, column selection and DatasetS."""
import logging

import numpy as np
import pytest

from column_frame import ColumnFrame
from kestrix_libs.utils import drimosa, gadrim


def test_module_globals():
    markers = drimosa.global_missing_values_reference_list
    assert markers[:3] == ("?", "", "-") and markers[3] is np.nan and len(markers) == 4
    with pytest.raises(AttributeError):
        markers.append("x")
    assert drimosa.logger is logging.getLogger("kestrix_libs")
    assert drimosa.AlphaNumeric == (int | float | str)
    assert drimosa.FC is gadrim and drimosa.np is np
    for name in ["datetime", "hashlib", "logging", "numbers", "time", "traceback", "Counter", "pd", "six"]:
        assert hasattr(drimosa, name)


def error_records(caplog):
    return [r for r in caplog.records if r.name == "kestrix_libs" and r.levelno == logging.ERROR]


@pytest.mark.parametrize(
    "kind, raised",
    [("FileNotFoundError", FileNotFoundError), ("ValueError", ValueError), ("TypeError", TypeError),
     ("KeyError", Exception), (ValueError, Exception)],
)
def test_vrx_raise_exception_types(kind, raised, caplog):
    with pytest.raises(Exception) as info:
        drimosa.VRX_raise_exception("boom", exception_type=kind)
    assert type(info.value) is raised and info.value.args == ("boom",)
    assert [r.getMessage() for r in error_records(caplog)] == ["boom"]


def test_vrx_raise_exception_defaults_and_flags(caplog):
    with pytest.raises(Exception) as info:
        drimosa.VRX_raise_exception()
    assert type(info.value) is Exception and info.value.args == ("Exception raised!\n",)
    caplog.clear()
    with pytest.raises(Exception, match="^quiet$") as info:
        drimosa.VRX_raise_exception("quiet", logger_error_flag=False)
    assert type(info.value) is Exception and error_records(caplog) == []
    with pytest.raises(Exception) as info:
        drimosa.VRX_raise_exception(("a", "b"))
    assert info.value.args == (("a", "b"),)


def test_vrx_raise_exception_with_traceback():
    try:
        1 / 0
    except ZeroDivisionError as e:
        caught = e
    with pytest.raises(Exception) as info:
        drimosa.VRX_raise_exception("m", exception_obj=caught)
    assert info.value.args == ("m",)
    with pytest.raises(Exception) as info:
        drimosa.VRX_raise_exception("m", exception_trace_flag=True)
    assert info.value.args == ("m",)
    with pytest.raises(ValueError) as info:
        drimosa.VRX_raise_exception("", "ValueError", caught, True)
    text = info.value.args[0]
    assert text.startswith("Traceback (most recent call last):") and text.endswith("ZeroDivisionError: division by zero\n\nExiting ...")
    with pytest.raises(TypeError):
        drimosa.VRX_raise_exception(5, exception_obj=caught, exception_trace_flag=True)


X3 = np.arange(12).reshape(4, 3)


@pytest.mark.parametrize("idx", [None, [], (0, 1), np.array([0, 1])])
def test_select_columns_without_a_list(idx, caplog):
    out, flag = drimosa.numpy_select_columns(X3, idx)
    assert out is X3 and flag is False and caplog.records == []


@pytest.mark.parametrize("idx, expected", [([2, 0], X3[:, [2, 0]]), ([-3], X3[:, [0]]), ([1, 1], X3[:, [1, 1]])])
def test_select_columns(idx, expected):
    out, flag = drimosa.numpy_select_columns(X3, columns_indices_list=idx)
    assert flag is True and np.array_equal(out, expected) and out is not X3


def test_select_columns_out_of_range(caplog):
    out, flag = drimosa.numpy_select_columns(X3, [0, 3, 7])
    assert out is X3 and flag is False
    assert [r.getMessage() for r in caplog.records] == [
        "numpy_select_columns(): train_sample_columns_index_list 1th index is 3: this is out of dataset column range [0,3-1]",
        "No column selection will occur.",
    ]
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_select_columns_warnings_follow_a_rebound_logger(caplog, monkeypatch):
    monkeypatch.setattr(drimosa, "logger", logging.getLogger("kestrix_libs.elsewhere"))
    caplog.set_level(logging.WARNING)
    assert drimosa.numpy_select_columns(np.arange(3), [0])[1] is False  # one column: nothing selected
    assert drimosa.numpy_select_columns(X3, [5])[1] is False
    assert [r.name for r in caplog.records] == ["kestrix_libs.elsewhere"] * 3


@pytest.mark.parametrize("X", [np.arange(3), ["only"]])
def test_select_columns_one_column(X, caplog):
    out, flag = drimosa.numpy_select_columns(X, [0])
    assert out is X and flag is False
    assert [r.getMessage() for r in caplog.records] == [
        "numpy_select_columns(): Input array has only one column. No column selection will occur."
    ]


def test_select_columns_of_a_list_and_errors():
    out, flag = drimosa.numpy_select_columns(["a", "b", "c"], [2, 0])
    assert flag is True and out == ["c", "a"] and isinstance(out[0], np.str_)
    with pytest.raises(AttributeError):
        drimosa.numpy_select_columns(5, [0])
    with pytest.raises(IndexError):
        drimosa.numpy_select_columns(np.array(5), [0])
    with pytest.raises(TypeError):
        drimosa.numpy_select_columns(X3, ["a"])
    with pytest.raises(IndexError):
        drimosa.numpy_select_columns(X3, [1.0])


def test_flatten_and_remove_second_dim():
    col = np.arange(5).reshape(5, 1)
    for flag in (True, False):
        out = drimosa.numpy_flatten_column(col, flag)
        assert out.shape == (5,) and out.tolist() == list(range(5))
        out[0] = 99
        assert col[0, 0] == 0  # a new array
    wide, flat = np.zeros((5, 2)), np.zeros(5)
    assert drimosa.numpy_flatten_column(wide) is wide and drimosa.numpy_flatten_column(flat) is flat
    assert drimosa.numpy_flatten_column(np.arange(12).reshape(4, 1, 3)).tolist() == list(range(12))
    assert drimosa.numpy_flatten_column(np.arange(10).reshape(5, 2)[:, :1]).tolist() == [0, 2, 4, 6, 8]
    rows = [np.array([1]), np.array([2])]
    assert drimosa.numpy_flatten_column(rows).tolist() == [1, 2]
    with pytest.raises(IndexError):
        drimosa.numpy_flatten_column(np.zeros((0, 1)))

    assert drimosa.numpy_remove_second_dim(np.zeros((4, 1))).shape == (4,)
    assert drimosa.numpy_remove_second_dim(np.zeros((4, 1, 3))).shape == (12,)
    for X in (np.zeros((4, 2)), np.zeros(4)):
        assert drimosa.numpy_remove_second_dim(X) is X
    with pytest.raises(AttributeError):
        drimosa.numpy_remove_second_dim([1])


A = np.arange(6).reshape(2, 3)


@pytest.mark.parametrize(
    "perm, axis, expected",
    [
        ([2, 0, 1], 0, A[:, [1, 2, 0]]),
        ([10, 30, 20], None, A[:, [0, 2, 1]]),
        ([1, 0], 0, A[:, [1, 0]]),
        (np.array([2, 0, 1], dtype=np.int64), 0, A[:, [1, 2, 0]]),
        ([1, 0], 1, A[[1, 0], :]),
        ([1, 0], True, A[[1, 0], :]),
        ([2, 0, 1], 2, A),
        (None, 0, A),
        ([], 1, A),
    ],
)
def test_swenthal(perm, axis, expected):
    out = drimosa.swenthal(A, perm, axis)
    assert np.array_equal(out, expected) and out is not A and not np.shares_memory(out, A)


def test_swenthal_errors():
    with pytest.raises(IndexError):
        drimosa.swenthal(A, [0, 1, 2, 3])
    with pytest.raises(IndexError):
        drimosa.swenthal(np.arange(3), [0, 1, 2])


class Doubler:
    def __init__(self):
        self.seen = []

    def transform(self, X):
        self.seen.append(X)
        return X * 2


def test_transform_row():
    t = Doubler()
    empty = []
    assert drimosa.transform_row(t, empty) is empty and t.seen == []
    assert drimosa.transform_row(t, [1, 2, 3]).tolist() == [2, 4, 6]
    assert t.seen[0].shape == (1, 3)
    row = [[]]
    assert drimosa.transform_row(t, row) is row
    with pytest.raises(TypeError):
        drimosa.transform_row(t, 5)


def test_datasets_add_new_columns():
    seen = []

    def fun(column):
        seen.append(column)
        return [v + 1 for v in column]

    ds = drimosa.DatasetS(ColumnFrame({"a": [1.0], "b": [2.0]}))
    ds.AddNewColumns(fun)
    assert seen == [[1.0], [2.0]]
    assert ds.df.columns == ["a", "b", "loga", "logb"] and ds.df["logb"] == [3.0]
    ds.AddNewColumns(fun)
    assert ds.df.columns[-2:] == ["logloga", "loglogb"]

    empty = ColumnFrame({})
    ds = drimosa.DatasetS(empty)
    assert ds.AddNewColumns(fun) is None and ds.df is empty


def test_datasets_errors_keep_completed_steps():
    ds = drimosa.DatasetS(ColumnFrame({"a": [1.0], 5: [2.0]}))
    with pytest.raises(TypeError):
        ds.AddNewColumns(lambda c: c)
    assert ds.df.columns == ["a", 5, "loga"]


@pytest.mark.parametrize("y, expected", [(np.arange(100) % 2, "classification"), (np.arange(100.0), "regression")])
def test_get_target_type(y, expected, monkeypatch):
    assert drimosa.DatasetS.GetTargetType(y) == expected
    monkeypatch.setattr(gadrim, "is_not_categorical", lambda y: True)
    assert drimosa.DatasetS.GetTargetType(y) == "regression"
