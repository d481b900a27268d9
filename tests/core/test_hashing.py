"""The core's hashed tables (kx/hash.hpp): keys built to pile onto one slot
under the fixed mixer the tables used before count as they did, a replayed
draw (KX_HASH_SEED) is the same draw, keys piled onto one bucket under it
send a table to the next round's mix (or its ordered road), and Ctrl-C
stops a long build."""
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
from hash_cases import OTHER_SEED, SEED, text_table_case
import hash_reference as hr
import whatis_reference as R
from checks import road_taken
from checks import same
from kestrix_libs.ormisk.transforms import quanteth as q
from kestrix_libs.transformers import lunvek
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.utils import drimosa, gadrim

N = 100_000
INTS = hr.old_colliding_ints(N)
TEXTS = np.array(hr.old_colliding_texts(N // 4) * 2, dtype=object)


def case_code(call):
    """A child's command that runs hash_cases.<call>: the child imports only
    the modules its case calls."""
    references = Path(__file__).parent.parent / "references"
    return f"import sys; sys.path[:0] = [{str(references)!r}]\nimport hash_cases; hash_cases.{call}"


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
            # np.unique asked for counts sorts: without them it hashes the keys, seconds over a million
            distinct = len(np.unique(column, return_counts=True)[0])
            assert got == gadrim_ref.is_lt80pc_unique_int(column) == (distinct / n < 0.8) == (u < at_80)


@pytest.mark.parametrize("road", ["numpy", "radix"])
def test_both_ordered_roads_count_spread_keys_as_numpy_unique(road):
    env = dict(os.environ, KX_SORT_ROAD=road)
    code = case_code(f"sorted_case({road!r})")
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
def test_texts_of_one_low_str_hash_keep_their_first_round():
    # The low bits of the first round's mix follow the low bits of the str
    # hash alone: a home taken from them would pile these texts up.
    text_table_case(hr.low_str_hash_texts(160), piled=False, every_round=False)


def run_seeded(case, seed, entry="seeded_case"):
    # PYTHONHASHSEED fixed too: the text tables' first round starts from the str hash.
    env = dict(os.environ, KX_HASH_SEED=str(seed), PYTHONHASHSEED="1215")
    code = case_code(f"{entry}({case!r})")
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


def test_ctrl_c_is_answered_within_a_bound_over_many_spread_floats():
    # The statistics of a float column sort its values: numpy's sort of the
    # whole column polled at no point (seconds on a loaded core), and the
    # loops after it touch a fresh array of the rows' size. Every share of
    # the sort and every loop now polls; CPU time, as a loaded core's
    # waits for its turn are no stretch of the package's.
    code = case_code("spread_floats_case()")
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
