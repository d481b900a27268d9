import datetime
import logging

import numpy as np
import pandas as pd
import pytest

import gadrim_reference as ref
from checks import answer, layout, road_taken
from kestrix_libs.utils import drimosa, gadrim


def col(distinct, rows, dtype=np.int64):
    return (np.arange(rows) % distinct).astype(dtype)


@pytest.mark.parametrize(
    "column, expected",
    [
        (col(19, 200), True),
        (col(19, 190), False),  # ratio exactly 0.1
        (col(20, 500), False),  # more than 19 values
        (col(2, 3), True),  # two-value rule
        (col(1, 100), True),
        (col(1, 5), False),
        (col(19, 200, np.float64), True),
        (col(19, 200, np.float32), True),
        (col(19, 200, np.uint8), True),
        (np.array([True, False] * 50), True),
        (np.array([np.nan] * 50 + [1.0] * 50), True),  # NaNs count as one value
        (np.array([0.0, -0.0] * 50), True),
        (np.array(["a", "b", "a"], dtype=object), True),
        (pd.Series(col(3, 100)), True),
        (col(19, 400).reshape(-1, 2), True),
        (col(3, 200)[::2], True),
        (col(3, 200).astype(">i8"), True),
    ],
)
def test_is_categorical(column, expected):
    assert gadrim.is_categorical(column) is expected
    assert gadrim.is_not_categorical(column) is (not expected)


@pytest.mark.parametrize(
    "column, expected",
    [(col(4, 5), False), (col(3, 5), True), (col(10, 100, np.float64), True), (np.random.rand(1000), False),
     (np.array([np.nan, np.nan, 1.0, 2.0, 2.0]), True)],
)
def test_is_lt80pc_unique_int(column, expected):
    assert gadrim.is_lt80pc_unique_int(column) is expected


# Either side of the array gate (taken natively or handed to numpy), the
# count is numpy's.
@pytest.mark.parametrize("column", [
    np.array([0, 1, 2] * 40, dtype=np.uint8).view(bool),  # bool bytes other than 0 and 1
    np.array(3.0),
    col(3, 120).astype(">f8"),
    col(3, 120).astype(np.float16),
    np.array(["a", "b"] * 60, dtype=object),
    np.ma.masked_array(col(3, 120)),
], ids=["odd bool bytes", "0-d", "swapped", "float16", "objects", "subclass"])
def test_counts_on_either_side_of_the_gate_are_numpys(column):
    for fn in ("is_categorical", "is_lt80pc_unique_int", "is_constant"):
        assert answer(getattr(gadrim, fn), column) == answer(getattr(ref, fn), column), fn


def test_distinct_counts_agree_with_numpy_on_large_columns():
    rng = np.random.default_rng(0)
    columns = [
        rng.random(300_000),
        rng.integers(0, 250_000, 300_000),
        rng.integers(0, 250_000, 300_000).astype(np.float64),  # exact count by partitions
        rng.integers(-(2**62), 2**62, 300_000) // 3 * 3,
        np.round(rng.random(300_000), 4),
        np.where(rng.random(300_000) < 0.3, np.nan, rng.random(300_000)).astype(np.float32),
    ]
    for x in columns:
        u = len(np.unique(x))
        assert gadrim.is_lt80pc_unique_int(x) is (u / len(x) < 0.8)
        y = x[: int(u / 0.8) + 1] if u < len(x) else x
        assert gadrim.is_lt80pc_unique_int(y) is (len(np.unique(y)) / len(y) < 0.8)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("where", ["low", "middle", "high", "outlier"])
