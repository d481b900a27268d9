"""transform skips scikit-learn's input check only where it would surely pass:
the same inputs are refused with the same error as check_array gives, and a
rebound check_array is still called."""
import numpy as np
import pytest
from checks import MATRIX_LAYOUTS, layout, outcome, road_taken
from sklearn.utils import check_array
from sklearn_forms import FINITE

from kestrix_libs.transformers.exportable import fennow, hemlarn, jostrel, nustrel, plumvey, quimbal, swenthal, thornel
from kestrix_libs.transformers.exportable import trelland
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer


def layouts(a):
    return {how: layout(a, how) for how in MATRIX_LAYOUTS}


def check_error(X):
    return outcome(check_array, X, accept_sparse=True, dtype=None, **{FINITE: "allow-nan"},
                   ensure_min_samples=1, ensure_min_features=1)[1]


def transform_error(X):
    # Switched off, Jostrel neither asserts nor works: the check is all it does.
    Y, error = outcome(Jostrel([0], activate_flag=False).transform, X)
    assert error or Y is X
    return error


# Positions of one bad cell in a 37 x 11 array: first, last, at and around
# the edges of 16-, 32-, 64- and 128-wide vector blocks, and in the scalar tail.
CELLS = [0, 15, 16, 31, 32, 33, 63, 64, 127, 128, 200, 383, 384, 391, 400, 406]


@pytest.mark.parametrize("dtype", ["float64", "float32", ">f8", "float16"])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan, 1e38, -0.0])
@pytest.mark.parametrize("cell", CELLS)
def test_refused_exactly_where_check_array_refuses(dtype, value, cell):
    base = np.arange(37 * 11, dtype=np.float64).reshape(37, 11) / 7
    base.flat[cell] = value
    with np.errstate(over="ignore"):
        base = base.astype(dtype)
    for name, X in layouts(base).items():
        # where the check surely passes it is skipped: plain floats without infinities
        plain = X.dtype in (np.float64, np.float32, np.float16) and X.dtype.isnative and not np.isinf(X).any()
        with road_taken(jostrel, "check skipped", taken=plain):
            assert transform_error(X) == check_error(X), (name, dtype, value, cell)


@pytest.mark.parametrize("X", [
    np.zeros((0, 3)), np.zeros((3, 0)), np.zeros(3), np.zeros((2, 2, 2)), np.array(1.0),
    np.array([[1, 2]], dtype=np.int64), np.array([[True, False]]), np.array([[1 + 1j]]),
    np.array([["a", "b"]], dtype=object), np.array([[1.0, np.inf]], dtype=object), np.matrix([[1.0]]),
    np.ma.masked_array([[1.0, np.inf]]), np.empty((0, 2), dtype=object), np.empty((2, 0), dtype="U1"),
    np.array([["a"]], dtype=object).view(np.ma.MaskedArray),
], ids=repr)
def test_odd_inputs_meet_the_same_check(X):
    assert transform_error(X) == check_error(X)


@pytest.mark.parametrize("X", [
    np.array([["a", None], [np.nan, 1.5]], dtype=object), np.array([[1.0, np.inf]], dtype=object),
    np.array([["a", "b"]]), np.array([[b"a"]]), np.array([["a", "b"], ["c", "d"]], dtype=object).T,
], ids=repr)
def test_object_and_text_arrays_skip_the_check(X):
    # With dtype=None and "allow-nan" check_array converts and inspects none of their cells.
    assert check_error(X) is None
    with road_taken(jostrel, "check skipped"):
        assert transform_error(X) is None


def test_a_rebound_check_array_is_called(monkeypatch):
    calls = []
    monkeypatch.setattr(quimbal, "check_array", lambda X, **kw: calls.append(kw))
    X = np.ones((3, 2))
    assert QuimbalTransformer().transform(X) is X
    assert calls == [dict(accept_sparse=True, dtype=None, **{FINITE: "allow-nan"}, ensure_min_samples=1,
                          ensure_min_features=1)]


# Each transformer's own copy of the check (a plain X skips it), against the
# same call with check_array rebound, which is then called.
@pytest.mark.parametrize("module, make", [
    (fennow, lambda: fennow.Fennow("mean", np.nan)),
    (hemlarn, lambda: hemlarn.Hemlarn([np.nan])),
    (nustrel, lambda: nustrel.Nustrel()),
    (plumvey, lambda: plumvey.Plumvey("ordinal", "auto", np.float64, "error")),
    (quimbal, lambda: QuimbalTransformer()),
    (swenthal, lambda: swenthal.Swenthal(np.array([2, 0, 1]), 0)),  # an array: not the prepared permutation
    (thornel, lambda: thornel.thornel()),
    (trelland, lambda: trelland.Trelland("mean", np.nan)),
], ids=lambda v: getattr(v, "__name__", "").rpartition(".")[2] or None)
def test_plain_input_skips_each_transformers_check(module, make, monkeypatch):
    X = np.arange(12, dtype=np.float64).reshape(4, 3) / 7
    with road_taken(module, "check skipped"):
        got = make().fit(X).transform(X)
    monkeypatch.setattr(module, "check_array", lambda X, **kw: check_array(X, **kw))
    with road_taken(module, "check skipped", taken=False):
        want = make().fit(X).transform(X)
    np.testing.assert_array_equal(got, want)
