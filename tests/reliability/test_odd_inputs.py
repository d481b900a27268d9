"""Every column kernel and predicate on odd arrays: it returns or raises an
ordinary exception, and a layout change alone (unaligned, byte-swapped,
strided) never changes the answer."""
import functools

import numpy as np
import pandas as pd
import pytest
from checks import Awkward, Tagged, answer, layout, objects, unaligned
from strategies import same_bits

from kestrix_libs.onnx_converters import splenvar
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.transformers import lunvek
from kestrix_libs.ormisk.transforms.velkari import Vortane
from kestrix_libs.utils import dosquine, drimosa, gadrim

FC = drimosa.FCplus
MARKERS = ["?", np.nan]

KERNELS = {
    **{name: getattr(gadrim, name) for name in [
        "is_positive", "is_non_negative", "is_not_all_non_negative", "is_categorical", "is_lt80pc_unique_int",
        "is_constant", "is_categorical_mult_cats", "is_not_categorical", "is_string_in_datetime_format", "is_epoch",
        "is_longitude", "is_latitude", "is_distance"]},
    **{f"FC.{name}": getattr(FC, name) for name in [
        "is_column_constant", "is_column_sex", "is_column_height", "is_column_weight", "is_column_age",
        "is_column_string", "is_column_missing", "is_column_categorical", "is_numerical", "is_num_column_categorical",
        "is_column_categorical_mult_cats", "is_column_datetime", "find_categorical_columns", "is_dataset_numeric",
        "is_dataset_preprocessed", "is_dataset_missing", "getClasses"]},
    "whatis": lambda X: drimosa.numpy_whatis(X, MARKERS, return_stats_flag=True),
    "whatis plain": drimosa.numpy_whatis,
    "isintstr": lambda X: drimosa.numpy_isintstr(X, MARKERS),
    "trumvel": lambda X: drimosa.numpy_trumvel(X, MARKERS),
    "thornel": lambda X: drimosa.numpy_thornel(X, MARKERS),
    "float32": lambda X: drimosa.convert_float32(X, True),
    "float2str": drimosa.numpy_column_float2str,
    "unique": lambda X: drimosa.get_unique_values(X, [np.nan], return_counts=True, return_inverse=True),
    "increasing": drimosa.numpy_is_column_monotonic_increasing,
    "decreasing": drimosa.numpy_is_column_monotonic_decreasing,
    "datetime": drimosa.numpy_is_column_datetime,
    "remove second dim": drimosa.numpy_remove_second_dim,
    "flatten": drimosa.numpy_flatten_column,
    "constant columns": lambda X: drimosa.get_constant_column_indices_missingvalues(X, MARKERS),
    "isin": lambda X: drimosa.numpy_isin(X, MARKERS),
    "missing indicator": lambda X: drimosa.numpy_compute_missing_indicator(X, MARKERS),
    "indicator mask": lambda X: drimosa.indicator_mask({"?", 1.5, 2}, X),
    "replace values": lambda X: drimosa.numpy_replace_values(X, 0, [np.nan, "?"]),
    "compress": lambda X: drimosa.compress_str_column(X, ["?"]),
    "compress hash": lambda X: drimosa.compress_str_column(X, ["?"], "hash"),
    "op_trumvel": lambda X: splenvar.op_trumvel(X.reshape(len(X), -1), np.array(["?"], dtype=object)),
    "quantiles": lambda X: dosquine.calculate_IQR(pd.DataFrame(X) if X.ndim == 2 else pd.Series(X), 0.1, 0.8),
    "fences": lambda X: dosquine.calculate_boundaries(pd.Series(np.asarray(X).reshape(-1)), 0.2, 0.7, True),
    "clean texts": lambda X: lunvek.Sarneth.replace_special_chars(None, X.reshape(len(X), -1)),
    "cube": plavik.cube,
    "sigmoid": plavik.sigmoid,
    "replace nan and inf": Vortane.replace_nan_and_inf,
}


FLOATS = np.array([1.0, np.nan, 2.5, np.inf, 1.0, -0.0, 3.0, 1e300, -np.inf, 2.0] * 3)
INTS = np.array([3, 1, 2, 3, -7, 0, 2**40, 3] * 3, dtype=np.int64)
SMALL_INTS = np.array([1, 2, 1, 2, 1, 2, 3, 1] * 3, dtype=np.int32)
# Values whose cube and logistic round (a different operation order shows).
FRACTIONS = np.array([0.1, 1 / 3, -2.7, 1e-5, 123.456, 7.77, -0.3, 1e10 / 3, -0.0, 0.0, 5e-324, 88.7] * 3)
TEXTS = objects("a b", "?", "1.5", " 2 ", "x", "", "1e3", "a\tb", "nan", "?", "-0", "\u00e9 t")
BASES = {"floats": FLOATS, "ints": INTS, "small ints": SMALL_INTS, "fractions": FRACTIONS,
         "fractions f4": FRACTIONS.astype(np.float32), "signed zeros": np.array([0.0, -0.0, 1.0, -0.0, 0.0, np.nan] * 5),
         "texts": TEXTS}

