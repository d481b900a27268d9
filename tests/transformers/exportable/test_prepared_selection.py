"""Jostrel and Swenthal make their selection in the same pass as the input
check where they can: what they return, raise, log and set equals what the
generic road gives (the kernel rebound to a wrapper turns the fused road off)."""
import logging

import numpy as np
import pytest
from checks import MATRIX_LAYOUTS, layout, outcome, road_taken

from kestrix_libs.transformers.exportable import jostrel, swenthal
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.swenthal import Swenthal


def make(dtype, how, bad=None, shape=(300, 6)):
    X = (np.arange(shape[0] * shape[1]).reshape(shape) % 13 - 4).astype(np.float64) / 2
    X.flat[7 % X.size], X.flat[11 % X.size] = np.nan, -0.0
    if bad is not None:
        X.flat[bad % X.size] = np.inf
    if np.dtype(dtype).kind != "f":
        X = np.nan_to_num(X, posinf=9)
    return layout(X.astype(dtype), how)


def observed(est, X, caplog):
    caplog.clear()
    Y, error = outcome(est.transform, X)
    result = error or (Y.dtype, Y.shape, Y.strides, Y.base is None, Y.tobytes(order="A"), Y is X)
    logs = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    return result, logs, dict(vars(est))


def both_roads(module, kernel_name, est, X, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    fast = observed(est, X, caplog)
    real = getattr(module, kernel_name)
    with monkeypatch.context() as m:
        m.setattr(module, kernel_name, lambda *a, **k: real(*a, **k))
        slow = observed(est, X, caplog)
    assert fast == slow


@pytest.mark.parametrize("module, kernel_name, make_est, road", [
    (jostrel, "numpy_select_columns", lambda: Jostrel([5, 0, 5]), "prepared selection"),
    (swenthal, "swenthal", lambda: Swenthal([3, 1, 0, 2, 5, 4], 0), "prepared permutation"),
])
def test_plain_calls_take_the_prepared_road(module, kernel_name, make_est, road, caplog, monkeypatch):
    X = make("float64", "plain")
    with road_taken(module, road), road_taken(module, "prepared check"):
        both_roads(module, kernel_name, make_est(), X, caplog, monkeypatch)


class Index(np.int64):
    """A numpy integer of a class made in Python: its __index__ is its own."""

    def __index__(self):
        return 0


@pytest.mark.parametrize("idx", [
    list(np.flatnonzero([1, 0, 1, 1, 0, 1])),
    list(np.argsort([0.3, 0.1, 0.7, 0.2, 0.9, 0.5])),
    [np.uint8(5), np.int16(-2), 1, np.int32(5)],
], ids=["flatnonzero", "argsort", "mixed"])
def test_jostrel_takes_numpy_integer_positions_on_the_prepared_road(idx, caplog, monkeypatch):
    X = make("float64", "plain")
    with road_taken(jostrel, "prepared selection"):
        Y = Jostrel(idx).transform(X)
    plain = X[:, idx]
    assert (Y.dtype, Y.shape, Y.strides, Y.tobytes(order="A")) == \
        (plain.dtype, plain.shape, plain.strides, plain.tobytes(order="A"))
    both_roads(jostrel, "numpy_select_columns", Jostrel(idx), X, caplog, monkeypatch)


# Infinite cells: none, first, last of the first 128-row block, first of the
# second, in the short last block.
BAD = [None, 0, 128 * 6 - 1, 128 * 6, 1795]


@pytest.mark.parametrize("dtype", ["float64", "float32", ">f8", "int64", "bool"])
@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
@pytest.mark.parametrize("bad", BAD)
def test_jostrel_roads_agree(dtype, how, bad, caplog, monkeypatch):
    X = make(dtype, how, bad)
    for idx in ([5, 0, 5], [-1, 2], [0], list(range(6)), [True, 2], [np.int64(1)], [6], [0, -7], [1.0], (1, 2),
                [np.int64(6)], [np.int8(-7)], [np.uint64(2**63)], [np.True_, 1], [Index(3), 2]):
        for fitted in (False, True):
            est = Jostrel(idx)
            if fitted:
                est.fit(X[:, :5])  # a count transform refuses
            both_roads(jostrel, "numpy_select_columns", est, X, caplog, monkeypatch)


@pytest.mark.parametrize("dtype", ["float64", "float32", ">f8", "int32"])
@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
@pytest.mark.parametrize("bad", BAD)
def test_swenthal_roads_agree(dtype, how, bad, caplog, monkeypatch):
    X = make(dtype, how, bad)
    perms = ([3, 1, 0, 2, 5, 4], [np.int64(2), 0, 1], [2, 2, 0, 1, 1, 0], [0, 1, 2, 3, 4, 5, 6], [-1, 3], [],
             np.array([1, 0]), [1.5, 0])
    for perm in perms:
        for axis in (0, None, 1, False):
            both_roads(swenthal, "swenthal", Swenthal(perm, axis), X, caplog, monkeypatch)


# Rows of 18 float64s: four columns' groups through a transpose, two columns
# and three rows past them. An infinity in a group (beside a NaN in the same
# row's vector), in the last columns, in the last rows, or none.
@pytest.mark.parametrize("bad", [None, 1, 4 * 18 + 2, 18 * 18 - 1, 300 * 18 + 5, 303 * 18 - 1])
@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
def test_wide_float64_rows_check_every_cell(bad, how, caplog, monkeypatch):
    X = make("float64", "plain", bad, shape=(303, 18))
    if bad is not None:
        X.flat[bad - 1 if bad % 18 else bad + 1] = np.nan
    X = layout(X, how)
    # The check's own road reads C-ordered rows only.
    transposed = jostrel._simd_level() != "scalar" and X.flags.c_contiguous
    with road_taken(jostrel, "column take: float64 rows transposed", transposed):
        both_roads(jostrel, "numpy_select_columns", Jostrel([17, 0, 5, 17]).fit(X), X, caplog, monkeypatch)
    both_roads(swenthal, "swenthal", Swenthal(list(range(18))[::-1]).fit(X), X, caplog, monkeypatch)
    if bad is not None:
        with pytest.raises(ValueError):
            Jostrel([0]).fit(X).transform(X)
