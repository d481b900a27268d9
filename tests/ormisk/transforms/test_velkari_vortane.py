import logging
import random
import re

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.ormisk.transforms.velkari import Vortane, resolve_basic_datatypes

NUMERIC = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "short",
           "long", "longlong", "float16", "float32", "float64"]


def test_dtype_name_lists():
    assert Vortane.NumericDataTypes() == NUMERIC
    assert Vortane.IntDataTypes() == NUMERIC[:14]
    assert Vortane.FloatDataTypes() == ["float16", "float32", "float64"]
    assert Vortane.NumericDataTypes() is not Vortane.NumericDataTypes()


@pytest.mark.parametrize(
    "tags, expected",
    [
        (["int", "float"], NUMERIC[:14] + NUMERIC[14:]),
        (["integer"], NUMERIC[:14]),
        (["numeric", "int"], NUMERIC + NUMERIC[:14]),
        ([], []),
        (["bool"], ["bool"]),
        ([None, 3], [None, 3]),
        ("numeric", list("numeric")),
        (("float",), NUMERIC[14:]),
    ],
)
def test_resolve_basic_datatypes(tags, expected):
    assert resolve_basic_datatypes(tags) == expected


def test_get_basic_types_compares_by_equality():
    class Numeric(str):
        pass

    assert Vortane.get_basic_types(Numeric("numeric")) == NUMERIC
    with pytest.raises(ValueError):
        Vortane.get_basic_types(np.array(["numeric", "x"]))
    with pytest.raises(TypeError):
        resolve_basic_datatypes(5)


# --- replace_nan_and_inf ------------------------------------------------------------


def numpy_rendering(col):
    if np.isnan(col).any():
        col[np.isnan(col)] = 0
    if np.isinf(col).any():
        col[np.isinf(col)] = 0
    return col


def dirty(dtype, n=37):
    a = np.linspace(-3, 3, n).astype(dtype)
    a[[1, 5, 20]] = [np.nan, np.inf, -np.inf]
    return a


def dirty_large(dtype):
    # Long enough for every vector loop, with bad values at both ends, in the
    # unrolled blocks and in the scalar tail.
    a = np.linspace(-3, 3, 3_000_017).astype(dtype)
    a[[0, -1]] = np.nan
    a[::999_983] = np.inf
    a[5::1_048_576] = -np.inf
    return a


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: dirty(np.float64), id="float64"),
        pytest.param(lambda: dirty(np.float32), id="float32"),
        pytest.param(lambda: dirty(np.float16), id="float16"),
        pytest.param(lambda: dirty_large(np.float64), id="float64-large"),
        pytest.param(lambda: dirty_large(np.float32), id="float32-large"),
        pytest.param(lambda: dirty(np.float64, 80)[::3], id="strided"),
        pytest.param(lambda: dirty(np.float64, 80)[::-1], id="reversed"),
        pytest.param(lambda: dirty(np.float64, 36).reshape(6, 6), id="2d-c"),
        pytest.param(lambda: np.asfortranarray(dirty(np.float64, 36).reshape(6, 6)), id="2d-f"),
        pytest.param(lambda: dirty(np.float64, 72).reshape(6, 12)[:, ::2], id="2d-strided"),
        pytest.param(lambda: dirty(np.float64).astype(">f8"), id="big-endian"),
        pytest.param(lambda: np.array(np.nan), id="0d"),
        pytest.param(lambda: dirty(np.float64)[:0], id="empty"),
        pytest.param(lambda: np.arange(10), id="int"),
        pytest.param(lambda: np.array([True, False]), id="bool"),
        pytest.param(lambda: dirty(np.complex128), id="complex"),
    ],
)
def test_replace_nan_and_inf_matches_numpy(make):
    col = make()
    expected = numpy_rendering(make())
    out = Vortane.replace_nan_and_inf(col)
    assert out is col
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)
    assert np.isfinite(out).all()


def test_replace_nan_and_inf_spelled_out_and_on_a_series():
    a = np.array([np.nan, 1.5, np.inf, -np.inf])
    assert Vortane.replace_nan_and_inf(a) is a
    assert a.tolist() == [0.0, 1.5, 0.0, 0.0]
    s = pd.Series([1.0, np.nan, np.inf])
    assert Vortane.replace_nan_and_inf(s) is s
    assert s.tolist() == [1.0, 0.0, 0.0]


def test_replace_nan_and_inf_errors():
    ro = dirty(np.float64)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        Vortane.replace_nan_and_inf(ro)
    clean = np.ones(3)
    clean.flags.writeable = False
    assert Vortane.replace_nan_and_inf(clean) is clean
    with pytest.raises(TypeError):
        Vortane.replace_nan_and_inf(np.array(["a", None], dtype=object))


# --- all_feats_numeric ---------------------------------------------------------------


@pytest.mark.parametrize(
    "df, expected",
    [
        (np.zeros((3, 2)), True),
        (np.zeros((3, 2), dtype=np.uint16), True),
        (np.zeros((3, 2), dtype=object), False),
        (np.zeros((3, 2), dtype=bool), False),
        (np.zeros((3, 0)), True),
    ],
)
def test_all_feats_numeric(df, expected):
    assert Vortane.all_feats_numeric(df) is expected


def test_all_feats_numeric_failures(caplog):
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        with pytest.raises(IndexError):
            Vortane.all_feats_numeric(np.zeros(3))
        assert not caplog.records

        class BadColumn:
            @property
            def dtype(self):
                raise RuntimeError("no dtype")

            def __str__(self):
                return "bad column"

        class Frame:
            shape = (2, 1)

            def __getitem__(self, key):
                assert key == (slice(None), 0)
                return BadColumn()

        with pytest.raises(RuntimeError, match="no dtype"):
            Vortane.all_feats_numeric(Frame())
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, "bad column")]


# --- names and lineage descriptors ------------------------------------------------------


def test_unique_column_names():
    assert Vortane.get_unique_column_name("x", []) == "x"
    assert re.fullmatch(r"x-\d", Vortane.get_unique_column_name("x", ["x"]))
    taken = ["x"] + [f"x-{d}" for d in range(10)]
    assert re.fullmatch(r"x-\d-\d", Vortane.get_unique_column_name("x", taken))
    random.seed(5)
    expected = f"x-{random.randint(0, 9)}"
    random.seed(5)
    assert Vortane.get_unique_column_name("x", np.array(["x"])) == expected
    assert Vortane.get_unique_column_name(5, []) == 5
    with pytest.raises(TypeError):
        Vortane.get_unique_column_name(5, [5])
    with pytest.raises(TypeError):
        Vortane.get_unique_column_name("x", 3)


def test_lineage_descriptors():
    d = Vortane.get_json_for_name(7)
    assert d == {"featureName": "7", "type": "feature"} and list(d) == ["featureName", "type"]
    mapped = {"functionName": "sqrt", "type": "function", "parameter": []}
    out = Vortane.build_json_objects(["a", "b"], {"a": mapped})
    assert out[0] is mapped and out[1] == {"featureName": "b", "type": "feature"}
    with pytest.raises(AttributeError):
        Vortane.build_json_objects(["a"], ["a"])
