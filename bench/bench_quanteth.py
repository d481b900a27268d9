"""quanteth and harnic kernels against the straightforward Python/numpy/pandas way."""
import tracemalloc

import numpy as np
import pandas as pd

from common import best_of, compare
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer
from kestrix_libs.ormisk.transforms.quanteth import Frequency, GroupByMean, GroupByMedian, GroupByStd, StringLabeler

N = 1_000_000


def py_label_map(dfc):
    label_map, lab_ctr = {}, 0
    for v in dfc:
        if v not in label_map:
            label_map[v] = lab_ctr
            lab_ctr += 1
    return label_map


def py_labels(column, label_map):
    return np.vectorize(lambda v: label_map[v] if v in label_map else -1)(column)


def bench_labeler():
    rng = np.random.default_rng(0)
    words = np.array([f"value-{i:04d}" for i in range(1000)], dtype=object)
    col = words[rng.integers(0, 1000, N)]
    m = StringLabeler.get_label_map(col)
    assert m == py_label_map(col)
    assert np.array_equal(StringLabeler.get_labels(col, m), py_labels(col, m))
    compare("StringLabeler.get_label_map 1M obj str, 1000 distinct", lambda: StringLabeler.get_label_map(col),
            lambda: py_label_map(col), repeat=3)
    compare("StringLabeler.get_labels 1M obj str, 1000 distinct", lambda: StringLabeler.get_labels(col, m),
            lambda: py_labels(col, m), repeat=3)


def np_group_mean(X):
    keys, inv = np.unique(X[:, 0], return_inverse=True)
    return pd.Series(np.bincount(inv, X[:, 1]) / np.bincount(inv), index=keys)


def bench_tables():
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.integers(0, 1000, N).astype(float), rng.normal(size=N)])
    # The classes run pandas' group-by; the baseline is a plain numpy rendering,
    # which shows how much room a hand-written kernel would have.
    g = GroupByMean().fit(X)
    compare("GroupByMean.fit (pandas) vs numpy unique+bincount", lambda: GroupByMean().fit(X),
            lambda: np_group_mean(X), repeat=3)
    compare("GroupByStd.fit (pandas) vs pandas groupby std call", lambda: GroupByStd().fit(X),
            lambda: pd.DataFrame(X).groupby(0).std(numeric_only=True)[1], repeat=3)
    compare("GroupByMedian.fit (pandas) vs pandas groupby median call", lambda: GroupByMedian().fit(X),
            lambda: pd.DataFrame(X).groupby(0).median(numeric_only=True)[1], repeat=3)
    compare("Frequency.fit (pandas) vs np.unique counts", lambda: Frequency().fit(X[:, :1]),
            lambda: np.unique(X[:, 0], return_counts=True), repeat=3)
    compare("GroupByMean.transform 1M lookups vs aggs[keys]", lambda: g.transform(X),
            lambda: g.aggs[pd.DataFrame(X).iloc[:, 0]], repeat=3)


class Space:
    def __init__(self, n):
        self.n = n

    def get_size(self):
        return self.n

    def get_candidate(self, i):
        return int(i)


def peak_bytes(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def bench_reduction():
    space = Space(10_000_000)
    native = lambda: OrmiskTransformer().reduce_count_of_candidates_from_search_space_descriptor(space, 100)

    def baseline():
        idx = OrmiskTransformer().rng.choice(range(space.get_size()), 100, replace=False)
        idx.sort()
        return [space.get_candidate(i) for i in idx]

    assert native() == baseline()
    compare("candidate reduction 10M candidates, k=100", native, baseline, repeat=3)
    print(f"{'  peak memory (bytes): native / range population':<60s} {peak_bytes(native):10d} {peak_bytes(baseline):10d}")


def main():
    bench_labeler()
    bench_tables()
    bench_reduction()


if __name__ == "__main__":
    main()
