import os
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from checks import LAYOUTS, layout, releases
from strategies import c_contiguous

from kestrix_libs.utils import dosquine
from kestrix_libs.utils.dosquine import calculate_boundaries, calculate_IQR, remove_outliers

TEN = [1, 2, 3, 4, 5, 6, 7, 8, 9, 100]
SKEWED = [1, 2, 3, 4, 5, 6, 8, 10, 13, 17, 22, 40]
FLAT = [1, 5, 5, 5, 5, 5, 5, 5, 5, 9]


PANDAS_3 = releases()["pandas_3"]


def pandas_quantile(data, q):
    """data.quantile(q) as pandas 2 computes it: it hands numpy the level in percent,
    which numpy divides back; pandas 3 hands the level itself, which can round the
    last bit otherwise. The package answers as pandas 2 on every release."""
    if not PANDAS_3:
        return data.quantile(q)
    got = data.quantile(q * 100 / 100)
    if isinstance(got, pd.Series):
        got.name = np.float64(q)
    return got


def pandas_iqr(data, lower_q, upper_q):
    q3, q1 = pandas_quantile(data, upper_q), pandas_quantile(data, lower_q)
    return q1, q3, q3 - q1


def frames():
    rng = np.random.default_rng(5)
    n = 120_000  # large enough for the sampled brackets
    return {
        "small mixed": pd.DataFrame({"f": [0.5, np.nan, 2.0, -1.0], "i": [3, 1, 2, 2]}),
        "infinities": pd.DataFrame({"a": [np.inf, 1.0, 2.0], "b": [-np.inf, np.inf, 0.0], "c": [np.nan] * 3}),
        "one row": pd.DataFrame({"a": [5.0], "b": [7]}),
        "no rows": pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=np.int64)}),
        "large": pd.DataFrame({
            "uniform": rng.random(n),
            "nan": np.where(rng.random(n) < 0.5, np.nan, rng.normal(size=n)),
            "mostly nan": np.where(rng.random(n) < 0.97, np.nan, rng.normal(size=n)),
            "ties": np.round(rng.random(n), 1),
            "one value": np.where(rng.random(n) < 0.99, 3.0, rng.random(n)),
            "sorted": np.arange(n, dtype=float)[::-1].copy(),
            "cauchy": rng.standard_cauchy(n),
            "small ints": rng.integers(-3, 3, n),
            "big ints": rng.integers(-2**62, 2**62, n),
        }),
        "row-major block": pd.DataFrame(rng.lognormal(size=(n, 4))),
    }


@pytest.mark.parametrize("levels", [(0.25, 0.75), (0.1, 0.9), (0.0, 1.0), (0.5, 0.5), (0.999, 1.0)])
@pytest.mark.parametrize("name", list(frames()))
def test_quantiles_equal_pandas(name, levels):
    data = frames()[name]
    column = data.iloc[:, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # pandas' own, on infinities
        expected, expected_column = pandas_iqr(data, *levels), pandas_iqr(column, *levels)
    for g, e in zip(calculate_IQR(data, *levels), expected):
        pd.testing.assert_series_equal(g, e, check_exact=True)
    for g, e in zip(calculate_IQR(column, *levels), expected_column):
        assert type(g) is type(e) and (g == e or (np.isnan(g) and np.isnan(e)))


def sampled_rows(n, count=4096 * 4):
    """The rows the quantile kernel reads for its sample (its fixed generator)."""
    state, mask = 0x9E3779B97F4A7C15, (1 << 64) - 1
    rows = set()
    for _ in range(count):
        state = (state * 6364136223846793005 + 1442695040888963407) & mask
        rows.add((state >> 33) % n)
    return sorted(rows)


def test_quantiles_stay_exact_when_the_sample_misleads():
    n = 100_000
    values = np.zeros(n)
    values[sampled_rows(n)] = 1000.0 + np.arange(len(sampled_rows(n)))
    data = pd.DataFrame({"v": values})
    for g, e in zip(calculate_IQR(data, 0.25, 0.99), pandas_iqr(data, 0.25, 0.99)):
        pd.testing.assert_series_equal(g, e, check_exact=True)


@pytest.mark.parametrize(
    "data",
    [
        pd.DataFrame({"a": [1, 2, 3], "b": np.array([1, 2, 3], dtype=np.int8), "c": [0.5, 1.5, 2.0]}),
        pd.DataFrame({"a": np.array([1.0, 2.0, 4.0], dtype=np.float32)}),
        pd.DataFrame(columns=["a"], dtype=float).iloc[:, :0],
        pd.Series(pd.array([1, None, 3], dtype="Int64")),
        pd.DataFrame({"a": [0.5, np.nan, 2.0, -1.0], "b": pd.array([3, 1, None, 2], dtype="Int64")}),
    ],
)
@pytest.mark.parametrize("levels", [(0.25, 0.75), (0.001, 0.999)])  # the second differ in percent
def test_other_dtypes_get_pandas_quantiles(data, levels):
    for g, e in zip(calculate_IQR(data, *levels), pandas_iqr(data, *levels)):
        if isinstance(e, pd.Series):
            pd.testing.assert_series_equal(g, e, check_exact=True)
        else:
            assert g == e


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: calculate_IQR(np.array([1.0, 2.0])), AttributeError),
        (lambda: calculate_IQR(pd.Series([1.0, 2.0]), 0.25, 1.5), ValueError),
        # pandas' own refusal: a TypeError, a NotImplementedError for pandas 3's text held by pyarrow
        (lambda: calculate_boundaries(pd.DataFrame({"t": ["a", "b"]})),
         NotImplementedError if PANDAS_3 and pd.DataFrame({"t": ["a"]})["t"].dtype.storage == "pyarrow" else TypeError),
        (lambda: calculate_IQR(pd.DataFrame({"a": [1.0, 2.0], "b": [True, False]})), TypeError),
        (lambda: calculate_IQR(pd.Series([1.0]), lowerq=0.1), TypeError),
    ],
)
def test_errors_pass_through(call, error):
    with pytest.raises(error):
        call()


