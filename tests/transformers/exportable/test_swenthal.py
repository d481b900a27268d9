"""Swenthal: columns or rows rearranged after a list of indices; always a copy."""
import numpy as np
import pytest

from kestrix_libs.transformers.exportable import swenthal
from kestrix_libs.transformers.exportable.swenthal import Swenthal

ABC = np.array([["a", "b", "c"], ["a1", "b1", "c1"], ["a2", "b2", "c2"]], dtype=object)


def test_defaults_and_copy():
    est = Swenthal()
    assert est.get_params() == {"permutation_indices": [], "axis": 0}
    assert Swenthal().permutation_indices is not est.permutation_indices
    Y = est.transform(ABC)
    assert Y is not ABC and np.array_equal(Y, ABC)
    perm = (1, 0)
    assert Swenthal(perm, 1.0).permutation_indices is perm
    with pytest.raises(TypeError):
        Swenthal([], 0, 1)
    assert "\n    Rearranges columns or rows of a numpy array based on a list of indices\n" in Swenthal.__doc__


@pytest.mark.parametrize("indices, axis, columns, rows", [
    ([2, 0, 1], 0, [1, 2, 0], [0, 1, 2]),
    ([2, 0, 1], 1, [0, 1, 2], [1, 2, 0]),
    ([2, 0, 1], 0.0, [1, 2, 0], [0, 1, 2]),
    ([2, 0, 1], True, [0, 1, 2], [1, 2, 0]),
    ([2, 0, 1], 2, [0, 1, 2], [0, 1, 2]),
    ([1, 0], 0, [1, 0], [0, 1, 2]),
    ([20, 10], 0, [1, 0], [0, 1, 2]),
    ((2, 0, 1), 0, [1, 2, 0], [0, 1, 2]),
    # An index array is taken like the equal list.
    (np.array([2, 0, 1]), 0, [1, 2, 0], [0, 1, 2]),
    (np.array([1]), 1, [0, 1, 2], [0]),
])
def test_rearrangement(indices, axis, columns, rows):
    Y = Swenthal(indices, axis).transform(ABC)
    np.testing.assert_array_equal(Y, ABC[rows][:, columns])
    assert Y.dtype == ABC.dtype


@pytest.mark.parametrize("X", [np.arange(6).reshape(2, 3), np.arange(6.0).reshape(2, 3)])
def test_dtype_is_kept(X):
    Y = Swenthal([2, 1, 0]).transform(X)
    assert Y.dtype == X.dtype
    np.testing.assert_array_equal(Y, X[:, ::-1])


def test_shorter_list_keeps_the_input_counts_in_the_end_line(monkeypatch):
    lines = []
    monkeypatch.setattr(swenthal, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    assert Swenthal([1, 0]).transform(ABC).shape == (3, 2)
    assert lines == ["Swenthal: Starting transform(3x3)", "Swenthal: Ending transform(3x3)\n"]


def test_too_long_list_fails_after_the_start_line(monkeypatch):
    lines = []
    monkeypatch.setattr(swenthal, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    with pytest.raises(IndexError):
        Swenthal([0, 1, 2, 3]).transform(ABC)
    assert lines == ["Swenthal: Starting transform(3x3)"]


def test_parameters_are_read_at_each_call():
    est = Swenthal([1, 0, 2]).fit(ABC)
    assert est.n_features_in_ == 3
    est.set_params(permutation_indices=[2, 1, 0], axis=None)
    assert est.axis is None  # set_params does not normalise; the kernel takes None as 0
    np.testing.assert_array_equal(est.transform(ABC), ABC[:, ::-1])
