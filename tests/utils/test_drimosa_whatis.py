"""Column type inference: types, markers, statistics, log lines, and the native
paths against the plain-Python rendering."""
import datetime
import logging

import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import whatis_reference as R
from checks import layout, outcome, road_taken
from whatis_support import assert_same_result

from kestrix_libs.utils import drimosa

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")
DEFAULT = drimosa.global_missing_values_reference_list
obj = lambda *v: np.array(list(v), dtype=object)  # noqa: E731


@pytest.mark.parametrize(
    "X, markers, expected",
    [
        (obj("?", "", "?"), DEFAULT, (["?", ""], "missing")),
        (np.array([np.nan, np.nan]), None, ([], "Unknown")),
        (np.array([1.0, 2.5]), None, ([], "float_num")),
        (np.array([1.0, 2.0]), None, ([], "float_int_num")),
        (np.array([1.0, 2.0], dtype=np.float32), None, ([], "float_int_num")),
        (np.array([0.5, 2.0], dtype=np.float16), None, ([], "float_num")),
        (obj(1, 2.0), None, ([], "Unknown")),
        (np.array([3, 1, 2], dtype=np.int8), None, ([], "int_num")),
        (np.array([2**64 - 1, 0], dtype=np.uint64), None, ([], "int_num")),
        (np.array([True, False]), None, ([], "boolean")),
        (obj(True, False), None, ([], "boolean")),
        (obj("1.5", "2.5", "NA"), None, (["NA"], "float_str")),
        (obj("1.5", "NA", "n/a"), None, ([], "char_str")),
        (obj("#", "1"), None, (["#"], "int_str")),
        (obj("1", "2", "_", "a"), None, (["_"], "int_str")),
        (obj("1", "2.5"), None, ([], "float_str")),
        (obj("a", "b"), None, ([], "char_str")),
        (obj(datetime.date(2020, 1, 1), datetime.date(2020, 1, 2)), None, ([], "date_datetime")),
        (np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[ns]"), None, ([], "date_datetime")),
        (obj(b"x", b"y"), None, ([b"x", b"y"], "missing")),
        (np.array(["a", "1"]), None, ([np.str_("a")], "int_str")),
        (obj(" 7 ", "1_000", "٣"), None, ([], "int_str")),
        (np.array([1.0, np.nan, 2.5]), ["?"], ([], "float_num")),
        (np.array([5, -1, 5]), [-1.0], ([-1.0], "int_num")),
    ],
)
def test_column_types(X, markers, expected):
    got = drimosa.numpy_whatis(X, markers)
    assert got[1] == expected[1]
    # type and value: numpy 2 writes a numpy scalar's type in its repr, numpy 1 does not
    assert [(type(v), v) for v in got[0]] == [(type(v), v) for v in expected[0]]


@pytest.mark.parametrize("X, road", [
    (np.array([1.0, np.nan, 2.5, 1.0]), "whatis numeric"),
    (np.array([3, 1, 2, 3], dtype=np.int8), "whatis numeric"),
    (obj("a", "?", "b", "a"), "whatis object"),
    (obj(1, 2.5, None, 1), "whatis object"),
])
def test_plain_columns_take_the_native_roads(X, road, monkeypatch):
    with road_taken(drimosa, road):
        got = drimosa.numpy_whatis(X.copy(), list(DEFAULT), return_stats_flag=True)
    original = drimosa.numpy_compute_missing_indicator  # the markers' own road turns both off
    monkeypatch.setattr(drimosa, "numpy_compute_missing_indicator", lambda *a, **k: original(*a, **k))
    with road_taken(drimosa, road, taken=False):
        want = drimosa.numpy_whatis(X.copy(), list(DEFAULT), return_stats_flag=True)
    assert_same_result(got, want)


def test_running_type_and_marker_growth():
    X = obj("1.5", "2.5", "NA")
    assert drimosa.numpy_whatis(X, use_dtype_str1_flag=False) == (["NA"], "char_str")
    markers = ["?"]
    assert drimosa.numpy_whatis(obj("1", "2", "_", "a"), markers) == (["_"], "int_str")
    assert markers == ["?", "_"]
    frozen = ("?",)
    assert drimosa.numpy_whatis(obj("1", "2", "_", "a"), frozen) == (["_"], "int_str")
    assert frozen == ("?",)
    # A reused list masks the marker in the next column.
    assert drimosa.numpy_whatis(obj("3", "_"), markers) == (["_"], "int_str")


@pytest.mark.parametrize("values", [[1.0, np.nan, 2.5], ["a", "?", "1"], [3, 1, 3]])
def test_series_and_column_arrays_type_alike(values):
    import pandas as pd

    array = np.array(values, dtype=object if isinstance(values[0], str) else None)
    want = drimosa.numpy_whatis(array, list(DEFAULT))
    assert [repr(v) for v in drimosa.numpy_whatis(pd.Series(array), list(DEFAULT))[0]] == [repr(v) for v in want[0]]
    assert drimosa.numpy_whatis(pd.Series(array), list(DEFAULT))[1] == want[1]
    assert drimosa.numpy_whatis(array.reshape(-1, 1), list(DEFAULT))[1] == want[1]


def test_nan_column_with_default_markers_is_missing():
    missing, dtype = drimosa.numpy_whatis(np.array([np.nan, np.nan]), DEFAULT)
    assert dtype == "missing" and len(missing) == 1 and missing[0] is np.nan


def test_empty_column_and_non_arrays_raise():
    with pytest.raises(IndexError):
        drimosa.numpy_whatis(np.array([]))
    with pytest.raises(AttributeError):
        drimosa.numpy_whatis([1, 2])


def test_statistics_of_a_marked_string_column():
    missing, dtype, stats = drimosa.numpy_whatis(obj("a", "?", "a"), DEFAULT, return_stats_flag=True)
    assert list(stats) == ["dtype_str", "missing_values", "unique_values", "unique_values_counts", "missing_mask",
                           "dtypes_cnt", "dtypes_weighted_cnt_dict", "weird_new_missing_values_list",
                           "unique_values_column_flag", "constant_column_flag", "datetime_column_flag",
                           "monotonic_column_flag", "contiguous_column_flag"]
    assert stats["missing_values"] is missing and stats["dtype_str"] == dtype == "char_str"
    assert list(stats["dtypes_cnt"]) == R.VOCABULARY
    assert stats["dtypes_cnt"]["missing"] == 1 and stats["dtypes_cnt"]["char_str"] == 1
    assert stats["dtypes_weighted_cnt_dict"]["missing"] == 1 and stats["dtypes_weighted_cnt_dict"]["char_str"] == 2
    assert stats["missing_mask"].tolist() == [False, True, False]
    assert stats["unique_values"].tolist() == ["a"]
    assert stats["unique_values_column_flag"] is False and stats["constant_column_flag"] is True


@pytest.mark.parametrize(
    "X, flag",
    [
        (obj("2020-01-01", "2020-02-01"), True),
        (obj("2020-01-01", "2020-02-01", "5"), False),  # '5' sorts last: running type int_str
        (obj("apple", "pear"), False),
        (np.array([1.5, 2.5]), False),
        (obj(datetime.date(2020, 1, 1), datetime.date(2021, 1, 1)), True),
    ],
)
def test_datetime_flag_follows_the_running_type(X, flag):
    assert drimosa.numpy_whatis(X, return_stats_flag=True)[2]["datetime_column_flag"] is flag


def test_datetime_test_runs_without_statistics(monkeypatch):
    seen = []

    def spy(column):
        seen.append(column.tolist())
        return False

    monkeypatch.setattr(drimosa.FCplus, "is_column_string_in_datetime_format", staticmethod(spy))
    drimosa.numpy_whatis(np.arange(80.0)[::-1])
    assert seen == [list(np.arange(50.0))]


def test_debug_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    drimosa.numpy_whatis(np.array([1, 2, 2]), debug=True)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("numpy_whatis()")]
    assert lines[0] == "numpy_whatis(): Starting. Column: [1 2 2]\n\n"
    assert lines[1] == "numpy_whatis():Start finding dtype on2 rows"
    assert lines[2].startswith("numpy_whatis():Ending finding dtype on2 rows\nelapsed_time: numpy_isin_elapsed_end(s): ")
    assert lines[3] == "numpy_whatis():Starting checking datetime property  on2 rows"
    assert lines[5] == "numpy_whatis():Starting checking monotonic property  on 3 rows"
    assert lines[6].startswith("numpy_whatis():Ending checking monotonic property on 3 rows\nelapsed_time(s): ")
    assert lines[7] == "numpy_whatis():Starting checking contiguous property  on 3 rows"
    assert lines[9].startswith("numpy_whatis():Ending_\nelapsed_time(s): ")
    assert len(lines) == 10


