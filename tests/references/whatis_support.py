"""Comparison of type-inference results with the plain-Python rendering."""
import numpy as np

from checks import same_value


def same_list(a, b):
    return len(a) == len(b) and all(map(same_value, a, b))


def same_array(a, b):
    if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)) or a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind == "f":
        return np.array_equal(a, b, equal_nan=True)
    if a.dtype.kind in "iub":  # items of one dtype: one Python type each, equal as the arrays are
        return np.array_equal(a, b)
    return same_list(a.tolist(), b.tolist())


def assert_same_result(got, want):
    assert len(got) == len(want)
    assert same_list(got[0], want[0]), (got[0], want[0])
    assert got[1] == want[1]
    if len(want) == 2:
        return
    g, w = got[2], want[2]
    assert list(g) == list(w)
    assert g["dtype_str"] is got[1] or g["dtype_str"] == got[1]
    assert g["missing_values"] is got[0]
    for key in ["unique_values", "unique_values_counts", "missing_mask"]:
        assert same_array(g[key], w[key]), (key, g[key], w[key])
    for key in ["dtypes_cnt", "dtypes_weighted_cnt_dict"]:
        assert list(g[key]) == list(w[key])
        for word in w[key]:
            assert g[key][word] == w[key][word] and type(g[key][word]) is type(w[key][word]), (key, word, g[key], w[key])
    assert same_list(g["weird_new_missing_values_list"], w["weird_new_missing_values_list"])
    for key in ["unique_values_column_flag", "constant_column_flag", "datetime_column_flag", "monotonic_column_flag",
                "contiguous_column_flag"]:
        assert g[key] is w[key] or (bool(g[key]) == bool(w[key]) and type(g[key]) is type(w[key])), key
