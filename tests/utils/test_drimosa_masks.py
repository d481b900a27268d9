import inspect
import logging

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.utils import drimosa

NAN = np.nan
MARKERS = drimosa.global_missing_values_reference_list
FLOATS = np.array([1.0, NAN, 2.0])


@pytest.mark.parametrize(
    "X, refs, expected",
    [
        (FLOATS, ["?", NAN], [False, True, False]),
        (FLOATS, [NAN], [False, True, False]),
        (FLOATS, [2.0], [False, False, True]),
        (FLOATS, [2], [False, False, True]),  # 2 == 2.0 with equal hashes
        (FLOATS, MARKERS, [False, False, False]),  # a tuple takes no null road
        (FLOATS, [], [False, False, False]),
        (np.array(["-", None, "?"], dtype=object), ["?", NAN], [False, True, True]),
        (np.array(["?", 0], dtype=object), ["?", 0, NAN], [True, False]),  # 0 became "0"
        (np.array([MARKERS[3], float("nan")], dtype=object), MARKERS, [True, False]),  # only the very object
        (np.array([1, True, 1.0, "1"], dtype=object), {1}, [True, True, True, False]),
        (np.array(["a", "b", "ab"]), "ab", [True, True, False]),  # a string acts as the set of its characters
        (np.array([[1.0], [NAN], [3.0]]), [NAN, 3.0], [False, True, True]),
        (np.array([True, False]), [0], [False, True]),
        (np.array(["2000-01-01", "NaT"], dtype="datetime64[D]"), [NAN], [False, True]),
        (np.array([1.5, NAN], dtype=">f8"), [1.5], [True, False]),
        (np.arange(6.0)[::2], [2.0, 4.0], [False, True, True]),
        ([1, "?", None], ["?"], [False, True, False]),
    ],
)
def test_numpy_isin(X, refs, expected):
    result = drimosa.numpy_isin(X, refs)
    assert result.dtype == bool
    assert result.tolist() == expected


def test_numpy_isin_wide_array_is_tested_entry_by_entry():
    X = np.arange(12.0).reshape(2, 3, 2)
    X[1, 2, 1] = NAN
    result = drimosa.numpy_isin(X, [NAN, 3.0])
    assert result.shape == (2, 3, 2)
    assert result.sum() == 2 and result[1, 2, 1] and result[0, 1, 1]


@pytest.mark.parametrize(
    "X, refs, error, match",
    [
        (np.array([]), ["?"], IndexError, None),  # the flattening step can't index an empty array
        (np.array([[1], 2], dtype=object), ["?"], TypeError, "unhashable"),
        (FLOATS, [["?"]], TypeError, "unhashable"),
    ],
)
def test_numpy_isin_errors(X, refs, error, match):
    with pytest.raises(error, match=match):
        drimosa.numpy_isin(X, refs)


def test_object_arrays_of_anything_do_not_crash():
    X = np.empty(6, dtype=object)
    X[:] = [object(), pd.NaT, pd.NA, 1 + 0j, b"?", np.datetime64("NaT")]
    assert drimosa.numpy_isin(X, ["?", NAN]).tolist() == [False, True, True, False, False, True]
    assert drimosa.numpy_isin(X, [b"?"]).tolist() == [False, False, False, False, True, False]


def test_indicator_mask():
    assert drimosa.indicator_mask({1, "a"}, np.array([])).dtype == bool
    assert drimosa.indicator_mask({1, "a"}, np.array([])).shape == (0,)
    assert drimosa.indicator_mask({"a"}, np.array([["a", "b"], ["c", "a"]])).tolist() == [[True, False], [False, True]]
    assert drimosa.indicator_mask([2, 3], [1, 2, 3]).tolist() == [False, True, True]  # any container
    assert drimosa.indicator_mask({2**53 + 1}, np.array([2**53 + 1, 2**53], dtype=np.int64)).tolist() == [True, False]
    assert drimosa.indicator_mask({2**53 + 1}, np.array([2.0**53])).tolist() == [False]  # ints compare exactly
    with pytest.raises(TypeError, match="requires string as left operand"):
        drimosa.indicator_mask("abc", np.array([1.0]))


def test_declared_signatures():
    assert str(inspect.signature(drimosa.numpy_isin)) == "(X, values_reference_list, debug=False)"
    assert str(inspect.signature(drimosa.indicator_mask)) == "(reference_set: 'set', l)"
    assert str(inspect.signature(drimosa.numpy_compute_missing_indicator)) == (
        "(X, missing_values_list, stop_at_one_missing_value_flag=False, debug=False)"
    )