def test_numpy_isintstr():
    assert drimosa.numpy_isintstr(np.array(["a", "b"])) is True
    assert drimosa.numpy_isintstr(np.array(["?", "a"]), ["?"]) is True
    assert drimosa.numpy_isintstr(np.array([], dtype=object)) is True
    assert drimosa.numpy_isintstr(np.array(["1", "2"])) is False
    assert drimosa.numpy_isintstr(np.array(["1", "a"])) is False
    with pytest.raises(TypeError):
        drimosa.numpy_isintstr(obj("a", None))


@pytest.mark.parametrize("column, answer", [
    (np.array([[2.5], [7.25]]), False),  # int() of a float row answers
    (np.array([["a"], ["b"]], dtype=object), True),
    (np.array([["a"], ["12"]], dtype=object), False),
    (np.array([["?"], [np.nan]], dtype=object), True),
])
def test_numpy_isintstr_reads_each_row_of_a_column_as_its_cell(column, answer):
    # numpy 2 refuses int() of a one-element array, numpy 1 warned: each row
    # is read as its one cell, on both, without a warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert drimosa.numpy_isintstr(column, ["?"]) is answer
        assert drimosa.numpy_isintstr(column[:, 0], ["?"]) is answer


# ---------------------------------------------------------------------------
# Native paths against the plain rendering
# ---------------------------------------------------------------------------
WORDS = ["a", "b", "NA", "n/a", "x y", "?", "", "-", "_", "#", "1", "7", "42", " 3 ", "1_0", "1.5", "2.50", ".5",
         "1e3", "inf", "nan", "1__0", "_1", "١٢", "2020-01-01", "2021-06-30", "1.2.3", "+4", "- 5",
         "a\x00", "category_long_name", "category_long_name_b", "category_long_name_a", "é", "ü_x"]
