"""Plain numpy/pandas renderings of the drimosa array kernels, step by step as
their algorithms are written. The property tests compare the native module
with them, and the benchmarks time them as the baseline."""
import numpy as np
import pandas as pd

from kestrix_libs.utils import drimosa
from conversions_reference import numpy_column_float2str


def flatten_column(X):
    if isinstance(X[0], np.ndarray) and X[0].shape[0] == 1:
        Y = np.concatenate(X).ravel()
        if Y.ndim > 1 and Y.shape[1] == 1:
            Y = np.reshape(Y, -1)
        return Y
    return X


def indicator_mask(reference_set, l):
    is_in_reference = np.vectorize(lambda value: value in reference_set, otypes=[bool])
    return is_in_reference(l)


def numpy_isin(X, values_reference_list):
    l_X = flatten_column(X)
    nan_missing_mask = pd.isnull(values_reference_list)
    if not np.any(nan_missing_mask):
        return indicator_mask(set(values_reference_list), l_X)
    non_nan = list(np.asarray(values_reference_list)[~nan_missing_mask])
    if len(non_nan) == 0:
        return pd.isnull(l_X)
    return pd.isnull(l_X) | indicator_mask(set(non_nan), l_X)


def numpy_compute_missing_indicator(X, missing_values_list, stop_at_one_missing_value_flag=False):
    masks, found = [], []
    for missing_value in missing_values_list:
        mask = numpy_isin(X, [missing_value])
        if np.any(mask):
            found.append(missing_value)
            masks.append(mask)
            if stop_at_one_missing_value_flag:
                break
    if masks:
        cum = masks[0]
        for mask in masks[1:]:
            cum = cum | mask
        return cum, masks, found
    cum = np.zeros((X.shape[0],), dtype=bool)
    return cum, list(cum), []


def numpy_replace_values(X, filling_values, reference_values_list, invert_flag=False):
    if not reference_values_list:
        return X
    per_column = isinstance(reference_values_list[0], list)
    shape = X.shape
    if len(X.shape) == 1:
        X = X.reshape(-1, 1)
    result = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        column = where_numpy1(pd.isna(X[:, j]), np.nan, X[:, j])
        refs = reference_values_list[j] if per_column else reference_values_list
        mask = np.isin(column, refs, invert=invert_flag)
        if np.any(pd.isna(refs)):
            n = pd.isna(column)
            mask = np.logical_and(mask, ~n) if invert_flag else np.logical_or(mask, n)
        result[:, j] = where_numpy1(mask, filling_values, X[:, j])
    return result.reshape(shape)


def where_numpy1(mask, value, column):
    """np.where as numpy 1 promotes: a number beside text becomes its text (numpy 2 refuses a Python number)."""
    if column.dtype.kind in "US" and np.asarray(value).dtype.kind in "biufc":
        value = np.asarray(value).astype(column.dtype.kind)
    return np.where(mask, value, column)


def unique_numpy1(y, *flags):
    """np.unique with the inverse flat, as numpy 1 gives it (numpy 2 gives it y's shape)."""
    out = np.unique(y, *flags)
    if flags[1] and isinstance(out, tuple):
        at = 2 if flags[0] else 1
        out = out[:at] + (out[at].reshape(-1),) + out[at + 1:]
    return out


def get_unique_values(y, exclusion_list=None, return_index=False, return_inverse=False, return_counts=False,
                      fast_str_conversion_flag=True):
    if exclusion_list is not None and exclusion_list:
        y = y[~numpy_isin(y, exclusion_list)]
    try:
        return unique_numpy1(y, return_index, return_inverse, return_counts)
    except Exception as e:
        text = str(e)
        if "not supported between instances of" in text and "'str'" in text:
            drimosa.logger.warning(text + ", Converting to string column")
            y = numpy_column_float2str(X=y, fast_conversion_flag=fast_str_conversion_flag)
            return unique_numpy1(y, return_index, return_inverse, return_counts)
        drimosa.VRX_raise_exception(exception_obj=e, exception_trace_flag=True)


def get_constant_column_indices_missingvalues(X, missing_values_reference_list=None, reverse_flag=False):
    num_cols = 1 if X.ndim == 1 else X.shape[1]
    const_indices = []
    for j in range(num_cols):
        column = X if num_cols == 1 else X[:, j]
        if len(get_unique_values(column, exclusion_list=missing_values_reference_list)) == 1:
            const_indices.append(j)
    if not reverse_flag:
        return const_indices
    return [j for j in range(num_cols) if j not in const_indices]
