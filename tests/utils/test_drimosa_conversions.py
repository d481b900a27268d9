import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix_libs.utils import drimosa

import strategies as S
from checks import outcome
import conversions_reference as ref

NAN = float("nan")


# --- isint / isfloat / setValueOrDefault -------------------------------------


@pytest.mark.parametrize(
    "value, is_int, is_float",
    [
        ("42", True, True),
        (" 7 ", True, True),
        ("4.0", False, True),
        ("", False, False),
        ("abc", False, False),
        (NAN, False, True),
        (2.5, True, True),
        ("nan", False, True),
        ("inf", False, True),
        ("1e-3", False, True),
        (" 2 ", True, True),
        ("1,5", False, False),
        (b"12", True, True),
        (True, True, True),
        (np.str_("3"), True, True),
    ],
)
def test_isint_isfloat(value, is_int, is_float):
    assert drimosa.isint(value) is is_int
    assert drimosa.isfloat(value) is is_float


@pytest.mark.parametrize(
    "fn, value, exc",
    [
        (drimosa.isint, None, TypeError),
        (drimosa.isint, [1], TypeError),
        (drimosa.isint, float("inf"), OverflowError),
        (drimosa.isfloat, 10**400, OverflowError),
    ],
)
def test_scalar_tests_let_other_errors_through(fn, value, exc):
    with pytest.raises(exc):
        fn(value)


def test_isfloat_of_none_is_false():
    assert drimosa.isfloat(None) is False


scalars = st.one_of(S.objects, st.binary(max_size=3), st.integers(), st.lists(st.integers(), max_size=1))


@given(scalars)
def test_isint_isfloat_match_interpreter(value):
    assert outcome(drimosa.isint, value) == outcome(ref.isint, value)
    assert outcome(drimosa.isfloat, value) == outcome(ref.isfloat, value)


def test_setValueOrDefault():
    d = ("?",)
    assert drimosa.setValueOrDefault(None, d) is d
    empty = []
    assert drimosa.setValueOrDefault(empty, d) is empty
    assert drimosa.setValueOrDefault(0, d) == 0
    assert drimosa.setValueOrDefault(variable=False, def_value=d) is False


# --- numpy_trumvel -------------------------------------------------------------


def test_trumvel_object_column_leaves_input():
    X = np.array(["1.5", "?", "abc", " 2 "], dtype=object)
    for markers in (["?"], None):
        r = drimosa.numpy_trumvel(X, markers)
        assert r.dtype == np.float64
        np.testing.assert_array_equal(r, [1.5, NAN, NAN, 2.0])
    assert X.tolist() == ["1.5", "?", "abc", " 2 "]


def test_trumvel_markers_compare_by_equality():
    r = drimosa.numpy_trumvel(np.array(["0", "0.0", "1e3", "inf"]), ["0"])
    np.testing.assert_array_equal(r, [NAN, 0.0, 1000.0, np.inf])


