"""Every column kernel and predicate on odd arrays: it returns or raises an
ordinary exception, and a layout change alone (unaligned, byte-swapped,
strided) never changes the answer."""
import functools
import re

import numpy as np
import pandas as pd
import pytest
from checks import Awkward, Tagged, answer, check_ordinary_error, layout, objects, unaligned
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


# -- inputs of a kind no call computes on: named once the call has failed -------------------------
# Every class method and function that takes X, each with data it works on.

def _entry_points():
    import scipy.sparse  # noqa: F401 - the sparse kinds below need it imported
    from sklearn.ensemble import ExtraTreesClassifier

    from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
    from kestrix_libs.estimators.xgboost import XGBClassifier
    from kestrix_libs.ormisk.transforms import quanteth, velkari
    from kestrix_libs.sklearn.mirvanth import Mirvanth
    from kestrix_libs.transformers.date_time import ostrevin
    from kestrix_libs.transformers.date_time.chorvel import Molvane
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
    from kestrix_libs.transformers.exportable import Blonvik, Oxtarn, Trumvel, Wexlin, pindrel
    from kestrix_libs.transformers.exportable.fennow import Fennow
    from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
    from kestrix_libs.transformers.exportable.jostrel import Jostrel
    from kestrix_libs.transformers.exportable.nustrel import Nustrel
    from kestrix_libs.transformers.exportable.plumvey import Plumvey
    from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
    from kestrix_libs.transformers.exportable.swenthal import Swenthal
    from kestrix_libs.transformers.exportable.thornel import thornel
    from kestrix_libs.transformers.exportable.trelland import Trelland
    from kestrix_libs.utils import ebbrin, framwick

    rng = np.random.default_rng(0)
    num = np.column_stack([rng.uniform(1, 10, 12), rng.normal(size=12), np.tile([1.0, 2.0, 3.0], 4)])
    y = np.tile([0, 1], 6)
    words = np.array(["red", "blue", "green", "car", "tree", "house"])
    text = np.array([[" ".join(rng.choice(words, 3)), f"w{i % 3}", 1.0 * i] for i in range(30)], dtype=object)
    dates = np.array([["2024-01-05", "x"], ["2023-07-30", "y"], ["2022-02-01", "z"]], dtype=object)
    names, dtypes = ["a", "b", "c"], ["float64"] * 3

    class PairSum:
        def fit(self, frame):
            return self

        def transform(self, a, b):
            return np.asarray(a, dtype=float)[:, 0] + np.asarray(b, dtype=float)[:, 0]

    out = {}

    def cls(name, make, good, fit=lambda t, A: t.fit(A), methods=("transform",)):
        def fitted():
            t = make()
            fit(t, good.copy())
            return t
        out[f"{name}.fit"] = (lambda X: fit(make(), X), good)
        for m in methods:
            out[f"{name}.{m}"] = (lambda X, m=m: getattr(fitted(), m)(X), good)

    def named(t, A):
        return t.fit(A, None, names, dtypes)

    def with_y(t, A):
        return t.fit(A, y)

    def applier(name):
        return lambda: velkari.TransformBase.GetTransformObj(name)

    cls("Trelland", lambda: Trelland("mean", np.nan), num, methods=("transform", "fit_transform"))
    cls("Nustrel", Nustrel, num, methods=("transform", "fit_transform"))
    cls("Fennow", lambda: Fennow("most_frequent", np.nan), num)
    cls("Plumvey", lambda: Plumvey("ordinal", "auto", np.float64, "error"), num)
    cls("Jostrel", lambda: Jostrel([0]), num)
    cls("Hemlarn", lambda: Hemlarn([[np.nan]] * 3, 0.0), num)
    cls("Swenthal", lambda: Swenthal([2, 0, 1]), num)
    cls("thornel", thornel, num > 2)
    cls("QuimbalTransformer", QuimbalTransformer, num)
    cls("Trumvel", lambda: Trumvel(["float_str"] * 3), num.astype(str).astype(object))
    cls("Wexlin", Wexlin, num)
    cls("pindrel", pindrel, num)
    cls("Blonvik", lambda: Blonvik(dtypes_list=["char_str", "char_str", "float_num"]), text)
    cls("Oxtarn", Oxtarn, num)
    cls("Mirvanth", Mirvanth, num)
    cls("Molvane", lambda: Molvane(date_column_indices=[0]), dates)
    cls("DayExtractTransformer", lambda: ostrevin.DayExtractTransformer(0), dates)
    cls("Sarneth", lambda: lunvek.Sarneth({"word2vec": {"output_dim": 2}}, text_columns=[0]), text)
    cls("Hulvesh", lambda: lunvek.Hulvesh(output_dim=2, text_columns=[0]), text)
    cls("SmallDataTextDetector", lunvek.SmallDataTextDetector, text, methods=())
    cls("ZAV", lambda: velkari.ZAV(np.sqrt, "sqrt", ["numeric"], []), num, named)
    cls("QIR", applier("sum"), num, named)
    cls("Zobr", applier("groupbymean"), num, named)
    cls("VUP", applier("pca"), num, named)
    cls("TB1", applier("stdscaler"), num, named)
    cls("YEL", lambda: velkari.YEL(PairSum, "sum", ["numeric"], None, ["numeric"], None), num, with_y)
    cls("ZEM", lambda: velkari.ZEM([0], 1, "classification"), num, with_y)
    cls("VYB", lambda: velkari.VYB([0], 1, "classification", ExtraTreesClassifier(n_estimators=3)), num, with_y)
    cls("FS3", lambda: velkari.FS3([0]), num, with_y)
    cls("PRUV", lambda: velkari.PRUV([1.0, 0.0, 0.0]), num)
    cls("TNoOp", lambda: velkari.TNoOp(np.log, "logx", ["numeric"], None), num, with_y)
    for name in ["Frequency", "GroupByMean", "NXOR", "ClusterDBSCAN", "IsolationForestAnomaly"]:
        cls(name, getattr(quanteth, name), num[:, :2])
    cls("XGBClassifier", lambda: XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1), num, with_y, ("predict",))
    out["DateDatasetDetector.detect"] = (lambda X: DateDatasetDetector(X).detect(), dates)
    out["apply_date_aggregations"] = (lambda X: apply_date_aggregations(X, [0], ["Year"]), dates)
    for name in ["numpy_whatis", "numpy_trumvel", "numpy_isintstr", "numpy_remove_second_dim",
                 "get_constant_column_indices_missingvalues"]:
        out[name] = (getattr(drimosa, name), num[:, :1])
    out["numpy_replace_values"] = (lambda X: drimosa.numpy_replace_values(X, 0.0, [np.nan]), num)
    out["numpy_isin"] = (lambda X: drimosa.numpy_isin(X, [np.nan]), num[:, 0])
    out["numpy_compute_missing_indicator"] = (lambda X: drimosa.numpy_compute_missing_indicator(X, [np.nan]), num)
    out["swenthal"] = (lambda X: drimosa.swenthal(X, [2, 0, 1], 1), num)
    out["numpy_get_categories"] = (lambda X: drimosa.numpy_get_categories(X, [2], [np.nan]), num)
    out["FCplus.is_dataset_numeric"] = (FC.is_dataset_numeric, num)
    out["sample"] = (lambda X: ebbrin.sample(X, y, 0.5), num)
    out["make_holdout_split"] = (lambda x: framwick.make_holdout_split(x=x, y=y, learning_type="classification",
                                                                       test_size=0.5), num)
    out["numpy_split_on_target_values"] = (lambda X: framwick.numpy_split_on_target_values(y, X, [0]), num)
    out["cube"] = (plavik.cube, num)
    out["sigmoid"] = (plavik.sigmoid, num)
    return out


