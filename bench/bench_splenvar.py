"""Custom-operator kernels on 1M text cells (250k rows x 4 columns), called
directly: the runtime's own list round trip is not timed.
Each case compares the kernel with the straightforward rendering (an
element-by-element loop) and with the strongest plain numpy/pandas code."""
import hashlib

import numpy as np
import pandas as pd

from common import compare

from kestrix_libs.onnx_converters import splenvar

ROWS, COLS = 250_000, 4
MARKERS = np.array(["?", "", "-"], dtype=object)


def texts(seed=0):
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


def float_strongest(X, markers):
    frame = pd.DataFrame(X)
    nums = frame.apply(pd.to_numeric, errors="coerce")
    nums = nums.mask(frame.isin(markers))
    return nums.to_numpy(dtype=np.float32)


def main():
    X = texts()
    h = splenvar.op_compress_to_hash(X, MARKERS)
    np.testing.assert_array_equal(h, hash_loop(X, MARKERS))
    np.testing.assert_array_equal(h, hash_strongest(X, MARKERS))
    compare("CompressToHash kernel 1M cells vs loop", lambda: splenvar.op_compress_to_hash(X, MARKERS),
            lambda: hash_loop(X, MARKERS), repeat=3)
    compare("CompressToHash kernel 1M cells vs factorize+hashlib", lambda: splenvar.op_compress_to_hash(X, MARKERS),
            lambda: hash_strongest(X, MARKERS), repeat=3)

    f = splenvar.op_trumvel(X, MARKERS)
    np.testing.assert_array_equal(f, float_loop(X, MARKERS))
    # to_numeric rejects surrounding blanks (" 7 ") that float() accepts.
    strong = float_strongest(X, MARKERS)
    differ = ~((f == strong) | (np.isnan(f) & np.isnan(strong)))
    assert set(X[differ].tolist()) <= {" 7 "}, set(X[differ].tolist())
    compare("Trumvel kernel 1M cells vs loop", lambda: splenvar.op_trumvel(X, MARKERS),
            lambda: float_loop(X, MARKERS), repeat=3)
    compare("Trumvel kernel 1M cells vs pandas to_numeric", lambda: splenvar.op_trumvel(X, MARKERS),
            lambda: float_strongest(X, MARKERS), repeat=3)
    dates_main()



def date_texts(n=500_000, seed=1):
    rng = np.random.default_rng(seed)
    secs = rng.integers(0, 50 * 365 * 86400, size=(n, 2)) + 631152000
    return pd.to_datetime(secs.ravel(), unit="s").strftime("%Y-%m-%d %H:%M:%S").to_numpy(object).reshape(n, 2)


def dates_main():
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

    X = date_texts()
    options = np.array(["Year", "Month", "DayOfWeek", "Hour", "FloatTimestamp"], dtype=object)
    k = splenvar.op_apply_date_aggregations(X, options)
    direct = apply_date_aggregations(X, [0, 1], list(options), True, None, True, True)[0]
    np.testing.assert_array_equal(k, direct.astype(np.float64))
    compare("ApplyDateAggregations kernel 1M dates vs direct call",
            lambda: splenvar.op_apply_date_aggregations(X, options),
            lambda: apply_date_aggregations(X, [0, 1], list(options), True, None, True, True), repeat=3)


if __name__ == "__main__":
    main()