NULLS = [None, np.nan, float("nan")]
MARKER_CHOICES = ["?", "", "-", np.nan, "NA", "_", None, 0, -1, 2.5, True]


INT_POOLS = {"int64": list(range(-5, 6)) + [10**6, -2**40, 2**62], "int8": list(range(-5, 6)) + [-128, 127],
             "int16": [-300, 0, 7, 7, 32767], "uint8": [0, 1, 200, 255], "uint32": [0, 5, 2**32 - 1],
             "uint64": [0, 1, 2, 2**64 - 1]}


def laid_out(draw, a):
    """The same values as a strided view, in big-endian order or as a Series."""
    layout = draw(st.sampled_from(["plain", "plain", "strided", "big_endian", "series"]))
    if layout == "strided":
        wide = np.empty(2 * len(a), dtype=a.dtype)
        wide[::2] = a
        return wide[::2]
    if layout == "big_endian" and a.dtype.kind in "iuf" and a.dtype.itemsize > 1 and a.dtype != np.float32:
        return a.astype(a.dtype.newbyteorder(">"))
    if layout == "series":
        import pandas as pd

        # the array's own dtype: pandas 3 would infer its str dtype for object texts
        return pd.Series(a, index=np.arange(len(a)) * 3, dtype=a.dtype)
    return a


@st.composite
def columns(draw):
    kind = draw(st.sampled_from(["float64", "float32", *INT_POOLS, "bool", "words", "words_nulls", "mixed",
                                 "unicode"]))
    n = draw(st.integers(1, 12))
    if kind in ("float64", "float32"):
        pool = [0.0, -0.0, 1.0, 2.0, 2.5, -3.0, 1e20, np.nan, np.inf, 0.1, 2.0**52 - 0.5, -(2.0**53), -np.inf]
        a = np.array(draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n)), dtype=kind)
    elif kind in INT_POOLS:
        a = np.array(draw(st.lists(st.sampled_from(INT_POOLS[kind]), min_size=n, max_size=n)), dtype=kind)
    elif kind == "bool":
        a = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
    elif kind == "unicode":
        a = np.array(draw(st.lists(st.sampled_from(WORDS[:20]), min_size=n, max_size=n)))
    else:
        pool = WORDS + (NULLS if kind == "words_nulls" else [])
        if kind == "mixed":
            pool = [1, 2, 2.0, 3.5, True, datetime.date(2020, 1, 1)]
        a = obj(*draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n)))
    return laid_out(draw, a)