ENTRY_POINTS = _entry_points()
SPARSE = ["csr_array", "csc_array", "lil_array", "coo_array", "dia_array", "bsr_matrix"]
# kind: (the input, made from the shape of an entry's data; what the message says after "<call>: X")
KINDS = {
    **{kind: (lambda shape, kind=kind: getattr(__import__("scipy.sparse").sparse, kind)(np.ones(shape)),
              rf" is a scipy\.sparse {kind} of shape \({shape_re}\), but this (class|function) takes a dense numpy "
              rf"array; pass X\.toarray\(\)") for kind in SPARSE},
    "generator": (lambda shape: (row for row in np.ones(shape).tolist()),
                  r" is a generator, .*; pass a numpy array of the rows, e\.g\. np\.array\(list\(X\)\)"),
    "map": (lambda shape: map(list, np.ones(shape)), r" is an iterator \(a map\), .*np\.array\(list\(X\)\)"),
    "datetime64": (lambda shape: np.full(shape, "2024-01-05", dtype="M8[D]"),
                   rf" is a datetime64\[D\] array of shape \({shape_re}\): dates, which this (class|function) does not "
                   r"compute on; pass numbers, e\.g\. the days since 1970-01-01 as \(X - np\.datetime64\('1970-01-01'\)\) "
                   r"/ np\.timedelta64\(1, 'D'\)"),
    "timedelta64": (lambda shape: np.ones(shape, dtype="m8[s]"),
                    rf" is a timedelta64\[s\] array of shape \({shape_re}\): durations, .*; pass numbers, e\.g\. the "
                    r"seconds as X / np\.timedelta64\(1, 's'\)"),
    "structured": (lambda shape: np.zeros(shape[0], dtype=[("a", "f8"), ("b", "i8"), ("c", "f8")]),
                   r" is a structured array of shape \(\d+,\) \(dtype .*\): records of 3 fields, .*; pass one column "
                   r"per field, e\.g\. numpy\.lib\.recfunctions\.structured_to_unstructured\(X\)"),
    "void": (lambda shape: np.zeros(shape, dtype="V8"),
             rf" is a void array of shape \({shape_re}\) \(dtype \|V8\): raw bytes, .*; pass the values as numbers or "
             r"text, e\.g\. X\.view\(np\.float64\)"),
} if (shape_re := r"\d+(, \d+)?,?") else {}
EXPLAINED = re.compile(r"^[\w.]+: [Xx] is ")