def test_integer_counts_are_exact(dtype, where):
    """An integer column is counted as the unsigned type's bits (a signed
    type's sign bit turned for the byte table of a small range): values
    across zero or at either end of the type, or a range a late value
    leaves. FCplus' uni_max tells the exact count: u < uni_max."""
    info = np.iinfo(dtype)
    span = 200 if info.bits == 8 else 1200
    lo = {"low": int(info.min), "middle": (int(info.min) + int(info.max)) // 2 - span // 2,
          "high": int(info.max) - span + 1, "outlier": int(info.min)}[where]
    x = np.array([lo + int(k) for k in np.random.default_rng(1).permutation(np.arange(6000) % span)], dtype=dtype)
    if where == "outlier":
        x[-1] = info.max
    u = len(np.unique(x))
    for uni_max, below in ((u, False), (u + 1, True)):
        assert drimosa.FCplus.is_num_column_categorical(x, uni_max=uni_max, uni_ratio=1.0) is below


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_a_distinct_head_does_not_decide_the_count(dtype):
    """The first rows all distinct, then rows that repeat them (the count
    stays under 80 %), or new values until just under or over the 80 % mark:
    the answer is numpy's count."""
    n = 20_000
    head = np.arange(1, 5001, dtype=dtype) * dtype(0.5)
    repeats = np.concatenate([head, np.resize(head[:100], n - len(head))])
    new = np.arange(1, n + 1, dtype=dtype) * dtype(0.5)
    for x in (repeats, new[: n - 1], np.concatenate([new[:15_999], np.full(4001, new[0])]),
              np.concatenate([new[:16_001], np.full(3999, new[0])])):
        assert gadrim.is_lt80pc_unique_int(x) is (len(np.unique(x)) / len(x) < 0.8)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("odd", ["-0.0", "another NaN"])
@pytest.mark.parametrize("at", [1, 15, 16, 600])
def test_other_bits_of_the_same_value_keep_a_column_constant(dtype, odd, at):
    """-0.0 among zeros, or a NaN of another payload among NaNs, early or
    late: the column is constant as numpy's unique counts it, and is not
    once its last row differs."""
    x = np.zeros(2000, dtype) if odd == "-0.0" else np.full(2000, np.nan, dtype)
    if odd == "-0.0":
        x[at] = -0.0
    else:
        x.view(f"u{x.itemsize}")[at] = {8: 0x7FF8000000000123, 4: 0x7FC00123}[x.itemsize]
    assert ref.is_constant(x) and gadrim.is_constant(x) is True
    x[-1] = 1
    assert gadrim.is_constant(x) is False


def _few_valued_heads():
    """Columns of 20k rows whose first rows hold a dozen values, then bring
    what those rows did not show: NaN, -0.0, a fraction, a value far outside
    their range, or hundreds of new values."""
    rng = np.random.default_rng(9)
    n = 20_000
    out = {}
    for dtype in (np.float64, np.float32, np.int64, np.int32, np.uint64):
        name = np.dtype(dtype).name
        few = rng.integers(0, 12, n).astype(dtype)
        out[f"{name} few"] = few
        late = {"far": 10**9, "many": None}
        if np.dtype(dtype).kind == "f":
            late.update({"NaN": np.nan, "-0.0": -0.0, "fraction": 2.5})
        for what, value in late.items():
            x = few.copy()
            if value is None:
                x[10_000:] = (np.arange(n - 10_000) % 400 + 50).astype(dtype)
            else:
                x[n - 3:] = value
            out[f"{name} {what} late"] = x
    return out


FEW_VALUED_HEADS = _few_valued_heads()


@pytest.mark.parametrize("name", FEW_VALUED_HEADS)
def test_counts_past_a_few_valued_head_are_numpys(name):
    """A small threshold counts the first rows first, then the whole column
    by a table indexed by value where it can: the count is numpy's either
    way, as FCplus' uni_max tells it (u < uni_max), on the edge of it."""
    x = FEW_VALUED_HEADS[name]
    u = len(np.unique(x))
    # The table cannot hold a value far outside the first rows' range.
    by_value = not name.endswith(("far late", "many late"))
    core = drimosa  # the core's roads, which every module records alike
    for uni_max in (u, u + 1, 13):
        with road_taken(core, "distinct count: table by value", by_value):
            got = drimosa.FCplus.is_num_column_categorical(x, uni_max=uni_max, uni_ratio=1.0)
        assert got is (u < uni_max)
    assert gadrim.is_categorical(x) is ref.is_categorical(x)
    assert gadrim.is_categorical(layout(x, "backwards")) is ref.is_categorical(x)


@pytest.mark.parametrize("fn", [gadrim.is_categorical, gadrim.is_not_categorical, gadrim.is_categorical_mult_cats,
                                gadrim.is_lt80pc_unique_int])
def test_empty_column_divides_by_zero(fn):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        fn(np.array([]))


def test_constant_and_mult_cats():
    assert gadrim.is_constant(np.array([])) is False
    assert gadrim.is_constant(np.full(5, 2.0)) is True
    assert gadrim.is_constant(np.array([1, 2])) is False
    assert gadrim.is_categorical_mult_cats(col(2, 100)) is False
    assert gadrim.is_categorical_mult_cats(col(3, 100)) is True
    assert gadrim.is_categorical_mult_cats(col(50, 100)) is False


