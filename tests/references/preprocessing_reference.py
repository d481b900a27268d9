"""Straightforward Python renderings used as benchmark baselines: the
cell-by-cell missing-column test and the dictionary-lookup ordinal encoder."""
from collections.abc import Iterable

import numpy as np
from sklearn.preprocessing import OrdinalEncoder
from sklearn_forms import check_n_features


def is_all_missing(x, bad_vals):
    if not isinstance(bad_vals, Iterable):
        bad_vals = [bad_vals]
    std_bad = [v for v in bad_vals if not np.isnan(v)]
    assert len(bad_vals) <= len(std_bad) + 1
    if len(bad_vals) == len(std_bad):
        return np.isin(x, std_bad).all()
    cells = (np.isnan(float(c)) or np.isin(c, std_bad) for c in x)
    return np.fromiter(cells, float).all()


def check_unknown(values, uniques, return_mask=False):
    if values.dtype == object:
        uniques_set = set(uniques)
        diff = list(set(values) - uniques_set)
        if not return_mask:
            return diff
        if diff:
            valid_mask = np.array([v in uniques_set for v in values])
        else:
            valid_mask = np.ones(len(values), dtype=bool)
        return diff, valid_mask
    diff = list(np.setdiff1d(np.unique(values), uniques, assume_unique=True))
    if not return_mask:
        return diff
    mask = np.isin(values, uniques) if diff else np.ones(len(values), dtype=bool)
    return diff, mask


def encode_python(values, uniques, table):
    if not table:
        table = {v: i for i, v in enumerate(uniques)}
    try:
        return uniques, np.array([table[v] for v in values])
    except KeyError as e:
        raise ValueError("y contains previously unseen labels: %s" % e)


def fast_encode(values, uniques, table=None):
    if values.dtype == object:
        return encode_python(values, uniques, table)
    return uniques, np.searchsorted(uniques, values)


class DictLookupEncoder(OrdinalEncoder):
    """The table-driven ordinal encoder written directly in Python."""

    def __init__(self, categories="auto", dtype=np.float64, handle_unknown="error"):
        self.categories = categories
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        if self.handle_unknown == "error":
            self.unknown_value = None

    def fit(self, X, y=None):
        check_n_features(self, X, reset=True)
        OrdinalEncoder.fit(self, X)
        self.ordinalEncodingTables_ = {}
        for i in range(len(self.categories_)):
            self.ordinalEncodingTables_[i] = {v: k for k, v in enumerate(self.categories_[i])}
        return self

    def _transform(self, X, handle_unknown="error", force_all_finite=True, warn_on_unknown=False,
                   ignore_category_indices=None, *, ensure_all_finite=True):
        if hasattr(self, "n_features_in_"):
            check_n_features(self, X, reset=False)
        X_list, n_samples, n_features = self._check_X(X)
        X_int = np.zeros((n_samples, n_features), dtype=int)
        X_mask = np.ones((n_samples, n_features), dtype=bool)
        for i in range(n_features):
            Xi = X_list[i]
            diff, valid_mask = check_unknown(Xi, self.categories_[i], return_mask=True)
            if not np.all(valid_mask):
                if self.handle_unknown == "error":
                    raise ValueError(f"Found unknown categories {diff} in column {i} during transform")
                X_mask[:, i] = valid_mask
                Xi = Xi.copy()
                Xi[~valid_mask] = self.categories_[i][0]
            _, encoded = fast_encode(Xi, self.categories_[i], self.ordinalEncodingTables_[i])
            X_int[:, i] = encoded
        return X_int, X_mask
