"""Training-data utilities: the missing-target-row split against the
straightforward rendering and the strongest plain numpy code."""
import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows, same
from kestrix_libs.utils import dosquine, drimosa, framwick


def straightforward_boundaries(data, lower_q=0.25, upper_q=0.75):
    q3 = data.quantile(upper_q)
    q1 = data.quantile(lower_q)
    iqr = q3 - q1
    q2, q875, q125 = data.quantile(0.5), data.quantile(0.875), data.quantile(0.125)
    q_s = ((q3 - q2) - (q2 - q1)) / (q3 - q1)
    o_s = ((q875 - q2) - (q2 - q125)) / (q875 - q125)
    mc = (q_s + o_s) / 2
    a = pd.Series(data=[-3.5 if v >= 0 else -4 for v in mc], index=mc.index)
    b = pd.Series(data=[4 if v >= 0 else 3.5 for v in mc], index=mc.index)
    return q1 - 1.5 * np.exp(a * mc) * iqr, q3 + 1.5 * np.exp(b * mc) * iqr


def pandas_boundaries(data, lower_q=0.25, upper_q=0.75):
    """All five quantiles in one pandas call, then the same arithmetic."""
    qs = data.quantile([upper_q, lower_q, 0.5, 0.875, 0.125])
    q3, q1, q2, q875, q125 = (qs.iloc[i].rename(None) for i in range(5))
    iqr = q3 - q1
    q_s = ((q3 - q2) - (q2 - q1)) / (q3 - q1)
    o_s = ((q875 - q2) - (q2 - q125)) / (q875 - q125)
    mc = (q_s + o_s) / 2
    a = np.where(mc >= 0, -3.5, -4.0)
    b = np.where(mc >= 0, 4.0, 3.5)
    return q1 - 1.5 * np.exp(a * mc) * iqr, q3 + 1.5 * np.exp(b * mc) * iqr


def bench_boundaries():
    rng = np.random.default_rng(0)
    n = rows(1_000_000)
    frames = {
        f"{label(n)} x 20 float64": pd.DataFrame(rng.random((n, 20))),
        f"{label(n)} x 20 float64, 10% NaN, skewed": pd.DataFrame(
            np.where(rng.random((n, 20)) < 0.1, np.nan, rng.lognormal(size=(n, 20)))),
    }
    for name, df in frames.items():
        native = lambda: dosquine.calculate_boundaries(df)
        got, plain, strong = native(), straightforward_boundaries(df), pandas_boundaries(df)
        for g, p, s in zip(got, plain, strong):
            pd.testing.assert_series_equal(g, p, check_exact=True)
            np.testing.assert_array_equal(g.to_numpy(), s.to_numpy())
        compare_both(f"dosquine.calculate_boundaries [{name}]", native, lambda: straightforward_boundaries(df),
                     lambda: pandas_boundaries(df), repeat=3, check=False)


def straightforward_remove_missing(y, X):
    mask = drimosa.numpy_compute_missing_indicator(y, drimosa.global_missing_values_reference_list,
                                                   stop_at_one_missing_value_flag=False)[0]
    missing = np.where(mask)[0].tolist()
    excluded = set(missing)
    kept = [i for i in list(range(y.shape[0])) if i not in excluded]
    return X[kept, :], y[kept], kept, X[missing, :], y[missing], missing


def numpy_remove_missing(y, X):
    mask = drimosa.numpy_compute_missing_indicator(y, drimosa.global_missing_values_reference_list,
                                                   stop_at_one_missing_value_flag=False)[0]
    missing = np.flatnonzero(mask)
    kept = np.flatnonzero(~mask)
    return X[kept], y[kept], kept.tolist(), X[missing], y[missing], missing.tolist()


def bench_remove_missing():
    rng = np.random.default_rng(0)
    n = rows(1_000_000)
    y = rng.random(n)
    y[rng.random(n) < 0.05] = np.nan
    X = rng.random((n, 5))
    native = lambda: framwick.numpy_remove_missing_target_rows(y, X)
    got = native()
    assert len(got) == 6 and 0 < len(got[2]) < n and len(got[5]) > 0
    # the six parts (rows kept, their targets and positions; the rows
    # removed, ...) each equal, by value and type
    for plain in (straightforward_remove_missing(y, X), numpy_remove_missing(y, X)):
        assert same(got, plain)
        assert [type(part) for part in got] == [type(part) for part in plain]
        assert all(u.dtype == v.dtype for u, v in zip(got, plain) if isinstance(u, np.ndarray))
    compare_both(f"framwick.numpy_remove_missing_target_rows [{label(n)}, 5% NaN, X 5 cols]", native,
                 lambda: straightforward_remove_missing(y, X), lambda: numpy_remove_missing(y, X), repeat=3)


def main():
    bench_boundaries()
    bench_remove_missing()


if __name__ == "__main__":
    header_both()
    main()
