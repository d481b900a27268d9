import logging

import numpy as np
import pytest

from kestrix_libs.utils import drimosa

import drimosa_reference as ref
from checks import outcome, road_taken

NAN = np.nan


@pytest.fixture
def float2str(monkeypatch):
    """The string fallback calls the module's numpy_column_float2str; supply the
    plain rendering where this build doesn't carry it."""
    if not hasattr(drimosa, "numpy_column_float2str"):
        monkeypatch.setattr(drimosa, "numpy_column_float2str", ref.numpy_column_float2str, raising=False)


def letters():
    return np.array(["b", NAN, "a", "?"], dtype=object)


def test_signature():
    assert drimosa.get_unique_values.__annotations__ == {"y": "np.ndarray"}
    assert drimosa.get_constant_column_indices_missingvalues.__doc__.splitlines() == [
        "Returns the constant column indices of a numpy array and the non-constant ones if reverse_flag=True",
        ":param X: input array",
        ":param missing_values_reference_list: missing values in input array",
        ":param reverse_flag: if True, the non-constant column indices are returned",
        ":return:",
    ]


def test_exclusions(caplog):
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        assert drimosa.get_unique_values(letters(), ["?", NAN]).tolist() == ["a", "b"]
        values, counts = drimosa.get_unique_values(letters(), ["?", NAN], return_counts=True)
    assert values.tolist() == ["a", "b"] and counts.tolist() == [1, 1]
    assert caplog.records == []


@pytest.mark.parametrize("exclusion", [None, []])
def test_string_fallback(caplog, float2str, exclusion):
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        result = drimosa.get_unique_values(letters(), exclusion)
    assert result.tolist() == ["?", "a", "b", "nan"]
    (record,) = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage().endswith("not supported between instances of 'float' and 'str', Converting to string column")


def test_slow_fallback_rewrites_the_callers_array(float2str):
    y = np.array(["x", 3.0, NAN, None, 2.5], dtype=object)
    result = drimosa.get_unique_values(y, fast_str_conversion_flag=False)
    assert result.tolist() == ["2.5", "3", "?", "x"]
    assert y.tolist() == ["x", "3", "?", "?", "2.5"]


def test_other_failures_go_through_vrx_raise_exception(caplog):
    y = np.array([1, None, 2], dtype=object)
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        with pytest.raises(Exception) as info:
            drimosa.get_unique_values(y)
    assert type(info.value) is Exception
    text = info.value.args[0]
    assert text.startswith("Exception raised!\nTraceback (most recent call last):")
    assert text.endswith("TypeError: '<' not supported between instances of 'NoneType' and 'int'\n\nExiting ...")
    assert [r.getMessage() for r in caplog.records] == [text]
    assert isinstance(info.value.__context__, TypeError)


def test_indices_count_after_the_exclusion():
    y = np.array(["?", "?", "b", "a", "b"], dtype=object)
    values, index, inverse, counts = drimosa.get_unique_values(y, ["?"], True, True, True)
    assert values.tolist() == ["a", "b"]
    assert index.tolist() == [1, 0] and inverse.tolist() == [1, 0, 1] and counts.tolist() == [1, 2]


@pytest.mark.parametrize(
    "y, flags",
    [
        (np.array(["b", "a", "b", "c", "é", ""], dtype=object), (True, True, True)),
        (np.array(["b", "a", "b"], dtype=object), (False, True, False)),
        (np.array([[3.0, 1.0], [NAN, 1.0]]), (True, False, True)),
        (np.array([], dtype=object), (True, True, True)),
        (np.array(["b", np.str_("a"), "a"], dtype=object), (True, False, False)),
    ],
)
def test_same_form_as_numpy_unique(y, flags):
    got, want = drimosa.get_unique_values(y, None, *flags), np.unique(y, *flags)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype
        np.testing.assert_array_equal(g, w)
        assert [type(v) for v in g.tolist()] == [type(v) for v in w.tolist()]


_rng = np.random.default_rng(5)


# Flat 8-byte integers are sorted natively and cut to their distinct values:
# the ends of each kind, uint64 past int64's top, a strided view, one value.
@pytest.mark.parametrize("y", [
    np.array([np.iinfo(np.int64).max, -1, np.iinfo(np.int64).min, 0, -1, 7]),
    _rng.integers(-2**62, 2**62, 50_000).repeat(2),
    _rng.integers(0, 2**64 - 1, 40_000, dtype=np.uint64, endpoint=True),
    np.array([2**63, 1, 2**64 - 1, 2**63, 0], dtype=np.uint64),
    _rng.integers(0, 1000, 9000)[::3],
    np.array([5]),
], ids=["int64 ends", "spread, twice", "uint64 spread", "uint64 ends", "strided", "one"])
def test_wide_integers_match_numpy_unique(y):
    with road_taken(drimosa, "unique 8-byte integers"):
        got = drimosa.get_unique_values(y)
    want = np.unique(y)
    assert got.dtype == want.dtype and got.flags.owndata
    np.testing.assert_array_equal(got, want)


