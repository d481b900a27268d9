"""Preprocessing transformers: native kernels against their straightforward
renderings, and each transformer's fit_transform against the scikit-learn
estimator it wraps, called directly."""
import numpy as np
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from common import compare
from preprocessing_reference import DictLookupEncoder, is_all_missing as reference_is_all_missing

from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable import trelland
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey

ROWS, COLS = 1_000_000, 20


def bench_is_all_missing():
    # Entirely missing columns: every cell has to be looked at.
    X = np.full((ROWS, COLS), np.nan)

    def native():
        return [trelland.is_all_missing(X[:, c], np.nan) for c in range(COLS)]

    def baseline():
        return [reference_is_all_missing(X[:, c], np.nan) for c in range(COLS)]

    assert native() == baseline()
    # The baseline takes tens of seconds: one round each.
    compare("is_all_missing NaN marker, float64 1M x 20", native, baseline, repeat=1)


def bench_mirvanth_objects():
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(50)], dtype=object)
    X = words[rng.integers(0, 50, size=(ROWS, 5))]
    ours, plain = Mirvanth().fit(X), DictLookupEncoder().fit(X)
    assert np.array_equal(ours.transform(X), plain.transform(X))
    compare("Mirvanth.transform, object strings 1M x 5", lambda: ours.transform(X), lambda: plain.transform(X),
            repeat=3)


def bench_fit_transform():
    rng = np.random.default_rng(1)
    numeric = rng.normal(size=(ROWS, COLS))
    with_gaps = numeric.copy()
    with_gaps[rng.random(size=with_gaps.shape) < 0.05] = np.nan
    codes = rng.integers(0, 12, size=(ROWS, COLS)).astype(np.float64)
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
    for name, ours, theirs, X in cases:
        # Ratio above 1/1.2 = 0.83 means the wrapper adds at most 20 %.
        compare(f"{name} fit_transform 1M x 20 (vs sklearn direct)", lambda: ours().fit_transform(X),
                lambda: theirs().fit_transform(X), repeat=5)


def main():
    bench_is_all_missing()
    bench_mirvanth_objects()
    bench_fit_transform()


if __name__ == "__main__":
    main()
