import logging

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.utils.vortane import Vortane

INTS = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
        "short", "long", "longlong"]
FLOATS = ["float16", "float32", "float64"]


def test_name_lists_are_fresh_each_call():
    first = Vortane.NumericDataTypes()
    assert first == INTS + FLOATS
    first.append("x")
    assert len(Vortane.NumericDataTypes()) == 17
    assert Vortane().IntDataTypes() == INTS
    assert Vortane.FloatDataTypes() == FLOATS


@pytest.mark.parametrize(
    "tag, expected",
    [("numeric", INTS + FLOATS), ("float", FLOATS), ("int", INTS), ("integer", INTS),
     ("Float", ["Float"]), (None, [None]), (" int", [" int"])],
)
def test_get_basic_types(tag, expected):
    assert Vortane.get_basic_types(tag) == expected


@pytest.mark.parametrize(
    "values, expected",
    [([1.0, np.nan, np.inf, -np.inf], [1.0, 0.0, 0.0, 0.0]), ([1.0, np.inf], [1.0, 0.0]), ([-np.inf, 2.0], [0.0, 2.0])],
)
def test_replace_nan_and_inf(values, expected):
    col = pd.Series(values)
    out = Vortane.replace_nan_and_inf(col)
    assert out.tolist() == expected
    assert col.tolist()[0] == values[0]  # the argument is not changed


def test_replace_nan_and_inf_returns_clean_column_itself():
    col = pd.Series([1.0, 2.0])
    assert Vortane.replace_nan_and_inf(col) is col
    with pytest.raises(TypeError):
        Vortane.replace_nan_and_inf(pd.Series(["a"], dtype=object))


@pytest.mark.parametrize(
    "extra, expected",
    [(None, True), (np.array([True]), False), (np.array([1j]), False), (pd.to_datetime(["2020-01-01"]), False),
     (np.array(["a"], dtype=object), False), (pd.Categorical(["a"]), False)],
)
def test_all_feats_numeric(extra, expected):
    df = pd.DataFrame({"i": np.array([1], dtype=np.int64), "f": np.array([1.0], dtype=np.float32)})
    if extra is not None:
        df["x"] = extra
    assert Vortane.all_feats_numeric(df) is expected
    assert Vortane.all_feats_numeric(pd.DataFrame()) is True


def test_all_feats_numeric_logs_and_reraises(caplog):
    df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    with pytest.raises(AttributeError) as info:
        Vortane.all_feats_numeric(df)
    records = [r for r in caplog.records if r.name == "kestrix_libs"]
    assert [r.levelno for r in records] == [logging.ERROR, logging.DEBUG, logging.DEBUG]
    assert records[0].getMessage() == "" and records[0].exc_info[1] is info.value


def test_all_feats_numeric_records_follow_a_rebound_logger(caplog, monkeypatch):
    # Every record of the module goes through its logger global, the error one too.
    from kestrix_libs.utils import vortane

    monkeypatch.setattr(vortane, "logger", logging.getLogger("kestrix_libs.elsewhere"))
    caplog.set_level(logging.DEBUG)
    with pytest.raises(AttributeError):
        Vortane.all_feats_numeric(pd.DataFrame([[1, 2]], columns=["a", "a"]))
    assert [(r.name, r.levelno) for r in caplog.records] == [
        ("kestrix_libs.elsewhere", logging.ERROR), ("kestrix_libs.elsewhere", logging.DEBUG),
        ("kestrix_libs.elsewhere", logging.DEBUG)]


def test_get_unique_column_name(monkeypatch):
    name = "price"
    assert Vortane.get_unique_column_name(name, ["a"]) is name
    out = Vortane.get_unique_column_name("price", ["price"])
    assert out[:-1] == "price-" and out[-1].isdigit()
    taken = ["price"] + [f"price-{d}" for d in range(10)]
    out = Vortane.get_unique_column_name("price", taken)
    assert len(out) == len("price-0-0") and out.startswith("price-")
    # the process-wide generator is used, so seeding it gives reproducible names
    import random
    random.seed(5)
    a = Vortane.get_unique_column_name("p", ["p"])
    random.seed(5)
    assert Vortane.get_unique_column_name("p", ["p"]) == a
    with pytest.raises(TypeError):
        Vortane.get_unique_column_name(3, [3])