def test_sign_predicates():
    zero_min = np.array([0, 1, 2])
    assert not gadrim.is_positive(zero_min) and gadrim.is_non_negative(zero_min)
    with_nan = np.array([np.nan, 1.0])
    assert not gadrim.is_positive(with_nan) and not gadrim.is_non_negative(with_nan)
    assert gadrim.is_not_all_non_negative(with_nan) is True
    assert type(gadrim.is_positive(np.array([1, 2]))) is np.bool_
    assert gadrim.is_positive(pd.Series([np.nan, 1.0]))  # a Series' min skips NaN
    with pytest.raises(ValueError):
        gadrim.is_positive(np.array([]))


def test_unique_failure_is_logged_and_reraised(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    column = np.array(["a", np.nan, "b"], dtype=object)
    with pytest.raises(TypeError) as info:
        gadrim.is_categorical(column)
    records = [r for r in caplog.records if r.name == "kestrix_libs"]
    assert [r.levelno for r in records] == [logging.ERROR] + [logging.DEBUG] * 3
    assert records[0].getMessage() == "exception " and records[0].exc_info[1] is info.value
    caplog.clear()
    with pytest.raises(TypeError):
        gadrim.is_constant(column)
    assert not [r for r in caplog.records if r.name == "kestrix_libs"]


def test_siblings_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(gadrim, "is_categorical", lambda dfc: False)
    assert gadrim.is_not_categorical(col(2, 10)) is True


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series(["2021-03-04", "2021-03-05"], dtype=object), True),
        (pd.Series(["abc"], dtype=object), False),
        (pd.Series([1_600_000_000]), False),
        (np.array(["2021-03-04"], dtype="datetime64[ns]"), True),
        (pd.Series(pd.to_datetime(["2021-03-04"]).tz_localize("UTC")), False),
        # pandas' own dtypes: str for texts on pandas 3, datetime64 in microseconds for parsed texts and datetimes.
        (pd.Series(["2021-03-04", "2021-03-05"]), True),
        (pd.Series(["abc"]), False),
        (pd.Series(pd.to_datetime(["2021-03-04"])), True),
        (pd.Series([datetime.datetime(2021, 3, 4)]), True),
        (np.array(["2021-03-04"], dtype="datetime64[s]"), True),
        (pd.Series(["2021-03-04", "2999-03-05"], dtype=object), False),  # past the nanosecond range
        (pd.Series(["2021-03-27 12:00:00+01:00", "2021-03-28 12:00:00+02:00"]), True),  # objects on pandas 2.2
    ],
)
@pytest.mark.filterwarnings("ignore:In a future version of pandas, parsing datetimes with mixed time zones")
def test_is_string_in_datetime_format(column, expected):
    assert gadrim.is_string_in_datetime_format(column) is expected


@pytest.mark.parametrize(
    "name, dtype, expected",
    [("order__dt", np.int64, True), ("ORDER__DT", np.int64, False), ("Timestamp", np.int64, True),
     ("update_count", np.int64, True), ("epoch", np.int32, False), ("epoch", np.float64, False)],
)
def test_is_epoch(name, dtype, expected):
    assert gadrim.is_epoch(pd.Series([1, 2], dtype=dtype, name=name)) is expected


def test_is_epoch_needs_a_name_for_int64():
    with pytest.raises(AttributeError):
        gadrim.is_epoch(np.array([1, 2]))


@pytest.mark.parametrize(
    "name, values, kw, expected",
    [
        ("lat", [-90.0, 0.0, 90.0], {}, True),
        ("Latitude", [1.0], {}, False),
        ("platform", [1.0], {}, True),
        ("log(lat)", [1.0], {}, False),
        ("x", [1.0], {"name": "lat"}, True),
        ("lat", [100.0, 1.0], {}, False),
        ("lat", [1, 2], {}, False),  # int64: neither float item nor float dtype
    ],
)
def test_is_latitude(name, values, kw, expected):
    assert gadrim.is_latitude(pd.Series(values, name=name), **kw) is expected


def test_is_latitude_object_column_with_float_item():
    assert gadrim.is_latitude(pd.Series([1.5, 2.5], dtype=object, name="lat")) is True