def test_worked_examples():
    assert calculate_IQR(pd.Series(TEN)) == (3.25, 7.75, 4.5)
    assert calculate_boundaries(pd.Series(TEN), IQR_adjusted=False) == (-3.5, 14.5)
    assert calculate_boundaries(pd.Series(TEN)) == (-3.5, 14.5)  # no skew: the same fences
    s = pd.Series(SKEWED)
    assert calculate_IQR(s) == (3.75, 14.0, 10.25)
    assert calculate_boundaries(s, IQR_adjusted=False) == (-11.625, 29.375)
    assert calculate_boundaries(s) == pytest.approx((0.24402, 97.27902), abs=1e-5)
    assert calculate_boundaries(-s) == pytest.approx((-97.27902, -0.24402), abs=1e-5)


def test_frame_fences_are_series_by_column():
    data = pd.DataFrame({"ten": TEN + [5, 5], "skewed": SKEWED})
    lower, upper = calculate_boundaries(data)
    assert list(lower.index) == ["ten", "skewed"] and list(upper.index) == ["ten", "skewed"]
    assert upper["skewed"] == pytest.approx(calculate_boundaries(data["skewed"])[1])
    flat_lower, flat_upper = calculate_boundaries(pd.DataFrame({"flat": FLAT}))
    assert np.isnan(flat_lower["flat"]) and np.isnan(flat_upper["flat"])


def test_boundaries_call_calculate_iqr_by_name(monkeypatch):
    monkeypatch.setattr(dosquine, "calculate_IQR", lambda data, lower_q, upper_q: (0.0, 1.0, 1.0))
    assert calculate_boundaries(pd.Series(TEN), 0.3, 0.6, IQR_adjusted=False) == (-1.5, 2.5)