LAYOUTS = {
    **{how: functools.partial(layout, how=how)
       for how in ["fortran", "read-only", "subclass", "unaligned", "big-endian", "strided", "backwards"]},
    "unaligned column": lambda a: unaligned(a.reshape(-1, 1)),
}

ODD = {
    "0-d": lambda: np.array(1.5),
    "zero-size": lambda: np.zeros(0),
    "zero-size 2-D": lambda: np.zeros((0, 3)),
    "3-D": lambda: np.arange(12.0).reshape(2, 3, 2),
    "matrix": lambda: np.matrix([[1.0], [3.0], [1.0]]),
    "matrix row": lambda: np.matrix([[1.0, 3.0, np.nan]]),
    "masked": lambda: np.ma.array([1.0, 1.0, np.nan, 4.0], mask=[0, 0, 1, 0]),
    "subclass": lambda: FLOATS.copy().view(Tagged),
    "awkward objects": lambda: objects(Awkward(), "a", 1.5, Awkward()),
    "mixed objects": lambda: objects("a", 1, None, np.nan, 2.5, b"x", pd.NaT, (1,)),
    "big-endian str": lambda: np.array(["a", "?", "10"], dtype=">U3"),
    "unaligned objects": lambda: unaligned(objects("a", "?", 1.5, None)),
    "float16": lambda: np.array([1, np.nan, 2], dtype=np.float16),
    "complex": lambda: np.array([1 + 1j, np.nan]),
    "datetime": lambda: np.array(["2020-01-01", "NaT"], dtype="M8[D]"),
    "void": lambda: np.zeros(3, dtype="V3"),
    "huge floats": lambda: np.array([1e20, -1e300, 2.0**64, np.nan]),
}


def same(a, b):
    # numpy's road for a subclass may wrap a scalar answer in a 0-d array.
    a, b = (x[()] if isinstance(x, np.ndarray) and x.ndim == 0 and not isinstance(y, np.ndarray) else x
            for x, y in ((a, b), (b, a)))
    if isinstance(a, (pd.Series, pd.DataFrame)):
        return type(a) is type(b) and a.axes[0].equals(b.axes[0]) and same(a.to_numpy(), b.to_numpy())
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)) or a.shape != b.shape:
            return False
        a, b = (x.astype(x.dtype.newbyteorder("=")) if x.dtype.byteorder not in "=|" else x for x in (a, b))
        # Bit for bit: a fast path rounds as the generic one does.
        return same_bits(a, b)
    if isinstance(a, (tuple, list)):
        return isinstance(b, type(a)) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (float, np.floating)) and isinstance(b, (float, np.floating)):
        return same_bits(a, b)
    return bool(a == b) if not isinstance(a, type) else a is b


# These look at the dtype's name ("int64"), which byte order changes.
BY_DTYPE_NAME = {"is_epoch", "is_distance"}
# These widen a column whose dtype == "float32", which a big-endian one is not.
BY_FLOAT32_NAME = {"whatis", "whatis plain", "FC.is_column_missing", "FC.is_dataset_preprocessed",
                   "FC.is_dataset_missing", "FC.getClasses"}


# These write into their argument: a read-only one is refused as numpy refuses it.
WRITES_IN_PLACE = {"replace nan and inf"}


def read_by_dtype_name(name, base, layout):
    if layout != "big-endian":
        return False
    return name in BY_DTYPE_NAME or (name in BY_FLOAT32_NAME and BASES[base].dtype == np.float32)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("base", list(BASES))
def test_layout_never_changes_the_answer(base, layout):
    plain = BASES[base]
    if layout == "unaligned column":
        plain = plain.reshape(-1, 1)
    differ = []
    for name, f in KERNELS.items():
        expected = answer(f, plain.copy())
        if layout == "read-only" and name in WRITES_IN_PLACE and isinstance(expected, np.ndarray) \
                and not same(expected, plain):
            expected = ValueError
        # A fresh copy each time: a kernel that writes in place must not clean the base for the next one.
        got = answer(f, LAYOUTS[layout](BASES[base].copy()))
        if not same(got, expected) and not read_by_dtype_name(name, base, layout):
            differ.append(name)
    assert differ == []


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("odd", list(ODD))
def test_odd_arrays_answer_or_raise(odd):
    for f in KERNELS.values():
        answer(f, ODD[odd]())


@pytest.mark.parametrize("a, b, equal", [
    (np.float32("nan"), np.float32("nan"), True),
    (np.float64("nan"), float("nan"), True),
    ((np.float32("nan"),) * 3, (np.float32("nan"),) * 3, True),
    (np.array([np.nan], "f4"), np.array([np.nan], "f4"), True),
    (np.float32(1.0), np.float64(1.0), False),  # another width is another result
    (np.float32(0.0), np.float32(-0.0), False),
    (np.float32("nan"), np.float32(1.0), False),
])
def test_same_compares_numpy_float_scalars_bit_for_bit(a, b, equal):
    assert same(a, b) is equal
    assert same_bits(np.asarray(a), np.asarray(b)) is equal


