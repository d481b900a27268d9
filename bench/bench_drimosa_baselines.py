"""drimosa kernels, FCplus, the gadrim predicates and is_all_missing against
two baselines each: the straightforward rendering kept under tests/references/
and the strongest plain numpy/pandas/scikit-learn call giving the same result.

Columns: native, straightforward, strongest, floor (one memory pass over the
same bytes, for memory-bound kernels), then straightforward/native and
strongest/native. A ratio below 1.0 against the strongest baseline means a
user would be faster without this library.

String columns come twice: "shared" cells hold one object per distinct
string (what read_csv makes), "own" cells are each their own str object
(what .astype(object) and the pandas .str methods make). The 10-row cases
measure the per-call overhead: the feature search calls the predicates per
column per constraint."""
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer
from sklearn.impute import SimpleImputer

from common import compare_both, header_both, label, own_strings, peak_memory, rows
from preprocessing_reference import is_all_missing as reference_is_all_missing

import conversions_reference as conv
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


def string_layouts(y):
    return (("shared", y), ("own", own_strings(y)))


# --- the strongest plain renderings ---------------------------------------------------


def plain_missing_mask(y):
    """Null cells or marker strings, one vectorised pass each."""
    return pd.isna(y) | pd.Series(y).isin(STRING_MARKERS).to_numpy()


def plain_classes(y, excluded):
    s = pd.Series(y)
    counts = s[~s.isin(excluded)].value_counts(sort=False)
    return list(zip(counts.index.tolist(), counts.to_numpy(dtype=float).tolist()))


def plain_classes_factorize(y, excluded):
    y = np.asarray(y)
    codes, uniques = pd.factorize(y[~np.isin(y, excluded)])
    return list(zip(uniques.tolist(), np.bincount(codes, minlength=len(uniques)).astype(float).tolist()))


def plain_classes_both(y, excluded):
    return [lambda: plain_classes(y, excluded), lambda: plain_classes_factorize(y, excluded)]


def plain_unique_counts(y):
    # Marker strings and nulls out, then hash-count and sort the distinct values.
    codes, uniques = pd.factorize(y[~plain_missing_mask(y)], sort=True)
    return uniques, np.bincount(codes, minlength=len(uniques))


def plain_unique_counts_sorted(y):
    return np.unique(y[~plain_missing_mask(y)], return_counts=True)


def plain_whatis_int(x, unique=np.unique):
    if x.dtype.kind in "iu" and len(x):
        unique(x)
        return [], "int_num"
    raise AssertionError("integer columns only")


def plain_whatis_float(x):
    # Float columns: NaN is the only marker a float can equal; the values
    # decide between whole numbers and fractions.
    nan = np.isnan(x)
    kept = x[~nan]
    if not len(kept):
        return [np.nan] if nan.any() else [], "missing"
    return ([np.nan] if nan.any() else []), ("float_int_num" if (kept == np.round(kept)).all() else "float_num")


def plain_whatis_words(x):
    """numpy_whatis on text columns none of whose strings reads as a number:
    the markers present, then the distinct strings checked for number text."""
    s = pd.Series(x)
    null = s.isna().to_numpy()
    found = [m for m in DEFAULT if (isinstance(m, str) and (s == m).any())]
    if null.any():
        found.append(np.nan)
    uniques = pd.unique(s[~(null | s.isin(STRING_MARKERS).to_numpy())])
    numeric = pd.to_numeric(pd.Series(uniques), errors="coerce").notna().any()
    assert not numeric, "text columns without number strings only"
    return found, "char_str" if len(uniques) else "missing"


def is_categorical_rule(u, n):
    return (u <= 19 and u / n < 0.1) or u == 2


def plain_is_column_categorical(y, unique=pd.unique):
    """FCplus.is_column_categorical for numeric columns: NaN out, fractions are
    never categorical, else the distinct-count rule."""
    v = np.asarray(y)
    v = v[~np.isnan(v)] if v.dtype.kind == "f" else v
    if v.dtype.kind == "f" and (v != np.round(v)).any():
        return False
    u, n = len(unique(v)), len(v)
    return (u < 100 and u / n < 0.1) or u == 2 or (u <= 4 and n <= 29)


def reference_is_column_categorical(y):
    missing, dtype = W.numpy_whatis(np.asarray(y), list(DEFAULT))
    if dtype in ("int_str", "char_str"):
        return True
    if dtype in ("int_num", "float_int_num"):
        column = np.asarray([v for v in np.asarray(y) if v not in missing]) if missing else np.asarray(y)
        u, n = len(np.unique(column)), len(column)
        return (u < 100 and u / n < 0.1) or u == 2 or (u <= 4 and n <= 29)
    return False


