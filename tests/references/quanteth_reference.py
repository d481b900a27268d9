"""Plain-Python renderings of the StringLabeler kernels."""
import numpy as np


def label_map(column):
    """Each distinct cell mapped to its rank of first appearance."""
    out = {}
    for v in column:
        if v not in out:
            out[v] = len(out)
    return out


def labels(column, label_map):
    """The label of each cell, -1 for a cell outside the map."""
    return np.vectorize(lambda v: label_map[v] if v in label_map else -1)(column)


def table(X, stat):
    """The fitted table of Frequency ("count") or of a group-by class: per
    distinct key of column 0 (ascending, missing keys dropped) the count of
    its rows, or the statistic of column 1 over them, as pandas gives it."""
    import pandas as pd

    frame = pd.DataFrame(X)
    if stat == "count":
        return frame.groupby([0])[0].count()
    grouped = frame.groupby(0)
    kw = {"numeric_only": True} if stat in ("std", "median") else {}
    return getattr(grouped, stat)(**kw)[1]


def unmix(h, mix):
    """The uint64 keys whose mix in the tables' hash (mul * key + add, mod
    2**64) is h, for mix = the module's _hash_mix: so tests can build keys
    that share a bucket."""
    mul, add = (int(w) for w in mix)
    h = np.asarray(h, dtype=np.uint64)
    with np.errstate(over="ignore"):
        return (h - np.uint64(add)) * np.uint64(pow(mul, -1, 2**64))
