"""Plain-Python renderings of the drimosa conversion and compression
algorithms: the oracle of the property tests and the benchmark baseline."""
import hashlib

import numpy as np


def isint(value):
    try:
        int(value)
        return True
    except ValueError:
        return False


def isfloat(value):
    try:
        float(value)
        return True
    except (ValueError, TypeError):
        return False


def numpy_trumvel(X, missing_values_reference_list=None):
    markers = [] if missing_values_reference_list is None else missing_values_reference_list
    copy = np.copy(X)
    missing = np.zeros(X.shape[0], dtype=bool)
    for i in range(X.shape[0]):
        x = X[i]
        if x in markers or not isfloat(x):
            missing[i] = True
    # float64 built directly: NaN never goes through X's own dtype
    res = np.full(copy.shape, np.nan)
    res[~missing] = copy[~missing].astype(float)
    return res


def numpy_thornel(X, missing_values_reference_list=None, isin=None):
    if X.dtype != "bool":
        return X
    res = X.astype(float)
    if missing_values_reference_list is not None:
        res[isin(X, missing_values_reference_list)] = np.nan
    return res


def numpy_column_float2str(X, fast_conversion_flag=True):
    if fast_conversion_flag:
        return X.astype(str)
    import pandas as pd

    for i in range(X.shape[0]):
        x = X[i]
        if isinstance(x, str):
            continue
        if pd.isnull(x):
            X[i] = "?"
        elif isinstance(x, float):
            X[i] = str(int(x)) if x.is_integer() else str(x)
        else:
            X[i] = str(x)
    return X


def compress_string(s, compress_type="string"):
    if compress_type == "string":
        return "".join(s.split())
    return int(hashlib.md5(s.encode(), usedforsecurity=False).hexdigest(), 16)


def compress_str_column(X, misslist, compress_type="string"):
    if isinstance(X, list):
        X = np.asarray(X)
    if X.dtype.kind not in "OSUV":
        return X
    T = X.astype(str)
    n = T.shape[0]
    if compress_type == "string":
        C = np.copy(X)
        for i in range(n):
            t = T[i]
            if t in misslist or t.isalnum():
                continue
            C[i] = compress_string(t, compress_type=compress_type)
        return C
    out = []
    for i in range(n):
        t = T[i]
        out.append(np.nan if t in misslist else compress_string(t, compress_type=compress_type))
    return np.array(out)
