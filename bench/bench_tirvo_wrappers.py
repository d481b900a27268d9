"""Operator wrappers: the implementation object's transform against calling
the wrapped class directly (the straightforward rendering: a ratio near 1
means the wrapper adds almost nothing) and against plain numpy for the same
result (the strongest); and Oxtarn, the
value-replacement step, against the numpy rendering of its transform."""
import os
import sys

import numpy as np

from common import compare_both, header_both, label, rows

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "stand_ins"))

from kestrix_libs.tirvo import oxtarn, zem  # noqa: E402
from kestrix_libs.transformers.exportable import Oxtarn  # noqa: E402

COLS = 50


def plain_oxtarn(X, known, fill):
    out = X.copy()
    for j, values in enumerate(known):
        out[~np.isin(X[:, j], values), j] = fill
    return out


def main():
    ROWS = rows(100_000)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, COLS))
    y = (X[:, 3] + X[:, 7] > 0).astype(int)

    w = zem._ZEMImpl(cols_ids_must_keep=[0, 1], additional_col_count_to_keep=10, ptype="classification").fit(X, y)
    w.set_meta_data({"column_names": [f"c{j}" for j in range(COLS)], "column_dtypes": ["float64"] * COLS})
    inner = w._wrapped_model
    keep = list(inner.cols_to_keep_final_)
    assert np.array_equal(w.transform(X), inner.transform(X))
    assert np.array_equal(w.transform(X), X[:, keep])
    compare_both(f"ZEM wrapper transform {label(ROWS)} x {COLS} (names, dtypes narrowed)", lambda: w.transform(X),
                 lambda: inner.transform(X), lambda: X[:, keep], repeat=9)

    grid = np.round(X, 1)
    known = [np.unique(grid[: ROWS // 2, j]).tolist() for j in range(COLS)]
    o = oxtarn._OxtarnImpl(known_values_list=known).fit(grid)
    direct = Oxtarn(known_values_list=known)
    a, b, c = o.transform(grid), direct.transform(grid), plain_oxtarn(grid, known, np.nan)
    assert np.array_equal(a, b, equal_nan=True) and np.array_equal(a, c, equal_nan=True)
    compare_both(f"Oxtarn wrapper transform {label(ROWS)} x {COLS}", lambda: o.transform(grid),
                 lambda: direct.transform(grid), lambda: plain_oxtarn(grid, known, np.nan), repeat=3)


if __name__ == "__main__":
    header_both()
    main()