def test_remove_outliers_sets_nan_in_place():
    data = pd.DataFrame({
        "ten": TEN,
        "ints": [1, 2, 3, 4, 5, 6, 7, 8, 9, 1000],
        "clean": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
        "nan": [np.nan, 2, 3, 4, 5, 6, 7, 8, 9, 10],
        "text": list("abcdefghij"),
        "tiny": np.array(TEN, dtype=np.int8),
        "flag": [True] * 9 + [False],
    })
    alias = data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = remove_outliers(data, ["ten", "ints", "clean", "nan", "text", "tiny", "flag", "absent"],
                              IQR_adjusted=False)
    assert out is alias
    assert np.isnan(data["ten"][9]) and data["ten"][:9].tolist() == TEN[:9]
    assert data["ints"].dtype == np.float64 and np.isnan(data["ints"][9])
    assert data["clean"].dtype == np.int64 and data["clean"].tolist() == list(range(1, 11))
    assert np.isnan(data["nan"][0]) and data["nan"][1:].tolist() == [2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert data["tiny"].tolist() == TEN and data["flag"].tolist() == [True] * 9 + [False]


def test_values_on_the_fences_stay(monkeypatch):
    fences = (pd.Series({"v": 1.0, "w": 0.0}), pd.Series({"v": 3.0, "w": 9.0}))
    monkeypatch.setattr(dosquine, "calculate_boundaries", lambda *args: fences)
    data = pd.DataFrame({"v": [0.5, 1.0, 2.0, 3.0, 3.5], "w": [1, 2, 3, 4, 5]})
    remove_outliers(data, ["v", "w"])
    assert data["v"].tolist()[1:4] == [1.0, 2.0, 3.0] and np.isnan(data["v"][[0, 4]]).all()
    assert data["w"].tolist() == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("adjusted, kept", [(False, [5.0] * 8), (True, FLAT)])
def test_flat_column_fences(adjusted, kept):
    data = pd.DataFrame({"flat": FLAT})
    remove_outliers(data, ["flat"], replace_with_nan=False, IQR_adjusted=adjusted)
    assert data["flat"].tolist() == kept


def test_remove_outliers_drops_rows_by_position():
    data = pd.DataFrame({"v": TEN, "w": [0.0] * 10}, index=pd.Index([0, 1, 2, 3, 4, 5, 6, 7, 8, 0], name="id"))
    alias = data
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no word on a keyword the caller never passed
        out = remove_outliers(data, ["v"], replace_with_nan=False)
    assert out is alias and len(data) == 9
    assert data.index.tolist() == [0, 1, 2, 3, 4, 5, 6, 7, 8] and data.index.name == "id"
    assert data["v"].tolist() == TEN[:9]


def test_remove_outliers_without_outliers_changes_nothing():
    data = pd.DataFrame({"v": [1, 2, 3]}, index=["a", "b", "c"])
    remove_outliers(data, ["v"], replace_with_nan=False)
    remove_outliers(data, ["v"])
    assert data["v"].tolist() == [1, 2, 3] and data.index.tolist() == ["a", "b", "c"]


@pytest.mark.parametrize(
    "data, columns, error, text",
    [
        (np.zeros((3, 2)), ["a"], TypeError, r"^Data type <class 'numpy\.ndarray'> is not supported\. Use Pandas DataFrame\.$"),
        (pd.DataFrame({"t": ["x"], "b": [True]}), ["t", "b", "zz"], ValueError, r"^Numerical columns names are missing\.$"),
        (pd.DataFrame({"a": [1.0]}), [], ValueError, "Numerical columns"),
    ],
)
def test_remove_outliers_errors(data, columns, error, text):
    before = data.copy()
    with pytest.raises(error, match=text):
        remove_outliers(data, columns)
    if isinstance(data, pd.DataFrame):
        pd.testing.assert_frame_equal(data, before)


def test_signatures():
    import inspect

    assert str(inspect.signature(remove_outliers)) == (
        "(data: 'pd.DataFrame', columns: 'list', lower_q=0.25, upper_q=0.75, replace_with_nan=True, "
        "IQR_adjusted=True) -> 'pd.DataFrame'")
    assert calculate_IQR.__annotations__ == {"data": "pd.DataFrame", "return": "tuple"}


# --- the same bits for every layout, signed zeros as pandas gives them ---------

def bits(values):
    return [np.float64(v).tobytes() for v in values]


def test_signed_zero_quantiles_are_pandas_own():
    # Both zeros in one column: which one a rank holds is the selection's
    # choice; pandas' (numpy's) is the answer on every road.
    v = np.array([-0.0, -1.0, 2.5, -1.0, 2.5, 0.0, -1.0, -1.0, 1.0, -1.0, 2.5, np.nan, -0.0, 0.0, -0.0, -0.0, 2.5,
                  -0.0, np.nan, -0.0, np.nan, -1.0, 2.5, -1.0, 2.5, 2.5, np.nan, -1.0, 2.5, 2.5, -0.0, -1.0, 0.0, 0.0,
                  np.nan, 0.0, np.nan, np.nan, -0.0])
    for data in (pd.Series(v), pd.Series(v.astype(">f8")), pd.DataFrame({"a": v, "b": v[::-1]})):
        assert bits(np.ravel(calculate_IQR(data, 0.5, 0.9))) == bits(np.ravel(pandas_iqr(data, 0.5, 0.9)))


values = st.lists(st.one_of(st.sampled_from([0.0, -0.0, np.nan, 1.0, -1.0]), st.floats(width=64)), min_size=1,
                  max_size=40)


@settings(max_examples=int(os.environ.get("KX_EXAMPLES", 200)), deadline=None)
@given(values, st.sampled_from(LAYOUTS), st.sampled_from([(0.25, 0.75), (0.1, 0.5), (0.0, 1.0), (0.3, 0.9)]),
       st.booleans())
def test_every_layout_gives_pandas_bits(v, how, levels, ints):
    a = np.array(v)
    if ints:
        a = np.nan_to_num(a, posinf=0, neginf=0).clip(-2**60, 2**60).astype(np.int64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        laid = layout(a, how)
        want = pandas_iqr(pd.Series(c_contiguous(laid)), *levels)
        for data in (pd.Series(c_contiguous(laid)), pd.Series(laid)):
            assert bits(calculate_IQR(data, *levels)) == bits(want)
        frame = pd.DataFrame(layout(np.column_stack([a, a[::-1]]), how))
        got = calculate_IQR(frame, *levels)
        assert bits(np.ravel(got)) == bits(np.ravel(pandas_iqr(frame, *levels)))
