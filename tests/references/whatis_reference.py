"""Plain-Python rendering of column type inference and its statistics, with the
small kernels it stands on. It is the oracle of the property test and the
baseline of the benchmarks: straightforward, slow, written for reading."""
import datetime
import numbers
import time

import numpy as np
import pandas as pd
import six

from drimosa_reference import flatten_column, indicator_mask  # noqa: F401
from drimosa_reference import numpy_compute_missing_indicator as compute_missing_indicator
from drimosa_reference import numpy_isin as isin
from conversions_reference import isfloat, isint  # noqa: F401

VOCABULARY = ["missing", "char_str", "date_str", "date_datetime", "int_str", "float_str", "float_num",
              "float_int_num", "int_num", "boolean", "Unknown"]


def get_unique_values(y, exclusion_list=None, return_counts=False):
    if exclusion_list is not None and exclusion_list:
        y = y[~isin(y, exclusion_list)]
    try:
        return np.unique(y, False, False, return_counts)
    except Exception as e:
        text = str(e)
        if "not supported between instances of" in text and "'str'" in text:
            return np.unique(y.astype(str), False, False, return_counts)
        raise Exception(text)  # the module reports it through VRX_raise_exception


def is_string_in_datetime_format(column):
    if str(column.dtype) not in ("object", "datetime64[ns]"):
        return False
    try:
        # at nanoseconds, as pandas 2 parses: pandas 3 takes the coarsest
        # unit that fits, so year 0 ('.5') would parse there
        parsed = pd.to_datetime(column)
        getattr(parsed, "dt", parsed).as_unit("ns")
        return True
    except BaseException:
        return False


def numpy_whatis(X, missing_values_reference_list=None, stop_at_one_missing_value_flag=False,
                 use_dtype_str1_flag=True, return_stats_flag=False):
    X = flatten_column(X)
    missing_values_list = [] if missing_values_reference_list is None else missing_values_reference_list
    dtype_str = dtype_str1 = "Unknown"
    if X.dtype == "float32" or X.dtype == "float16":
        X = X.astype(float)

    if missing_values_list:
        cum_mask, _, exist = compute_missing_indicator(X, missing_values_list, stop_at_one_missing_value_flag)
        X_non_missing = X[~cum_mask]
        XX, counts = get_unique_values(X_non_missing, return_counts=True)
    else:
        cum_mask, exist = np.zeros((X.shape[0],), dtype=bool), []
        X_non_missing = X
        XX, counts = get_unique_values(X, [np.nan], return_counts=True)
    if X_non_missing.shape[0] == 0:
        dtype_str1 = dtype_str = "missing"
    unique_flag = len(XX) == X_non_missing.shape[0]
    constant_flag = len(XX) == 1 or X_non_missing.shape[0] == 0

    n_missing = X.shape[0] - X_non_missing.shape[0]
    cnt = {w: 0 for w in VOCABULARY}
    cnt["missing"] = n_missing
    values = {w: [] for w in VOCABULARY}
    values["missing"] = exist
    weighted = dict(cnt)
    start_words, weird = [], []
    found_type = "missing"
    found_int_str = found_float_str = found_string = found_nonmissing = False

    for i in range(len(XX)):
        elt = XX[i]
        if isinstance(elt, six.string_types):
            if found_nonmissing and (elt == "" or (len(elt) == 1 and not elt.isalnum())):
                weird.append(elt)
                if isinstance(missing_values_list, list):
                    missing_values_list.append(elt)
                break
            found_type = dtype_str = "char_str"
            if isint(elt) and "." not in elt:
                found_type = dtype_str = "int_str"
                if not found_int_str and not found_float_str and found_string:
                    start_words = XX[:i].tolist()
                found_int_str = found_nonmissing = True
            if isfloat(elt) and "." in elt:
                found_type = dtype_str = "float_str"
                if not found_int_str and not found_float_str and found_string:
                    start_words = XX[:i].tolist()
                found_float_str = found_nonmissing = True
            if dtype_str == "char_str":
                if (found_int_str or found_float_str) and elt not in start_words:
                    start_words.append(elt)
                found_string = True
        else:
            if isinstance(elt, float):
                if elt.is_integer():
                    found_type = "float_int_num"
                    if dtype_str != "float_num":
                        dtype_str = "float_int_num"
                else:
                    found_type = dtype_str = "float_num"
                found_nonmissing = True
            if type(elt) is int or isinstance(elt, np.integer) or isinstance(elt, numbers.Integral):
                found_type = dtype_str = "int_num"
                found_nonmissing = True
            if "bool" in str(type(elt)) or isinstance(elt, np.bool_):
                found_type = dtype_str = "boolean"
                found_nonmissing = True
            type_text = str(type(elt)).lower()
            if ("date" in type_text or "time" in type_text or isinstance(elt, datetime.date)
                    or isinstance(elt, pd.Timestamp)):
                found_type = dtype_str = "date_datetime"
                found_nonmissing = True
        cnt[found_type] += 1
        values[found_type].append(elt)
        weighted[found_type] += counts[i]

    if found_int_str and found_float_str:
        dtype_str = "float_str"
    found = [w for w in VOCABULARY if cnt[w] > 0 and w != "missing"]
    start_flag = False
    if len(found) == 0:
        dtype_str1 = "missing" if cnt["missing"] > 0 else "Unknown"
    elif len(found) == 1:
        dtype_str1 = found[0]
    else:
        if "char_str" in found:
            dtype_str1 = "char_str"
            if cnt["char_str"] == 1 or weird:
                if "float_str" in found:
                    dtype_str1, start_flag = "float_str", True
                elif "int_str" in found:
                    dtype_str1, start_flag = "int_str", True
        elif "float_str" in found:
            dtype_str1 = "float_str"
        if "float_num" in found:
            dtype_str1 = "float_num"
    final = dtype_str1 if use_dtype_str1_flag else dtype_str
    if use_dtype_str1_flag and not start_flag:
        new_missing = exist + weird
    else:
        new_missing = exist + start_words + weird

    check_limit = min(len(XX), 50)
    r = is_string_in_datetime_format(XX[list(range(check_limit))])
    datetime_flag = r if not r else dtype_str in ("char_str", "date_datetime")
    if not return_stats_flag:
        return new_missing, final
    stats = {
        "dtype_str": final, "missing_values": new_missing, "unique_values": XX, "unique_values_counts": counts,
        "missing_mask": cum_mask, "dtypes_cnt": cnt, "dtypes_weighted_cnt_dict": weighted,
        "weird_new_missing_values_list": weird, "unique_values_column_flag": unique_flag,
        "constant_column_flag": constant_flag, "datetime_column_flag": datetime_flag,
        "monotonic_column_flag": False, "contiguous_column_flag": False,
    }
    return new_missing, final, stats


def get_classes(y, missing_values, exclude_missing_class_flag=True):
    """Class counting with null elements matching a null marker."""
    from collections import Counter
    null_marker = any(pd.isnull(m) for m in missing_values if np.ndim(m) == 0)
    kept = []
    for i in range(y.shape[0]):
        v = y[i]
        if missing_values and exclude_missing_class_flag:
            if (null_marker and np.ndim(v) == 0 and pd.isnull(v)) or v in missing_values:
                continue
        kept.append(v)
    return [(label, float(c)) for label, c in Counter(kept).items()]
