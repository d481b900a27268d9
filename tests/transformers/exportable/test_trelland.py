"""Trelland: numeric imputation with entirely missing columns put back as zeros."""
import contextlib
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from checks import answer, road_taken
from sklearn.impute import SimpleImputer

from kestrix_libs.transformers.exportable import trelland
from kestrix_libs.transformers.exportable.trelland import Trelland, is_all_missing

nan = np.nan


def with_missing_columns(cols, missing, rows=4):
    X = np.arange(rows * cols, dtype=float).reshape(rows, cols)
    X[1, 0] = nan
    X[:, missing] = nan
    return X


@pytest.mark.parametrize("missing", [[1], [0, 1], [1, 3], []])
def test_entirely_missing_columns_come_back_as_zeros(missing):
    X = with_missing_columns(5, missing)
    est = Trelland("mean", nan).fit(X)
    assert est.bad_columns == missing
    Xt = X.copy()
    Xt[:, missing] = 7.0  # whatever the column holds at transform time
    Y = est.transform(Xt)
    assert Y.shape == X.shape
    np.testing.assert_array_equal(Y[:, missing], 0.0)
    kept = [c for c in range(5) if c not in missing]
    expected = SimpleImputer(strategy="mean").fit(X).transform(Xt)
    np.testing.assert_array_equal(Y[:, kept], expected)