@st.composite
def marker_lists(draw):
    shape = draw(st.sampled_from(["none", "list", "tuple", "default"]))
    if shape == "none":
        return None
    if shape == "default":
        return DEFAULT
    chosen = draw(st.lists(st.sampled_from(MARKER_CHOICES), max_size=4))
    return chosen if shape == "list" else tuple(chosen)


def copy_markers(m):
    return list(m) if isinstance(m, list) else m


def check_against_reference(X, markers, stop, use1):
    mine, theirs = copy_markers(markers), copy_markers(markers)
    try:
        want = R.numpy_whatis(X.copy(), theirs, stop_at_one_missing_value_flag=stop, use_dtype_str1_flag=use1,
                              return_stats_flag=True)
    except Exception as e:  # the same failure is expected from the module
        with pytest.raises(type(e)):
            drimosa.numpy_whatis(X.copy(), mine, stop, False, use1, True)
        return
    got = drimosa.numpy_whatis(X.copy(), mine, stop, False, use1, True)
    if not isinstance(want[2]["missing_mask"], np.ndarray):  # a Series keeps its index in the mask
        assert want[2]["missing_mask"].index.equals(got[2]["missing_mask"].index)
        for r in (got, want):
            r[2]["missing_mask"] = r[2]["missing_mask"].to_numpy()
    assert_same_result(got, want)
    # The reference answers without statistics with the first two items of the
    # call above and grows its markers alike (the flag only cuts its return):
    # its own second call spent seconds on the long columns.
    mine_short = copy_markers(markers)
    short = drimosa.numpy_whatis(X.copy(), mine_short, stop, False, use1)
    assert_same_result(short, want[:2])
    if isinstance(markers, list):
        assert [repr(v) for v in mine_short] == [repr(v) for v in theirs]
    if isinstance(markers, list):
        assert [repr(v) for v in mine] == [repr(v) for v in theirs]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(X=columns(), markers=marker_lists(), stop=st.booleans(), use1=st.booleans(), through=st.booleans())
def test_matches_the_plain_rendering(X, markers, stop, use1, through, monkeypatch):
    with monkeypatch.context() as m:
        if through:
            for name in ["isint", "isfloat", "numpy_compute_missing_indicator", "get_unique_values"]:
                original = getattr(drimosa, name)
                m.setattr(drimosa, name, lambda *a, _f=original, **k: _f(*a, **k))
        check_against_reference(X, markers, stop, use1)


TEXTS = WORDS + ["", ".", "+", "?", "0", "00", "9", "9.5", "A", "Z", "a.b", "x1", "1x", "\u0663", "\u0663.5",
                 "\u00e9.1", "\U0001f600", "\ud800", "Ab", "ab", "a", "\x00"]


@settings(max_examples=300, deadline=None)
@given(values=st.lists(st.sampled_from(TEXTS + [None, np.nan]), min_size=1, max_size=30), own_cells=st.booleans(),
       markers=marker_lists(), stop=st.booleans(), use1=st.booleans())
def test_string_columns_without_statistics_match_the_sorted_walk(values, own_cells, markers, stop, use1):
    # Cells that are their own objects (as .astype(object) makes them) and cells sharing one object.
    X = obj(*[v if not (own_cells and isinstance(v, str)) else "".join(list(v)) for v in values])
    mine, theirs = copy_markers(markers), copy_markers(markers)
    try:
        want = R.numpy_whatis(X.copy(), theirs, stop, use1)
    except Exception as e:  # unorderable kept values (None): the same failure
        with pytest.raises(type(e)):
            drimosa.numpy_whatis(X.copy(), mine, stop, False, use1)
        return
    assert_same_result(drimosa.numpy_whatis(X.copy(), mine, stop, False, use1), want)
    assert [repr(v) for v in mine] == [repr(v) for v in theirs] if isinstance(markers, list) else mine is markers


# Cells the one-pass road over text columns codes (str, None, float NaN) and
# the ones that send it back to the row-by-row road (other floats, numpy NaN).
CELLS = TEXTS + [None, np.nan, float("nan"), "\u0100", "\u0101x", np.float64("nan"), 1.5, -0.0]
ODD_MARKERS = MARKER_CHOICES + [np.float64(2.5), np.float64("nan"), float("nan"), "\u0100", "row00007"]