# the constructor refuses what it can tell at once
CALLED = {"DateDatasetDetector.detect": r"DateDatasetDetector(\.detect)?"}


def _named(call, kind, e):
    """What is wrong with the error of `call` on an input of `kind`, or None: it
    names the call, the input and what to pass, its type is the built-in type of
    the original error, which is its cause (none for a refusal before any work)."""
    arg = "x" if call in ("make_holdout_split", "cube", "sigmoid") else "X"
    pattern = KINDS[kind][1].replace("X", arg) if arg == "x" else KINDS[kind][1]
    said = e.args[0] if isinstance(e, KeyError) and e.args else str(e)
    if not re.match(CALLED.get(call, re.escape(call)) + ": " + arg + pattern, said):
        return f"{type(e).__name__}: {said}"
    cause = e.__cause__
    if cause is not None and EXPLAINED.match(str(cause)):
        return f"the original error is not its cause: {cause!r}"
    if type(e).__module__ != "builtins" or (cause is not None and not isinstance(cause, type(e))):
        return f"{type(e).__name__} is not the built-in type of {type(cause).__name__}"
    return None


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("call", list(ENTRY_POINTS))
def test_an_input_of_a_kind_no_call_computes_on_is_named(call):
    run, good = ENTRY_POINTS[call]
    run(good.copy())  # the call works on its data
    wrong = {}
    for kind, (make, _) in KINDS.items():
        try:
            run(make(good.shape if good.ndim == 2 else good.shape + (1,)))
        except Exception as e:  # noqa: BLE001 - every failure must name the input (taking it is fine too)
            check_ordinary_error(e)
            if (problem := _named(call, kind, e)) is not None:
                wrong[kind] = problem
    assert wrong == {}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("kind", list(KINDS))
def test_each_kind_fails_and_is_named_where_numbers_are_needed(kind):
    for call in ["Trelland.fit", "Trelland.fit_transform", "ZAV.transform"]:
        run, good = ENTRY_POINTS[call]
        with pytest.raises(Exception) as caught:  # noqa: PT011 - the type is the original's, checked by _named
            run(KINDS[kind][0](good.shape))
        assert _named(call, kind, caught.value) is None, caught.value


# -- read-only arrays (pandas' copy-on-write hands them out from to_numpy()) -----------------------

def _text_block(rows):
    T = np.empty((rows, 2), dtype=object)
    T[:, 0] = (["red green blue", "amber olive red", None, "blue blue teal", "caf\u00e9 au lait", np.nan] * rows)[:rows]
    T[:, 1] = (["a", None, "b"] * rows)[:rows]
    return T


def _sarneth():
    return lunvek.Sarneth({"word2vec": {"output_dim": 2}}, text_columns=[0])