def test_constant_strategy_keeps_every_column_and_records_nothing():
    # scikit-learn 1.8 drops a column all missing at fit unless asked to keep it
    # (1.6 and 1.7 warn that it will): the wrapper fills it with 0 on every release.
    X = with_missing_columns(3, [1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = Trelland("constant", nan).fit(X)
        Y = est.transform(X)
    assert not hasattr(est, "bad_columns")
    np.testing.assert_array_equal(Y, [[0.0, 0.0, 2.0], [0.0, 0.0, 5.0], [6.0, 0.0, 8.0], [9.0, 0.0, 11.0]])
    np.testing.assert_array_equal(Y, SimpleImputer(strategy="constant", keep_empty_features=True).fit_transform(X))


def test_constant_strategy_changed_later_leaves_no_kept_empty_column_behind():
    X = with_missing_columns(3, [1])
    est = Trelland("constant", nan).fit(X)
    est.set_params(strategy="mean").fit(X)
    assert est.bad_columns == [1]
    np.testing.assert_array_equal(est.transform(X), Trelland("mean", nan).fit(X).transform(X))
    np.testing.assert_array_equal(est.transform(X)[:, 1], 0.0)


def test_integer_input_comes_back_as_floats_and_is_left_alone():
    X = np.array([[1, 2], [3, 4]])
    Y = Trelland("median", -1).fit(X).transform(X)
    assert Y.dtype == np.float64
    np.testing.assert_array_equal(Y, X)
    off = Trelland("median", -1, activate_flag=False).fit(X)
    assert off.transform(X) is X and not hasattr(off, "bad_columns")


@pytest.mark.parametrize("copies", [True, False])
def test_caller_array_is_never_written(copies):
    X = with_missing_columns(3, [])
    before = X.copy()
    est = Trelland("mean", nan).fit(X)
    est.imputer.copy = copies  # without the imputer's own copy, the float copy protects X
    Y = est.transform(X)
    assert Y is not X and not np.isnan(Y).any()
    np.testing.assert_array_equal(X, before)


def test_parameters_changed_later_reach_the_column_test_and_the_imputer():
    X = with_missing_columns(3, [1])
    est = Trelland("mean", nan, copy=False, verbose=3)
    assert est.get_params() == {"activate_flag": True, "missing_values": est.missing_values, "strategy": "mean"}
    assert est.imputer.get_params()["copy"] is True  # ignored keywords reach nothing
    imputer = est.imputer
    est.set_params(strategy="constant").fit(X)
    assert est.imputer is imputer and est.imputer.strategy == "constant" and not hasattr(est, "bad_columns")
    np.testing.assert_array_equal(est.transform(X), Trelland("constant", nan).fit(X).transform(X))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
@pytest.mark.parametrize("missing", [[], [0], [1, 4], [0, 1, 2, 3, 4]])
def test_nan_marker_finds_the_columns_of_the_column_test_in_one_walk(dtype, layout, missing):
    X = with_missing_columns(5, missing, rows=6).astype(dtype)
    X[5, 2] = nan  # a NaN only in the last row
    X = {"C": X, "F": np.asfortranarray(X), "strided": np.repeat(X, 2, axis=1)[::2, ::2]}[layout]
    with road_taken(trelland, "bad columns in one walk"):
        fast = Trelland("mean", nan).fit(X).bad_columns
    # A float subclass as the marker takes the column test of each column.
    with road_taken(trelland, "bad columns in one walk", False):
        generic = Trelland("mean", np.float64(nan)).fit(X).bad_columns
    assert fast == generic == missing


def test_rebound_column_test_is_called():
    X = with_missing_columns(3, [1])
    calls = []

    def test(column, marker):
        calls.append(marker)
        return False

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(trelland, "is_all_missing", test)
        with road_taken(trelland, "bad columns in one walk", False):
            assert Trelland("mean", nan).fit(X).bad_columns == []
    assert len(calls) == 3


def test_failing_column_test_keeps_the_earlier_record():
    X = with_missing_columns(3, [2])
    est = Trelland("mean", nan).fit(X)
    est.missing_values = "?"  # each character is tested with isnan
    with pytest.raises(TypeError):
        est.fit(X)
    assert est.bad_columns == [2]


def test_transform_with_strategy_switched_after_a_constant_fit():
    X = with_missing_columns(3, [])
    est = Trelland("constant", nan).fit(X)
    est.strategy = "mean"
    with pytest.raises(AttributeError, match="bad_columns"):
        est.transform(X)


@pytest.mark.parametrize("x, markers, expected", [
    ([], 0, True),
    (np.array([]), nan, True),
    ([0, 0], 0, True),
    ([0, 1], 0, False),
    ([0, 1], [0, 1], True),
    (np.array([nan, 2.0, nan]), [nan, 2], True),
    (np.array([nan, 2.0, 3.0]), [nan, 2], False),
    (np.array([nan, -0.0], dtype=np.float32), [0, nan], True),
    (np.array(["nan", "1"], dtype=object), [1, nan], False),  # "1" is not the number 1
    (np.array(["nan", 1.0], dtype=object), [nan, 1], True),
    ([b"nan", 3], (nan, 3), True),
    (np.arange(4)[::2], [nan, 0, 2], True),
])
def test_is_all_missing(x, markers, expected):
    result = is_all_missing(x, markers)
    assert type(result) is np.bool_ and result == expected


@pytest.mark.parametrize("x, markers, error", [
    ([1.0], [nan, nan], AssertionError),
    (np.array(["nan", "word"], dtype=object), nan, ValueError),
    ([None], [nan], TypeError),
    ([1.0], "?", TypeError),
    ([1.0], [None], TypeError),
])
def test_is_all_missing_errors(x, markers, error):
    with pytest.raises(error):
        is_all_missing(x, markers)


@pytest.mark.parametrize("cells, markers, expected", [
    ([nan, 1.0, np.float64(nan), 1, True], [1, nan], True),
    ([nan, 2.0, "nan", b"1"], [nan, 2.0, 1], False),  # b"1" converts but is not the number 1
    ([nan, -0.0, 0, np.float32(0)], [0.0, nan], True),
    ([nan, 1e300, nan], [nan], False),
])
def test_object_columns_agree_with_the_cell_by_cell_walk(cells, markers, expected):
    column = np.empty(2 * len(cells), dtype=object)
    column[::2] = cells
    column[1::2] = nan
    for x in (column, column[::2], column[::-3]):
        assert is_all_missing(x, markers) == is_all_missing(list(x), markers)
    assert is_all_missing(column, markers) == expected


# Long float64 columns of every layout the vector test reads (contiguous,
# every other element, other strides, backwards), past the first 64 cells it
# looks at alone: all NaN, or one number at the head's edge, inside a step,
# in the tail or last. Each view ends at its buffer's end.
@pytest.mark.parametrize("step", [1, 2, 3, -1, -2])
@pytest.mark.parametrize("n", [72, 73, 80, 200, 1003])
def test_long_nan_columns_of_every_layout(step, n):
    for at in (None, 63, 64, 70, n - 9, n - 8, n - 1):
        buf = np.full(abs(step) * n, nan)
        x = buf[abs(step) - 1::step] if step > 0 else buf[::step]
        assert x.shape == (n,)
        if at is not None:
            x[at] = 0.5
        assert is_all_missing(x, nan) == (at is None), (at, x.strides)
        assert is_all_missing(x, [nan]) == (at is None)


def test_is_all_missing_converts_every_cell_before_answering():
    # A non-missing cell early on does not spare the failing conversion later.
    with pytest.raises(ValueError):
        is_all_missing(np.array([1.0, "word"], dtype=object), nan)


@pytest.mark.parametrize("dtype", ["i1", "u1", "i4", ">i8", "bool", "f2", "f4"])
@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent", "constant"])
def test_integer_bool_and_half_columns_impute_as_float64(dtype, strategy):
    X = (np.arange(40).reshape(10, 4) % 7).astype(dtype)
    if dtype == "bool":
        X[:, 3] = True
    before = X.copy()
    if dtype == "bool" and strategy in ("most_frequent", "constant"):  # the imputer refuses bools there
        with pytest.raises(ValueError, match="dtype bool"):
            Trelland(strategy, nan).fit(X)
        return
    Y = Trelland(strategy, nan).fit(X).transform(X)
    want = SimpleImputer(strategy=strategy).fit(X).transform(X.astype(np.float64))
    assert Y.dtype == np.float64 and np.array_equal(Y, want)
    assert X.dtype == before.dtype and np.array_equal(X, before)


# Every float16 bit pattern but the infinities (and the NaNs, which a marker
# other than NaN refuses), in C order (widened from a table) and in other
# layouts (numpy's astype): the same float64 bits.
@pytest.mark.parametrize("marker", [nan, 7.0])
def test_half_input_widens_as_numpy_does(marker):
    bits = np.arange(65536, dtype=np.uint16)
    bits = bits[(bits & 0x7FFF) != 0x7C00]
    if marker == marker:  # a non-NaN marker: the imputer refuses NaN cells, keep them out
        bits = bits[(bits & 0x7C00) != 0x7C00]
    X = bits.view(np.float16).reshape(-1, 2)
    est = Trelland("constant", marker).fit(X)
    with road_taken(trelland, "float16 widened"):
        Y = est.transform(X)
    with road_taken(trelland, "float16 widened", False):
        Y_f = est.transform(np.asfortranarray(X))
        Y_s = est.transform(np.repeat(X, 2, axis=0)[::2])
    want = SimpleImputer(strategy="constant", missing_values=marker, fill_value=0).fit(X).transform(
        X.astype(np.float64))
    for got in (Y, Y_f, Y_s):
        assert got.dtype == np.float64 and np.array_equal(got.view(np.uint64), want.view(np.uint64))
    assert Y.flags.c_contiguous and Y.flags.writeable and Y.base is None


class IsinSpy:
    """numpy as the module sees it, counting isin calls: the cell-by-cell
    walk makes one per cell, the one-pass roads one at most."""

    def __init__(self):
        self.calls = 0

    def __getattr__(self, name):
        return getattr(np, name)

    def isin(self, *args, **kw):
        self.calls += 1
        return np.isin(*args, **kw)


INTEGER_VALUES = {
    "i1": [[0, 0], [0, 1, 2], [-1, 0]], "u1": [[0, 0], [1, 255]], "i4": [[2, 2, 2], [0, 1]],
    "i8": [[2**53 + 1, 2**53], [2**53 + 1]], ">i8": [[0, 1], [2, 2]], "u8": [[2**64 - 1], [0, 1]],
    "bool": [[True, True], [False, True], [False]],
    "f2": [[nan, nan], [nan, 0.0, -0.0], [nan, 2.5], [0.1, nan], [65504.0, nan], [float("inf")], [2048.0, nan]],
    "f4": [[0.1, nan], [nan, 2.5], [16777216.0]],
    ">f2": [[nan, 2.5], [nan, nan]],
}
# The first five are exact in every dtype here and few: the one-pass road
# answers them. numpy compares a cell with a marker its float type cannot
# hold (or with ten markers or more) in other ways: those take the walk.
INTEGER_MARKERS = [nan, [nan], [nan, 0], [nan, 1, 2.5], [True, nan], [2**53, nan], [nan, 2.0**53], [nan, 0.1],
                   [nan, 65504, float("inf")], [nan, 2049], [nan, 16777217], [nan, 1e300], [nan] + list(range(12))]


@pytest.mark.parametrize("dtype, values", [(d, v) for d, vs in INTEGER_VALUES.items() for v in vs])
def test_integer_bool_and_half_columns_agree_with_the_cell_by_cell_walk(dtype, values, monkeypatch):
    import kestrix_libs.transformers.exportable.trelland as module

    for x in (np.array(values).astype(dtype), np.repeat(np.array(values).astype(dtype), 2)[::-2]):
        for k, markers in enumerate(INTEGER_MARKERS):
            expected = is_all_missing(list(x), markers)  # a list takes the cell-by-cell walk
            spy = IsinSpy()
            monkeypatch.setattr(module, "np", spy)
            # Integer columns go cell by cell only for ten markers or more;
            # float16 ones (native byte order) take the road for the first five.
            others = [m for m in np.atleast_1d(markers) if not np.isnan(m)]
            if x.dtype.kind != "f":
                road, taken = "all missing integer", len(others) < 10
            else:
                road, taken = "all missing float16", x.dtype.isnative and x.itemsize == 2 and k < 5
            with road_taken(module, road, taken) if taken or x.dtype.kind != "f" else contextlib.nullcontext():
                got = is_all_missing(x, markers)
            monkeypatch.setattr(module, "np", np)
            assert type(got) is np.bool_ and got == expected, (dtype, values, markers)
            if k < 5:
                assert spy.calls <= 1, "the cell-by-cell walk ran"
    assert is_all_missing(np.array([], dtype=dtype), nan) == is_all_missing([], nan)


cells = st.one_of(st.just(nan), st.sampled_from([0.0, -0.0, 1.0, 2.5, -1.0]), st.floats(allow_nan=False))
marker_lists = st.lists(st.sampled_from([0, 1, 2.5, -1.0, True, 2**60]), max_size=4)


@settings(max_examples=200, deadline=None)
@given(st.lists(cells, max_size=30), marker_lists, st.sampled_from([np.float64, np.float32]))
def test_typed_columns_agree_with_the_cell_by_cell_walk(values, markers, dtype):
    typed = np.array(values, dtype=dtype)
    as_objects = np.array(list(typed), dtype=object)  # walked one cell at a time
    plain = typed.astype(object)  # Python floats
    expected = is_all_missing(list(as_objects), markers + [nan])  # a list takes the cell-by-cell walk
    for column in (typed, as_objects, plain):
        assert is_all_missing(column, markers + [nan]) == expected
        assert is_all_missing(column[::-1], [nan] + markers) == expected


@settings(max_examples=150, deadline=None)
@given(st.integers(0, 300), st.one_of(st.none(), st.integers(0, 299)), cells, marker_lists,
       st.sampled_from(["<f8", ">f8", "<f4"]), st.sampled_from([1, 2, -1]))
def test_long_columns_agree_with_the_cell_by_cell_walk(n, spot, value, markers, dtype, step):
    # Long NaN columns with at most one other cell, anywhere: past the head the
    # wide loop and the walk must agree.
    values = np.full(n, nan)
    if spot is not None and spot < n:
        values[spot] = value
    column = values.astype(dtype)[::step]
    expected = is_all_missing(list(column.astype(object)), markers + [nan])
    assert is_all_missing(column, markers + [nan]) == expected
    assert is_all_missing(column.astype(object), [nan] + markers) == expected


@pytest.mark.parametrize("marker", [nan, np.float64(nan), 0, 1.5, True, np.int64(3)])
def test_one_marker_acts_as_a_list_of_it(marker):
    for column in (np.array([nan, 0.0, 1.5]), np.full(100, nan), np.array([nan, 3.0, 1.0], dtype=object)):
        got, want = is_all_missing(column, marker), is_all_missing(column, [marker])
        assert type(got) is type(want) and got == want


def cells_of(dtype, rng, shape=(300, 5)):
    """Cells of dtype over its extremes (sums of floats stay finite), with
    signed zeros, a subnormal and NaN (payloads too) in a float type: no
    column all NaN."""
    kind = np.dtype(dtype).kind
    info = np.finfo(dtype) if kind == "f" else np.iinfo(dtype)
    top = info.max / 1000 if kind == "f" else info.max
    pool = [0, 1, 3, top, -top if kind == "f" else info.min]
    if kind == "f":
        pool += [-0.0, 0.5, info.smallest_subnormal, nan, nan]
    X = rng.choice(np.array(pool, dtype=object), size=shape).astype(dtype)
    X[0] = 1
    if dtype == "f2":
        X.view(np.uint16).ravel()[7:250:41] = [0x7E01, 0xFE00, 0x7C01, 0xFFFF, 0x7E00, 0xFD55]
    return X


# The fitted imputer's transform answered on its own road by one pass of
# Trelland's: cell for cell what the imputer writes (its statistics cast as
# its release casts them: a float16 fit fills float16 values on newer
# releases), at transform time with NaN cells, with none and with a column
# all NaN.
@pytest.mark.parametrize("dtype", ["u1", "i1", "i4", "u8", "i8", "f2", "f4", "f8"])
@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent"])
def test_the_fill_in_one_pass_is_the_imputers(dtype, strategy):
    X = cells_of(dtype, np.random.default_rng(7))
    est = Trelland(strategy, nan).fit(X)
    later = [X, cells_of(dtype, np.random.default_rng(8), (50, 5))]
    if X.dtype.kind == "f":
        later += [np.where(np.isnan(X), X.dtype.type(2), X)]
        later += [later[1].copy()]
        later[-1][:, 2] = nan
    for Xt in later:
        with road_taken(trelland, "native fill"), road_taken(trelland, "inner transform unwrapped"):
            got = est.transform(Xt)
        want = SimpleImputer(strategy=strategy).fit(X).transform(Xt.astype(np.float64))
        assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.writeable
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


LEFT_TO_THE_IMPUTER = {
    # name: (marker, X at fit, X at transform)
    "an infinity": (nan, [[1.0, 2.0], [nan, 3.0]], np.array([[np.inf, nan], [1.0, 2.0]])),
    "a column all missing at fit": (nan, with_missing_columns(3, [1]), with_missing_columns(3, [])),
    "Fortran order": (nan, [[1.0, 2.0], [nan, 3.0]], np.asfortranarray([[nan, 1.0], [2.0, nan], [3.0, 4.0]])),
    "a strided view": (nan, [[1.0, 2.0], [nan, 3.0]], np.array([[nan, 1.0], [0, 0], [2.0, nan]])[::2]),
    "big-endian": (nan, [[1.0, 2.0], [nan, 3.0]], np.array([[nan, 1.0], [2.0, nan]], dtype=">f8")),
    "bools": (nan, np.eye(3, dtype=bool), np.eye(3, dtype=bool)),
    "a marker of 0": (0, [[1.0, 0.0], [2.0, 3.0]], np.array([[0.0, 1.0], [2.0, 0.0]])),
    "an imputer refitted on a frame": (nan, "frame", np.array([[nan, 1.0], [2.0, nan]])),
}


# Where the imputer's transform could answer otherwise (an error, a warning,
# a column left out, another marker), it runs, with what it says.
@pytest.mark.parametrize("case", sorted(LEFT_TO_THE_IMPUTER))
def test_transforms_the_one_pass_leaves_to_the_imputer(case):
    import pandas as pd

    marker, fit_on, Xt = LEFT_TO_THE_IMPUTER[case]
    frame = isinstance(fit_on, str)
    fit_on = np.array([[1.0, 2.0], [nan, 3.0]]) if frame else np.asarray(fit_on)
    est = Trelland("mean", marker).fit(fit_on)
    if frame:  # feature names, which an array lacks: the imputer warns
        est.imputer.fit(pd.DataFrame(fit_on, columns=["a", "b"]))
    with warnings.catch_warnings(record=True) as said, road_taken(trelland, "native fill", False):
        warnings.simplefilter("always")
        got = answer(est.transform, Xt)
    with warnings.catch_warnings(record=True) as want_said:
        warnings.simplefilter("always")
        want = answer(est.imputer.transform, Xt if Xt.dtype == bool else Xt.astype(np.float64))
    assert [str(w.message) for w in said] == [str(w.message) for w in want_said]
    if isinstance(want, type):
        assert got is want
        return
    want = np.insert(want, [b - k for k, b in enumerate(est.bad_columns)], 0, axis=1)
    assert got.dtype == want.dtype and np.array_equal(got, want, equal_nan=True)


def test_a_replaced_imputer_transform_keeps_its_say(monkeypatch):
    est = Trelland("mean", nan).fit(np.array([[1.0, 2.0], [nan, 3.0]]))
    monkeypatch.setattr(SimpleImputer, "transform", lambda self, X: np.zeros_like(X))
    with road_taken(trelland, "native fill", False):
        assert not est.transform(np.array([[nan, 1.0]])).any()