@pytest.mark.parametrize(
    "name, values, expected",
    [("belong", [1.0], True), ("lon", [1.0], False), ("longitude", [181.0, 200.0], False), ("longitude", [-180.0], True)],
)
def test_is_longitude(name, values, expected):
    assert gadrim.is_longitude(pd.Series(values, name=name)) is expected


def test_geo_predicates_errors():
    with pytest.raises(KeyError):
        gadrim.is_latitude(pd.Series([1.0], index=[5], name="lat"))
    with pytest.raises(AttributeError):
        gadrim.is_latitude(np.array([1.0]))
    with pytest.raises(AttributeError):
        gadrim.is_latitude(pd.Series([1.0]), name=5)


@pytest.mark.parametrize(
    "name, dtype, expected",
    [("distance_km", np.int64, True), ("Distance", np.int64, False), ("log(distance)", np.float64, False),
     ("distance", object, False)],
)
def test_is_distance(name, dtype, expected):
    assert gadrim.is_distance(pd.Series([1, 2], dtype=dtype, name=name)) is expected


from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp


@settings(max_examples=200, deadline=None)
@given(
    hnp.arrays(
        dtype=st.sampled_from([np.int8, np.int64, np.uint16, np.float32, np.float64, np.bool_, ">f8"]),
        shape=st.integers(1, 60),
        elements=None,
    )
)
def test_distinct_predicates_match_numpy(x):
    u, n = len(np.unique(x)), len(x)
    assert gadrim.is_constant(x) is (u == 1)
    assert gadrim.is_categorical(x) is ((u <= 19 and u / n < 0.1) or u == 2)
    assert gadrim.is_lt80pc_unique_int(x) is (u / n < 0.8)


SERIES_VALUES = [
    np.array([0.0, -0.0, np.nan, np.nan, 1.5] * 4),
    np.array([3, 3, 3, 3], dtype=">i8"),
    np.arange(40, dtype=np.uint8)[::2],
    np.array([True, False] * 10),
    np.array([1.0, 2.0] * 30, dtype=np.float32),
    np.arange(30, dtype=np.int16) % 3,
]


@pytest.mark.parametrize("values", SERIES_VALUES, ids=lambda v: str(v.dtype))
def test_series_predicates_count_like_numpy_unique(values):
    series = pd.Series(values, index=np.arange(len(values))[::-1] * 7, name="col")
    u, n = len(np.unique(values)), len(values)
    assert gadrim.is_categorical(series) == ((u <= 19 and u / n < 0.1) or u == 2)
    assert gadrim.is_lt80pc_unique_int(series) == (u / n < 0.8)
    assert gadrim.is_constant(series) == (u == 1)
    for name in ("is_categorical", "is_lt80pc_unique_int", "is_constant", "is_categorical_mult_cats"):
        assert getattr(gadrim, name)(series) == getattr(gadrim, name)(values), name


SIGN_VALUES = [0.0, -0.0, 1.0, 2.5, -1.0, np.nan, np.inf, -np.inf, 3.0]


@st.composite
def sign_columns(draw):
    dtype = np.dtype(draw(st.sampled_from(["f8", "f4", ">f8", "i8", "i4", "u8", "u4", "i2", "bool"])))
    n = draw(st.sampled_from([1, 2, 5, 2047, 2048, 2049, 3000]))
    head = draw(st.lists(st.sampled_from(SIGN_VALUES), min_size=1, max_size=6))
    fill = draw(st.sampled_from([1.0, 0.0, np.nan]))
    values = np.full(n, fill)
    values[draw(st.integers(0, n - 1))] = head[0]
    values[:len(head[1:])] = head[1:len(values) + 1]
    with np.errstate(invalid="ignore"):
        arr = values.astype(dtype) if dtype.kind == "f" else np.nan_to_num(values, posinf=9, neginf=-9).astype(dtype)
    if draw(st.booleans()):
        arr = np.repeat(arr, 2)[::2]
    return arr


@settings(max_examples=150, deadline=None)
@given(sign_columns(), st.booleans())
def test_sign_predicates_match_min(x, as_series):
    column = pd.Series(x, index=np.arange(len(x))[::-1] + 5) if as_series else x
    with np.errstate(invalid="ignore"):
        low = np.min(column)
    for name, want in (("is_positive", low > 0), ("is_non_negative", low >= 0)):
        got = getattr(gadrim, name)(column)
        assert type(got) is type(want) and got == want, name


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint32])
def test_sign_predicates_read_plain_columns_natively(dtype):
    x = np.arange(5).astype(dtype)
    for name, want in (("is_positive", False), ("is_non_negative", True)):
        with road_taken(gadrim, "native sign"):
            assert getattr(gadrim, name)(x) == want


