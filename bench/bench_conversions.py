"""Column conversions on 1M rows, native against the plain rendering and
against the strongest plain code for the same result: each distinct cell
converted once (pd.factorize), then one take; pd.to_numeric where its
parsing gives the same numbers."""

import numpy as np

import pandas as pd

from common import compare_both, header_both, label, rows

import conversions_reference as ref

from kestrix_libs.utils import drimosa



def float_strings(n, seed=0):
    rng = np.random.default_rng(seed)
    X = np.round(rng.normal(size=n), 3).astype(str).astype(object)
    X[rng.random(n) < 0.05] = "?"
    X[rng.random(n) < 0.02] = "abc"
    return X


def mixed_objects(n, seed=0):
    rng = np.random.default_rng(seed)
    X = np.round(rng.normal(size=n) * 10, 1).astype(object)
    X[rng.random(n) < 0.1] = np.nan
    X[rng.random(n) < 0.1] = "x"
    return X


def to_float(v, markers):
    if v in markers:
        return np.nan
    try:
        return float(v)
    except (ValueError, TypeError):
        return np.nan


def trumvel_factorized(X, markers):
    codes, uniques = pd.factorize(X)
    return np.array([to_float(u, markers) for u in uniques], dtype=np.float64)[codes]


def trumvel_to_numeric(X, markers):
    s = pd.Series(X, dtype=object)
    return pd.to_numeric(s.mask(s.isin(markers)), errors="coerce").to_numpy(dtype=np.float64)


def float2str(v):
    if isinstance(v, str):
        return v
    if isinstance(v, float):
        return str(int(v)) if v.is_integer() else str(v)
    return str(v)


def float2str_factorized(X):
    codes, uniques = pd.factorize(X)
    out = np.array([float2str(u) for u in uniques] + ["?"], dtype=object)[codes]
    return out


def main():
    n = rows(1_000_000)
    markers = ["?", "", "-"]
    X = float_strings(n)
    compare_both(f"numpy_trumvel object {label(n)}", lambda: drimosa.numpy_trumvel(X, markers),
                 lambda: ref.numpy_trumvel(X, markers),
                 [lambda: trumvel_factorized(X, markers), lambda: trumvel_to_numeric(X, markers)], repeat=3)
    U = X.astype(str)
    compare_both(f"numpy_trumvel fixed-width str {label(n)}", lambda: drimosa.numpy_trumvel(U, markers),
                 lambda: ref.numpy_trumvel(U, markers),
                 [lambda: trumvel_factorized(U, markers), lambda: trumvel_to_numeric(U, markers)], repeat=3)
    M = mixed_objects(n)
    compare_both(f"numpy_column_float2str slow mode object {label(n)}",
                 lambda: drimosa.numpy_column_float2str(M.copy(), False),
                 lambda: ref.numpy_column_float2str(M.copy(), False),
                 lambda: float2str_factorized(M), repeat=3)


if __name__ == "__main__":
    header_both()
    main()
