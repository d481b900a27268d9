"""scikit-learn's global output setting (set_config(transform_output="pandas"), config_context) makes every
scikit-learn transformer return a data frame. A class of the package that holds or calls one gives the output it
documents whatever the setting, in any thread (the setting is per thread); Mirvanth follows the setting as
scikit-learn's OrdinalEncoder does."""
import importlib
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn
from checks import same
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

from kestrix_libs.estimators.xgboost import XGBClassifier
from kestrix_libs.ormisk.transforms import quanteth, velkari
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers import lunvek
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.utils import drimosa

rng = np.random.default_rng(0)
X = np.column_stack([rng.uniform(1, 10, 60), rng.normal(size=60), np.tile([1, 2, 3], 20),
                     rng.integers(0, 30, 60)]).astype(float)
FINITE = X.copy()
X[4, 1] = np.nan
Y = np.tile([0, 1], 30)
NAMES, DTYPES = ["a", "b", "c", "d"], ["float64", "float64", "int64", "int64"]
CODES = np.tile([1, 2, 3], 20)[:, None].astype(np.int64)
LABELS = np.array(["red", "blue", None, "red"] * 15, dtype=object)[:, None]
WORDS = np.array(["red", "blue", "green", "car", "tree", "house", "river", "stone"])
TEXTS = np.empty((80, 3), dtype=object)
TEXTS[:, 0], TEXTS[:, 2] = np.arange(80), np.linspace(0, 1, 80)
TEXTS[:, 1] = [" ".join(rng.choice(WORDS, 4)) for _ in range(80)]


def plain(make, data, y=None):
    """A scikit-learn-style class: fit(X[, y]) then transform(X)."""
    return make, lambda t: t.fit(data, y), lambda t: t.transform(data)


def applier(name, data=FINITE):
    """A transform of the registry: fit(X, y, names, dtypes) then transform(X)."""
    names, dtypes = NAMES[:data.shape[1]], DTYPES[:data.shape[1]]
    return (lambda: velkari.TransformBase.GetTransformObj(name), lambda t: t.fit(data, None, names, dtypes),
            lambda t: t.transform(data))


class RowStep:
    """transform_row's caller: the function applied to a fitted scaler."""

    def fit(self, data, y=None):
        self.scaler = StandardScaler().fit(data)
        return self

    def transform(self, data):
        return drimosa.transform_row(self.scaler, data[0])


class ScaledPairSum:
    """YEL's per-pair estimator: the sum of its two columns scaled by scikit-learn's scaler."""

    def fit(self, frame):
        self.scaler = StandardScaler().fit(frame.to_numpy(dtype=float))

    def transform(self, a, b):
        pair = np.column_stack([a.to_numpy(dtype=float)[:, 0], b.to_numpy(dtype=float)[:, 0]])
        return self.scaler.transform(pair).sum(axis=1)


def tirvo_impl(name, **hyperparams):
    """The implementation class of a pipeline-operator wrapper (the stand-in library runs it)."""
    module = importlib.import_module(f"kestrix_libs.tirvo.{name.lower()}")
    return getattr(module, f"_{name}Impl")(**hyperparams)


# name: (make, fit(obj), output(obj)); every class here holds or calls a scikit-learn estimator
CASES = {
    "Nustrel": plain(Nustrel, X),
    "Trelland mean": plain(lambda: Trelland("mean", np.nan), X),
    "Trelland constant": plain(lambda: Trelland("constant", np.nan), X),
    "Fennow": plain(lambda: Fennow("most_frequent", None), LABELS),
    "Plumvey onehot-dense": plain(lambda: Plumvey("onehot-dense", "auto", np.float64, "error"), CODES),
    "Plumvey onehot": plain(lambda: Plumvey("onehot", "auto", np.float64, "error"), CODES),
    "Plumvey ordinal": plain(lambda: Plumvey("ordinal", "auto", np.float64, "error"), CODES),
    **{f"registry {name}": applier(name) for name in ["stdscaler", "minmaxscaler", "pca",
                                                      "featureagglomeration", "clusterdbscan", "isoforestanomaly",
                                                      "binning"]},
    "TB1 OneHotEncoder": (lambda: velkari.TB1(OneHotEncoder, "onehot", ["int"], None),
                          lambda t: t.fit(CODES, None, ["k"], ["int64"]), lambda t: t.transform(CODES)),
    "Zobr StandardScaler": (lambda: velkari.Zobr(StandardScaler, "scaled", 2, [["numeric"], ["numeric"]], [[], []]),
                            lambda t: t.fit(X, None, NAMES, DTYPES), lambda t: t.transform(X)),
    "PRUV": plain(lambda: velkari.PRUV([1, 0, 0, 0]), FINITE),
    "YEL": plain(lambda: velkari.YEL(ScaledPairSum, "sum", ["numeric"], None, ["numeric"], None), FINITE),
    "VYB": plain(lambda: velkari.VYB([0], 2, "classification", ExtraTreesClassifier(n_estimators=5, random_state=0)),
                 FINITE, Y),
    "ZEM": plain(lambda: velkari.ZEM([0], 2, "classification"), FINITE, Y),
    "ClusterDBSCAN": plain(quanteth.ClusterDBSCAN, FINITE),
    "IsolationForestAnomaly": plain(quanteth.IsolationForestAnomaly, FINITE),
    "ImputerWrapper": plain(quanteth.ImputerWrapper, pd.DataFrame(X[:, :2], columns=["p", "q"])),
    "Hulvesh": plain(lambda: lunvek.Hulvesh(output_dim=2, text_columns=[1]), TEXTS),
    "Sarneth": (lambda: lunvek.Sarneth({"word2vec": {"output_dim": 2}}, text_columns=[1]),
                lambda t: t.fit(TEXTS.copy()), lambda t: t.transform(TEXTS.copy())),
    "tirvo Hulvesh": plain(lambda: tirvo_impl("Hulvesh", output_dim=2, text_columns=[1]), TEXTS),
    "XGBClassifier": (lambda: XGBClassifier(n_estimators=3), lambda t: t.fit(FINITE, np.where(Y, "b", "a")),
                      lambda t: t.predict(FINITE)),
    "drimosa.transform_row": plain(RowStep, X),
}


