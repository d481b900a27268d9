"""velkari's Vortane.replace_nan_and_inf on float64 10M with NaN and infinities
(native single pass against the numpy rendering and against one isfinite
mask, with one pass over the bytes as the floor) and MakeDFReady on a
1M x 50 mixed frame (dtypes read once against a per-column iloc rendering
and against one comprehension over frame.dtypes, with each distinct dtype's
text made once or per column)."""
import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows

from kestrix_libs.ormisk.transforms.velkari import MakeDFReady, Vortane

NUMERIC = Vortane.NumericDataTypes()


def numpy_replace(col):
    if np.isnan(col).any():
        col[np.isnan(col)] = 0
    if np.isinf(col).any():
        col[np.isinf(col)] = 0
    return col


class IlocMakeDFReady:
    """The straightforward rendering: one iloc column per position."""

    def fit(self, X, y):
        X_ = pd.DataFrame(X)
        self.numeric_colids_ = []
        for i in range(X_.shape[1]):
            if str(X_.iloc[:, i].dtype) in NUMERIC:
                self.numeric_colids_.append(i)
        return self

    def transform(self, X):
        return X.iloc[:, self.numeric_colids_]


def numpy_replace_once(col):
    col[~np.isfinite(col)] = 0
    return col


class DtypesMakeDFReady:
    """The strongest plain rendering: one pass over frame.dtypes."""

    def fit(self, X, y):
        self.numeric_colids_ = [i for i, d in enumerate(pd.DataFrame(X).dtypes) if str(d) in NUMERIC]
        return self

    def transform(self, X):
        return X.iloc[:, self.numeric_colids_]


class DistinctDtypesMakeDFReady(DtypesMakeDFReady):
    """One pass over frame.dtypes, the text of each distinct dtype made once."""

    def fit(self, X, y):
        dtypes = pd.DataFrame(X).dtypes
        keep = {d for d in set(dtypes) if str(d) in NUMERIC}
        self.numeric_colids_ = [i for i, d in enumerate(dtypes) if d in keep]
        return self


def mixed_frame(rows=1_000_000, cols=50):
    rng = np.random.default_rng(0)
    data = {}
    for i in range(cols):
        kind = i % 5
        if kind == 0:
            data[f"f{i}"] = rng.random(rows)
        elif kind == 1:
            data[f"i{i}"] = rng.integers(0, 100, rows)
        elif kind == 2:
            data[f"s{i}"] = np.array(["a", "b", "c", "d"], dtype=object)[rng.integers(0, 4, rows)]
        elif kind == 3:
            data[f"b{i}"] = rng.random(rows) < 0.5
        else:
            data[f"g{i}"] = rng.random(rows).astype(np.float32)
    return pd.DataFrame(data)


def main():
    n = rows(10_000_000)
    rng = np.random.default_rng(1)
    base = rng.standard_normal(n)
    idx = rng.integers(0, n, n // 100)
    base[idx[0::3]] = np.nan
    base[idx[1::3]] = np.inf
    base[idx[2::3]] = -np.inf
    # Every timed call gets its own dirty copy, made just before it, untimed.
    compare_both(f"velkari Vortane.replace_nan_and_inf float64 {label(n)} (1% NaN/inf)",
                 Vortane.replace_nan_and_inf, numpy_replace, numpy_replace_once, floor=lambda: base.view(np.int64).sum(), setup=base.copy)

    frame = mixed_frame(rows(1_000_000))
    m, ref = MakeDFReady(), IlocMakeDFReady()
    plains = [DtypesMakeDFReady(), DistinctDtypesMakeDFReady()]
    compare_both(f"MakeDFReady fit + transform {label(len(frame))} x 50 mixed",
                 lambda: m.fit(frame, None).transform(frame), lambda: ref.fit(frame, None).transform(frame),
                 [lambda p=p: p.fit(frame, None).transform(frame) for p in plains])
    compare_both(f"MakeDFReady fit {label(len(frame))} x 50 mixed", lambda: m.fit(frame, None).numeric_colids_,
                 lambda: ref.fit(frame, None).numeric_colids_,
                 [lambda p=p: p.fit(frame, None).numeric_colids_ for p in plains])


if __name__ == "__main__":
    header_both()
    main()
