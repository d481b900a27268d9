"""Preprocessing transformers: native kernels against their straightforward
renderings and the strongest plain numpy/pandas code, and each transformer's
fit_transform against the scikit-learn estimator it wraps, called directly
(for a wrapper that call is both the plain rendering and the strongest)."""
import os

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from common import compare_both, header_both, label, own_strings, rows
from preprocessing_reference import DictLookupEncoder, is_all_missing as reference_is_all_missing

from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable import trelland
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey

COLS = 20


def bench_is_all_missing(n):
    # Entirely missing columns: every cell has to be looked at. The
    # straightforward rendering converts cell by cell: two columns keep it short.
    X = np.full((n, 2), np.nan)

    def native():
        return [trelland.is_all_missing(X[:, c], np.nan) for c in range(X.shape[1])]

    compare_both(f"is_all_missing NaN marker, float64 {label(n)} x 2", native,
                 lambda: [reference_is_all_missing(X[:, c], np.nan) for c in range(X.shape[1])],
                 lambda: [np.isnan(X[:, c]).all() for c in range(X.shape[1])],
                 floor=lambda: [X[:, c].sum() for c in range(X.shape[1])], repeat=1)


def plain_ordinal(encoder, X):
    """Each column's codes by one hash lookup against its categories."""
    out = np.empty(X.shape, dtype=np.float64)
    for j, cats in enumerate(encoder.categories_):
        codes = pd.Index(cats).get_indexer(X[:, j])
        if (codes < 0).any():
            raise ValueError(f"Found unknown categories in column {j}")
        out[:, j] = codes
    return out


def bench_mirvanth_objects(n):
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(50)], dtype=object)
    shared = words[rng.integers(0, 50, size=(n, 5))]
    for layout, X in (("shared", shared), ("own", own_strings(shared))):
        ours, plain = Mirvanth().fit(X), DictLookupEncoder().fit(X)
        compare_both(f"Mirvanth.transform, object strings {layout} {label(n)} x 5", lambda: ours.transform(X),
                     lambda: plain.transform(X), lambda: plain_ordinal(ours, X), repeat=3)


def bench_fit_transform(n):
    rng = np.random.default_rng(1)
    numeric = rng.normal(size=(n, COLS))
    with_gaps = numeric.copy()
    with_gaps[rng.random(size=with_gaps.shape) < 0.05] = np.nan
    codes = rng.integers(0, 12, size=(n, COLS)).astype(np.float64)
    cases = [
        ("Trelland mean", lambda: trelland.Trelland("mean", np.nan),
         lambda: SimpleImputer(strategy="mean", missing_values=np.nan), with_gaps),
        ("Fennow most_frequent", lambda: Fennow("most_frequent", np.nan),
         lambda: SimpleImputer(strategy="most_frequent", missing_values=np.nan), with_gaps),
        ("Nustrel", Nustrel, StandardScaler, numeric),
        ("Plumvey onehot", lambda: Plumvey("onehot", "auto", np.float64, "error"),
         lambda: OneHotEncoder(categories="auto", sparse_output=True, dtype=np.float64, handle_unknown="error"),
         codes),
        ("Plumvey ordinal", lambda: Plumvey("ordinal", "auto", np.float64, "error"),
         lambda: OrdinalEncoder(categories="auto", dtype=np.float64), codes),
        ("Mirvanth", Mirvanth, OrdinalEncoder, codes),
    ]
    # The wrappers' own cost on top of the wrapped call is the input check of
    # transform, one pass over X: printed as the floor (X.sum(), the same bytes).
    checked_once = {"Trelland mean", "Fennow most_frequent", "Nustrel", "Plumvey onehot", "Plumvey ordinal"}
    for name, ours, theirs, X in cases:
        # Ratio above 1/1.2 = 0.83 means the wrapper adds at most 20 %.
        compare_both(f"{name} fit_transform {label(n)} x 20 (vs sklearn direct)", lambda: ours().fit_transform(X),
                     None, lambda: theirs().fit_transform(X), repeat=5,
                     floor=(lambda: X.sum()) if name in checked_once else None)


