"""Hemlarn: listed missing-value markers are replaced by a filling value."""
import math

import numpy as np
import pytest
from checks import same

from kestrix_libs.transformers.exportable import hemlarn
from kestrix_libs.transformers.exportable.hemlarn import Hemlarn

NAN = float("nan")


def assert_cells(Y, expected):
    assert Y.dtype == object and Y.shape == np.shape(expected)
    for got, want in zip(Y.ravel().tolist(), np.array(expected, dtype=object).ravel().tolist()):
        assert same(got, want) and type(got) is type(want), (got, want)


def test_constructor_normalises_none():
    with pytest.raises(TypeError, match="missing_values"):
        Hemlarn()
    with pytest.raises(TypeError):
        Hemlarn([1], 0, 2)
    assert Hemlarn(["?"]).filling_values is hemlarn.np.nan
    est = Hemlarn(None, None)
    assert est.missing_values == [] and Hemlarn(None).missing_values is not est.missing_values
    assert math.isnan(est.filling_values)
    markers = [-1]
    assert Hemlarn(markers, "x").missing_values is markers
    assert "reference list of missing values" in Hemlarn.__doc__
    assert "\n    replaces missing values with a special value" in Hemlarn.__doc__


@pytest.mark.parametrize("markers", [None, []])
def test_no_markers_return_the_input_itself(markers):
    X = np.array([[1, 2]], dtype=np.int32)
    Y = Hemlarn(markers).transform(X)
    assert Y is X and Y.dtype == np.int32


@pytest.mark.parametrize("X, markers, fill, expected", [
    ([[1.0, NAN], [-1.0, 2.0]], [-1.0, NAN], 0, [[1.0, 0.0], [0.0, 2.0]]),
    ([[1.0, NAN], [-1.0, 2.0]], [-1.0], 0, [[1.0, NAN], [0.0, 2.0]]),
    ([[NAN, 1.0], [2.0, NAN]], [NAN], 0, [[0.0, 1.0], [2.0, 0.0]]),
    (np.array([["a", None], ["?", NAN]], dtype=object), ["?", NAN], "M", [["a", "M"], ["M", "M"]]),
    (np.array([["a", None], ["?", NAN]], dtype=object), ["?"], "M", [["a", None], ["M", NAN]]),
    (np.array([[-1, -1], [3, 4]]), [[-1], ["?"]], 0, [[0, -1], [3, 4]]),
    (np.array([[-1, 2]]), [-1], None, [[NAN, 2.0]]),
], ids=["example", "no-nan-marker", "nan-only", "object-null-marker", "object-no-null-marker", "per-column",
        "int-with-nan-fill"])
def test_replacement(X, markers, fill, expected):
    X = np.asarray(X)
    before = X.copy()
    assert_cells(Hemlarn(markers, fill).transform(X), expected)
    assert X.dtype == before.dtype and all(same(a, b) for a, b in zip(X.ravel().tolist(), before.ravel().tolist()))


def test_too_few_per_column_lists_fail_after_the_start_line(monkeypatch):
    lines = []
    monkeypatch.setattr(hemlarn, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    with pytest.raises(IndexError):
        Hemlarn([[-1], ["?"]]).transform(np.zeros((2, 3)))
    assert lines == ["Hemlarn: Starting transform(2x3)"]


def test_parameters_are_read_at_each_call():
    X = np.array([[1.0, 2.0]])
    est = Hemlarn([1.0], 0.0)
    assert_cells(est.transform(X), [[0.0, 2.0]])
    est.set_params(missing_values=[2.0], filling_values=None)
    assert est.filling_values is None  # set_params does not normalise
    assert_cells(est.transform(X), [[1.0, None]])
