"""drimosa kernels, FCplus, the gadrim predicates and is_all_missing against
two baselines each: the straightforward rendering kept under tests/references/ and the
strongest plain numpy/pandas/scikit-learn call giving the same result.

Columns: native, straightforward, strongest, floor (one memory pass over the
same bytes, for memory-bound kernels), then straightforward/native and
strongest/native. A ratio below 1.0 against the strongest baseline means a
user would be faster without this library."""
import time
import warnings
from collections import Counter

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.impute import SimpleImputer

from common import compare_both, header_both
from preprocessing_reference import is_all_missing as reference_is_all_missing

import drimosa_reference as ref
import whatis_reference as W
from kestrix_libs.transformers.exportable import trelland
from kestrix_libs.utils import drimosa, gadrim

MARKERS = drimosa.global_missing_values_reference_list
DEFAULT = list(MARKERS)
STRING_MARKERS = [m for m in MARKERS if isinstance(m, str)]


def floats_with_nan(n, rng):
    x = rng.random(n)
    x[rng.random(n) < 0.10] = np.nan
    x[rng.random(n) < 0.05] = -1.0
    return x


def words_with_markers(n, rng, distinct=1000):
    words = np.array([f"value{i}" for i in range(distinct)], dtype=object)
    y = words[rng.integers(0, distinct, n)]
    y[rng.random(n) < 0.05] = "?"
    return y


def plain_classes(y, excluded):
    kept = y[~np.isin(y, excluded)]
    codes, uniques = pd.factorize(kept)
    return list(zip(uniques, np.bincount(codes, minlength=len(uniques)).astype(float).tolist()))


def plain_unique_counts(y):
    # Marker strings and nulls out, then hash-count and sort the distinct values.
    keep = ~pd.isna(y)
    for m in STRING_MARKERS:
        keep &= y != m
    codes, uniques = pd.factorize(y[keep], sort=True)
    return uniques, np.bincount(codes, minlength=len(uniques))


def plain_whatis_int(x):
    if x.dtype.kind in "iu" and len(x):
        np.unique(x, return_counts=True)
        return [], "int_num"
    raise AssertionError("integer columns only")


def is_categorical_rule(u, n):
    return (u <= 19 and u / n < 0.1) or u == 2