def own_copy(v):
    """An equal str that is its own object, cut from a text of the widest kind."""
    return (v + "\U0001f600")[:-1] if isinstance(v, str) else v


@st.composite
def text_columns(draw, cells=CELLS):
    values = draw(st.lists(st.sampled_from(cells), min_size=1, max_size=30))
    own = draw(st.lists(st.booleans(), min_size=len(values), max_size=len(values)))
    return obj(*[own_copy(v) if o else v for v, o in zip(values, own)])


@st.composite
def text_columns_laid_out(draw):
    X = draw(text_columns())
    return X[::-1].copy()[::-1] if draw(st.booleans()) else laid_out(draw, X)


@st.composite
def odd_marker_lists(draw):
    chosen = draw(st.lists(st.sampled_from(ODD_MARKERS), max_size=4))
    return draw(st.sampled_from([None, chosen, tuple(chosen)]))


@settings(max_examples=300, deadline=None)
@given(X=text_columns_laid_out(), markers=odd_marker_lists(), stop=st.booleans(), use1=st.booleans())
def test_text_columns_with_nulls_and_odd_markers_match_the_plain_rendering(X, markers, stop, use1):
    check_against_reference(X, markers, stop, use1)


# Distinct texts filling the rows the coding is tried on: the rows after them
# are walked one by one when no statistics are asked for.
TRIAL = obj(*[f"row{i:05d}" for i in range(1 << 16)])


# A fixed draw: mixed markers on a tail with NaN send some draws to the
# type-converting road, whose word list is walked once per row (seconds on
# 131k rows, minutes under the sanitizer); this draw keeps clear of them.
@seed(1)
@settings(max_examples=20, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tail=text_columns(["1", "2.5", "#", "", "?", "-", "a", "1.2.3", "\u0100", None, np.nan, "row00007", "row70000"]),
       markers=odd_marker_lists(),
       stop=st.booleans(), use1=st.booleans())
def test_long_mostly_distinct_columns_match_the_coded_road(tail, markers, stop, use1, monkeypatch):
    X = np.concatenate([TRIAL, tail, tail])
    mine, with_stats, coded = (copy_markers(markers) for _ in range(3))
    got = drimosa.numpy_whatis(X, mine, stop, False, use1)
    # With statistics every row is coded; a replaced isint codes them too and
    # takes the sorted scan.
    assert_same_result(got, drimosa.numpy_whatis(X, with_stats, stop, False, use1, True)[:2])
    with monkeypatch.context() as m:
        m.setattr(drimosa, "isint", lambda x, _f=drimosa.isint: _f(x))
        assert_same_result(got, drimosa.numpy_whatis(X, coded, stop, False, use1))
    if isinstance(markers, list):
        assert [repr(v) for v in mine] == [repr(v) for v in with_stats] == [repr(v) for v in coded]


def test_text_columns_read_nulls_through_a_replaced_isnull(monkeypatch):
    import pandas as pd

    calls = []
    monkeypatch.setattr(pd, "isnull", lambda X, _f=pd.isnull: calls.append(len(X)) or _f(X))
    X = obj("b", None, "a", "b", np.nan)
    assert drimosa.numpy_whatis(X) == R.numpy_whatis(X)
    assert calls


@pytest.mark.parametrize("texts", [["x", "y"], ["1", "2", "x"], ["1", "?", "2.5", "a"], ["\u00e9", "\u0100", "\U0001f600"]])
def test_repeated_texts_count_as_their_distinct_values(texts):
    rng = np.random.default_rng(3)
    shared = np.array(texts + [None], dtype=object)[rng.integers(0, len(texts) + 1, 5000)]
    own = obj(*[own_copy(v) for v in shared])
    want = R.numpy_whatis(shared.copy(), list(DEFAULT), return_stats_flag=True)
    for X in (shared, own):
        assert_same_result(drimosa.numpy_whatis(X, list(DEFAULT), return_stats_flag=True), want)
        assert_same_result(drimosa.numpy_whatis(X, list(DEFAULT)), want[:2])


@pytest.mark.parametrize("text", ["1", " 1 ", "+1", "-0", "1_000", "1__0", "_1", "1_", "1.", ".5", "5.", "1e5",
                                  "1E-5", "1e", "e1", "1_e5", "1e_5", "1e1_0", "inf", "-Infinity", "nAn", "nan(1)",
                                  "\x1c7\x1f", "\t7\n", "\xa07\u2003", "1\x00", "١٢", "１２", "1.2.3", ".", "+", "", "0x10", "1 2"])
