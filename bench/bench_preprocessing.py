"""Preprocessing transformers: native kernels against their straightforward
renderings and the strongest plain numpy/pandas code, and each transformer's
fit_transform against the scikit-learn estimator it wraps, called directly
(for a wrapper that call is both the plain rendering and the strongest)."""
import numpy as np
import pandas as pd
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


def main():
    n = rows(1_000_000)
    bench_is_all_missing(n)
    bench_mirvanth_objects(n)
    bench_fit_transform(n)


if __name__ == "__main__":
    header_both()
    main()
