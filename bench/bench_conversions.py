"""Column conversions on 1M rows, native against the plain rendering."""

import numpy as np

from common import compare

import conversions_reference as ref

from kestrix_libs.utils import drimosa

N = 1_000_000


def float_strings(n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = np.round(rng.normal(size=n), 3).astype(str).astype(object)
    X[rng.random(n) < 0.05] = "?"
    X[rng.random(n) < 0.02] = "abc"
    return X


def mixed_objects(n=N, seed=0):
    rng = np.random.default_rng(seed)
    X = np.round(rng.normal(size=n) * 10, 1).astype(object)
    X[rng.random(n) < 0.1] = np.nan
    X[rng.random(n) < 0.1] = "x"
    return X


def main():
    markers = ["?", "", "-"]
    X = float_strings()
    compare("numpy_trumvel object 1M", lambda: drimosa.numpy_trumvel(X, markers), lambda: ref.numpy_trumvel(X, markers), repeat=3)
    U = X.astype(str)
    compare("numpy_trumvel fixed-width str 1M", lambda: drimosa.numpy_trumvel(U, markers), lambda: ref.numpy_trumvel(U, markers), repeat=3)
    M = mixed_objects()
    compare(
        "numpy_column_float2str slow mode object 1M",
        lambda: drimosa.numpy_column_float2str(M.copy(), False),
        lambda: ref.numpy_column_float2str(M.copy(), False),
        repeat=3,
    )


if __name__ == "__main__":
    main()