def bench_masks(n, tag, rng, repeat):
    x = floats_with_nan(n, rng)
    compare_both(f"numpy_compute_missing_indicator float64 {tag}, default markers",
                 lambda: drimosa.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: np.isnan(x), floor=lambda: np.isnan(x), key=lambda r: r[0], repeat=repeat)
    compare_both(f"numpy_isin float64 {tag}, [nan, -1.0]",
                 lambda: drimosa.numpy_isin(x, [np.nan, -1.0]),
                 lambda: ref.numpy_isin(x, [np.nan, -1.0]),
                 lambda: np.isnan(x) | (x == -1.0), floor=lambda: np.isnan(x), repeat=repeat)
    compare_both(f"numpy_isin float64 {tag}, [np.float64(-1.0)]",
                 lambda: drimosa.numpy_isin(x, [np.float64(-1.0)]),
                 lambda: ref.numpy_isin(x, [np.float64(-1.0)]),
                 lambda: x == -1.0, floor=lambda: np.isnan(x), repeat=repeat)
    k = rng.integers(-1, 50, n)
    compare_both(f"numpy_isin int64 {tag}, [nan, -1]",
                 lambda: drimosa.numpy_isin(k, [np.nan, -1]),
                 lambda: ref.numpy_isin(k, [np.nan, -1]),
                 lambda: k == -1, floor=lambda: k.sum(), repeat=repeat)
    s = words_with_markers(n, rng)
    compare_both(f"numpy_isin object strings {tag}, ['?']",
                 lambda: drimosa.numpy_isin(s, ["?"]),
                 lambda: ref.numpy_isin(s, ["?"]),
                 lambda: s == "?", repeat=repeat)
    compare_both(f"numpy_compute_missing_indicator object strings {tag}",
                 lambda: drimosa.numpy_compute_missing_indicator(s, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(s, MARKERS),
                 lambda: pd.isna(s) | (s == "?") | (s == "") | (s == "-"), key=lambda r: r[0], repeat=repeat)


def bench_counting(n, tag, rng, repeat):
    u = words_with_markers(n, rng)
    u[rng.random(n) < 0.05] = np.nan
    compare_both(f"get_unique_values object strings {tag}, markers, counts",
                 lambda: drimosa.get_unique_values(u, DEFAULT, return_counts=True),
                 lambda: ref.get_unique_values(u, DEFAULT, return_counts=True),
                 lambda: plain_unique_counts(u), repeat=repeat)
    labels = rng.integers(0, 10, n)
    labels[rng.random(n) < 0.05] = -1
    compare_both(f"FCplus.getClasses int64 {tag}, excluding -1",
                 lambda: drimosa.FCplus.getClasses(labels, True, [-1]),
                 lambda: W.get_classes(labels, [-1]),
                 lambda: plain_classes(labels, [-1]), repeat=repeat)
    ints = rng.integers(0, 1000, n)
    compare_both(f"numpy_whatis int64 {tag}",
                 lambda: drimosa.numpy_whatis(ints, list(DEFAULT)),
                 lambda: W.numpy_whatis(ints, list(DEFAULT))[:2],
                 lambda: plain_whatis_int(ints), key=lambda r: r[:2], repeat=repeat)
    cont = rng.random(n)
    series = pd.Series(cont, index=np.arange(n) * 3)
    for name, column in (("ndarray", cont), ("pd.Series", series)):
        compare_both(f"gadrim.is_categorical float64 {name} {tag}",
                     lambda: gadrim.is_categorical(column),
                     lambda: is_categorical_rule(len(np.unique(column)), len(column)),
                     lambda: is_categorical_rule(len(np.unique(np.asarray(column))), len(column)),
                     repeat=repeat)
    compare_both(f"gadrim.is_constant int64 pd.Series {tag}",
                 lambda: gadrim.is_constant(pd.Series(ints)),
                 lambda: len(np.unique(ints)) == 1,
                 lambda: pd.Series(ints).nunique() == 1, repeat=repeat)


def bench_all_missing(n, tag, rng, repeat):
    x = rng.random(n).astype(object)
    x[::2] = np.nan
    compare_both(f"is_all_missing object floats {tag}, NaN marker",
                 lambda: trelland.is_all_missing(x, np.nan),
                 lambda: reference_is_all_missing(x, np.nan),
                 lambda: np.isnan(x.astype(float)).all(), repeat=repeat)


def bench_trelland_fit():
    X = load_breast_cancer().data.astype(object)
    X[::7, 3] = np.nan
    compare_both("Trelland('mean', nan).fit object 569 x 30",
                 lambda: trelland.Trelland("mean", np.nan).fit(X).imputer.statistics_,
                 None,
                 lambda: SimpleImputer(strategy="mean").fit(X).statistics_, repeat=5)


def whatis_string_scaling():
    # Per-row cost of all-distinct strings at two sizes: equal figures mean linear.
    for n in (10_000, 1_000_000):
        ids = np.array([f"id{i:08d}" for i in np.random.default_rng(3).permutation(n)], dtype=object)
        t0 = time.perf_counter()
        drimosa.numpy_whatis(ids, list(DEFAULT))
        per_row = (time.perf_counter() - t0) / n * 1e9
        print(f"{'numpy_whatis object all-distinct strings, ns per row, ' + str(n):<60s} {per_row:10.1f}",
              flush=True)


def main():
    warnings.simplefilter("ignore")
    header_both()
    rng = np.random.default_rng(0)
    bench_masks(1_000_000, "1M", rng, repeat=3)
    bench_counting(1_000_000, "1M", rng, repeat=3)
    bench_all_missing(100_000, "100k", rng, repeat=3)
    bench_trelland_fit()
    # Per-call overhead: the feature search calls these per column per constraint.
    bench_masks(10, "10 rows", rng, repeat=200)
    bench_counting(10, "10 rows", rng, repeat=200)
    bench_all_missing(10, "10 rows", rng, repeat=200)
    whatis_string_scaling()


if __name__ == "__main__":
    main()