def bench_mean_imputer_dtypes(n):
    # Integer, bool and float16 columns: Trelland's own work beside the
    # imputer (the all-missing test of each column) must stay small.
    rng = np.random.default_rng(2)
    base = rng.integers(0, 100, size=(n, 10))
    halves = rng.normal(size=(n, 10)).astype(np.float16)
    halves[rng.random(size=halves.shape) < 0.05] = np.nan
    columns = [(np.dtype(t).name, base.astype(t)) for t in (np.int8, np.uint8, np.int32, np.int64)]
    columns += [("bool", base % 2 == 0), ("float16", halves)]
    for name, X in columns:
        # Trelland's output is float64, the imputer's keeps float16: widened after.
        wide = (lambda Y: Y.astype(np.float64)) if X.dtype == np.float16 else (lambda Y: Y)
        compare_both(f"Trelland mean fit_transform {name} {label(n)} x 10 (vs sklearn direct)",
                     lambda X=X: trelland.Trelland("mean", np.nan).fit_transform(X), None,
                     lambda X=X, wide=wide: wide(SimpleImputer(strategy="mean").fit_transform(X)), repeat=5)


def small_steps(ours):
    """The four wrappers, or scikit-learn's own steps, each on its columns."""
    if ours:
        steps = [trelland.Trelland("mean", np.nan), Fennow("most_frequent", np.nan), Nustrel(),
                 Plumvey("onehot-dense", "auto", np.float64, "error")]
    else:
        steps = [SimpleImputer(strategy="mean"), SimpleImputer(strategy="most_frequent"), StandardScaler(),
                 OneHotEncoder(categories="auto", sparse_output=False, dtype=np.float64, handle_unknown="error")]
    return steps


def bench_small_batches():
    # Few rows: the wrappers' fixed cost per call against the estimator's own.
    rng = np.random.default_rng(3)
    for n in (10, 100, 1000):
        numeric = rng.normal(size=(n, 4))
        numeric[rng.random(size=numeric.shape) < 0.1] = np.nan
        numeric[0] = 1.0  # no column entirely missing
        codes = rng.integers(0, 3, size=(n, 4)).astype(np.float64)
        codes[:3, :] = np.arange(3)[:, None]
        scaled = rng.normal(size=(n, 4))
        X = np.hstack([numeric, numeric, scaled, codes])
        parts = [numeric, numeric, scaled, codes]
        for step, ours, theirs in zip(parts, small_steps(True), small_steps(False)):
            name = type(ours).__name__
            compare_both(f"{name} fit_transform {n} x 4 (vs {type(theirs).__name__})",
                         lambda s=ours, A=step: s.fit_transform(A), None,
                         lambda s=theirs, A=step: s.fit_transform(A), repeat=15)
        blocks = [list(range(4 * k, 4 * k + 4)) for k in range(4)]
        ct = ColumnTransformer([(f"s{k}", s, b) for k, (s, b) in enumerate(zip(small_steps(True), blocks))])
        plain = ColumnTransformer([(f"s{k}", s, b) for k, (s, b) in enumerate(zip(small_steps(False), blocks))])
        compare_both(f"ColumnTransformer of the four fit_transform {n} x 16 (vs sklearn steps)",
                     lambda: ct.fit_transform(X), None, lambda: plain.fit_transform(X), repeat=15)
        # Serving: the fitted transform alone.
        compare_both(f"ColumnTransformer of the four, fitted transform {n} x 16 (vs sklearn steps)",
                     lambda: ct.transform(X), None, lambda: plain.transform(X), repeat=15)
        words = np.array([f"level_{i}" for i in range(5)], dtype=object)
        W = words[rng.integers(0, 5, size=(n, 4))]
        W[:5, :] = words[:, None]
        for encoding, sparse in (("onehot", True), ("onehot-dense", False)):
            ours = Plumvey(encoding, "auto", np.float64, "error").fit(W)
            theirs = OneHotEncoder(categories="auto", sparse_output=sparse, dtype=np.float64,
                                   handle_unknown="error").fit(W)
            compare_both(f"Plumvey {encoding}, fitted transform, object strings {n} x 4 (vs OneHotEncoder)",
                         lambda t=ours: t.transform(W), None, lambda t=theirs: t.transform(W), repeat=15)


def main():
    # KX_BENCH_SMALL=1: only the cases where the wrappers' own cost shows
    # (small batches, and the mean imputer on other dtypes).
    if os.environ.get("KX_BENCH_SMALL"):
        bench_mean_imputer_dtypes(rows(100_000))
        bench_small_batches()
        return
    n = rows(1_000_000)
    bench_is_all_missing(n)
    bench_mirvanth_objects(n)
    bench_fit_transform(n)
    bench_mean_imputer_dtypes(rows(100_000))
    bench_small_batches()


if __name__ == "__main__":
    header_both()
    main()