# Classes whose fit_transform takes a road of its own: the data it runs on.
FIT_TRANSFORM = {"Nustrel": X, "Trelland mean": X, "Trelland constant": X, "Fennow": LABELS,
                 "Plumvey onehot-dense": CODES, "Plumvey onehot": CODES, "Plumvey ordinal": CODES}


def outputs(case, fitted):
    """The case's outputs, and the warnings they gave, under whatever setting the caller runs it: fit then output,
    the output of `fitted` (fitted before), and fit_transform where the class has a road of its own for it."""
    make, fit, output = CASES[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = make()
        fit(t)
        got = [output(t), output(fitted)]
        if case in FIT_TRANSFORM:
            got.append(make().fit_transform(FIT_TRANSFORM[case]))
    return got, sorted(str(w.message) for w in caught)


def comparable(out):
    out = out.toarray() if hasattr(out, "toarray") else out
    if isinstance(out, pd.DataFrame):
        return type(out), list(out.columns), out.to_numpy()
    return type(out), out


def check_like_default(case, run):
    make, fit, _ = CASES[case]
    with warnings.catch_warnings(), sklearn.config_context(transform_output="default"):
        warnings.simplefilter("ignore")
        fitted = make()
        fit(fitted)
        expected, expected_warnings = outputs(case, fitted)
    got, got_warnings = run(lambda: outputs(case, fitted))
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert type(g) is type(e)
        assert same(comparable(g), comparable(e))
    assert got_warnings == expected_warnings


@pytest.fixture
def config_back():
    """The thread's config as it was before the test, put back after it."""
    saved = sklearn.get_config()
    yield
    sklearn.set_config(**saved)


def set_globally(work):
    sklearn.set_config(transform_output="pandas")
    return work()


def in_context(work):
    with sklearn.config_context(transform_output="pandas"):
        return work()


def in_a_second_thread(work):
    """work() in a new thread that sets the pandas output for itself (a thread starts from the defaults)."""
    done = {}

    def body():
        try:
            sklearn.set_config(transform_output="pandas")
            done["result"] = work()
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            done["error"] = e

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if "error" in done:
        raise done["error"]
    return done["result"]


MODES = {"set_config": set_globally, "config_context": in_context, "second thread": in_a_second_thread}


def check_like_ordinal_encoder(run):
    """Mirvanth follows the setting as scikit-learn's OrdinalEncoder does: a frame under the pandas output."""
    data = np.array(["b", "a", "c", "a"] * 5, dtype=object)[:, None]

    def both():
        return Mirvanth().fit_transform(data), Mirvanth().fit(data).transform(data), \
            OrdinalEncoder().fit(data).transform(data)

    *got, expected = run(both)
    assert isinstance(expected, pd.DataFrame)
    for g in got:
        assert type(g) is type(expected) and same(comparable(g), comparable(expected))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", [*CASES, "Mirvanth"])
def test_a_class_holding_an_estimator_gives_its_own_output(case, mode, config_back):
    before = sklearn.get_config()["transform_output"]
    if case == "Mirvanth":
        check_like_ordinal_encoder(MODES[mode])
    else:
        check_like_default(case, MODES[mode])
    assert sklearn.get_config()["transform_output"] == ("pandas" if mode == "set_config" else before)


class Broken:
    """A caller's estimator: records the output setting it is called under, then fails."""

    seen = []

    def fit(self, data):
        return self

    def transform(self, data):
        Broken.seen.append(sklearn.get_config()["transform_output"])
        raise KeyError("broken")


def test_a_callers_estimator_runs_under_the_default_output_and_the_setting_comes_back(config_back):
    t = velkari.TB1(Broken, "broken", ["numeric"], None).fit(X, None, NAMES, DTYPES)
    sklearn.set_config(transform_output="pandas")
    Broken.seen = []
    with pytest.raises(KeyError, match="broken"):
        t.transform(X)
    assert Broken.seen == ["default"]
    assert sklearn.get_config()["transform_output"] == "pandas"
