"""Column type inference and the FCplus checks against the plain-Python
rendering of the same algorithm (tests/references/whatis_reference.py)."""
import warnings
from collections import Counter

import numpy as np

from common import compare
from kestrix_libs.utils import drimosa

import whatis_reference as R

N = 1_000_000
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


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(7)
    floats = np.round(rng.normal(size=N), 6)
    floats[rng.random(N) < 0.1] = np.nan
    ids = np.array([f"id{i:07d}" for i in rng.permutation(N)], dtype=object)
    words = np.array([f"w{i:04d}" for i in range(1000)], dtype=object)[rng.integers(0, 1000, N)]
    words[rng.random(N) < 0.05] = "?"
    labels = rng.integers(0, 10, N)
    labels[rng.random(N) < 0.05] = -1
    continuous = rng.random(N)

    cases = [
        ("numpy_whatis float64 10% NaN ~900k distinct", lambda: drimosa.numpy_whatis(floats, list(DEFAULT)),
         lambda: R.numpy_whatis(floats, list(DEFAULT))),
        ("numpy_whatis object 1M distinct ids", lambda: drimosa.numpy_whatis(ids, list(DEFAULT)),
         lambda: R.numpy_whatis(ids, list(DEFAULT))),
        ("numpy_whatis object 1000 words 5% '?'", lambda: drimosa.numpy_whatis(words, list(DEFAULT)),
         lambda: R.numpy_whatis(words, list(DEFAULT))),
        ("numpy_whatis float64 stats", lambda: drimosa.numpy_whatis(floats, list(DEFAULT), return_stats_flag=True),
         lambda: R.numpy_whatis(floats, list(DEFAULT), return_stats_flag=True)),
        ("FCplus.getClasses int64 excluding -1", lambda: drimosa.FCplus.getClasses(labels, True, [-1]),
         lambda: plain_get_classes(labels, [-1])),
        ("FCplus.is_column_categorical float64 continuous",
         lambda: drimosa.FCplus.is_column_categorical(continuous),
         lambda: plain_is_column_categorical(continuous, drimosa.global_missing_values_reference_list)),
    ]
    for name, native, base in cases:
        a, b = native(), base()
        assert a[:2] == b[:2] if isinstance(a, tuple) else a == b, name
        compare(name, native, base, repeat=2)


if __name__ == "__main__":
    main()
