"""Training-data utilities: the missing-target-row split against the
straightforward rendering and the strongest plain numpy code."""
import numpy as np

from common import compare
from kestrix_libs.utils import drimosa, framwick


def straightforward_remove_missing(y, X):
    mask = drimosa.numpy_compute_missing_indicator(y, drimosa.global_missing_values_reference_list,
                                                   stop_at_one_missing_value_flag=False)[0]
    missing = np.where(mask)[0].tolist()
    excluded = set(missing)
    kept = [i for i in list(range(y.shape[0])) if i not in excluded]
    return X[kept, :], y[kept], kept, X[missing, :], y[missing], missing


def numpy_remove_missing(y, X):
    mask = drimosa.numpy_compute_missing_indicator(y, drimosa.global_missing_values_reference_list,
                                                   stop_at_one_missing_value_flag=False)[0]
    missing = np.flatnonzero(mask)
    kept = np.flatnonzero(~mask)
    return X[kept], y[kept], kept.tolist(), X[missing], y[missing], missing.tolist()


def same(a, b):
    for u, v in zip(a, b):
        if isinstance(u, list):
            assert u == v
        else:
            np.testing.assert_array_equal(u, v)


def bench_remove_missing():
    rng = np.random.default_rng(0)
    n = 1_000_000
    y = rng.random(n)
    y[rng.random(n) < 0.05] = np.nan
    X = rng.random((n, 5))
    native = lambda: framwick.numpy_remove_missing_target_rows(y, X)
    same(native(), straightforward_remove_missing(y, X))
    same(native(), numpy_remove_missing(y, X))
    case = "framwick.numpy_remove_missing_target_rows [1M, 5% NaN, X 5 cols]"
    compare(case + " vs straightforward", native, lambda: straightforward_remove_missing(y, X), repeat=3)
    compare(case + " vs numpy", native, lambda: numpy_remove_missing(y, X), repeat=3)


def main():
    bench_remove_missing()


if __name__ == "__main__":
    main()
