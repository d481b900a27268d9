"""Plain renderings of the lunvek text kernels."""
import numpy as np

from kestrix_libs.transformers import lunvek as L


def clean(X):
    """Sarneth.replace_special_chars written with the module's own functions:
    column by column into an object block (so a later column's longer texts
    stay whole), blanks for NaN, then the Unicode clean-up in batches of
    10000 cells."""
    X = X.copy()
    out = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        out[:, j] = L.replace_nan(X[:, j])
    clean_cell = np.vectorize(L.replace_unicode)
    for j in range(X.shape[1]):
        for start in range(0, X.shape[0], 10000):
            out[start:start + 10000, j] = clean_cell(out[start:start + 10000, j])
    return out
