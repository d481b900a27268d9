"""Array-operation transformers: each transform against calling its drimosa
kernel directly (a ratio near 1 means the frame adds almost nothing), and
Hemlarn against the plain numpy rendering of its whole transform."""
import numpy as np
import pandas as pd
from sklearn.utils import check_array

from common import compare

from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.utils import drimosa

ROWS, COLS = 1_000_000, 20


def plain_hemlarn_transform(X, missing_values, filling_values):
    """Hemlarn's transform as one would write it with numpy and pandas."""
    assert X.ndim == 2
    check_array(X, accept_sparse=True, dtype=None, force_all_finite="allow-nan", ensure_min_samples=1,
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
    return check_array(X, accept_sparse=True, dtype=None, force_all_finite="allow-nan", ensure_min_samples=1,
                       ensure_min_features=1)


def main():
    rng = np.random.default_rng(0)
    finite = rng.normal(size=(ROWS, COLS))
    gaps = finite.copy()
    gaps[rng.random(gaps.shape) < 0.10] = np.nan
    flags = finite > 0
    keep = list(range(0, COLS, 2)) + [1, 3, 5]
    order = list(rng.permutation(COLS))

    # The frame's check_array is one more pass over X: a sum when X is finite,
    # a sum and an element-wise scan when it holds NaN. The second line of a
    # pair adds that call to the kernel, leaving what the frame adds beyond it.
    cases = [
        ("Jostrel finite", Jostrel(keep), finite,
         lambda X: drimosa.numpy_select_columns(X, columns_indices_list=keep)[0]),
        ("Jostrel 10% NaN", Jostrel(keep), gaps,
         lambda X: drimosa.numpy_select_columns(X, columns_indices_list=keep)[0]),
        ("thornel bool", thornel(), flags, lambda X: drimosa.numpy_thornel(X)),
        ("Swenthal finite", Swenthal(order), finite, lambda X: drimosa.swenthal(X, order, 0)),
        ("Swenthal 10% NaN", Swenthal(order), gaps, lambda X: drimosa.swenthal(X, order, 0)),
        ("QuimbalTransformer 10% NaN", QuimbalTransformer(), gaps, None),
    ]
    for name, est, X, kernel in cases:
        est.fit(X)
        if kernel is None:  # nothing to call but the check
            kernel = lambda X: X  # noqa: E731
        else:
            compare(f"{name}.transform 1M x 20 (vs kernel direct)", lambda: est.transform(X), lambda: kernel(X))
        compare(f"{name}.transform 1M x 20 (vs check_array + kernel)", lambda: est.transform(X),
                lambda: (checked(X), kernel(X)))

    markers = [np.nan, -1.0]
    hem = Hemlarn(markers, 0.0).fit(gaps)
    compare("Hemlarn.transform 1M x 20 10% NaN (vs kernel direct)", lambda: hem.transform(gaps),
            lambda: drimosa.numpy_replace_values(gaps, filling_values=0.0, reference_values_list=markers), repeat=3)
    assert same_objects(hem.transform(gaps), plain_hemlarn_transform(gaps, markers, 0.0))
    compare("Hemlarn.transform 1M x 20 10% NaN (vs plain numpy)", lambda: hem.transform(gaps),
            lambda: plain_hemlarn_transform(gaps, markers, 0.0), repeat=3)
    # The result holds one float object per cell: making those alone bounds
    # any implementation's ratio against the plain rendering.
    compare("floor: X.astype(object) 1M x 20 (vs plain numpy Hemlarn)", lambda: gaps.astype(object),
            lambda: plain_hemlarn_transform(gaps, markers, 0.0), repeat=3)


if __name__ == "__main__":
    main()
