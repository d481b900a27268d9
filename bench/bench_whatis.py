"""Column type inference and the FCplus checks against the plain-Python
rendering of the same algorithm (tests/references/whatis_reference.py) and
the strongest plain numpy/pandas code for the same result."""
import warnings

import numpy as np
import pandas as pd


from common import compare_both, header_both, label, rows
import bench_drimosa_baselines as P
from kestrix_libs.utils import drimosa

import whatis_reference as R

DEFAULT = list(drimosa.global_missing_values_reference_list)


def plain_get_classes(y, markers):
    missing, _ = R.numpy_whatis(y, markers)
    return R.get_classes(y, missing)


def plain_is_column_categorical(y, markers):
    missing, dtype = R.numpy_whatis(y, markers)
    if dtype in ("int_str", "char_str"):
        return True
    if dtype in ("int_num", "float_int_num"):
        column = np.asarray([v for v in y if v not in missing]) if missing else y
        u, n = len(np.unique(column)), len(column)
        return (u < 100 and u / n < 0.1) or u == 2 or (u <= 4 and n <= 29)
    return False


def plain_whole_stats(x):
    u, counts = np.unique(x, return_counts=True)  # NaN sorts last, counted apart in numpy >= 1.21
    nan = np.isnan(u)
    kept, kept_counts = u[~nan], counts[~nan]
    numeric = [m for m in DEFAULT if isinstance(m, float) and m == m]
    found = [m for m, hit in zip(numeric, np.isin(numeric, kept)) if hit] + ([np.nan] if nan.any() else [])
    dtype = "float_int_num" if (kept == np.round(kept)).all() else "float_num"
    return found, dtype, kept, kept_counts


def counted_whole_stats(x):
    """plain_whole_stats with the counts from a bincount table where every
    value is whole and their range is small; np.unique otherwise."""
    nan = np.isnan(x)
    kept = x[~nan]
    whole = kept.astype(np.int64) if kept.size and np.abs(kept).max() < 2**53 else None
    if whole is not None and (whole == kept).all() and whole.max() - whole.min() < 4 * kept.size:
        low = whole.min()
        counts = np.bincount(whole - low)
        present = np.flatnonzero(counts)
        values, kept_counts = (present + low).astype(np.float64), counts[present]
    else:
        values, kept_counts = np.unique(kept, return_counts=True)
    numeric = [m for m in DEFAULT if isinstance(m, float) and m == m]
    found = [m for m, hit in zip(numeric, np.isin(numeric, values)) if hit] + ([np.nan] if nan.any() else [])
    dtype = "float_int_num" if (values == np.round(values)).all() else "float_num"
    return found, dtype, values, kept_counts


def whole_stats_key(r):
    return r[0], r[1], r[2]["unique_values"], r[2]["unique_values_counts"]


def main():
    warnings.simplefilter("ignore")
    N = rows(1_000_000)
    rng = np.random.default_rng(7)
    floats = np.round(rng.normal(size=N), 6)
    floats[rng.random(N) < 0.1] = np.nan
    ids = np.array([f"id{i:07d}" for i in rng.permutation(N)], dtype=object)
    words = np.array([f"w{i:04d}" for i in range(1000)], dtype=object)[rng.integers(0, 1000, N)]
    words[rng.random(N) < 0.05] = "?"
    labels = rng.integers(0, 10, N)
    labels[rng.random(N) < 0.05] = -1
    continuous = rng.random(N)
    tag = label(N)
    first2 = lambda r: r[:2]  # noqa: E731

    compare_both(f"numpy_whatis float64 {tag} 10% NaN, few repeats",
                 lambda: drimosa.numpy_whatis(floats, list(DEFAULT)),
                 lambda: R.numpy_whatis(floats, list(DEFAULT))[:2],
                 lambda: P.plain_whatis_float(floats), floor=lambda: np.isnan(floats), key=first2, repeat=2,
                 straight_repeat=1)
    compare_both(f"numpy_whatis object {tag} distinct ids", lambda: drimosa.numpy_whatis(ids, list(DEFAULT)),
                 lambda: R.numpy_whatis(ids, list(DEFAULT)), lambda: P.plain_whatis_words(ids), repeat=2,
                 straight_repeat=1)
    compare_both(f"numpy_whatis object {tag}, 1000 words 5% '?'", lambda: drimosa.numpy_whatis(words, list(DEFAULT)),
                 lambda: R.numpy_whatis(words, list(DEFAULT)), lambda: P.plain_whatis_words(words), repeat=2,
                 straight_repeat=1)
    # The same words as their own objects (what astype(object) makes), and
    # every text column beside pd.unique alone, which finds the distinct
    # values and nothing else.
    own_words = words.astype(str).astype(object)
    compare_both(f"numpy_whatis object {tag}, 1000 words own cells", lambda: drimosa.numpy_whatis(own_words, list(DEFAULT)),
                 lambda: R.numpy_whatis(own_words, list(DEFAULT)), lambda: P.plain_whatis_words(own_words), repeat=3,
                 straight_repeat=1)
    for name, column in [("distinct ids", ids), ("1000 words", words), ("1000 words own cells", own_words)]:
        compare_both(f"numpy_whatis object {tag} {name} vs pd.unique",
                     lambda c=column: drimosa.numpy_whatis(c, list(DEFAULT)), None, lambda c=column: pd.unique(c),
                     check=False, repeat=5)
        compare_both(f"numpy_whatis object {tag} {name} stats vs pd.unique",
                     lambda c=column: drimosa.numpy_whatis(c, list(DEFAULT), return_stats_flag=True), None,
                     lambda c=column: pd.unique(c), check=False, repeat=3)
    # With the statistics: the plain code computes the first two items and the
    # distinct values with their counts, and is checked on the first two.
    compare_both(f"numpy_whatis float64 {tag} stats",
                 lambda: drimosa.numpy_whatis(floats, list(DEFAULT), return_stats_flag=True)[:2],
                 lambda: R.numpy_whatis(floats, list(DEFAULT), return_stats_flag=True)[:2],
                 lambda: (P.plain_whatis_float(floats), np.unique(floats[~np.isnan(floats)], return_counts=True))[0],
                 repeat=2, straight_repeat=1)
    # Whole numbers as float64 with 50k distinct values, with the statistics:
    # the plain code finds the distinct values with their counts (by sorting,
    # or by a bincount table of the whole values) and the markers present
    # (np.isin over the distinct values).
    whole = rng.integers(0, 50_000, N).astype(np.float64)
    whole[rng.random(N) < 0.05] = np.nan
    compare_both(f"numpy_whatis float64 {tag} whole numbers, 50k distinct, stats",
                 lambda: drimosa.numpy_whatis(whole, list(DEFAULT), return_stats_flag=True),
                 None, [lambda: plain_whole_stats(whole), lambda: counted_whole_stats(whole)], key=whole_stats_key,
                 repeat=5)

    compare_both(f"FCplus.getClasses int64 {tag} excluding -1", lambda: drimosa.FCplus.getClasses(labels, True, [-1]),
                 lambda: plain_get_classes(labels, [-1]), P.plain_classes_both(labels, [-1]), repeat=2,
                 straight_repeat=1)
    compare_both(f"FCplus.is_column_categorical float64 {tag} continuous",
                 lambda: drimosa.FCplus.is_column_categorical(continuous),
                 lambda: plain_is_column_categorical(continuous, drimosa.global_missing_values_reference_list),
                 [lambda: P.plain_is_column_categorical(continuous),
                  lambda: P.plain_is_column_categorical(continuous, np.unique)], repeat=2, straight_repeat=1)


if __name__ == "__main__":
    header_both()
    main()