@pytest.mark.parametrize(
    "X, markers, want",
    [
        # narrow fixed-width strings: NaN no longer goes through a 'U1' copy
        (np.array(["1", "?", "2"]), None, [1.0, NAN, 2.0]),
        (np.array(["1", "?", "2"]), ["?"], [1.0, NAN, 2.0]),
        (np.array(["10", "-", "2"]), ["-"], [10.0, NAN, 2.0]),
        (np.array(["1", "x"]).astype(">U1"), None, [1.0, NAN]),
        # integer and boolean columns: a listed entry is NaN
        (np.array([1, 0, 3]), [0], [1.0, NAN, 3.0]),
        (np.array([True, False]), [False], [1.0, NAN]),
        (np.array([1.0, 0.0, NAN]), ["?", 0], [1.0, NAN, NAN]),
        (np.array([], dtype=object), ["?"], []),
        (np.array(["1", "2", "3", "4"])[::2], ["3"], [1.0, NAN]),
    ],
)
def test_trumvel_builds_float64_directly(X, markers, want):
    before = X.copy()
    r = drimosa.numpy_trumvel(X, markers)
    assert r.dtype == np.float64 and r.ndim == 1
    np.testing.assert_array_equal(r, want)
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize(
    "X, markers, exc",
    [
        (["1", "2"], None, AttributeError),
        (np.array([["1", "2"], ["3", "4"]]), ["?"], ValueError),
        (np.array([10**400], dtype=object), None, OverflowError),
        (np.array([[1]], dtype=object), [[1]], None),
    ],
)
def test_trumvel_errors(X, markers, exc):
    if exc is None:
        np.testing.assert_array_equal(drimosa.numpy_trumvel(X, markers), [[NAN]])
    else:
        with pytest.raises(exc):
            drimosa.numpy_trumvel(X, markers)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_trumvel_two_dimensional_without_markers():
    X = np.array([["1", "2"], ["3", "4"]])
    r = drimosa.numpy_trumvel(X)
    assert r.shape == (2, 2) and np.isnan(r).all()
    np.testing.assert_array_equal(drimosa.numpy_trumvel(np.array([["1"], ["x"]])), [[1.0], [NAN]])


@settings(max_examples=300, deadline=None)
@given(S.columns(), S.marker_lists)
def test_trumvel_matches_reference(X, markers):
    before = X.copy()
    got, err = outcome(drimosa.numpy_trumvel, X, markers)
    want, want_err = outcome(ref.numpy_trumvel, X, markers)
    assert (err and err[0]) == (want_err and want_err[0])
    if want_err is None:
        S.assert_same_array(got, want)
    S.assert_same_array(X, before)


# Repeated cells, as shared objects (read_csv) and as distinct equal objects
# (astype(object)), beside cells whose tests run code of their own.
_REPEATED_TEXTS = ["1.5", "?", "x", "-0", "1e3", " 7 ", "nan", "inf", "\u0661", ""]


class _Grows:
    """A cell whose float() adds a marker: cells after it see the longer list."""

    def __init__(self, markers, text):
        self.markers, self.text = markers, text

    def __float__(self):
        self.markers.append(self.text)
        return 0.0


@st.composite
def _repeated_text_cells(draw):
    shared = {}
    cells = []
    for how, v in draw(st.lists(st.tuples(st.sampled_from(["shared", "own", "own", "np", "sub", "value"]),
                                          st.sampled_from(_REPEATED_TEXTS)), max_size=25)):
        if how == "shared":
            cells.append(shared.setdefault(v, "".join(list(v))))
        elif how == "own":
            cells.append("".join(list(v)))  # a new object each time
        elif how == "np":
            cells.append(np.str_(v))
        elif how == "sub":
            cells.append(S.StrSub(v))
        else:
            cells.append(draw(st.sampled_from([None, NAN, 1, 2.5, True, np.float64(3.0), b"1"])))
    X = np.empty(len(cells), dtype=object)
    X[:] = cells
    return X[::-1] if draw(st.booleans()) else X


@settings(max_examples=300, deadline=None)
@given(_repeated_text_cells(),
       st.lists(st.sampled_from(["?", "", "nan", "x", 1, NAN, None, b"1", np.str_("x")]), max_size=3),
       st.sampled_from([list, tuple, set]))
def test_trumvel_repeated_texts_match_reference(X, markers, kind):
    markers = kind(markers)
    columns = [X]
    if all(isinstance(v, str) for v in X):
        columns.append(X.astype(str))  # the same texts in a fixed-width buffer
    for column in columns:
        got, err = outcome(drimosa.numpy_trumvel, column, markers)
        want, want_err = outcome(ref.numpy_trumvel, column, markers)
        assert (err and err[0]) == (want_err and want_err[0])
        if want_err is None:
            S.assert_same_array(got, want)