class _Reports(np.ndarray):
    """An array whose ndim or shape says something else than its buffer."""

    reported = {}

    def __getattribute__(self, name):
        told = type(self).reported
        return told[name] if name in told else super().__getattribute__(name)


def _reporting(X, **told):
    cls = type("Reporting", (_Reports,), {"reported": told})
    return X.view(cls)


_HUGE = 2 ** 70


_NDIM = [{"ndim": _HUGE}, {"ndim": -_HUGE}]
_SIZES = [{"shape": (4, _HUGE)}, {"shape": (_HUGE, 3)}]


@pytest.mark.parametrize("call, told", [
    *[(c, t) for c in ["Trelland.fit", "Nustrel.fit", "ZAV.fit", "ZAV.transform"] for t in _NDIM],
    *[(c, t) for c in ["ZAV.fit", "ZAV.transform"] for t in _SIZES],
])
def test_huge_reported_sizes_get_the_checks_own_answer(call, told):
    from kestrix_libs.ormisk.transforms.velkari import ZAV
    from kestrix_libs.transformers.exportable.nustrel import Nustrel
    from kestrix_libs.transformers.exportable.trelland import Trelland

    X = np.arange(12.0).reshape(4, 3)
    names, dtypes = ["a", "b", "c"], ["float64"] * 3
    odd = _reporting(X, **told)
    calls = {
        "Trelland.fit": lambda: Trelland("mean", np.nan).fit(odd),
        "Nustrel.fit": lambda: Nustrel().fit(odd),
        "ZAV.fit": lambda: ZAV(np.sqrt, "sqrt", ["numeric"], []).fit(odd, None, names, dtypes),
        "ZAV.transform": lambda: ZAV(np.sqrt, "sqrt", ["numeric"], []).fit(X, None, names, dtypes).transform(odd),
    }
    try:
        calls[call]()
    except Exception as e:  # noqa: BLE001 - any ordinary error is an answer
        assert "Unable to cast" not in str(e), repr(e)
        if "ndim" in told:
            assert call.split(".")[0] in str(e) and "2-D array" in str(e), repr(e)


@pytest.mark.parametrize("call, told, error, what", [
    ("ZAV.fit", {"shape": (4, "3")}, TypeError, "shape[1]"),
    ("QIR.fit", {"shape": (4, "3")}, TypeError, "shape[1]"),
    ("Sarneth.fit", {"ndim": _HUGE}, ValueError, "ndim"),
    ("Sarneth.fit", {"ndim": "2"}, TypeError, "ndim"),
    ("Sarneth.fit", {"shape": (4, _HUGE)}, ValueError, "shape[1]"),
    ("Sarneth.fit", {"shape": (4, "3")}, TypeError, "shape[1]"),
    ("DateDatasetDetector", {"ndim": _HUGE}, ValueError, "ndim"),
    ("DateDatasetDetector", {"ndim": "2"}, TypeError, "ndim"),
    ("DateDatasetDetector", {"shape": (4, _HUGE)}, ValueError, "shape[1]"),
    ("DateDatasetDetector", {"shape": (4, "3")}, TypeError, "shape[1]"),
])
def test_text_or_huge_reported_sizes_are_named_by_the_checks(call, told, error, what):
    from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
    from kestrix_libs.ormisk.transforms.velkari import QIR, ZAV
    from kestrix_libs.transformers.lunvek import Sarneth

    X = np.arange(12.0).reshape(4, 3)
    names, dtypes = ["a", "b", "c"], ["float64"] * 3
    odd = _reporting(X, **told)
    calls = {
        "ZAV.fit": lambda: ZAV(np.sqrt, "sqrt", ["numeric"], []).fit(odd, None, names, dtypes),
        "QIR.fit": lambda: QIR(np.add, "add", ["numeric"], [], ["numeric"], []).fit(odd, None, names, dtypes),
        "Sarneth.fit": lambda: Sarneth({"word2vec": {"output_dim": 2}}).fit(odd),
        "DateDatasetDetector": lambda: DateDatasetDetector(odd).detect(),
    }
    with pytest.raises(error) as caught:
        calls[call]()
    message = str(caught.value)
    assert message.startswith(call + ": X must be an array whose " + what), message
    reported = told["ndim"] if what == "ndim" else told["shape"][1]
    assert repr(reported) in message, message


@pytest.mark.skipif("libasan" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer stops the process on an allocation past its limit")
def test_an_allocation_that_fails_says_what_it_was_for():
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

    # a view of 2**40 rows over one cell: the parsed dates cannot be held
    huge = np.broadcast_to(np.array([["2024-01-05"]], dtype=object), (2 ** 40, 1))
    with pytest.raises(MemoryError, match=r"apply_date_aggregations: could not allocate the dates of 1099511627776 "
                                          r"rows \(\d+\.\d\d TiB\)"):
        apply_date_aggregations(huge, [0], ["Year"])
