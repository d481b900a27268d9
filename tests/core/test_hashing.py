"""The core's hashed tables (kx/hash.hpp): keys built to pile onto one slot
under the fixed mixer the tables used before count as they did, a replayed
draw (KX_HASH_SEED) is the same draw, keys piled onto one bucket under it
send a table to the next round's mix (or its ordered road), and Ctrl-C
stops a long build."""
import contextlib
import functools
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import OrdinalEncoder

import conversions_reference as conv_ref
import gadrim_reference as gadrim_ref
import hash_reference as hr
import quanteth_reference as quanteth_ref
import whatis_reference as R
from checks import road_taken
from checks import same
from kestrix_libs.ormisk.transforms import quanteth as q
from kestrix_libs.transformers import lunvek
from kestrix_libs.sklearn import mirvanth as mv
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.utils import drimosa, gadrim

N = 100_000
INTS = hr.old_colliding_ints(N)
TEXTS = np.array(hr.old_colliding_texts(N // 4) * 2, dtype=object)


@pytest.mark.parametrize("native, reference, column", [
    (gadrim.is_lt80pc_unique_int, gadrim_ref.is_lt80pc_unique_int, np.concatenate([INTS, INTS[: N // 3]])),
    (gadrim.is_lt80pc_unique_int, gadrim_ref.is_lt80pc_unique_int, np.concatenate([INTS, INTS[: N // 5]])),
    (lambda c: drimosa.FCplus.getClasses(c), lambda c: R.get_classes(c, []), np.concatenate([INTS, INTS[:999]])),
    (lambda c: drimosa.get_unique_values(c, return_counts=True),
     lambda c: R.get_unique_values(c, return_counts=True), TEXTS),
    (lambda c: drimosa.numpy_column_float2str(c, False), lambda c: conv_ref.numpy_column_float2str(c, False),
     np.array([int(k) for k in INTS[:30_000]] * 2, dtype=object)),
], ids=["distinct count", "distinct count, more repeats", "target classes", "texts", "number texts"])
def test_keys_that_piled_under_the_fixed_mixer_count_as_the_plain_code_does(native, reference, column):
    assert same(native(column), reference(column))


def test_whatis_counts_keys_that_piled_under_the_fixed_mixer():
    X = np.concatenate([INTS, INTS[:777]])[:, None]
    _, kind, stats = drimosa.numpy_whatis(X, None, return_stats_flag=True)
    values, counts = np.unique(X, return_counts=True)
    assert kind == "int_num"
    assert np.array_equal(stats["unique_values"], values) and np.array_equal(stats["unique_values_counts"], counts)


@pytest.mark.parametrize("dtype, n", [(d, n) for d in ["int64", "uint64", "float64"] for n in [3000, 200_000]]
                         + [("int64", 3_000_000)])  # sorted by buckets
def test_whatis_counts_spread_keys_as_numpy_unique(dtype, n):
    # Mostly distinct keys over a wide range are sorted and counted in runs.
    rng = np.random.default_rng(n)
    k = rng.integers(0, 2**40, n)
    k[::7] = k[1::7][: len(k[::7])]
    X = (k.astype(dtype) if dtype != "float64" else k * 0.5 - 2.0**38)[:, None]
    if dtype == "float64":
        X[5, 0], X[9, 0] = -0.0, 0.0
    _, _, stats = drimosa.numpy_whatis(X, None, return_stats_flag=True)
    values, counts = np.unique(X, return_counts=True)
    assert stats["unique_values"].dtype == X.dtype
    assert np.array_equal(stats["unique_values"], values) and np.array_equal(stats["unique_values_counts"], counts)
    assert np.array_equal(stats["unique_values"].view(np.uint64), values.view(np.uint64))  # the zero's sign too


def sorted_case(road):
    """Run in a process started with KX_SORT_ROAD=road: spread keys of each
    8-byte kind, negative, up to the kind's ends, repeated or not, with
    split parts (300k keys) and without, and fewer keys than the road is
    timed for (5000), counted as np.unique counts them."""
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
                assert same(drimosa.get_unique_values(column), np.unique(column))


@pytest.mark.parametrize("n", [2**15, 2**20])
def test_the_partitions_of_a_column_count_as_numpy_unique(n):
    # More values than one table holds, fewer than the bitmap proves: the
    # partitions take the column's mixes at once. Columns at 80 % distinct
    # and one value short of it; the floats' -0.0 and second NaN payload
    # among the repeats (one value each with 0.0 and NaN); a column of a
    # wide matrix, packed first.
    rng = np.random.default_rng(n)
    at_80 = int(np.ceil(0.8 * n))
    for u in (at_80, at_80 - 1):
        keys = rng.integers(-2**62, 2**62, u)
        ints = np.concatenate([keys, keys[: n - u]])
        floats = np.concatenate([rng.normal(size=u) * 1e9, np.zeros(n - u)])
        floats[[0, 1]] = [0.0, np.nan]
        floats[u:u + 2] = [-0.0, np.array([0x7FF8000000000001], np.uint64).view(np.float64)[0]]
        order = rng.permutation(n)
        wide = np.column_stack([ints[order]] * 5)[:, 2]
        core = gadrim  # the core's roads, which every module records alike
        for column in (ints[order], ints[order].view(np.uint64), floats[order], wide):
            with road_taken(core, "distinct count: partitions of the column"):
                got = gadrim.is_lt80pc_unique_int(column)
            assert got == gadrim_ref.is_lt80pc_unique_int(column) == (len(np.unique(column)) / n < 0.8) == (u < at_80)


@pytest.mark.parametrize("road", ["numpy", "radix"])
def test_both_ordered_roads_count_spread_keys_as_numpy_unique(road):
    env = dict(os.environ, KX_SORT_ROAD=road)
    here = Path(__file__).parent
    code = (f"import sys; sys.path[:0] = [{str(here)!r}, {str(here.parent / 'references')!r}]\n"
            f"import test_hashing; test_hashing.sorted_case({road!r})")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_threads_that_start_the_sort_at_once_all_finish():
    # The first large sort of a process times both roads, numpy's letting
    # the GIL go meanwhile: threads arriving then must not wait on it while
    # holding the GIL.
    code = ("import threading, numpy as np\n"
            "from kestrix_libs.utils import drimosa\n"
            "k = np.random.default_rng(1).integers(0, 2**40, 300_000)\n"
            "want = np.unique(k)\n"
            "got = []\n"
            "threads = [threading.Thread(target=lambda: got.append(drimosa.get_unique_values(k))) for _ in range(8)]\n"
            "[t.start() for t in threads]\n"
            "[t.join() for t in threads]\n"
            "assert len(got) == 8 and all(np.array_equal(g, want) for g in got)\n")
    env = {k: v for k, v in os.environ.items() if k != "KX_SORT_ROAD"}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_ordinary_keys_keep_their_counts():
    rng = np.random.default_rng(3)
    for column in (np.arange(0, 4096 * 1000, 4096).repeat(3), rng.integers(0, 2**63, 5000).repeat(2),
                   np.arange(2000, dtype=np.float32) * np.float32(0.1), np.arange(3000) * 1.0 + 0.0):
        assert gadrim.is_lt80pc_unique_int(column) == gadrim_ref.is_lt80pc_unique_int(column)
        assert same(drimosa.FCplus.getClasses(column), R.get_classes(column, []))


# ---------------------------------------------------------------------------
# A replayed draw: keys piled onto one bucket under its first round's mix
# ---------------------------------------------------------------------------
SEED = 20261215
OTHER_SEED = 7


def text_table_case(texts, piled, every_round):
    """Each table of str cells over the texts (in this order, again as other
    objects of equal text, and with a marker) gives the plain code's answer,
    and takes the next rounds (and with every_round the ordered road) in
    the module that runs it when the texts piled."""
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


def test_texts_of_one_low_str_hash_keep_their_first_round():
    # The low bits of the first round's mix follow the low bits of the str
    # hash alone: a home taken from them would pile these texts up.
    text_table_case(hr.low_str_hash_texts(160), piled=False, every_round=False)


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
    module = {"quanteth": q, "distinct count": gadrim, "texts": drimosa}[case]
    with road_taken(module, "hash remix", taken=piled), \
            road_taken(module, "hash overrun", taken=piled and module is gadrim):
        if module is drimosa:
            texts = np.array(hr.one_slot_texts(160, SEED) * 2, dtype=object)
            assert same(drimosa.get_unique_values(texts, return_counts=True),
                        R.get_unique_values(texts, return_counts=True))
        elif module is q:
            X = np.column_stack([k, np.arange(len(k), dtype=np.uint64)])
            with road_taken(q, "native table"):
                got = q.Frequency().fit(X).hsh_
            assert got.to_numpy().tolist() == [1.0] * len(k)
        else:
            column = np.concatenate([k, k[:100]])
            assert gadrim.is_lt80pc_unique_int(column) == gadrim_ref.is_lt80pc_unique_int(column)


def run_seeded(case, seed, entry="seeded_case"):
    # PYTHONHASHSEED fixed too: the text tables' first round starts from the str hash.
    env = dict(os.environ, KX_HASH_SEED=str(seed), PYTHONHASHSEED="1215")
    here = Path(__file__).parent
    code = (f"import sys; sys.path[:0] = [{str(here)!r}, {str(here.parent / 'references')!r}]\n"
            f"import test_hashing; test_hashing.{entry}({case!r})")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("case", ["quanteth", "distinct count", "texts", "text tables", "text tables, every round"])
@pytest.mark.parametrize("seed", [SEED, OTHER_SEED])
def test_a_replayed_draw_piles_the_keys_built_for_it(case, seed):
    run_seeded(case, seed)


def test_a_seed_with_leading_zeros_is_read_as_decimal():
    # Read as octal, "020261215" would be another draw and nothing would pile.
    run_seeded("quanteth", "0" + str(SEED))


@pytest.mark.parametrize("value, warns", [
    ("42 ", True), ("1e3", True), ("abc", True), ("0x2a", True), ("-1", True), ("18446744073709551616", True),
    ("08", False), ("18446744073709551615", False), ("", False),
])
def test_an_unreadable_seed_warns_once_at_import(value, warns):
    env = dict(os.environ, KX_HASH_SEED=value)
    code = ("import warnings; warnings.simplefilter('default')\n"
            "from kestrix_libs.transformers.date_time import crispel\n"
            "from kestrix_libs.utils import drimosa, gadrim\n")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=900)  # sanitized imports on a busy machine
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if "Warning" in line]
    assert warned == ([f"<string>:2: RuntimeWarning: KX_HASH_SEED={value!r} is no decimal integer: the hash "
                       "tables take a random draw, as without it"] if warns else []), warned


def every_round_case(case):
    """Run in a process started with KX_HASH_SEED=SEED: keys that pile onto
    the first buckets under every round of the draw, so each table overruns
    them all and takes its ordered road (quanteth's tables, pandas' group-by),
    with the plain code's answer."""
    k = hr.every_round_keys(300, hr.draw(SEED))
    k = np.concatenate([k, k[:50]]).view(np.int64)
    module = q if case == "quanteth" else gadrim if case == "distinct count" else drimosa
    with road_taken(module, "hash overrun"):
        if case == "distinct count":
            assert gadrim.is_lt80pc_unique_int(k) == gadrim_ref.is_lt80pc_unique_int(k)
        elif case == "whatis":
            _, _, stats = drimosa.numpy_whatis(k[:, None], None, return_stats_flag=True)
            values, counts = np.unique(k, return_counts=True)
            assert np.array_equal(stats["unique_values"], values)
            assert np.array_equal(stats["unique_values_counts"], counts)
        elif case == "target classes":
            assert same(drimosa.FCplus.getClasses(k), R.get_classes(k, []))
        else:
            X = np.column_stack([k.view(np.uint64), np.arange(len(k), dtype=np.uint64)])
            for cls, table, stat in ((q.Frequency, "hsh_", "count"), (q.GroupByMean, "aggs", "mean"),
                                     (q.GroupByMax, "aggs", "max")):
                got, want = getattr(cls().fit(X), table), quanteth_ref.table(X, stat)
                pd.testing.assert_series_equal(got, want, check_exact=True, check_index_type=True)


@pytest.mark.parametrize("case", ["distinct count", "whatis", "target classes", "quanteth"])
def test_keys_piled_under_every_round_take_the_ordered_road(case):
    run_seeded(case, SEED, "every_round_case")


def test_the_draw_is_not_a_module_attribute():
    for module in (q, drimosa, gadrim):
        assert [name for name in dir(module) if ("hash" in name.lower() or "seed" in name.lower()) and name != "hashlib"] == []  # drimosa imports hashlib


# ---------------------------------------------------------------------------
# Ctrl-C
# ---------------------------------------------------------------------------
def huge(dtype):
    """2**31 - 2 rows that are all one cell: seconds of native reading."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(2**31 - 2,), strides=(0,))


@functools.cache
def long_texts():
    """2**23 rows over 2**18 distinct texts, each its own object (64 MB of
    cells): a few tenths of a second of looking texts up. Texts of numbers:
    a text that is none converts through an error whose message's repr
    polls for signals itself."""
    return np.tile(np.array([f"{i}" for i in range(2**18)], dtype=object), 2**5)


def stopped_inside(function, *args, **kwargs):
    """Runs function(*args, **kwargs) with a timer's signal (a real one, whose
    C handler needs no GIL) due every 20 ms. The function is called from C
    (min over a map, whose call the profile sees start and end), and the
    signal's Python handler raises KeyboardInterrupt only while that call
    runs with no Python frame above it: inside the package's native code, by
    its own poll. True when that stopped the call, false when it ran to its
    end."""
    running = []  # (function, the frame that called it) of the C calls under way

    def profile(frame, event, arg):
        if event == "c_call":
            running.append((arg, frame))
        elif event in ("c_return", "c_exception") and running:
            running.pop()

    def interrupt(signum, frame):
        if running and running[-1][0] is min and running[-1][1] is frame:
            raise KeyboardInterrupt

    call = functools.partial(function, **kwargs)
    before = signal.signal(signal.SIGALRM, interrupt)
    sys.setprofile(profile)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        min(map(call, *([a] for a in args)))
    except KeyboardInterrupt:
        return True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.setprofile(None)
        signal.signal(signal.SIGALRM, before)
    return False


@functools.cache
def many_spread_keys():
    """2**23 rows of 2**22 keys spread over 2**40, each twice: a tenth of a
    second or more of the partitions of the column."""
    k = np.random.default_rng(5).integers(0, 2**40, 2**22)
    return np.concatenate([k, k])


def embedding_of_long_sentences():
    """A fitted Hulvesh and 2**21 sentences of its words: the mean word
    vectors of about a second, run without the GIL."""
    rng = np.random.default_rng(0)
    words = ["red", "green", "blue", "cyan", "amber", "olive"]
    X = np.array([" ".join(rng.choice(words, 4)) for _ in range(200)], dtype=object)[:, None]
    h = lunvek.Hulvesh(output_dim=2, text_columns=[0]).fit(X)
    return h.generate_feature, 0, np.tile(X[:, 0], 2**21 // 200 + 1)


def fitted_mirvanth():
    return Mirvanth().fit(long_texts()[: 2**18, None])


def spread_floats_case():
    """Run in a process started with KX_SORT_ROAD=numpy: the statistics of
    2**24 floats of a few magnitudes, one zero (their order keys share their leading
    bits, so a split by them leaves parts past numpy's share), with a timer
    signal's Python handler noting the thread's CPU time at each run (at the
    package's polls while its code runs). Prints the longest CPU stretch
    between two runs; the counts are np.unique's."""
    import time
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


def test_ctrl_c_is_answered_within_a_bound_over_many_spread_floats():
    # The statistics of a float column sort its values: numpy's sort of the
    # whole column polled at no point (seconds on a loaded core), and the
    # loops after it touch a fresh array of the rows' size. Every share of
    # the sort and every loop now polls; CPU time, as a loaded core's
    # waits for its turn are no stretch of the package's.
    here = Path(__file__).parent
    code = (f"import sys; sys.path[:0] = [{str(here)!r}, {str(here.parent / 'references')!r}]\n"
            "import test_hashing; test_hashing.spread_floats_case()")
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, KX_SORT_ROAD="numpy"),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # instrumented loops run several times slower
        assert float(done.stdout.split()[-1]) < 0.35


@pytest.mark.parametrize("cell, markers, want, bound", [
    ("np.int64(3)", "[-1]", "[(3, float(n))]", 2**27),
    ("np.array(['a'], dtype=object)[0:1]", "['?']", "[('a', float(n))]", 2**29),  # the text index's table too
], ids=["numbers", "texts"])
def test_a_broadcast_target_is_held_without_a_copy_of_each_row(cell, markers, want, bound):
    # getClasses holds its target at its first poll: a copy of a broadcast
    # view's every row (2**29 bytes here) took 16 GB for 2**31 rows over one cell.
    code = ("import resource, signal, numpy as np\n"
            "from kestrix_libs.utils import drimosa\n"
            "signal.signal(signal.SIGUSR1, lambda *_: None)\n"
            f"n = 2**26; y = np.broadcast_to({cell}, (n,))\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            f"assert drimosa.FCplus.getClasses(y, True, {markers}) == {want}\n"
            "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, KX_POLL_SIGNAL=str(int(signal.SIGUSR1))))  # every look holds
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < bound


@pytest.mark.parametrize("call", [
    lambda: (gadrim.is_lt80pc_unique_int, huge("int64")),
    lambda: (gadrim.is_lt80pc_unique_int, many_spread_keys()),
    lambda: (drimosa.FCplus.getClasses, huge("int64"), True, [-1]),  # no type inference first
    lambda: (functools.partial(drimosa.numpy_whatis, return_stats_flag=True), long_texts()[:, None], ["?"]),
    lambda: (drimosa.numpy_trumvel, long_texts(), ["?"]),
    lambda: (q.StringLabeler.get_label_map, long_texts()),
    lambda: (q.Frequency().fit, long_texts()[:, None]),
    lambda: (fitted_mirvanth()._transform, long_texts()[:, None]),
    embedding_of_long_sentences,
], ids=["distinct count", "distinct count, many values", "target classes", "whatis texts", "text answers", "text labels", "text table",
        "text categories", "word vectors"])
def test_a_long_count_stops_at_ctrl_c(call):
    # The counts of plain numbers poll without the GIL; the loops that read
    # objects keep it.
    assert stopped_inside(*call())
    # Nothing of the stopped count is left behind.
    small = np.array([5, 1, 5, 2])
    assert gadrim.is_lt80pc_unique_int(small) is True
    assert drimosa.FCplus.getClasses(small) == [(5, 2.0), (1, 1.0), (2, 1.0)]
    texts = np.array(["b", "a", "b", "?"], dtype=object)
    assert same(drimosa.numpy_whatis(texts[:, None], ["?"], return_stats_flag=True),
                R.numpy_whatis(texts[:, None], ["?"], return_stats_flag=True))
    assert same(drimosa.numpy_trumvel(texts, ["?"]), conv_ref.numpy_trumvel(texts, ["?"]))
    labels = q.StringLabeler.get_label_map(texts)
    assert labels == {"b": 0, "a": 1, "?": 2}
    assert q.StringLabeler().get_labels(texts, labels).tolist() == [0, 1, 0, 2]
    table = q.Frequency().fit(texts[:, None])
    pd.testing.assert_series_equal(table.hsh_, q.Frequency().fit(pd.DataFrame(texts[:, None])).hsh_)
    assert same(Mirvanth().fit(texts[:, None]).transform(texts[:, None]),
                OrdinalEncoder().fit(texts[:, None]).transform(texts[:, None]))