def test_trumvel_text_seen_before_a_cell_that_changes_the_markers():
    markers = ["?"]
    two = "".join(["2"])
    X = np.array([two, "".join(["2"]), _Grows(markers, "2"), two, "".join(["2"])], dtype=object)
    np.testing.assert_array_equal(drimosa.numpy_trumvel(X, markers), [2.0, 2.0, 0.0, NAN, NAN])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.5, 0.1, 1e16, 1e22, 123456789.0, math.inf, -math.inf, NAN,
                                 0, -5, 7, 2**63, 2**70, True, None, "x", np.float64(3.0), np.float32(1.5)]),
                max_size=25),
       st.booleans())
def test_float2str_repeated_numbers_match_reference(values, reverse):
    # Equal numbers as distinct objects (arithmetic makes new floats and big ints).
    cells = [float(repr(v)) if type(v) is float else int(str(v)) if type(v) is int else v for v in values]
    X = np.empty(len(cells), dtype=object)
    X[:] = cells
    if reverse:
        X = X[::-1]
    mine, theirs = X.copy(), X.copy()
    assert drimosa.numpy_column_float2str(mine, False) is mine
    ref.numpy_column_float2str(theirs, False)
    S.assert_same_array(mine, theirs)


# --- numpy_thornel ---------------------------------------------------------------


def test_thornel_non_boolean_is_returned_itself():
    for X in (np.array([1.0, NAN]), np.array(["a"]), np.array([1], dtype=object)):
        assert drimosa.numpy_thornel(X, [1]) is X


def test_thornel_without_markers():
    r = drimosa.numpy_thornel(np.array([True, False]))
    assert r.dtype == np.float64
    np.testing.assert_array_equal(r, [1.0, 0.0])


@pytest.fixture
def simple_isin(monkeypatch):
    """A plain membership mask in place of the module's numpy_isin, which the
    conversion reads from the module at call time."""
    calls = []

    def isin(X, values):
        calls.append((X, values))
        flat = X.reshape(-1) if X.ndim == 2 and X.shape[1] == 1 else X
        return np.vectorize(lambda v: v in set(values), otypes=[bool])(flat)

    monkeypatch.setattr(drimosa, "numpy_isin", isin, raising=False)
    return calls


@pytest.mark.parametrize(
    "X, markers, want",
    [
        (np.array([True, False]), [0], [1.0, NAN]),
        (np.array([True, False, True]), [True], [NAN, 0.0, NAN]),
        (np.array([[True], [False]]), [False], [[1.0], [NAN]]),
        (np.array([[True, False], [False, True]]), [1], [[NAN, 0.0], [0.0, NAN]]),
        (np.array([True, False]), ["?", ""], [1.0, 0.0]),
    ],
)
def test_thornel_marks_nan_and_leaves_input(simple_isin, X, markers, want):
    before = X.copy()
    r = drimosa.numpy_thornel(X, markers)
    assert r.dtype == np.float64 and r is not X
    np.testing.assert_array_equal(r, want)
    np.testing.assert_array_equal(X, before)
    assert simple_isin[0][0] is X and simple_isin[0][1] is markers


@pytest.mark.parametrize(
    "X",
    [
        np.array([True, False, True, True]),
        np.asfortranarray([[True, False, True], [False, True, True]]),
        np.array([[True, False, True], [False, True, True]])[:, ::2],
        np.array([True, False] * 9)[::3],
    ],
    ids=["1-D", "fortran", "strided-2D", "strided-1D"],
)
def test_thornel_layouts_match_numpy(X):
    want = X.astype(float)
    want[drimosa.numpy_isin(X, [False])] = NAN
    np.testing.assert_array_equal(drimosa.numpy_thornel(X, [False]), want)


def test_thornel_errors():
    with pytest.raises(AttributeError):
        drimosa.numpy_thornel([True, False])


