"""Text-column features: the mean word vector of short cells, the cleaning
of text columns and text-column detection, each against the straightforward
Python rendering and, where one exists, the strongest plain numpy/pandas code."""
import statistics

import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows
import lunvek_reference as ref
from kestrix_libs.transformers import lunvek as L

WORDS = [f"w{i}" for i in range(3000)] + ["café", "crème", "naïve", "über"]


def cells(rows, seed=0, pool=20000):
    """Short texts of 1 to 8 words; a pool of distinct cells keeps memory low."""
    rng = np.random.default_rng(seed)
    distinct = [" ".join(rng.choice(WORDS, rng.integers(1, 9))) for _ in range(pool)]
    return np.array(distinct, dtype=object)[rng.integers(0, pool, rows)]


# --- mean word vector -------------------------------------------------------------


class _Unprojected:
    """Leaves the mean vectors as they are, so only the embedding is timed."""

    def fit(self, X):
        return self

    def transform(self, X):
        return X


def straightforward_w2v(model, words):
    vec = np.zeros(50)
    count = 0
    for word in words:
        try:
            if word in model.wv:
                vec += model.wv[word]
                count += 1
        except Exception:
            pass
    return vec / (count or 1)


def straightforward_embedding(model, column):
    out = np.zeros((len(column), 50))
    for start in range(0, len(column), 8000):
        tokens = [cell.split() for cell in column[start:start + 8000]]
        out[start:start + 8000] = np.nan_to_num([straightforward_w2v(model, t) for t in tokens])
    return out


def pandas_embedding(model, column):
    """Explode the tokens, map them to table rows, sum each cell's run."""
    tokens = pd.Series(column).str.split().explode()
    ids = tokens.map(model.wv.key_to_index)
    held = ids.notna().to_numpy()
    rows = tokens.index.to_numpy()[held]
    vectors = model.wv.vectors[ids.to_numpy()[held].astype(np.int64)].astype(np.float64)
    out = np.zeros((len(column), 50))
    if len(rows):
        starts = np.flatnonzero(np.r_[True, rows[1:] != rows[:-1]])
        out[rows[starts]] = np.add.reduceat(vectors, starts, axis=0)
    counts = np.bincount(rows, minlength=len(column))
    return np.nan_to_num(out / np.maximum(counts, 1)[:, None])


def bench_mean_word_vector():
    column = cells(rows(1_000_000))
    h = L.Hulvesh(output_dim=50, text_columns=[0], min_count=1)
    h.fit(column[:50000].reshape(-1, 1))
    model = h.w2v_models[0]
    # Training is threaded, so each process learns other vectors: fixed ones
    # let two builds' runs be compared.
    wv = model.wv.vectors
    wv[...] = np.random.default_rng(1).standard_normal(wv.shape).astype(wv.dtype)
    h.truncated_svd[0] = _Unprojected()
    h.prev_fit_size[0] = h.pca_max_size
    native = lambda: h.generate_feature(0, column)
    got = native()
    np.testing.assert_allclose(got, pandas_embedding(model, column), rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(straightforward_embedding(model, column), got)
    # pandas sums each cell's vectors in another order: equal to rounding.
    compare_both(f"lunvek mean word vector [{label(len(column))} short cells]", native,
                 lambda: straightforward_embedding(model, column), lambda: pandas_embedding(model, column),
                 repeat=3, straight_repeat=1, check=False)


# --- cleaning ------------------------------------------------------------------------


def plain_clean(X):
    """One conversion per column, then encode/decode per cell."""
    out = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        texts = X[:, j].astype(str)
        texts[texts == "nan"] = ""
        out[:, j] = [t.encode("ascii", "ignore").decode("utf-8") for t in texts.tolist()]
    return out


def bench_cleaning():
    X = cells(rows(1_000_000), seed=1).reshape(-1, 1)
    X[::97, 0] = np.nan
    s = L.Sarneth({})
    expected = s.replace_special_chars(X.copy())
    assert expected.tolist() == ref.clean(X.copy()).tolist() == plain_clean(X.copy()).tolist()
    fresh = lambda: X.copy()
    compare_both(f"lunvek Sarneth.replace_special_chars [{label(len(X))} cells]", s.replace_special_chars,
                 ref.clean, plain_clean, repeat=3, setup=fresh, check=False)


# --- detection --------------------------------------------------------------------------


class StraightforwardDetector:
    """The detection algorithm written with pandas, numpy and statistics."""

    def __init__(self):
        self.rng = np.random.default_rng(seed=33)

    def _sample(self, column, max_sentences):
        n = len(column)
        k = n if n <= max_sentences else max_sentences
        return column[self.rng.choice(n, k, replace=False)]

    def compute_num_words(self, column, max_sentences=10000):
        sample = self._sample(column, max_sentences)
        kept = sample[np.where(~pd.isna(sample))]
        return statistics.mean([len(str(v).strip().split(" ")) for v in kept])

    def _is_text(self, column, return_counts=False, max_sentences=10000):
        sample = self._sample(column, max_sentences)
        text_col = pd.DataFrame(np.where(pd.isna(sample), "", sample), dtype=str)[0].to_numpy()
        try:
            text_col.astype("float", copy=False)
            return (False, 0) if return_counts else False
        except ValueError:
            pass
        mean = self.compute_num_words(text_col)
        counts = np.unique(text_col, return_counts=True)[1]
        if len(text_col) / 5 > len(counts):
            flag = False
        elif int(mean) == 1:
            flag = int(np.mean(counts)) != 1
        else:
            flag = True
        return (flag, mean) if return_counts else flag

    def detect_string_type(self, data):
        flags = np.apply_along_axis(self._is_text, 0, data)
        return np.arange(data.shape[1])[flags]


class PandasDetector(StraightforwardDetector):
    """The same algorithm with the word count and the distinct counts as
    single pandas calls."""

    def compute_num_words(self, column, max_sentences=10000):
        sample = self._sample(column, max_sentences)
        kept = pd.Series(sample[np.where(~pd.isna(sample))]).astype(str)
        return float(kept.str.strip().str.split(" ").str.len().mean())


def detection_frame(n):
    rng = np.random.default_rng(2)
    X = np.empty((n, 10), dtype=object)
    for j in range(4):
        X[:, j] = cells(n, seed=10 + j)
    X[:, 4] = np.array(["red", "green", "blue"], dtype=object)[rng.integers(0, 3, n)]
    X[:, 5] = np.array([str(i) for i in range(50)], dtype=object)[rng.integers(0, 50, n)]
    X[:, 6] = rng.normal(size=n)
    X[:, 7] = np.where(rng.random(n) < 0.01, np.nan, rng.normal(size=n))
    X[:, 8] = [f"id{i}" for i in range(n)]
    X[:, 9] = cells(n, seed=20)
    X[::13, 9] = None
    return X


def bench_detection():
    X = detection_frame(rows(1_000_000))
    compare_both(f"lunvek detect_string_type [{label(len(X))} x 10 object]",
                 lambda: L.SmallDataTextDetector().detect_string_type(X),
                 lambda: StraightforwardDetector().detect_string_type(X),
                 [lambda: PandasDetector().detect_string_type(X),
                  lambda: StraightforwardDetector().detect_string_type(X)], repeat=3)


def main():
    bench_mean_word_vector()
    bench_cleaning()
    bench_detection()


if __name__ == "__main__":
    header_both()
    main()
