"""The native tables under input someone else controls: a thread writing X
(or the table) while a fit or lookup runs without the GIL, keys built to
share one home bucket of the hash, and a signal during a long fit."""
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest
from checks import road_taken
import quanteth_reference as ref

from kestrix_libs.ormisk.transforms import quanteth as q

GOLDEN = (0x9E3779B97F4A7C15, 0)  # a fixed multiplier and no addend


def while_writing(a, index, values, call, times):
    """call() run `times` times while another thread writes each of values
    into a[index] in turn, as fast as it can; the results."""
    stop = threading.Event()

    def write():
        while not stop.is_set():
            for v in values:
                a[index] = v

    writer = threading.Thread(target=write)
    writer.start()
    try:
        return [call() for _ in range(times)]
    finally:
        stop.set()
        writer.join()


def tables_of_each_state(cls, X, index, values):
    """The table pandas' road fits with X[index] at each of values."""
    out = []
    for v in values:
        Y = X.copy()
        Y[index] = v
        out.append(table_of(cls().fit(pd.DataFrame(Y))))
    return out


def table_of(fitted):
    return fitted.hsh_ if isinstance(fitted, q.Frequency) else fitted.aggs


def equal(a, b):
    return a.index.equals(b.index) and np.array_equal(a.to_numpy(), b.to_numpy(), equal_nan=True)


# A key cell flipped between a key inside the short span of the others and one
# far outside it (the span and the count read it apart), and a value flipped
# between NaN and a number (the median counts, then fills, each group's values),
# a whole key and a fraction.
# The flipped value sits in the first group, ahead of its other rows.
@pytest.mark.parametrize("cls, dtype, cell, values", [
    (q.Frequency, np.int64, (0, 0), (1500, -(2**60))),
    (q.Frequency, np.float64, (0, 0), (1500.0, -(2.0**60))),
    (q.Frequency, np.float64, (0, 0), (999.0, 0.5)),  # a fraction once the span is taken
    (q.GroupByMedian, np.float64, (0, 0), (1500.0, 2.5)),
    (q.GroupByMean, np.float64, (0, 0), (1500.0, -(2.0**60))),
    (q.GroupByMedian, np.float64, (0, 1), (np.nan, 1.0)),
])
def test_a_cell_written_during_fit_gives_the_table_of_one_of_its_values(cls, dtype, cell, values):
    rng = np.random.default_rng(0)
    n = 1_000_000
    X = np.column_stack([rng.integers(0, 1000, n), rng.normal(size=n)]).astype(dtype)
    X[0, 0] = 0
    want = tables_of_each_state(cls, X, cell, values)
    got = while_writing(X, cell, values, lambda: table_of(cls().fit(X)), times=30)
    for table in got:
        assert equal(table, want[0]) or equal(table, want[1])


def test_a_table_key_written_during_lookup_never_reaches_outside_the_table():
    # The table's keys are read for their span, then to fill the index: the
    # last of many keys is read twice, milliseconds apart.
    t = 2_000_000
    keys = np.arange(t, dtype=np.int64)
    table = pd.Series(np.arange(t) * 2.0, index=pd.Index(keys, copy=False))
    fitted = q.GroupByMean()
    fitted.aggs = table
    rows = np.random.default_rng(1).integers(0, t - 1, (1000, 1))  # never the flipped key
    want = rows[:, 0] * 2.0
    assert np.shares_memory(table.index.to_numpy(), keys)
    got = while_writing(keys, t - 1, (t - 1, -(2**60)), lambda: fitted.transform(rows), times=30)
    for series in got:
        assert np.array_equal(series.to_numpy(), want)


def keys_of_one_home(count, mix):
    """uint64 keys whose mix is below 2**40: the top bits, and so the home
    bucket, are the same for all of them."""
    return ref.unmix(np.arange(count, dtype=np.uint64), mix)


def fit_and_look_up(F, other):
    start = time.perf_counter()
    out = q.Frequency().fit(F).transform(other)
    return time.perf_counter() - start, out


@pytest.mark.parametrize("dtype", ["uint64", "int64", "float64"])
def test_keys_of_one_home_bucket_cost_about_what_pandas_takes(dtype):
    # Built against a fixed multiplier: spread under the process's own draw
    # (keys built against the draw itself: tests/core/test_hashing.py).
    k = keys_of_one_home(100_000, GOLDEN).view(dtype)
    k = k[k == k]  # NaN bit patterns among the float keys
    F = k[:, None]
    other = F[::-1].copy()  # other rows than the fitted: the lookup's own hash
    with road_taken(q, "native table"):
        native, got = min(fit_and_look_up(F, other) for _ in range(3))
    pandas = min(fit_and_look_up(pd.DataFrame(F), pd.DataFrame(other))[0] for _ in range(3))
    assert np.array_equal(np.asarray(got), np.ones(len(k)))
    assert native < 10 * pandas + 0.1


def test_a_long_fit_stops_at_a_signal():
    # Two billion rows that are all the one cell: seconds of native work.
    X = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**31 - 2, 1), strides=(0, 0))

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    before = signal.signal(signal.SIGALRM, interrupt)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            q.Frequency().fit(X)
        assert time.perf_counter() - start < 0.7
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
