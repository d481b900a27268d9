"""drimosa kernels against the plain numpy/pandas renderings in tests/references/
and the strongest plain numpy/pandas code for the same result."""
import warnings

import numpy as np

from common import compare_both, header_both, label, rows

import bench_drimosa_baselines as P
import drimosa_reference as ref
from kestrix_libs.utils import drimosa

MARKERS = drimosa.global_missing_values_reference_list


def floats_with_nan(shape, rng):
    X = rng.random(shape)
    X[rng.random(shape) < 0.10] = np.nan
    return X


def strings_with_markers(rng, n, distinct, marker_share):
    words = np.array([f"value{i}" for i in range(distinct)], dtype=object)
    y = words[rng.integers(0, distinct, n)]
    y[rng.random(n) < marker_share] = "?"
    return y


def half_nan_bits(V):
    """NaN cells of a float16 array by their bits: exponent all set, fraction
    not zero (numpy's isnan widens each cell to float first)."""
    return (V.view(np.uint16) & 0x7fff) > 0x7c00


def bench_strided_indicator(n, tag, rng, X):
    # Strided float columns and float16: the strongest plain code is np.isnan
    # of the same view, or for float16 a bit test of its uint16 view.
    W = floats_with_nan((n, 4), rng)
    views = {f"float64 {tag} X[:, 1] of C {n}x4": W[:, 1], f"float64 {tag} X[::2]": floats_with_nan(2 * n, rng)[::2],
             f"float64 {tag} X[:, ::2][:, 1] of C {n}x4": W[:, ::2][:, 1],
             f"float32 {tag} X[:, 1] of C {n}x4": W.astype(np.float32)[:, 1],
             f"float16 {tag}": X.astype(np.float16), f"float16 {tag} X[:, 1] of C {n}x4": W.astype(np.float16)[:, 1]}
    more = np.random.default_rng(2)  # the main generator's draws stay those of the other cases
    V2 = floats_with_nan((n, 2), more)
    views.update({f"float64 {tag} X[:, 1] of C {n}x2": V2[:, 1], f"float32 {tag} X[:, 1] of C {n}x2":
                  V2.astype(np.float32)[:, 1], f"float32 {tag} X[::2]": floats_with_nan(2 * n, more).astype(np.float32)[::2]})
    # A stride of three elements: read element by element, not by shuffles.
    V3 = floats_with_nan((n, 3), np.random.default_rng(3))
    views.update({f"float64 {tag} X[:, 1] of C {n}x3": V3[:, 1], f"float32 {tag} X[:, 1] of C {n}x3":
                  V3.astype(np.float32)[:, 1]})
    # Strides of five to seven elements: lanes joined by blends.
    for width, seed in ((5, 5), (6, 6), (7, 7)):
        V = floats_with_nan((n, width), np.random.default_rng(seed))
        views.update({f"float64 {tag} X[:, 1] of C {n}x{width}": V[:, 1],
                      f"float32 {tag} X[:, 1] of C {n}x{width}": V.astype(np.float32)[:, 1]})
    for name, V in views.items():
        # The floor: one integer pass over the whole buffer the view's elements
        # lie in (a strided view reads every cache line of it).
        span = V if V.base is None else V.base
        compare_both(f"numpy_compute_missing_indicator {name}", lambda V=V: drimosa.numpy_compute_missing_indicator(V, MARKERS),
                     lambda V=V: ref.numpy_compute_missing_indicator(V, MARKERS),
                     [lambda V=V: np.isnan(V)] + ([lambda V=V: half_nan_bits(V)] if V.dtype == np.float16 else []),
                     floor=lambda B=span: B.view(f"i{B.itemsize}").max(), key=lambda r: r[0], repeat=15, straight_repeat=1)


def main():
    warnings.simplefilter("ignore")
    n = rows(1_000_000)
    tag = label(n)
    rng = np.random.default_rng(0)

    X = floats_with_nan(n, rng)
    compare_both(f"numpy_compute_missing_indicator float64 {tag} 10% NaN",
                 lambda: drimosa.numpy_compute_missing_indicator(X, MARKERS),
                 lambda: ref.numpy_compute_missing_indicator(X, MARKERS),
                 lambda: np.isnan(X), floor=lambda: np.isnan(X), key=lambda r: r[0], repeat=15)

    bench_strided_indicator(n, tag, rng, X)
    # Strided columns at 1M rows too, whatever the scale: their span leaves
    # the caches there, and the road that reads them may differ.
    if n < 1_000_000:
        big = np.random.default_rng(1)
        bench_strided_indicator(1_000_000, "1M", big, floats_with_nan(1_000_000, big))

    # The result holds one Python float per cell: X.astype(object) is the floor.
    T = floats_with_nan((n, 10), rng)
    for kind, markers in (("markers as list", list(MARKERS)), ("markers tuple", MARKERS)):
        compare_both(f"numpy_replace_values float64 {tag} x 10 10% NaN, {kind}",
                     lambda: drimosa.numpy_replace_values(T, np.nan, markers),
                     lambda: ref.numpy_replace_values(T, np.nan, markers),
                     lambda: np.where(np.isnan(T), np.nan, T).astype(object), floor=lambda: T.astype(object),
                     repeat=7, straight_repeat=3)

    S = strings_with_markers(rng, n, 1000, 0.05)
    compare_both(f"numpy_isin object strings {tag} 5% '?'",
                 lambda: drimosa.numpy_isin(S, ["?"]),
                 lambda: ref.numpy_isin(S, ["?"]),
                 lambda: S == "?", repeat=3)

    U = S.copy()
    U[rng.random(n) < 0.05] = np.nan
    compare_both(f"get_unique_values object strings {tag}, 1,000 distinct, markers",
                 lambda: drimosa.get_unique_values(U, list(MARKERS), return_counts=True),
                 lambda: ref.get_unique_values(U, list(MARKERS), return_counts=True),
                 [lambda: P.plain_unique_counts(U), lambda: P.plain_unique_counts_sorted(U)], repeat=3)


if __name__ == "__main__":
    import sys
    header_both()
    if "strided" in sys.argv[1:]:  # the strided indicator cases alone
        n, rng = rows(1_000_000), np.random.default_rng(0)
        bench_strided_indicator(n, label(n), rng, floats_with_nan(n, rng))
    else:
        main()
