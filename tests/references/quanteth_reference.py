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
    its rows, or the statistic of column 1 over them, as pandas 2 gives it:
    text held as objects stays objects, and the mean of a column of objects
    is their sum in row order (a missing value as 0) over their count."""
    import pandas as pd

    from checks import releases

    frame = pd.DataFrame(X)
    str_default = releases()["pandas_3"]
    if str_default and isinstance(X, np.ndarray) and X.dtype == object:
        frame = pd.DataFrame(X, dtype=object)  # pandas 3 would make text its str dtype
    if stat == "count":
        out = frame.groupby([0])[0].count()
    else:
        grouped = frame.groupby(0)
        kw = {"numeric_only": True} if stat in ("std", "median") else {}
        out = getattr(grouped, stat)(**kw)[1]
        if str_default and stat == "mean" and frame[1].dtype == object:
            out = grouped[1].agg(row_order_mean).astype(object)
        elif str_default and frame[1].dtype in (np.float32, np.float64) and stat in ("mean", "min", "max"):
            # pandas 3 reduces rows in key order otherwise (pairwise, in float64)
            how = {"mean": compensated_mean, "min": first_least, "max": first_greatest}[stat]
            out = grouped[1].agg(how).astype(frame[1].dtype)
    if str_default and out.index.dtype == "str":
        out.index = out.index.astype(object)
    return out


def compensated_mean(values):
    """pandas 2's group mean of floats: a compensated sum in the values' own
    type over the non-missing ones (an infinite one resets the
    compensation), divided by their count in that type."""
    t = values.dtype.type
    total, compensation, count = t(0), t(0), 0
    with np.errstate(all="ignore"):
        for v in values.to_numpy():
            if v != v:
                continue
            count += 1
            y = t(v - compensation)
            s = t(total + y)
            compensation = t(t(s - total) - y)
            if compensation != compensation:
                compensation = t(0)
            total = s
        return t(total / t(count)) if count else t(np.nan)


def first_least(values):
    """pandas 2's group min of floats: the first of the least non-missing
    values (of two zeros, the first), NaN for none."""
    best = np.nan
    for v in values.to_numpy():
        if v == v and (best != best or v < best):
            best = v
    return best


def first_greatest(values):
    """pandas 2's group max of floats, as first_least."""
    best = np.nan
    for v in values.to_numpy():
        if v == v and (best != best or v > best):
            best = v
    return best


def row_order_mean(values):
    """pandas 2's mean of objects: missing ones as 0 in a sum in row order,
    over the count of the others."""
    import functools
    import operator

    import pandas as pd

    cells = list(values)
    missing = [bool(pd.isna(v)) for v in cells]
    count = len(cells) - sum(missing)
    total = functools.reduce(operator.add, [0 if m else v for v, m in zip(cells, missing)])
    return total / count if count else np.nan


def unmix(h, mix):
    """The uint64 keys whose mix in the tables' hash (mul * key + add, mod
    2**64) is h, for mix = (mul, add) of a replayed draw (hash_reference.draw):
    so tests can build keys that share a bucket."""
    mul, add = (int(w) for w in mix)
    h = np.asarray(h, dtype=np.uint64)
    with np.errstate(over="ignore"):
        return (h - np.uint64(add)) * np.uint64(pow(mul, -1, 2**64))