# The inverse of a 2-D y is flat on every numpy, as numpy 1 gives it (numpy 2's has y's shape),
# on the road of text cells and on numpy's road alike.
@pytest.mark.parametrize("y, inverse", [
    (np.array([[2, 1], [1, 2]]), [1, 0, 0, 1]),
    (np.array([["b"], ["a"]], dtype=object), [1, 0]),
    (np.array([[[NAN]]]), [0]),
])
@pytest.mark.parametrize("index", [False, True])
def test_inverse_of_a_table_is_flat(y, inverse, index):
    got = drimosa.get_unique_values(y, None, index, True, True)
    assert got[2 if index else 1].tolist() == inverse


class TestConstantColumns:
    X = np.array([[1.0, 2.0, NAN, 5.0], [1.0, 3.0, NAN, NAN], [1.0, 2.0, NAN, 5.0]])

    @pytest.mark.parametrize(
        "missing, reverse, expected",
        [
            ([NAN], False, [0, 3]),
            ([NAN], True, [1, 2]),
            (None, False, [0, 2]),  # without markers NaN is a value, and numpy's unique keeps one
            (None, True, [1, 3]),
        ],
    )
    def test_table(self, missing, reverse, expected):
        assert drimosa.get_constant_column_indices_missingvalues(self.X, missing, reverse) == expected

    @pytest.mark.parametrize(
        "X, reverse, expected",
        [
            (np.array([7, 7, 7]), False, [0]),
            (np.array([7, 7, 7]), True, []),
            (np.empty((3, 0)), False, []),
            (np.empty((3, 0)), True, []),
            (np.array([["a"], ["a"]], dtype=object), False, [0]),
        ],
    )
    def test_shapes(self, X, reverse, expected):
        assert drimosa.get_constant_column_indices_missingvalues(X, reverse_flag=reverse) == expected

    def test_one_column_table_is_examined_whole(self, monkeypatch):
        seen = []
        real = drimosa.get_unique_values
        monkeypatch.setattr(drimosa, "get_unique_values", lambda y, exclusion_list: seen.append(y) or real(y, exclusion_list))
        X = np.array([[1.0], [1.0]])
        assert drimosa.get_constant_column_indices_missingvalues(X) == [0]
        assert seen[0] is X

    @pytest.mark.parametrize("X, error", [([1, 2], AttributeError), (np.array(3.0), IndexError)])
    def test_errors(self, X, error):
        with pytest.raises(error):
            drimosa.get_constant_column_indices_missingvalues(X)


# ---------------------------------------------------------------------------
# Text columns: distinct values by text, whether cells share one object per
# string (read_csv) or are each their own object (.astype(object)).
# ---------------------------------------------------------------------------
WORDS = ["b", "a", "", "?", "-", "é", "日本", "\U0001f600x", "a\x00", "abcdefghij" * 3, "abcdefghij" * 3 + "k"]


def text_column(rng, n, cells, own):
    y = np.empty(n, dtype=object)
    y[:] = [cells[i] for i in rng.integers(0, len(cells), n)]
    if own:  # a new str object per cell, equal in text
        y[:] = [c if not isinstance(c, str) else "".join(["", c, ""]) if not c else (c + "!")[:-1] for c in y]
    return y


@pytest.mark.parametrize("own", [False, True])
@pytest.mark.parametrize(
    "cells, exclusion",
    [
        (WORDS, None),
        (WORDS, ["?", "-"]),
        (WORDS + [NAN, None], ["?", NAN]),
        (WORDS + [None], [None, ""]),
        (WORDS + [NAN], ["?"]),  # NaN kept: numpy can't order it, the string fallback runs
        (WORDS + [NAN], ("?", NAN)),  # a tuple matches NaN by identity only
        (WORDS + [3], ["?", NAN]),
        (WORDS + [NAN], ["a\x00", NAN]),  # the markers pass through a numpy str array: "a\x00" becomes "a"
        ([f"w{i}" for i in range(3000)] + ["?"], ["?", NAN]),  # many distinct values
    ],
)
def test_text_columns_match_numpy_unique(float2str, own, cells, exclusion):
    rng = np.random.default_rng(len(cells))
    for n in (1, 7, 5000):
        y = text_column(rng, n, cells, own)
        for flags in [(False, False, False), (True, True, True), (False, True, False)]:
            got = outcome(drimosa.get_unique_values, y.copy(), exclusion, *flags)
            want = outcome(ref.get_unique_values, y.copy(), exclusion, *flags)
            if want[1] is not None:
                assert got[1] == want[1]
                continue
            got, want = got[0], want[0]
            for g, w in zip(got, want) if isinstance(want, tuple) else [(got, want)]:
                assert g.dtype == w.dtype and g.tolist() == w.tolist()
