"""Cases of tests/core/test_hashing.py that run in a process of their own
(started with KX_HASH_SEED or KX_SORT_ROAD set). Each imports only the
modules it calls: a process that imported the whole test module spent
seconds on scikit-learn, scipy and gensim before its case began."""
import contextlib
import importlib
import os
import signal

import numpy as np

import hash_reference as hr
from checks import road_taken
from checks import same

SEED = 20261215
OTHER_SEED = 7


def sorted_case(road):
    """Run in a process started with KX_SORT_ROAD=road: spread keys of each
    8-byte kind, negative, up to the kind's ends, repeated or not, with
    split parts (300k keys) and without, and fewer keys than the road is
    timed for (5000), counted as np.unique counts them."""
    from kestrix_libs.utils import drimosa

    rng = np.random.default_rng(11)
    wide = rng.integers(-2**62, 2**62, 300_000)
    wide[:4] = [np.iinfo(np.int64).min, np.iinfo(np.int64).max, -1, 0]
    columns = [wide, wide[:40_000], wide[:5000], np.repeat(wide[:150_000], 2), rng.integers(0, 2**40, 300_000),
               wide.view(np.uint64), rng.normal(size=300_000) * 1e9]
    columns[-1][:5] = [-0.0, 0.0, np.inf, -np.inf, np.nan]
    name = "hash ordered road: numpy sort" if road == "numpy" else "hash ordered road: radix sort"
    core = drimosa  # the core's roads, which every module records alike
    with road_taken(core, name):
        for column in columns:
            _, _, stats = drimosa.numpy_whatis(column[:, None], None, return_stats_flag=True)
            kept = column[~np.isnan(column)] if column.dtype.kind == "f" else column
            values, counts = np.unique(kept, return_counts=True)
            assert stats["unique_values"].dtype == column.dtype and stats["unique_values_counts"].dtype == np.int64
            assert np.array_equal(stats["unique_values"], values)
            assert np.array_equal(stats["unique_values_counts"], counts)
            if column.dtype.kind != "f":
                # values is np.unique(column) here (kept is the column); numpy's
                # hashed unique, without counts, takes seconds over spread int64 keys
                assert same(drimosa.get_unique_values(column), values)


def text_table_case(texts, piled, every_round):
    """Each table of str cells over the texts (in this order, again as other
    objects of equal text, and with a marker) gives the plain code's answer,
    and takes the next rounds (and with every_round the ordered road) in
    the module that runs it when the texts piled."""
    import pandas as pd
    from sklearn.preprocessing import OrdinalEncoder

    import conversions_reference as conv_ref
    import whatis_reference as R
    from kestrix_libs.ormisk.transforms import quanteth as q
    from kestrix_libs.sklearn import mirvanth as mv
    from kestrix_libs.sklearn.mirvanth import Mirvanth
    from kestrix_libs.utils import drimosa

    fresh = [t[:-1] + t[-1] for t in texts]  # equal texts, other objects
    column = np.array(texts + fresh + ["?"], dtype=object)

    def checked(module):
        stack = contextlib.ExitStack()
        stack.enter_context(road_taken(module, "hash remix", taken=piled))
        stack.enter_context(road_taken(module, "hash overrun", taken=piled and every_round))
        return stack

    with checked(drimosa):  # whatis's text index
        with_ints = np.array(texts + [5] + texts, dtype=object)  # the road that codes no int cell
        for X, markers in [(column, None), (column, ["?"]), (np.array(fresh + texts, dtype=object), None),
                           (with_ints, [5])]:
            assert same(drimosa.numpy_whatis(X[:, None], markers, return_stats_flag=True),
                        R.numpy_whatis(X[:, None], markers, return_stats_flag=True))
    with checked(drimosa):  # the text codes
        assert same(drimosa.numpy_trumvel(column, ["?"]), conv_ref.numpy_trumvel(column, ["?"]))
    with checked(drimosa):  # the string index
        assert same(drimosa.get_unique_values(column, return_counts=True),
                    R.get_unique_values(column, return_counts=True))
        assert same(drimosa.FCplus.getClasses(column[:-1]), R.get_classes(column[:-1], []))  # "?" is its marker
    with checked(q):
        labels = q.StringLabeler.get_label_map(column)
        assert list(labels) == texts + ["?"] and list(labels.values()) == list(range(len(texts) + 1))
        assert q.StringLabeler().get_labels(column, labels).tolist() == [labels[t] for t in column]
    with checked(q):
        X = column[:, None]
        with road_taken(q, "native table"):
            fitted = q.Frequency().fit(X)
        plain = q.Frequency().fit(pd.DataFrame(X))
        pd.testing.assert_series_equal(fitted.hsh_, plain.hsh_)
        pd.testing.assert_series_equal(fitted.transform(X), plain.transform(pd.DataFrame(X)))
    with checked(mv):
        X = column[:, None]
        with road_taken(mv, "fused codes"):
            got = Mirvanth().fit(X).transform(X)
        assert same(got, OrdinalEncoder().fit(X).transform(X))