LONG = 10_001  # a text column of 10000 rows or more is cleaned in place
# name: (call, the caller's data); each writes into a writeable X of this data
WRITERS = {
    "Sarneth.fit": (lambda X: _sarneth().fit(X).transform(_text_block(60)), _text_block(60)),
    "Sarneth.transform": (lambda X: _sarneth().fit(_text_block(60)).transform(X), _text_block(60)),
    "Sarneth.fit_transform": (lambda X: _sarneth().fit_transform(X), _text_block(60)),
    "Sarneth.replace_special_chars": (lambda X: lunvek.Sarneth.replace_special_chars(None, X), _text_block(LONG)),
    "replace_nan": (lunvek.replace_nan, _text_block(LONG)[:, 0]),
    "custom_unique": (lunvek.custom_unique, _text_block(60)[:, 0].astype(str).astype(object)),
    "custom_unique numbers": (lunvek.custom_unique, np.array([3.0, 1.0, 3.0, 2.0, 1.0])),
    "numpy_column_float2str slow": (lambda X: drimosa.numpy_column_float2str(X, False),
                                    objects(3.0, 2.5, np.nan, "x", 7, None)),
}


def _read_only(X, how):
    if how == "setflags":
        X = X.copy()
        X.setflags(write=False)
        return X
    # object cells kept as they are (pandas 3 would make text its str dtype,
    # None NaN, and hand out a fresh array)
    with pd.option_context("mode.copy_on_write", True):
        X = pd.DataFrame(X.reshape(len(X), -1), dtype=X.dtype if X.dtype == object else None).to_numpy().reshape(X.shape)
    assert not X.flags.writeable
    return X


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("how", ["setflags", "copy-on-write frame"])
@pytest.mark.parametrize("name", list(WRITERS))
def test_a_read_only_x_gives_what_a_writeable_one_gives(name, how):
    call, data = WRITERS[name]
    X = _read_only(data, how)
    before = X.copy()
    got = call(X)
    assert same(got, call(data.copy()))
    assert same(X, before)


def test_replace_nan_and_inf_refuses_a_read_only_column_by_name():
    col = np.array([1.0, np.nan, np.inf])
    col.setflags(write=False)
    with pytest.raises(ValueError, match=r"^Vortane\.replace_nan_and_inf: col is a read-only array, but this function "
                                         r"sets its NaN and infinite elements to 0 in place .*; pass a writeable "
                                         r"array, e\.g\. col\.copy\(\)") as caught:
        Vortane.replace_nan_and_inf(col)
    assert isinstance(caught.value.__cause__, ValueError)
    finite = np.array([1.0, 2.0])
    finite.setflags(write=False)
    assert Vortane.replace_nan_and_inf(finite) is finite  # nothing to write: nothing refused


@pytest.mark.parametrize("replace_with_nan", [True, False])
def test_remove_outliers_changes_a_copy_on_write_frame_in_place(replace_with_nan):
    values = {"a": [1.0, 2.0, 3.0, 100.0, 2.0, 2.5], "b": [2.0, 3.0, 4.0, 5.0, 3.0, 3.5]}
    with pd.option_context("mode.copy_on_write", True):
        frame = pd.DataFrame(values)
        held = frame.to_numpy()  # a read-only view the frame keeps
        out = dosquine.remove_outliers(frame, ["a"], replace_with_nan=replace_with_nan)
        expected = dosquine.remove_outliers(pd.DataFrame(values), ["a"], replace_with_nan=replace_with_nan)
    assert out is frame
    pd.testing.assert_frame_equal(frame, expected)
    assert same(held, pd.DataFrame(values).to_numpy())  # the array handed out before is not changed


def test_naming_an_input_imports_nothing():
    # scipy.sparse is asked only when already imported: a failed call of a
    # process that never loaded it does not load it.
    import subprocess
    import sys
    code = ("import sys\nfrom kestrix_libs.utils import drimosa\n"
            "try:\n    drimosa.numpy_whatis(r for r in [[1.0]])\nexcept Exception as e:\n    print(e)\n"
            "print('scipy' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**__import__("os").environ, "PYTHONPATH": __import__("os").pathsep.join(sys.path)})
    assert out.stdout.splitlines() == ["numpy_whatis: X is a generator, which gives its rows once and has no shape; "
                                       "pass a numpy array of the rows, e.g. np.array(list(X))", "False"]
