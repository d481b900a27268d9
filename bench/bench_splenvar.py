"""Custom-operator kernels on 1M text cells (250k rows x 4 columns), called
directly: the runtime's own list round trip is not timed.
Each case compares the kernel with the straightforward rendering (an
element-by-element loop) and with the strongest plain numpy/pandas code."""
import hashlib

import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows

from kestrix_libs.onnx_converters import splenvar

COLS = 4
MARKERS = np.array(["?", "", "-"], dtype=object)


def texts(seed=0):
    ROWS = rows(250_000)
    rng = np.random.default_rng(seed)
    nums = np.round(rng.normal(size=(ROWS, COLS)) * 1000, 3).astype(str).astype(object)
    words = np.array(["abc", "1e3", " 7 ", "?", "", "-", "nan", "x y"], dtype=object)
    pick = rng.random((ROWS, COLS)) < 0.2
    nums[pick] = words[rng.integers(0, len(words), pick.sum())]
    return nums


def hash_loop(X, markers):
    listed = set(markers.tolist())
    Y = np.empty(X.shape, dtype=np.float64)
    for (i, j), s in np.ndenumerate(X):
        Y[i, j] = np.nan if s in listed else float(int(hashlib.md5(s.encode()).hexdigest(), 16))
    return Y


def hash_strongest(X, markers):
    flat = pd.Series(X.ravel())
    codes, uniques = pd.factorize(flat)
    digests = np.array([float(int.from_bytes(hashlib.md5(u.encode()).digest(), "big")) for u in uniques])
    out = digests[codes]
    out[flat.isin(markers).to_numpy()] = np.nan
    return out.reshape(X.shape)


def float_loop(X, markers):
    listed = set(markers.tolist())
    Y = np.empty(X.shape, dtype=np.float32)
    for (i, j), s in np.ndenumerate(X):
        if s in listed:
            Y[i, j] = np.nan
            continue
        try:
            Y[i, j] = float(s)
        except ValueError:
            Y[i, j] = np.nan
    return Y


def to_float(s, listed):
    if s in listed:
        return np.nan
    try:
        return float(s)
    except ValueError:
        return np.nan


def float_strongest(X, markers):
    # pd.to_numeric rejects surrounding blanks (" 7 ") that float() accepts:
    # each distinct text goes through float() once instead.
    listed = set(markers.tolist())
    codes, uniques = pd.factorize(X.ravel())
    table = np.array([to_float(u, listed) for u in uniques], dtype=np.float32)
    return table[codes].reshape(X.shape)


def main():
    X = texts()
    cells = label(X.size)
    compare_both(f"CompressToHash kernel {cells} cells", lambda: splenvar.op_compress_to_hash(X, MARKERS),
                 lambda: hash_loop(X, MARKERS), lambda: hash_strongest(X, MARKERS), repeat=3, straight_repeat=1)
    compare_both(f"Trumvel kernel {cells} cells", lambda: splenvar.op_trumvel(X, MARKERS),
                 lambda: float_loop(X, MARKERS), lambda: float_strongest(X, MARKERS), repeat=3, straight_repeat=1)
    dates_main()


def date_texts(n, seed=1):
    rng = np.random.default_rng(seed)
    secs = rng.integers(0, 50 * 365 * 86400, size=(n, 2)) + 631152000
    return pd.to_datetime(secs.ravel(), unit="s").strftime("%Y-%m-%d %H:%M:%S").to_numpy(object).reshape(n, 2)


def dates_main():
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

    X = date_texts(rows(500_000))
    options = np.array(["Year", "Month", "DayOfWeek", "Hour", "FloatTimestamp"], dtype=object)
    compare_both(f"ApplyDateAggregations kernel {label(X.size)} dates",
                 lambda: splenvar.op_apply_date_aggregations(X, options),
                 lambda: apply_date_aggregations(X, [0, 1], list(options), True, None, True, True)[0].astype(
                     np.float64),
                 lambda: plain_dates(X, options), repeat=3)
    small = X[:10]
    compare_both("ApplyDateAggregations kernel 10 x 2 dates", lambda: splenvar.op_apply_date_aggregations(small, options),
                 lambda: apply_date_aggregations(small, [0, 1], list(options), True, None, True, True)[0].astype(
                     np.float64),
                 lambda: plain_dates(small, options))


EPOCH = pd.Timestamp(1970, 1, 1)
# In the kernel's output order, whatever the order of the options.
DATE_FEATURES = {
    "FloatTimestamp": lambda i: (i - EPOCH).total_seconds().to_numpy().astype(np.float32),
    "Year": lambda i: i.year, "Month": lambda i: i.month, "DayOfWeek": lambda i: i.dayofweek,
    "Hour": lambda i: i.hour,
}


def plain_dates(X, options):
    """One parse per column, each feature written into one float64 array."""
    parsed = [pd.to_datetime(X[:, j]) for j in range(X.shape[1])]
    out = np.empty((X.shape[0], len(options) * len(parsed)))
    col = 0
    for option in [o for o in DATE_FEATURES if o in set(options)]:
        for p in parsed:
            out[:, col] = np.asarray(DATE_FEATURES[option](p))
            col += 1
    return out


if __name__ == "__main__":
    header_both()
    main()
