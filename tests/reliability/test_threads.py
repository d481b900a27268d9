"""Eight threads calling kernels and transformers at once get the answers one
thread gets, and leave shared objects (dtypes, fitted encoders) as they were."""
import functools
import gc
import sys
import threading

import numpy as np
import pytest
from checks import run_in_threads, same

from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.ormisk.transforms.velkari import Vortane
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.utils import drimosa, gadrim

THREADS = 8
ROUNDS = 40

rng = np.random.default_rng(0)
DIRTY = rng.normal(size=3000)
DIRTY[::7] = np.nan
DIRTY[::11] = np.inf
WORDS = np.array(rng.choice(["a", "b", "?", "10", "2.5", ""], 500), dtype=object)
TRAIN = np.array([["a", "x"], ["b", "y"], ["a", "y"]], dtype=object)
UNSEEN = np.array([["c", "x"], ["a", "y"], ["b", "z"]], dtype=object)
PLUMVEY = Plumvey("onehot-dense", "auto", np.float64, "error").fit(TRAIN)
MIRVANTH = Mirvanth().fit(np.array([["a"], ["b"], ["c"]], dtype=object))


def replace_copy():
    col = DIRTY.copy()
    Vortane.replace_nan_and_inf(col)
    return col


def plumvey_unseen():
    # Warns and retries ignoring the unknown categories, on the shared encoder.
    return PLUMVEY.transform(UNSEEN)


CALLS = {
    "replace_nan_and_inf": replace_copy,
    "replace_nan_and_inf float32": lambda: Vortane.replace_nan_and_inf(DIRTY.astype(np.float32)),
    "whatis words": lambda: drimosa.numpy_whatis(WORDS, ["?", ""], return_stats_flag=True)[:2],
    "whatis floats": lambda: drimosa.numpy_whatis(DIRTY, [np.nan]),
    "isin": lambda: drimosa.numpy_isin(WORDS, ["a", "?"]),
    "is_categorical": lambda: gadrim.is_categorical(WORDS),
    "is_constant": lambda: gadrim.is_constant(DIRTY),
    "numerical": lambda: drimosa.FCplus.is_num_column_categorical(np.round(DIRTY[:200])),
    "cube": lambda: plavik.cube(DIRTY),
    "plumvey unknown categories": plumvey_unseen,
    "mirvanth": lambda: MIRVANTH.transform(np.array([["b"], ["c"], ["a"]], dtype=object)),
}


def run_threads(work):
    run_in_threads([functools.partial(work, i) for i in range(THREADS)])


def refs_moved_by(call, float64, times=3):
    """How far one call moves float64's reference count on one thread (numpy
    2.4 itself keeps one at some calls: np.ones_like, np.concatenate)."""
    gc.collect()
    before = sys.getrefcount(float64)
    for _ in range(times):
        call()
    gc.collect()
    moved, rest = divmod(sys.getrefcount(float64) - before, times)
    assert rest == 0
    return moved


@pytest.mark.filterwarnings("ignore")
def test_eight_threads_agree_with_one():
    expected = {name: call() for name, call in CALLS.items()}
    float64 = np.dtype(np.float64)
    moved = {name: refs_moved_by(call, float64) for name, call in CALLS.items()}
    gc.collect()  # garbage of earlier tests, collected meanwhile, would move the count
    refs_before = sys.getrefcount(float64)
    start = threading.Barrier(THREADS)
    problems = []
    made = [[] for _ in range(THREADS)]

    def work(offset):
        start.wait()
        names = list(CALLS)
        for r in range(ROUNDS):
            name = names[(offset + r) % len(names)]
            made[offset].append(name)
            try:
                got = CALLS[name]()
            except Exception as e:  # noqa: BLE001 - reported below
                problems.append((name, repr(e)))
                continue
            if not same(got, expected[name]):
                problems.append((name, "differs"))

    run_threads(work)
    assert problems == []
    assert PLUMVEY.encoder.handle_unknown == "error"
    # Reference counts are touched only with the GIL held, so none drift
    # beyond what the same calls move them on one thread.
    gc.collect()
    assert sys.getrefcount(float64) == refs_before + sum(moved[name] for names in made for name in names)


@pytest.mark.filterwarnings("ignore")
def test_shared_encoder_retry_under_threads():
    # Each transform meets unknown categories: it retries with the encoder
    # set to ignore them, then puts the setting back.
    est = Plumvey("onehot-dense", "auto", np.float64, "error").fit(TRAIN)
    expected = est.transform(UNSEEN)
    start = threading.Barrier(THREADS)
    problems = []

    def work():
        start.wait()
        for _ in range(ROUNDS):
            try:
                if not np.array_equal(est.transform(UNSEEN), expected):
                    problems.append("differs")
            except Exception as e:  # noqa: BLE001 - reported below
                problems.append(repr(e))

    run_threads(lambda i: work())
    assert problems == [] and est.encoder.handle_unknown == "error"