@pytest.mark.skipif(not hasattr(drimosa, "numpy_isin"), reason="membership mask not built yet")
@settings(max_examples=200, deadline=None)
@given(S.columns(kinds="bfO", min_size=1), S.marker_lists)
def test_thornel_matches_reference(X, markers):
    before = X.copy()
    got, err = outcome(drimosa.numpy_thornel, X, markers)
    want, want_err = outcome(ref.numpy_thornel, X, markers, isin=drimosa.numpy_isin)
    assert err == want_err
    if want_err is None:
        if X.dtype != bool:
            assert got is X
        else:
            S.assert_same_array(got, want)
    S.assert_same_array(X, before)


# --- convert_float32 -------------------------------------------------------------


def test_convert_float32():
    f = np.array([1.5, 2.0])
    r = drimosa.convert_float32(f)
    assert r.dtype == np.float32 and r is not f
    i = np.array([1, 2])
    assert drimosa.convert_float32(i) is i
    assert drimosa.convert_float32(i, force_flag=True).dtype == np.float32
    # numpy's dtype equality: a big-endian float64 is not "float64"
    b = f.astype(">f8")
    assert drimosa.convert_float32(b) is b
    with pytest.raises(AttributeError):
        drimosa.convert_float32([1.0])


# --- numpy_column_float2str --------------------------------------------------------


def test_float2str_slow_mode_writes_into_input():
    X = np.array([3.0, 2.5, NAN, "x", 7, None], dtype=object)
    assert drimosa.numpy_column_float2str(X, fast_conversion_flag=False) is X
    assert X.tolist() == ["3", "2.5", "?", "x", "7", "?"]


def test_float2str_fast_mode_is_a_new_array():
    X = np.array([3.0, NAN])
    r = drimosa.numpy_column_float2str(X)
    assert r.tolist() == ["3.0", "nan"] and X.dtype == np.float64


@pytest.mark.parametrize(
    "X, want",
    [
        (np.array([np.float64(4.0), np.float32(1.5), np.datetime64("NaT"), True, 1e16, -np.inf], dtype=object),
         ["4", "1.5", "?", "True", "10000000000000000", "-inf"]),
        (np.array([1.0, 2.5]), [1.0, 2.5]),
        (np.array(["a", "b"]), ["a", "b"]),
        (np.array([3.0, None, "x"], dtype=object)[::-1], ["x", "?", "3"]),
    ],
)
def test_float2str_slow_mode_cases(X, want):
    assert drimosa.numpy_column_float2str(X, False).tolist() == want


@pytest.mark.parametrize(
    "X, exc",
    [
        (np.array([1.0, NAN]), ValueError),  # "?" can't be stored in a float array
        (np.array([[1.0, 2.0]], dtype=object), ValueError),  # null test of a whole row
        ([1.0], AttributeError),
    ],
)
def test_float2str_slow_mode_errors(X, exc):
    with pytest.raises(exc):
        drimosa.numpy_column_float2str(X, False)


def test_float2str_slow_mode_read_only():
    # pandas' copy-on-write hands out read-only arrays: the texts go into a copy
    X = np.array([1.0, "a", None], dtype=object)
    X.flags.writeable = False
    assert drimosa.numpy_column_float2str(X, False).tolist() == ["1", "a", "?"]
    assert X.tolist() == [1.0, "a", None]
    Y = np.array(["a"], dtype=object)
    Y.flags.writeable = False
    assert drimosa.numpy_column_float2str(Y, False) is Y


@settings(max_examples=200, deadline=None)
@given(S.columns(kinds="OfiU"))
def test_float2str_slow_mode_matches_reference(X):
    mine, theirs = X.copy(), X.copy()
    got, err = outcome(drimosa.numpy_column_float2str, mine, False)
    want, want_err = outcome(ref.numpy_column_float2str, theirs, False)
    assert err == want_err
    if want_err is None:
        assert got is mine
    S.assert_same_array(mine, theirs)