def test_text_classification_follows_the_interpreter(text):
    X = obj(text)
    assert drimosa.numpy_whatis(X) == R.numpy_whatis(X)


@pytest.mark.parametrize(
    "X",
    [np.array([1 + 2j, 3j]), np.array([b"a", b"b"]), np.zeros(2, dtype="V4"),
     np.array(["2020-01-01", "NaT"], dtype="datetime64[s]"), np.array([1.5, 2], dtype=np.longdouble),
     np.array([1.5, 2.0], dtype=">f8"), np.array([3, 1], dtype=">i4"), np.arange(6)[::-2], np.arange(4).reshape(2, 2),
     obj(1, [2]), np.array([np.timedelta64(1, "s"), np.timedelta64("NaT")])],
)
@pytest.mark.parametrize("markers", [None, list(DEFAULT), DEFAULT])
def test_odd_columns_answer_or_raise(X, markers):
    answer, error = outcome(drimosa.numpy_whatis, X, markers, return_stats_flag=True)
    if error:
        return  # an ordinary error: outcome raises SystemError and a leaked C++ exception
    missing, dtype, stats = answer
    assert dtype in R.VOCABULARY and isinstance(missing, list) and len(stats) == 13


# ---------------------------------------------------------------------------
# Float columns with many distinct values (counted by sorting) and the
# numeric shortcuts that hold only while the module's functions are its own
# ---------------------------------------------------------------------------
def many_floats(n=6000):
    rng = np.random.default_rng(5)
    x = np.round(rng.normal(size=n) * 1000, 3)
    x[rng.random(n) < 0.1] = np.nan
    x[rng.integers(0, n, 40)] = np.inf
    x[rng.integers(0, n, 40)] = -1.0
    x[rng.integers(0, n, 40)] = 2.0
    x[5:8] = [-0.0, 0.0, -0.0]  # the first zero met is -0.0
    return x


def floats_laid_out(x, how):
    if how == "series":
        import pandas as pd

        return pd.Series(x, index=np.arange(len(x)) * 3)
    return layout(x, how)


@pytest.mark.parametrize("layout", ["plain", "backwards", "strided", "unaligned", "big-endian", "series"])
@pytest.mark.parametrize("markers", [None, list(DEFAULT), ["?", -1], [2.5, "x"], (np.nan, 0), [True, 2.0, np.inf]])
def test_many_distinct_floats_match_the_plain_rendering(layout, markers):
    X = floats_laid_out(many_floats(), layout)
    check_against_reference(X, markers, False, True)
    stats = drimosa.numpy_whatis(X, copy_markers(markers), return_stats_flag=True)[2]
    zeros = stats["unique_values"][stats["unique_values"] == 0]
    kept_zero = markers is None or 0 not in [m for m in markers if not isinstance(m, str)]
    assert len(zeros) == kept_zero
    # Which of -0.0 and 0.0 shows is numpy's unique's choice, for every layout
    # (the big-endian copy takes numpy's road).
    generic = drimosa.numpy_whatis(floats_laid_out(many_floats(), "big-endian"), copy_markers(markers),
                                   return_stats_flag=True)[2]["unique_values"]
    assert np.signbit(zeros).tolist() == np.signbit(generic[generic == 0]).tolist()


def test_numeric_shortcuts_call_replaced_functions(monkeypatch):
    from kestrix_libs.utils import gadrim

    seen = []
    monkeypatch.setattr(gadrim, "is_string_in_datetime_format", lambda column: seen.append(column.tolist()) or False)
    monkeypatch.setattr(drimosa, "numpy_flatten_column", lambda X, _f=drimosa.numpy_flatten_column: seen.append("flat")
                        or _f(X))
    monkeypatch.setattr(drimosa.FCplus, "is_num_column_categorical",
                        staticmethod(lambda dfc, uni_max, uni_ratio: seen.append((uni_max, uni_ratio)) or "answer"))
    assert drimosa.numpy_whatis(np.array([3, 1, 3])) == ([], "int_num")
    assert seen == ["flat", [1, 3]]
    assert drimosa.FCplus.is_column_categorical(np.array([2.0, 1.0])) == "answer"
    assert seen[-1] == (100, 0.1)