@pytest.mark.parametrize("rows, shown", [(80, 50), (10, 10)])
def test_numpy_isin_debug_records(caplog, rows, shown):
    X = np.arange(rows, dtype=float)
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        drimosa.numpy_isin(X, ["?", NAN], debug=True)
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Starting numpy_isin(): Starting\n X column: " + str(X[list(range(shown))]) + "\n"
    assert messages[1] == str(X[list(range(shown))])
    assert messages[2] == str({"?"})
    assert messages[3].startswith("Ending numpy_isin(): Ending, elapsed time (s)")
    float(messages[3].rsplit(")", 1)[1])


def test_numpy_isin_debug_needs_a_shape():
    with pytest.raises(AttributeError):
        drimosa.numpy_isin([1.0], [NAN], debug=True)


class TestMissingIndicator:
    def test_float_column(self):
        cum, masks, found = drimosa.numpy_compute_missing_indicator(FLOATS, MARKERS)
        assert cum.tolist() == [False, True, False]
        assert len(masks) == 1 and masks[0] is cum
        assert len(found) == 1 and found[0] is MARKERS[3]

    @pytest.mark.parametrize(
        "stop, cum, found", [(False, [False, True, True, False], ["?", "-"]), (True, [False, True, False, False], ["?"])]
    )
    def test_string_column(self, stop, cum, found):
        X = np.array(["word", "?", "-", "other"])
        result = drimosa.numpy_compute_missing_indicator(X, MARKERS, stop_at_one_missing_value_flag=stop)
        assert result[0].tolist() == cum
        assert result[2] == found
        assert [m.tolist() for m in result[1]] == [(X == f).tolist() for f in found]

    def test_object_column_finds_none_and_nan_with_the_nan_marker(self):
        X = np.array(["a", None, NAN, "", 3], dtype=object)
        cum, masks, found = drimosa.numpy_compute_missing_indicator(X, list(MARKERS))
        assert cum.tolist() == [False, True, True, True, False]
        assert found == ["", MARKERS[3]]

    @pytest.mark.parametrize("markers", [MARKERS, []])
    def test_nothing_found(self, markers):
        cum, masks, found = drimosa.numpy_compute_missing_indicator(np.array([1.0, 2.0, 3.0]), markers)
        assert cum.dtype == bool and cum.tolist() == [False] * 3
        assert isinstance(masks, list) and len(masks) == 3 and all(m is np.False_ for m in masks)
        assert found == []

    def test_two_dimensional_input_counts_rows_when_nothing_found(self):
        cum, masks, _ = drimosa.numpy_compute_missing_indicator(np.ones((4, 3)), MARKERS)
        assert cum.shape == (4,) and len(masks) == 4

    @pytest.mark.parametrize("markers", [None, 3])
    def test_markers_must_be_iterable(self, markers):
        with pytest.raises(TypeError):
            drimosa.numpy_compute_missing_indicator(FLOATS, markers)

    def test_debug_records(self, caplog):
        X = np.array(["a", "?", "-"])
        with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
            drimosa.numpy_compute_missing_indicator(X, ["?", "x"], debug=True)
        mine = [r.getMessage() for r in caplog.records if "numpy_compute_missing_indicator" in r.getMessage()]
        assert mine[0] == "numpy_compute_missing_indicator(): Column: " + str(X[[0, 1, 2]]) + "\n\n"
        assert mine[1] == "\n\nnumpy_compute_missing_indicator():Checking for missing_value=?"
        assert mine[2].startswith("numpy_compute_missing_indicator():missing_value=? found: True\n"
                                  "elapsed_time: numpy_isin_elapsed_end(s): ")
        assert mine[4].startswith("numpy_compute_missing_indicator():missing_value=x found: False\n")
        # numpy_isin is not asked to log
        assert not any(r.getMessage().startswith("Starting numpy_isin") for r in caplog.records)

    def test_debug_record_skipped_for_the_stopping_marker(self, caplog):
        with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
            drimosa.numpy_compute_missing_indicator(np.array(["?"]), ["?"], stop_at_one_missing_value_flag=True, debug=True)
        assert not any(" found: " in r.getMessage() for r in caplog.records)

    def test_markers_are_tested_through_the_module_numpy_isin(self, monkeypatch):
        calls = []
        real = drimosa.numpy_isin
        monkeypatch.setattr(drimosa, "numpy_isin", lambda X, refs: calls.append(refs) or real(X, refs))
        drimosa.numpy_compute_missing_indicator(FLOATS, ("?", NAN))
        assert calls[0] == ["?"] and len(calls) == 2