def _nan_with_payload(dtype):
    bits = np.array([0x7FF8000000000001], dtype=np.uint64).view(np.float64)
    return bits.astype(dtype) if dtype != np.float64 else bits


def _full_read_columns():
    """Columns the counts must read in full (constant ones, one odd value
    late, whole-valued floats) in the layouts a frame hands out."""
    n = 20_000
    rng = np.random.default_rng(3)
    out = []
    for dtype in (np.float64, np.float32, np.int64, np.uint8):
        c = np.full(n, 7, dtype=dtype)
        out.append(c)
        for at in (1, 511, 513, 9000 + 37, n - 1):
            d = c.copy()
            d[at] = 8
            out.append(d)
        # unaligned: the block test reads whole vectors wherever the column starts
        for odd in (None, 9000 + 37):
            raw = np.zeros(c.nbytes + 1, np.uint8)[1:].view(dtype)
            raw[:] = c
            if odd is not None:
                raw[odd] = 8
            out.append(raw)
    for dtype in (np.float64, np.float32):
        z = np.zeros(n, dtype=dtype)
        z[n // 2] = -0.0  # one value as numpy sees it
        out.append(z)
        z = np.full(n, -0.0, dtype=dtype)
        z[n - 3] = 0.0
        out.append(z)
        z = np.full(n, np.nan, dtype=dtype)
        z[n - 7] = _nan_with_payload(dtype)[0]  # another payload, still NaN
        out.append(z)
        w = rng.integers(-500, 500, n).astype(dtype)
        out.append(w)
        for odd in (np.nan, 0.5, 1e9, -np.inf, -0.0):
            v = w.copy()
            v[n - 2] = odd
            out.append(v)
    wide = np.column_stack([rng.integers(0, 300, n).astype(float), np.full(n, 2.5), rng.random(n)])
    out += [wide[:, 0], wide[:, 1], wide[::-1, 0], wide[::-3, 1], np.asfortranarray(wide)[:, 0]]
    return out


@pytest.mark.parametrize("x", _full_read_columns(), ids=lambda x: f"{x.dtype}-{x.strides[0]}")
def test_full_read_counts_match_numpy(x):
    u, n = len(np.unique(x)), len(x)
    assert gadrim.is_constant(x) is (u == 1)
    assert gadrim.is_lt80pc_unique_int(x) is (u / n < 0.8)
    assert gadrim.is_categorical(x) is ((u <= 19 and u / n < 0.1) or u == 2)
    y = x[: int(u / 0.8) + 1]  # the 80 % threshold at the edge
    assert gadrim.is_lt80pc_unique_int(y) is (len(np.unique(y)) / len(y) < 0.8)


def _near_whole_columns():
    """Float columns over the whole-number table's threshold whose distinct
    values lie within an ulp of whole numbers, or are tiny: each value must
    count on its own."""
    from sklearn.datasets import load_breast_cancer, load_digits

    rng = np.random.default_rng(5)
    n = 5_000
    whole = rng.integers(-50, 50, n).astype(np.float64)
    out = {}
    for dtype in (np.float64, np.float32):
        w = whole.astype(dtype)
        out[f"{np.dtype(dtype).name} tiny"] = rng.uniform(1e-20, 5e-17, n).astype(dtype)
        steps = np.arange(1, n + 1) * np.finfo(dtype).smallest_subnormal
        out[f"{np.dtype(dtype).name} subnormal"] = steps.astype(dtype)
        out[f"{np.dtype(dtype).name} above whole"] = np.nextafter(w, dtype(np.inf))
        out[f"{np.dtype(dtype).name} below whole"] = np.nextafter(w, dtype(-np.inf))
        odd = w.copy()
        odd[n - 1] = np.nextafter(odd[n - 1], dtype(np.inf))  # one residue, late
        out[f"{np.dtype(dtype).name} one residue last"] = odd
        pairs = np.arange(n // 2, dtype=dtype)
        pairs = np.concatenate([pairs, np.nextafter(pairs, dtype(np.inf))])
        out[f"{np.dtype(dtype).name} each whole and the next"] = pairs[rng.permutation(n)]  # all distinct
        mixed = w.copy()
        mixed[::2] = np.nextafter(mixed[::2], dtype(np.inf))
        out[f"{np.dtype(dtype).name} whole and above"] = mixed
        zeros = np.where(np.arange(n) % 2 == 0, dtype(0.0), dtype(-0.0)).astype(dtype)
        zeros[::7] = np.nan
        out[f"{np.dtype(dtype).name} zeros and NaN"] = zeros  # one value and NaN: the table's own case
    many = np.arange(10_000.0)
    out["float64 more fractions than the table keeps"] = np.concatenate([many, np.nextafter(many, np.inf)])
    out["float64 3.0 and 3.0000000000000004"] = np.tile([3.0, 3.0000000000000004, 1.0, 2.0], n // 4)
    digits = load_digits().data.ravel()  # whole pixel values 0..16
    out["digits"] = digits
    out["digits through 0.1 and back"] = digits * 0.1 * 10  # arithmetic residue on some values
    out["digits float32 / 3 * 3"] = digits.astype(np.float32) / np.float32(3) * np.float32(3)
    out["breast cancer"] = load_breast_cancer().data.ravel()
    return out


NEAR_WHOLE = _near_whole_columns()


@pytest.mark.parametrize("name", NEAR_WHOLE)
@pytest.mark.parametrize("fn", ["is_categorical", "is_lt80pc_unique_int", "is_constant",
                                "is_categorical_mult_cats"])
def test_near_whole_and_tiny_values_count_apart(name, fn):
    x = NEAR_WHOLE[name]
    want = (ref.is_categorical(x) and len(np.unique(x)) > 2) if fn == "is_categorical_mult_cats" else \
        getattr(ref, fn)(x)
    assert getattr(gadrim, fn)(x) is want
    assert getattr(gadrim, fn)(pd.Series(x)) is want
    assert getattr(gadrim, fn)(layout(x, "backwards")) is want


class _Text(str):
    pass


class _AlwaysEqual:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __lt__(self, other):
        return False

    __hash__ = object.__hash__


_NAN_A, _NAN_B = float("nan"), float("nan")
# Cells of object columns: equal texts as one object and as several, numbers
# equal across types, NaN objects, and cells numpy's unique must judge itself
# (None, a str subclass, numpy scalars, an object whose == always holds).
_CELLS = ["ab", "".join(["a", "b"]), "b", 1, 1.0, True, False, 0, 0.0, -0.0, _NAN_A, _NAN_B, None, 2**70, float(2**70),
          2**53 + 1, float(2**53), np.float64(1.0), _Text("ab"), _AlwaysEqual(), b"ab"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, len(_CELLS) - 1), max_size=8), st.integers(1, 3), st.booleans())
def test_is_constant_object_columns_match_numpy(picks, repeat, as_series):
    x = np.empty(len(picks) * repeat, dtype=object)
    x[:] = [_CELLS[i] for i in picks] * repeat
    column = pd.Series(x, dtype=object) if as_series else x
    assert answer(gadrim.is_constant, column) == answer(ref.is_constant, column)


@pytest.mark.parametrize("how", ["plain", "reversed", "strided", "backwards"])
def test_is_constant_long_object_columns(how):
    n = 5_000
    one = np.full(n, "category", dtype=object)
    copies = np.array(["category"] * n).astype(object)  # a str object per cell
    numbers = np.full(n, 7, dtype=object)
    numbers[::3] = 7.0
    columns = [one, copies, numbers]
    for c, last in ((one, "other"), (copies, "categorY"), (numbers, 7.5), (numbers, np.nan), (one, None),
                    (one, 1), (numbers, "7")):
        d = c.copy()
        d[-1] = last
        columns.append(d)
    for c in columns:
        x = layout(c, how)
        assert answer(gadrim.is_constant, x) == answer(ref.is_constant, x)
    with road_taken(gadrim, "object constant"):
        assert gadrim.is_constant(layout(one, how)) == ref.is_constant(layout(one, how))


@pytest.mark.parametrize("dtype", ["str", "string", "string[python]", "string[pyarrow]"])
@pytest.mark.parametrize("texts, native", [
    (["ab"] * 5, True), (["ab"] * 4 + ["aB"], True), (["b"] + ["ab"] * 4, True), (["ab"], True), ([], True),
    (["\u00e9\x00", "\u00e9\x00"], True), (["\u20ac", "\U0001f600"], True),
    (["ab", None, "ab"], False), ([None, None], False),  # numpy's unique decides (and raises)
])
def test_is_constant_text_series(dtype, texts, native):
    """A Series of pandas' text dtype kept by pyarrow (pandas 3's default for
    texts) is compared by pyarrow, where no cell is missing, to numpy's
    answer; pandas' own storage compares blind to trailing NULs and is left
    to numpy."""
    s = pd.Series(texts, dtype=dtype)  # "str": objects on pandas 2.2
    arrow = isinstance(s.dtype, pd.StringDtype) and s.dtype.storage == "pyarrow"
    with road_taken(gadrim, "text series constant", native and arrow):
        got = answer(gadrim.is_constant, s)
    assert got == answer(ref.is_constant, s) == answer(lambda: len(np.unique(np.asarray(s))) == 1)


@pytest.mark.parametrize("large", [False, True])
@pytest.mark.parametrize("chunks, expected", [
    ([["ab"] * 3, [], ["ab"] * 2], True),  # an empty chunk between
    ([["ab"] * 3, ["ab", "ab", "ac"]], False),  # the last byte of a later chunk
    ([["abab"], ["ab", "ab"]], False),  # the same bytes cut otherwise
    ([["a", "aaa"]], False), ([["aa", "aa"]], True),
    ([["", ""], [""]], True), ([[""], ["x"]], False),
    ([["x", "é€😀" * 9] * 40], False), ([["é€😀" * 9] * 80], True),
    ([["zz", "ab", "ab"], ["ab"]], "sliced"),  # chunks at an offset into their buffers
])
def test_is_constant_text_series_of_arrow_chunks(chunks, expected, large):
    pa = pytest.importorskip("pyarrow")
    kind = pa.large_string() if large else pa.string()
    arrays = [pa.array(c, type=kind) for c in chunks]
    if expected == "sliced":
        arrays = [arrays[0].slice(1), arrays[1].slice(0)]
        expected = True
    try:
        s = pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(arrays, type=kind)))
    except (TypeError, ValueError):
        pytest.skip("this pandas keeps no such arrow array")
    with road_taken(gadrim, "text series constant"):
        assert gadrim.is_constant(s) is expected
    assert ref.is_constant(s) is expected


