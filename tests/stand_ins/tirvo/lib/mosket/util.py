"""Fairness-aware splitting, as far as the holdout split relies on it.

The split is stratified on the pair (label is favorable, row is in a
protected reference group), so both parts keep each group's share of
favorable labels. Failures are scikit-learn's own ValueErrors."""
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split


def _column(X, feature):
    if isinstance(X, pd.DataFrame):
        return X[feature].to_numpy() if not isinstance(feature, int) else X.iloc[:, feature].to_numpy()
    return np.asarray(X)[:, feature]


def _in_reference_group(values, group):
    if isinstance(group, (list, tuple, set)):
        return np.isin(values, list(group))
    return values == group


def fair_stratified_train_test_split(X, y, *arrays, favorable_labels, protected_attributes, test_size=0.25,
                                     random_state=None):
    labels = np.asarray(y).ravel()
    strata = np.isin(labels, list(favorable_labels)).astype(int)
    for k, attribute in enumerate(protected_attributes):
        member = _in_reference_group(_column(X, attribute["feature"]), attribute["reference_group"])
        strata = strata + (member.astype(int) << (k + 1))
    return train_test_split(X, y, *arrays, test_size=test_size, random_state=random_state, stratify=strata)
