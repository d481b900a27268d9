"""Array-operation transformers: each transform against the straightforward
rendering (the frame's check_array, then the drimosa kernel called directly)
and against the strongest plain numpy code for the same array (an index, a
take or a cast, unchecked: the gap is what the input check costs; a take gives
the same values C-ordered, where the transformers keep the column-ordered
layout of X[:, idx]); Hemlarn against the
plain numpy rendering of its whole transform and against one masked
assignment, with X.astype(object) as the floor (one float object per cell)."""
import numpy as np
import pandas as pd
from sklearn.utils import check_array

from common import compare_both, header_both, label, rows
from sklearn_forms import FINITE

from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.utils import drimosa

COLS = 20


def plain_hemlarn_transform(X, missing_values, filling_values):
    """Hemlarn's transform as one would write it with numpy and pandas."""
    assert X.ndim == 2
    check_array(X, accept_sparse=True, dtype=None, **{FINITE: "allow-nan"}, ensure_min_samples=1,
                ensure_min_features=1)
    if not missing_values:
        return X
    per_column = isinstance(missing_values[0], list)
    Y = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        markers = missing_values[j] if per_column else missing_values
        column = np.where(pd.isna(X[:, j]), np.nan, X[:, j])
        mask = np.isin(column, markers)
        if np.any(pd.isna(markers)):
            mask = np.logical_or(mask, pd.isna(column))
        Y[:, j] = np.where(mask, filling_values, X[:, j])
    return Y


def same_objects(a, b):
    return a.shape == b.shape and pd.DataFrame(a).equals(pd.DataFrame(b))


def checked(X):
    return check_array(X, accept_sparse=True, dtype=None, **{FINITE: "allow-nan"}, ensure_min_samples=1,
                       ensure_min_features=1)


def plain_pass_through(X):
    """A pass-through step's work as plain numpy: the checks of its input
    (two non-empty dimensions, NaN allowed, no infinity), then X itself."""
    if X.ndim != 2 or 0 in X.shape or np.isinf(X).any():
        raise ValueError("X is not a finite non-empty matrix")
    return X


def plain_pass_through_summed(X):
    """The same with scikit-learn's order: one sum first, which settles a
    finite X without a second pass."""
    if X.ndim != 2 or 0 in X.shape or (not np.isfinite(X.sum()) and np.isinf(X).any()):
        raise ValueError("X is not a finite non-empty matrix")
    return X


def plain_hemlarn_strongest(X, markers, fill):
    Y = X.astype(object)
    Y[np.isnan(X) | np.isin(X, [m for m in markers if m == m])] = fill
    return Y


def main():
    ROWS = rows(1_000_000)
    tag = f"{label(ROWS)} x {COLS}"
    rng = np.random.default_rng(0)
    finite = rng.normal(size=(ROWS, COLS))
    gaps = finite.copy()
    gaps[rng.random(gaps.shape) < 0.10] = np.nan
    flags = finite > 0
    keep = list(range(0, COLS, 2)) + [1, 3, 5]
    order = list(rng.permutation(COLS))
    inverse = np.argsort(order)
    select_plain = [lambda X: X[:, keep], lambda X: X.take(keep, axis=1)]
    permute_plain = [lambda X: X[:, inverse], lambda X: X.take(inverse, axis=1)]

    cases = [
        ("Jostrel finite", Jostrel(keep), finite,
         lambda X: drimosa.numpy_select_columns(X, columns_indices_list=keep)[0], select_plain),
        ("Jostrel 10% NaN", Jostrel(keep), gaps,
         lambda X: drimosa.numpy_select_columns(X, columns_indices_list=keep)[0], select_plain),
        ("thornel bool", thornel(), flags, lambda X: drimosa.numpy_thornel(X),
         [lambda X: X.astype(float), lambda X: X.view(np.uint8).astype(np.float64)]),
        ("Swenthal finite", Swenthal(order), finite, lambda X: drimosa.swenthal(X, order, 0), permute_plain),
        ("Swenthal 10% NaN", Swenthal(order), gaps, lambda X: drimosa.swenthal(X, order, 0), permute_plain),
        # The result is X itself: what a baseline times is the check of X.
        ("QuimbalTransformer 10% NaN", QuimbalTransformer(), gaps, lambda X: X,
         [plain_pass_through, plain_pass_through_summed]),
    ]
    for name, est, X, kernel, plain in cases:
        est.fit(X)
        compare_both(f"{name}.transform {tag}", lambda: est.transform(X),
                     lambda: (checked(X), kernel(X))[1], [lambda p=p: p(X) for p in plain], floor=lambda: X.sum(),
                     repeat=5)

    # Positions as numpy hands them out (numpy integer scalars), and the
    # selections again at 100k rows, where X stays in the caches.
    mask = np.zeros(COLS, bool)
    mask[keep] = True
    by_numpy = {"np.flatnonzero": list(np.flatnonzero(mask)), "np.argsort": list(np.argsort(rng.random(COLS)))}
    short = finite[:rows(100_000)].copy()
    for X in (short, finite):
        size = f"{label(len(X))} x {COLS}"
        for how, idx in by_numpy.items():
            est = Jostrel(idx).fit(X)
            compare_both(f"Jostrel {how} positions.transform {size}", lambda: est.transform(X),
                         lambda: (checked(X), drimosa.numpy_select_columns(X, columns_indices_list=idx)[0])[1],
                         [lambda: X[:, idx], lambda: X.take(idx, axis=1)], floor=lambda: X.sum(), repeat=5)
        if X is short:
            for name, est, _, kernel, plain in cases[:1] + cases[3:4]:
                est.fit(X)
                compare_both(f"{name}.transform {size}", lambda: est.transform(X),
                             lambda: (checked(X), kernel(X))[1], [lambda p=p: p(X) for p in plain],
                             floor=lambda: X.sum(), repeat=5)
    del short

    markers = [np.nan, -1.0]
    hem = Hemlarn(markers, 0.0).fit(gaps)
    compare_both(f"Hemlarn.transform {tag} 10% NaN", lambda: hem.transform(gaps),
                 lambda: plain_hemlarn_transform(gaps, markers, 0.0),
                 lambda: plain_hemlarn_strongest(gaps, markers, 0.0), floor=lambda: gaps.astype(object),
                 repeat=3, equal=same_objects)


if __name__ == "__main__":
    header_both()
    main()
