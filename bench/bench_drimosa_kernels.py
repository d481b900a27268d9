"""drimosa kernels against the plain numpy/pandas renderings in tests/references/."""
import warnings

import numpy as np

from common import compare

import drimosa_reference as ref
from kestrix_libs.utils import drimosa

ROWS = 1_000_000
MARKERS = drimosa.global_missing_values_reference_list


def floats_with_nan(shape, rng):
    X = rng.random(shape)
    X[rng.random(shape) < 0.10] = np.nan
    return X


def strings_with_markers(rng, distinct, marker_share):
    words = np.array([f"value{i}" for i in range(distinct)], dtype=object)
    y = words[rng.integers(0, distinct, ROWS)]
    y[rng.random(ROWS) < marker_share] = "?"
    return y


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)

    X = floats_with_nan(ROWS, rng)
    compare("numpy_compute_missing_indicator float64 1M 10% NaN",
            lambda: drimosa.numpy_compute_missing_indicator(X, MARKERS),
            lambda: ref.numpy_compute_missing_indicator(X, MARKERS), repeat=3)

    T = floats_with_nan((ROWS, 10), rng)
    compare("numpy_replace_values float64 1M x 10 10% NaN, markers as list",
            lambda: drimosa.numpy_replace_values(T, np.nan, list(MARKERS)),
            lambda: ref.numpy_replace_values(T, np.nan, list(MARKERS)), repeat=3)
    compare("numpy_replace_values float64 1M x 10 10% NaN, markers tuple",
            lambda: drimosa.numpy_replace_values(T, np.nan, MARKERS),
            lambda: ref.numpy_replace_values(T, np.nan, MARKERS), repeat=3)

    S = strings_with_markers(rng, 1000, 0.05)
    compare("numpy_isin object strings 1M 5% '?'",
            lambda: drimosa.numpy_isin(S, ["?"]),
            lambda: ref.numpy_isin(S, ["?"]), repeat=3)

    U = S.copy()
    U[rng.random(ROWS) < 0.05] = np.nan
    compare("get_unique_values object strings 1M, 1,000 distinct, markers",
            lambda: drimosa.get_unique_values(U, list(MARKERS), return_counts=True),
            lambda: ref.get_unique_values(U, list(MARKERS), return_counts=True), repeat=3)


if __name__ == "__main__":
    main()
