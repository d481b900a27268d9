"""Distinct-count predicates against the numpy rendering of the same rules
(np.unique, a sort) and the strongest plain call (the faster of a sort and a
hash count), on arrays and on a pd.Series."""
import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows
from kestrix_libs.utils import gadrim


def rule_is_categorical(u, n):
    return (u <= 19 and u / n < 0.1) or u == 2


RULES = {
    "is_categorical": rule_is_categorical,
    "is_lt80pc_unique_int": lambda u, n: u / n < 0.8,
    "is_constant": lambda u, n: u == 1,
}


def distinct_sorted(c):
    return len(np.unique(np.asarray(c)))


def distinct_hashed(c):
    return len(pd.unique(np.asarray(c)))


def main():
    n = rows(1_000_000)
    rng = np.random.default_rng(1)
    columns = {
        f"float64 {label(n)} continuous": rng.random(n),
        f"int64 {label(n)}, 100 distinct": rng.integers(0, 100, n),
    }
    columns[f"int64 {label(n)}, 100 distinct, pd.Series"] = pd.Series(columns[f"int64 {label(n)}, 100 distinct"])
    # Columns no early exit answers: read in full, contiguous and as a column of a wide matrix.
    wide = np.column_stack([rng.integers(0, 1000, n).astype(float), np.full(n, 2.5), rng.random((n, 19))])
    columns[f"float64 {label(n)}, 1000 whole values"] = wide[:, 0].copy()
    columns[f"float64 {label(n)}, 1000 whole values, strided column of 21"] = wide[:, 0]
    columns[f"float64 {label(n)} continuous, strided column of 21"] = wide[:, 2]
    for tag, c in columns.items():
        for name, rule in RULES.items():
            native = getattr(gadrim, name)
            compare_both(f"gadrim.{name} [{tag}]", lambda: bool(native(c)), lambda: rule(distinct_sorted(c), len(c)),
                         [lambda: rule(distinct_sorted(c), len(c)), lambda: rule(distinct_hashed(c), len(c))],
                         repeat=5)
    for tag, c in ((f"float64 {label(n)}", np.full(n, 2.5)), (f"int64 {label(n)}", np.full(n, 7, dtype=np.int64)),
                   (f"float64 {label(n)}, strided column of 21", wide[:, 1])):
        # A constant column must be read in full; the plain test is one comparison pass.
        compare_both(f"gadrim.is_constant [constant {tag}]", lambda: bool(gadrim.is_constant(c)),
                     lambda: distinct_sorted(c) == 1, lambda: bool((c == c[0]).all()), repeat=7)


if __name__ == "__main__":
    header_both()
    main()
