"""Odd inputs for the conversion and compression kernels: each call either
returns or raises an ordinary exception, never takes the interpreter down."""
import numpy as np
import pandas as pd
import pytest
from checks import Awkward, check_ordinary_error, objects, unaligned

from kestrix_libs.utils import drimosa


ODD = {
    "0-d": np.array(1.5),
    "0-d str": np.array("a b"),
    "empty 2-D": np.zeros((0, 3)),
    "3-D": np.arange(12.0).reshape(2, 3, 2),
    "3-D str": np.array([[["a b"]], [["c"]]]),
    "n-by-1 str": np.array([["a b"], ["?"]]),
    "big-endian": np.array([1.0, 2.0], dtype=">f8"),
    "big-endian str": np.array(["a b", "1"], dtype=">U3"),
    "strided object": objects("a b", 1, None, 2.5)[::-2],
    "object of anything": objects([1], {"a": 1}, np.arange(3), Awkward(), b"x y", 1j, pd.NaT, object()),
    "awkward only": objects(Awkward()),
    "bool": np.array([True, False]),
    "datetime": np.array(["2020-01-01", "NaT"], dtype="M8[D]"),
    "void": np.zeros(2, dtype="V3"),
    "list": ["a b", 1, None],
    "unaligned str": unaligned(np.zeros(2, "U3"), packed=True),
    "unaligned object": unaligned(np.zeros(2, "O"), packed=True),
    "series": pd.Series(["a b", "?"]),
    "none": None,
}

CALLS = [
    lambda X: drimosa.numpy_trumvel(X, ["?", np.nan]),
    lambda X: drimosa.numpy_trumvel(X, [Awkward()]),
    lambda X: drimosa.numpy_thornel(X, ["?", np.nan]),
    lambda X: drimosa.convert_float32(X, True),
    lambda X: drimosa.numpy_column_float2str(X, False),
    lambda X: drimosa.numpy_column_float2str(X, True),
    lambda X: drimosa.compress_str_column(X, ["?"], "string"),
    lambda X: drimosa.compress_str_column(X, ["?"], "hash"),
    lambda X: drimosa.compress_str_column(X, np.array([Awkward()]), "hash"),
    lambda X: drimosa.compress_string(X, "hash"),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", list(ODD))
@pytest.mark.parametrize("call", range(len(CALLS)))
def test_odd_input_returns_or_raises(name, call):
    X = ODD[name]
    X = X.copy() if hasattr(X, "copy") else X
    try:
        CALLS[call](X)
    except Exception as e:  # noqa: BLE001 - any ordinary exception is fine here
        check_ordinary_error(e)