def seeded_case(case):
    """Run in a process started with KX_HASH_SEED=SEED (or OTHER_SEED) and a
    fixed PYTHONHASHSEED: keys of one home under SEED's first mix. Every
    module records the core's roads: a table rebuilt under the next round,
    and the ordered road (the distinct count's partitions, indexed by the
    same mix)."""
    seed = int(os.environ["KX_HASH_SEED"])
    piled = seed == SEED
    if case == "text tables":
        # Widths 4 to 23: every way the later rounds' text hash reads a text's tail.
        text_table_case(hr.one_home_texts(160, SEED, widths=range(4, 24)), piled, every_round=False)
        return
    if case == "text tables, every round":
        # Piled under each round in turn: the last one leaves the ordered road.
        texts = [t for r in range(hr.ROUNDS) for t in hr.one_home_texts(130, SEED, r)]
        text_table_case(texts, piled, every_round=True)
        return
    k = hr.one_home_keys(20_000, hr.draw(SEED)[0])
    if case == "texts":
        module = importlib.import_module("kestrix_libs.utils.drimosa")
    elif case == "quanteth":
        module = importlib.import_module("kestrix_libs.ormisk.transforms.quanteth")
    else:
        assert case == "distinct count", case
        module = importlib.import_module("kestrix_libs.utils.gadrim")
    with road_taken(module, "hash remix", taken=piled), \
            road_taken(module, "hash overrun", taken=piled and case == "distinct count"):
        if case == "texts":
            import whatis_reference as R

            texts = np.array(hr.one_home_texts(160, SEED) * 2, dtype=object)
            assert same(module.get_unique_values(texts, return_counts=True),
                        R.get_unique_values(texts, return_counts=True))
        elif case == "quanteth":
            X = np.column_stack([k, np.arange(len(k), dtype=np.uint64)])
            with road_taken(module, "native table"):
                got = module.Frequency().fit(X).hsh_
            assert got.to_numpy().tolist() == [1.0] * len(k)
        else:
            import gadrim_reference as gadrim_ref

            column = np.concatenate([k, k[:100]])
            assert module.is_lt80pc_unique_int(column) == gadrim_ref.is_lt80pc_unique_int(column)


def every_round_case(case):
    """Run in a process started with KX_HASH_SEED=SEED: keys that pile onto
    the first buckets under every round of the draw, so each table overruns
    them all and takes its ordered road (quanteth's tables, pandas' group-by),
    with the plain code's answer."""
    k = hr.every_round_keys(300, hr.draw(SEED))
    k = np.concatenate([k, k[:50]]).view(np.int64)
    if case == "quanteth":
        module = importlib.import_module("kestrix_libs.ormisk.transforms.quanteth")
    elif case == "distinct count":
        module = importlib.import_module("kestrix_libs.utils.gadrim")
    else:
        module = importlib.import_module("kestrix_libs.utils.drimosa")
    with road_taken(module, "hash overrun"):
        if case == "distinct count":
            import gadrim_reference as gadrim_ref

            assert module.is_lt80pc_unique_int(k) == gadrim_ref.is_lt80pc_unique_int(k)
        elif case == "whatis":
            _, _, stats = module.numpy_whatis(k[:, None], None, return_stats_flag=True)
            values, counts = np.unique(k, return_counts=True)
            assert np.array_equal(stats["unique_values"], values)
            assert np.array_equal(stats["unique_values_counts"], counts)
        elif case == "target classes":
            import whatis_reference as R

            assert same(module.FCplus.getClasses(k), R.get_classes(k, []))
        else:
            import pandas as pd

            import quanteth_reference

            X = np.column_stack([k.view(np.uint64), np.arange(len(k), dtype=np.uint64)])
            for cls, table, stat in ((module.Frequency, "hsh_", "count"), (module.GroupByMean, "aggs", "mean"),
                                     (module.GroupByMax, "aggs", "max")):
                got, want = getattr(cls().fit(X), table), quanteth_reference.table(X, stat)
                pd.testing.assert_series_equal(got, want, check_exact=True, check_index_type=True)


def spread_floats_case():
    """Run in a process started with KX_SORT_ROAD=numpy: the statistics of
    2**24 floats of a few magnitudes, one zero (their order keys share their leading
    bits, so a split by them leaves parts past numpy's share), with a timer
    signal's Python handler noting the thread's CPU time at each run (at the
    package's polls while its code runs). Prints the longest CPU stretch
    between two runs; the counts are np.unique's."""
    import time

    from kestrix_libs.utils import drimosa

    x = np.random.default_rng(7).normal(size=2**24) * 1e9
    x[:3] = [0.0, 1.0, np.nan]
    ran = []
    signal.signal(signal.SIGALRM, lambda *_: ran.append(time.thread_time()))
    start = time.thread_time()
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    _, _, stats = drimosa.numpy_whatis(x, None, return_stats_flag=True)  # 1-D: read as it is, no copy
    signal.setitimer(signal.ITIMER_REAL, 0)
    gaps = np.diff([start, *ran, time.thread_time()])
    values, counts = np.unique(x[~np.isnan(x)], return_counts=True)
    assert np.array_equal(stats["unique_values"], values)
    assert np.array_equal(stats["unique_values_counts"], counts)
    print(gaps.max())