def test_a_rebound_check_class_is_asked(monkeypatch):
    # The native shortcut holds only while the module binds its own FCplus.
    class Other(drimosa.FCplus):
        @staticmethod
        def is_num_column_categorical(dfc, uni_max=100, uni_ratio=0.1):
            return "other"

    original = drimosa.FCplus
    assert original.is_column_categorical(np.array([2.0, 1.0])) is True
    monkeypatch.setattr(drimosa, "FCplus", Other)
    assert original.is_column_categorical(np.array([2.0, 1.0])) == "other"


def wholes(first_zero, span, extra=None):
    rng = np.random.default_rng(span)
    x = rng.integers(-span // 3, span, 3000).astype(float)
    x[rng.integers(0, 3000, 200)] = np.nan
    x[x == 0] = 1.0
    x[[7, 900]] = first_zero  # one zero sign only: both signs take numpy's own road
    if extra is not None:
        x[1234] = extra
    return x


# Whole numbers of a short span are counted in a table; a fraction, an
# infinity, a value past 2^53 or a span too wide for the rows takes the sort.
@pytest.mark.parametrize("x, table", [
    (wholes(0.0, 50), True), (wholes(-0.0, 2000), True), (wholes(0.0, 3000, extra=0.5), False),
    (wholes(-0.0, 100, extra=np.inf), False), (wholes(0.0, 100, extra=2.0**60), False),
    (wholes(0.0, 100, extra=-(2.0**52)), False), (wholes(0.0, 40000), False),
])
@pytest.mark.parametrize("how", ["plain", "strided", "unaligned"])
@pytest.mark.parametrize("markers", [None, list(DEFAULT), ["?", -1], [np.nan, 0], [2.0, np.inf, "x"]])
def test_whole_number_floats_match_the_plain_rendering(x, table, how, markers):
    masks_inf = markers is not None and np.inf in [m for m in markers if not isinstance(m, str)]
    table = table or bool(masks_inf and np.isinf(x).any())  # the infinity masked, the rest is short and whole
    with road_taken(drimosa, "whatis whole table", table):
        check_against_reference(layout(x, how), markers, False, True)


def wide_ints(kind):
    rng = np.random.default_rng(5)
    k = rng.integers(0, 2**40, 10_000)
    if kind == "distinct":
        return k, True
    if kind.startswith("repeat at "):  # one repeat at that place of the sorted keys
        k = np.sort(k)
        at = int(kind.split()[-1])
        k[at] = k[at - 1]
        return rng.permutation(k), True
    if kind == "2048 values, cycled":  # as many as the hash holds: it counts them
        return np.tile(k[:2048], 5)[:10_000], False
    if kind == "uint64 past 2**63":
        return k.astype(np.uint64) * np.uint64(2**23), True
    if kind == "many rows":  # the limit past the sample: too few repeats decide
        return rng.integers(-(2**62), 2**62, 270_000), True
    if kind == "many rows, 3000 values":
        return rng.choice(k[:3000], 270_000), False
    raise ValueError(kind)


# Keys too spread to hash are shown so by a bitmap of the first rows, never
# when the hash would hold them; the sorted keys' runs are found with the
# leading distinct ones left in place.
@pytest.mark.parametrize("kind", ["distinct", "repeat at 1", "repeat at 63", "repeat at 64", "repeat at 65",
                                  "repeat at 9999", "2048 values, cycled", "uint64 past 2**63", "many rows",
                                  "many rows, 3000 values"])
@pytest.mark.parametrize("how", ["plain", "strided", "unaligned"])
@pytest.mark.parametrize("markers", [None, ["?", -1], "first value"])
def test_wide_integer_columns_match_the_plain_rendering(kind, how, markers):
    x, spread = wide_ints(kind)
    if markers == "first value":
        markers = [int(x[0])]
    with road_taken(drimosa, "whatis spread sample", spread):
        check_against_reference(layout(x, how), markers, False, True)


# Integers of a short span are counted in a table from their least and
# greatest, here at the first and the last row (past the vector loop's end).
@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("rows", [1, 2, 17, 1001])
@pytest.mark.parametrize("how", ["plain", "strided", "unaligned"])
def test_short_span_integers_match_the_plain_rendering(dtype, rows, how):
    x = np.random.default_rng(rows).integers(10, 90, rows).astype(dtype)
    x[-1], x[0] = 100, 3
    check_against_reference(layout(x, how), None, False, True)
