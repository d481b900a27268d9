"""The hashed tables of the core on keys built to pile onto one slot under
the fixed mixer the tables used before their mix was drawn per process (and
on 8-character texts built against the old text hash), and on keys spread
over a wide range, beside numpy's and pandas' own calls for the same result.
Keys built against the running draw need a replayed one (KX_HASH_SEED): see
bench_quanteth and tests/core/test_hashing.py."""
import warnings

import numpy as np
import pandas as pd

import conversions_reference as conv_ref
import hash_reference as hr
import whatis_reference as R
from common import compare_both, label, rows
from kestrix_libs.utils import drimosa, gadrim


def stats_key(r):
    return r[2]["unique_values"], r[2]["unique_values_counts"]


def main():
    warnings.simplefilter("ignore")
    for n in (rows(100_000), rows(300_000)):
        tag = f"{label(n)} int64 keys piled under the old fixed mixer"
        k = hr.old_colliding_ints(n)
        half = np.concatenate([k[: n // 2], k[: n // 2]])
        compare_both(f"gadrim.is_lt80pc_unique_int [{tag}, each twice]",
                     lambda: bool(gadrim.is_lt80pc_unique_int(half)), lambda: len(np.unique(half)) / n < 0.8,
                     [lambda: len(np.unique(half)) / n < 0.8, lambda: len(pd.unique(half)) / n < 0.8], repeat=5)
        X = k[:, None]
        compare_both(f"numpy_whatis stats [{tag}]", lambda: drimosa.numpy_whatis(X, None, return_stats_flag=True),
                     None, lambda: np.unique(k, return_counts=True), key=stats_key, repeat=5)
        compare_both(f"pd.Series.value_counts baseline: numpy_whatis stats [{tag}]",
                     lambda: drimosa.numpy_whatis(X, None, return_stats_flag=True), None,
                     lambda: pd.Series(k).value_counts(), check=False, repeat=5)
        classes = drimosa.FCplus.getClasses(half, True, [-1])
        assert classes == R.get_classes(half, [-1])
        compare_both(f"FCplus.getClasses [{tag}, each twice]", lambda: drimosa.FCplus.getClasses(half, True, [-1]),
                     None, lambda: pd.Series(half).value_counts(sort=False), check=False, repeat=5)
        texts = np.array(hr.old_colliding_texts(n // 2) * 2, dtype=object)
        tag_t = f"{label(n)} 8-character str piled under the old text hash, each twice"
        plain_texts = [lambda: np.unique(texts)]
        # pandas 2.2 takes an object column's texts up to a NUL character, so
        # its unique merges some of these; it is a baseline only where it is right.
        if len(pd.unique(texts)) == len(np.unique(texts)):
            plain_texts.append(lambda: np.sort(pd.unique(texts)))
        compare_both(f"get_unique_values [{tag_t}]", lambda: drimosa.get_unique_values(texts), None,
                     plain_texts, repeat=3)
        ints = np.array([int(v) for v in k[: n // 2]] * 2, dtype=object)
        assert np.array_equal(drimosa.numpy_column_float2str(ints, False), conv_ref.numpy_column_float2str(ints, False))
        compare_both(f"numpy_column_float2str(..., False) [{label(n)} Python ints piled under the old fixed mixer, "
                     "each twice]", lambda: drimosa.numpy_column_float2str(ints, False), None,
                     lambda: np.array([str(v) for v in ints], dtype=object), check=False, repeat=3)

    rng = np.random.default_rng(9)
    for n in (rows(100_000), rows(1_000_000), rows(10_000_000)):
        tag = f"{label(n)} int64 distinct over [0, 2**40)"
        k = rng.integers(0, 2**40, n)
        X = k[:, None]
        compare_both(f"numpy_whatis stats [{tag}]", lambda: drimosa.numpy_whatis(X, None, return_stats_flag=True),
                     None, lambda: np.unique(k, return_counts=True), key=stats_key, repeat=3)
        compare_both(f"pd.Series.value_counts baseline: numpy_whatis stats [{tag}]",
                     lambda: drimosa.numpy_whatis(X, None, return_stats_flag=True), None,
                     lambda: pd.Series(k).value_counts(), check=False, repeat=3)
        half = np.concatenate([k[: n // 2], k[: n // 2]])
        compare_both(f"gadrim.is_lt80pc_unique_int [{tag}, each twice]",
                     lambda: bool(gadrim.is_lt80pc_unique_int(half)), None,
                     [lambda: len(np.unique(half)) / n < 0.8, lambda: len(pd.unique(half)) / n < 0.8], repeat=3)
        compare_both(f"get_unique_values [{tag}, each twice]", lambda: drimosa.get_unique_values(half), None,
                     [lambda: np.unique(half), lambda: np.sort(pd.unique(half))], repeat=3)


if __name__ == "__main__":
    main()