def test_is_constant_follows_a_replaced_unique(monkeypatch):
    x = np.full(10, "ab", dtype=object)
    monkeypatch.setattr(np, "unique", lambda c: np.arange(3))
    assert gadrim.is_constant(x) is False
    with road_taken(gadrim, "text series constant", False):
        assert gadrim.is_constant(pd.Series(["ab"] * 3, dtype="string[pyarrow]")) is False


# A Series is read through pandas' private _values; one whose values are no
# plain numpy array (a nullable dtype) takes pandas' own min, to the same answer.
@pytest.mark.parametrize("dtype, native", [("float64", True), ("Int64", False), ("Float64", False)])
def test_series_values_read_natively_only_when_plain(dtype, native):
    for values in ([3, 1, 2], [3, 0, 2]):
        s = pd.Series(values, dtype=dtype)
        for name, want in (("is_positive", np.min(s) > 0), ("is_non_negative", np.min(s) >= 0)):
            with road_taken(gadrim, "native sign", native):
                assert getattr(gadrim, name)(s) == want


def keys_of_one_bucket(count, dtype):
    """Keys that every table size of a fixed golden-ratio multiply-shift hash
    (high half folded into the low first) sends to bucket 0: their folded
    products stay below 2**40."""
    mul = 0x9E3779B97F4A7C15
    inverse = pow(mul, -1, 2**64)
    folded = [(i << 20) * inverse % 2**64 for i in range(1, count + 1)]
    keys = [(f >> 32) << 32 | ((f & 0xFFFFFFFF) ^ (f >> 32)) for f in folded]
    k = np.array(keys, dtype=np.uint64).view(dtype)
    return k[np.isfinite(k)] if k.dtype.kind == "f" else k


@pytest.mark.parametrize("dtype", ["uint64", "float64"])
def test_keys_of_one_bucket_are_counted_in_about_numpys_time(dtype):
    import time
    keys = keys_of_one_bucket(2000, dtype)
    column = np.random.default_rng(0).choice(keys, 1_000_000)
    start = time.perf_counter()
    got = gadrim.is_lt80pc_unique_int(column)
    native = time.perf_counter() - start
    start = time.perf_counter()
    want = len(np.unique(column)) / len(column) < 0.8
    plain = time.perf_counter() - start
    assert got == want
    assert native < 10 * plain + 0.1