# --- cases -----------------------------------------------------------------------------


def bench_masks(n, rng, repeat):
    tag = label(n)
    x = floats_with_nan(n, rng)
    compare_both(f"numpy_compute_missing_indicator float64 {tag}, default markers",
                 lambda: drimosa.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: np.isnan(x), floor=lambda: np.isnan(x), key=lambda r: r[0], repeat=repeat)
    compare_both(f"numpy_isin float64 {tag}, [nan, -1.0]",
                 lambda: drimosa.numpy_isin(x, [np.nan, -1.0]),
                 lambda: ref.numpy_isin(x, [np.nan, -1.0]),
                 lambda: np.isnan(x) | (x == -1.0), floor=lambda: np.isnan(x), repeat=repeat)
    for name, marker in (("np.float64(-1.0)", np.float64(-1.0)), ("-1.0", -1.0)):
        compare_both(f"numpy_isin float64 {tag}, [{name}]",
                     lambda: drimosa.numpy_isin(x, [marker]),
                     lambda: ref.numpy_isin(x, [marker]),
                     lambda: x == -1.0, floor=lambda: np.isnan(x), repeat=repeat)
    f32 = x.astype(np.float32)
    compare_both(f"numpy_isin float32 {tag}, [nan, -1.0]",
                 lambda: drimosa.numpy_isin(f32, [np.nan, -1.0]),
                 lambda: ref.numpy_isin(f32, [np.nan, -1.0]),
                 lambda: np.isnan(f32) | (f32 == -1.0), floor=lambda: np.isnan(f32), repeat=repeat)
    k = rng.integers(-1, 50, n)
    compare_both(f"numpy_isin int64 {tag}, [nan, -1]",
                 lambda: drimosa.numpy_isin(k, [np.nan, -1]),
                 lambda: ref.numpy_isin(k, [np.nan, -1]),
                 lambda: k == -1, floor=lambda: k.sum(), repeat=repeat)
    compare_both(f"numpy_compute_missing_indicator int64 {tag}, default markers",
                 lambda: drimosa.numpy_compute_missing_indicator(k, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(k, MARKERS),
                 lambda: pd.isna(k), floor=lambda: k.sum(), key=lambda r: r[0], repeat=repeat)
    b = x > 0.5
    compare_both(f"numpy_thornel bool {tag}, default markers",
                 lambda: drimosa.numpy_thornel(b, DEFAULT),
                 lambda: conv.numpy_thornel(b, DEFAULT, isin=ref.numpy_isin),
                 [lambda: b.astype(float), lambda: b.view(np.uint8).astype(np.float64)], floor=lambda: b.sum(),
                 repeat=repeat)
    for layout, s in string_layouts(words_with_markers(n, rng)):
        compare_both(f"numpy_isin object strings {layout} {tag}, ['?']",
                     lambda: drimosa.numpy_isin(s, ["?"]),
                     lambda: ref.numpy_isin(s, ["?"]),
                     lambda: s == "?", repeat=repeat)
        compare_both(f"numpy_compute_missing_indicator object strings {layout} {tag}",
                     lambda: drimosa.numpy_compute_missing_indicator(s, MARKERS),
                     lambda: ref.numpy_compute_missing_indicator(s, MARKERS),
                     lambda: plain_missing_mask(s), key=lambda r: r[0], repeat=repeat)


def bench_counting(n, rng, repeat):
    tag = label(n)
    u = words_with_markers(n, rng)
    u[rng.random(n) < 0.05] = np.nan
    for layout, s in string_layouts(u):
        compare_both(f"get_unique_values object strings {layout} {tag}, markers, counts",
                     lambda: drimosa.get_unique_values(s, DEFAULT, return_counts=True),
                     lambda: ref.get_unique_values(s, DEFAULT, return_counts=True),
                     [lambda: plain_unique_counts(s), lambda: plain_unique_counts_sorted(s)], repeat=repeat)
        compare_both(f"numpy_whatis object strings {layout} {tag}, 1000 distinct",
                     lambda: drimosa.numpy_whatis(s, list(DEFAULT)),
                     lambda: W.numpy_whatis(s, list(DEFAULT)),
                     lambda: plain_whatis_words(s), repeat=repeat)
    labels = rng.integers(0, 10, n)
    labels[rng.random(n) < 0.05] = -1
    # getClasses reads y[i] by label: a Series needs its default index.
    for kind, column in (("ndarray", labels), ("pd.Series", pd.Series(labels))):
        compare_both(f"FCplus.getClasses int64 {kind} {tag}, excluding -1",
                     lambda: drimosa.FCplus.getClasses(column, True, [-1]),
                     lambda: W.get_classes(np.asarray(column), [-1]),
                     plain_classes_both(column, [-1]), repeat=repeat)
    ints = rng.integers(0, 1000, n)
    compare_both(f"numpy_whatis int64 {tag}",
                 lambda: drimosa.numpy_whatis(ints, list(DEFAULT)),
                 lambda: W.numpy_whatis(ints, list(DEFAULT))[:2],
                 [lambda: plain_whatis_int(ints), lambda: plain_whatis_int(ints, pd.unique)], key=lambda r: r[:2], repeat=repeat)
    floats = np.round(rng.normal(size=n), 6)
    floats[rng.random(n) < 0.1] = np.nan
    compare_both(f"numpy_whatis float64 {tag}, 10% NaN",
                 lambda: drimosa.numpy_whatis(floats, list(DEFAULT)),
                 lambda: W.numpy_whatis(floats, list(DEFAULT))[:2],
                 lambda: plain_whatis_float(floats), floor=lambda: np.isnan(floats), key=lambda r: r[:2],
                 repeat=repeat)
    cont = rng.random(n)
    series = pd.Series(cont, index=np.arange(n) * 3)
    for kind, column in (("ndarray", cont), ("pd.Series", series)):
        compare_both(f"gadrim.is_categorical float64 {kind} {tag}",
                     lambda: gadrim.is_categorical(column),
                     lambda: is_categorical_rule(len(np.unique(column)), len(column)),
                     [lambda: is_categorical_rule(len(pd.unique(np.asarray(column))), len(column)),
                      lambda: is_categorical_rule(len(np.unique(np.asarray(column))), len(column))],
                     repeat=repeat)
        compare_both(f"FCplus.is_column_categorical float64 {kind} {tag}",
                     lambda: drimosa.FCplus.is_column_categorical(column),
                     lambda: reference_is_column_categorical(column),
                     [lambda: plain_is_column_categorical(column), lambda: plain_is_column_categorical(column, np.unique)],
                     floor=lambda: np.isnan(cont), repeat=repeat)
    few = pd.Series(rng.integers(0, 12, n).astype(float))
    compare_both(f"FCplus.is_column_categorical float64 whole pd.Series {tag}, 12 values",
                 lambda: drimosa.FCplus.is_column_categorical(few),
                 lambda: reference_is_column_categorical(few),
                 [lambda: plain_is_column_categorical(few), lambda: plain_is_column_categorical(few, np.unique)], repeat=repeat)
    compare_both(f"gadrim.is_constant int64 pd.Series {tag}",
                 lambda: gadrim.is_constant(pd.Series(ints)),
                 lambda: len(np.unique(ints)) == 1,
                 lambda: pd.Series(ints).nunique() == 1, repeat=repeat)


def bench_all_missing(n, rng, repeat):
    tag = label(n)
    x = rng.random(n).astype(object)
    x[::2] = np.nan
    compare_both(f"is_all_missing object floats {tag}, NaN marker",
                 lambda: trelland.is_all_missing(x, np.nan),
                 lambda: reference_is_all_missing(x, np.nan),
                 lambda: np.isnan(x.astype(float)).all(), repeat=repeat)
    full = np.full(n, np.nan, dtype=object)
    compare_both(f"is_all_missing object all NaN {tag}, NaN marker",
                 lambda: trelland.is_all_missing(full, np.nan),
                 lambda: reference_is_all_missing(full, np.nan),
                 lambda: np.isnan(full.astype(float)).all(), repeat=repeat)


def bench_trelland_fit():
    X = load_breast_cancer().data.astype(object)
    X[::7, 3] = np.nan

    def straightforward():
        [reference_is_all_missing(X[:, j], np.nan) for j in range(X.shape[1])]
        return SimpleImputer(strategy="mean").fit(X).statistics_

    compare_both("Trelland('mean', nan).fit object 569 x 30 (quickstart)",
                 lambda: trelland.Trelland("mean", np.nan).fit(X).imputer.statistics_,
                 straightforward,
                 lambda: SimpleImputer(strategy="mean").fit(X).statistics_, repeat=5)


def whatis_string_scaling():
    """All-distinct strings: native and strongest time per row from 10k rows up
    (equal figures mean linear), then peak memory against the plain code."""
    top = rows(10_000_000)
    sizes = [n for n in (10_000, 100_000, 1_000_000, 10_000_000) if n <= top] or [top]
    for n in sizes:
        ids = np.array([f"id{i:08d}" for i in np.random.default_rng(3).permutation(n)], dtype=object)
        repeat = 3 if n <= 1_000_000 else 1
        compare_both(f"numpy_whatis object all-distinct strings {label(n)}",
                     lambda: drimosa.numpy_whatis(ids, list(DEFAULT)),
                     (lambda: W.numpy_whatis(ids, list(DEFAULT))) if n <= 100_000 else None,
                     lambda: plain_whatis_words(ids), repeat=repeat)
        t0 = time.perf_counter()
        drimosa.numpy_whatis(ids, list(DEFAULT))
        per_row = (time.perf_counter() - t0) / n * 1e9
        print(f"{'  native ns per row, ' + label(n):<60s} {per_row:8.1f}ns", flush=True)
        if n == sizes[-1] or n == 1_000_000:
            native = peak_memory(lambda: drimosa.numpy_whatis(ids, list(DEFAULT)))
            plain = peak_memory(lambda: plain_whatis_words(ids))
            line = f"  peak memory {label(n)}: native / strongest"
            extra = ""
            if n <= 1_000_000:
                extra = f" / straightforward {peak_memory(lambda: W.numpy_whatis(ids, list(DEFAULT))) / 2**20:.1f} MB"
            print(f"{line:<60s} {native / 2**20:.1f} MB / {plain / 2**20:.1f} MB{extra}", flush=True)


def small(case, native, straightforward, strongest, key=None, repeat=7):
    """A 10-row case: the strongest baseline is the fastest plain code, the
    straightforward rendering included (few rows favour a plain loop)."""
    plain = list(strongest) if isinstance(strongest, (list, tuple)) else [strongest]
    plain.append((lambda: key(straightforward())) if key else straightforward)
    compare_both(case, native, straightforward, plain, key=key, repeat=repeat)


def bench_small(rng):
    """10 rows: what one call costs over the plain numpy/pandas call."""
    x = floats_with_nan(10, rng)
    x[0] = np.nan
    k = rng.integers(0, 5, 10)
    s = words_with_markers(10, rng, distinct=4)
    s[0] = "?"
    o = rng.random(10).astype(object)
    o[::2] = np.nan
    r = 7
    small("numpy_compute_missing_indicator float64 10 rows",
                 lambda: drimosa.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(x, MARKERS),
                 lambda: np.isnan(x), key=lambda q: q[0], repeat=r)
    small("numpy_compute_missing_indicator object strings 10 rows",
                 lambda: drimosa.numpy_compute_missing_indicator(s, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(s, MARKERS),
                 lambda: plain_missing_mask(s), key=lambda q: q[0], repeat=r)
    small("numpy_isin float64 10 rows, [nan, -1.0]",
                 lambda: drimosa.numpy_isin(x, [np.nan, -1.0]),
                 lambda: ref.numpy_isin(x, [np.nan, -1.0]),
                 lambda: np.isnan(x) | (x == -1.0), repeat=r)
    small("numpy_isin object strings 10 rows, ['?']",
                 lambda: drimosa.numpy_isin(s, ["?"]),
                 lambda: ref.numpy_isin(s, ["?"]),
                 lambda: s == "?", repeat=r)
    small("numpy_replace_values float64 10 rows, [nan, -1.0] -> 0",
                 lambda: drimosa.numpy_replace_values(x, 0.0, [np.nan, -1.0]),
                 lambda: ref.numpy_replace_values(x, 0.0, [np.nan, -1.0]),
                 lambda: np.where(np.isnan(x) | (x == -1.0), 0.0, x).astype(object), repeat=r)
    b = x > 0.5
    small("numpy_thornel bool 10 rows",
                 lambda: drimosa.numpy_thornel(b, DEFAULT),
                 lambda: conv.numpy_thornel(b, DEFAULT, isin=ref.numpy_isin),
                 lambda: b.astype(float), repeat=r)
    t = np.array(["1.5", "?", "x", "2", "-3.25", "", "7", "nan", "0.1", "4"], dtype=object)
    small("numpy_trumvel object 10 rows",
                 lambda: drimosa.numpy_trumvel(t, STRING_MARKERS),
                 lambda: conv.numpy_trumvel(t, STRING_MARKERS),
                 lambda: pd.to_numeric(pd.Series(t).mask(pd.Series(t).isin(STRING_MARKERS)),
                                       errors="coerce").to_numpy(dtype=float), repeat=r)
    m = np.array(["x", -25.6, 4.2, 3.0, np.nan, -2.2, None, -2.2, "x", 33.0], dtype=object)
    small("numpy_column_float2str slow mode object 10 rows",
                 lambda: drimosa.numpy_column_float2str(m.copy(), False),
                 lambda: conv.numpy_column_float2str(m.copy(), False),
                 lambda: np.array([v if isinstance(v, str) else "?" if pd.isna(v)
                                   else str(int(v)) if isinstance(v, float) and v.is_integer() else str(v)
                                   for v in m.tolist()], dtype=object), repeat=r)
    small("get_unique_values object strings 10 rows, markers, counts",
                 lambda: drimosa.get_unique_values(s, DEFAULT, return_counts=True),
                 lambda: ref.get_unique_values(s, DEFAULT, return_counts=True),
                 [lambda: plain_unique_counts(s), lambda: plain_unique_counts_sorted(s)], repeat=r)
    small("numpy_whatis int64 10 rows",
                 lambda: drimosa.numpy_whatis(k, list(DEFAULT)),
                 lambda: W.numpy_whatis(k, list(DEFAULT))[:2],
                 [lambda: plain_whatis_int(k), lambda: plain_whatis_int(k, pd.unique)], key=lambda q: q[:2], repeat=r)
    small("numpy_whatis float64 10 rows",
                 lambda: drimosa.numpy_whatis(x, list(DEFAULT)),
                 lambda: W.numpy_whatis(x, list(DEFAULT))[:2],
                 lambda: plain_whatis_float(x), key=lambda q: q[:2], repeat=r)
    small("numpy_whatis object strings 10 rows",
                 lambda: drimosa.numpy_whatis(s, list(DEFAULT)),
                 lambda: W.numpy_whatis(s, list(DEFAULT)),
                 lambda: plain_whatis_words(s), repeat=r)
    small("FCplus.getClasses int64 10 rows",
                 lambda: drimosa.FCplus.getClasses(k, True, [-1]),
                 lambda: W.get_classes(k, [-1]),
                 plain_classes_both(k, [-1]), repeat=r)
    small("FCplus.is_column_categorical int64 10 rows",
                 lambda: drimosa.FCplus.is_column_categorical(k),
                 lambda: reference_is_column_categorical(k),
                 [lambda: plain_is_column_categorical(k), lambda: plain_is_column_categorical(k, np.unique)], repeat=r)
    small("is_all_missing float64 10 rows, NaN marker",
                 lambda: trelland.is_all_missing(x, np.nan),
                 lambda: reference_is_all_missing(x, np.nan),
                 lambda: np.isnan(x).all(), repeat=r)
    small("is_all_missing object floats 10 rows, NaN marker",
                 lambda: trelland.is_all_missing(o, np.nan),
                 lambda: reference_is_all_missing(o, np.nan),
                 lambda: np.isnan(o.astype(float)).all(), repeat=r)
    c = rng.random(10)
    predicates = [
        ("is_positive", lambda v: np.min(v) > 0, lambda v: v.min() > 0),
        ("is_non_negative", lambda v: np.min(v) >= 0, lambda v: v.min() >= 0),
        ("is_categorical", lambda v: is_categorical_rule(len(np.unique(v)), len(v)),
         lambda v: is_categorical_rule(len(pd.unique(v)), len(v))),
        ("is_not_categorical", lambda v: not is_categorical_rule(len(np.unique(v)), len(v)),
         lambda v: not is_categorical_rule(len(pd.unique(v)), len(v))),
        ("is_lt80pc_unique_int", lambda v: len(np.unique(v)) / len(v) < 0.8, lambda v: len(pd.unique(v)) / len(v) < 0.8),
        ("is_constant", lambda v: len(np.unique(v)) == 1, lambda v: (v == v[0]).all()),
    ]
    # The straightforward rendering is the first plain call; the strongest the faster of both.
    for name, plain, other in predicates:
        fn = getattr(gadrim, name)
        for kind, column in (("float64", c), ("int64", k)):
            small(f"gadrim.{name} {kind} 10 rows", lambda: bool(fn(column)), lambda: bool(plain(column)),
                         [lambda: bool(plain(column)), lambda: bool(other(column))], repeat=r)
    series = pd.Series(c)
    small("gadrim.is_categorical float64 pd.Series 10 rows", lambda: gadrim.is_categorical(series),
                 lambda: is_categorical_rule(len(np.unique(series)), len(series)),
                 [lambda: is_categorical_rule(series.nunique(dropna=False), len(series)),
                  lambda: is_categorical_rule(len(np.unique(series.to_numpy())), len(series))], repeat=r)


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    bench_masks(rows(1_000_000), rng, repeat=3)
    bench_counting(rows(1_000_000), rng, repeat=3)
    bench_all_missing(rows(100_000), rng, repeat=3)
    bench_trelland_fit()
    bench_small(rng)
    whatis_string_scaling()


if __name__ == "__main__":
    header_both()
    main()
