"""A refit that fails leaves the object as the fit before it left it: the
next transform answers exactly as after that fit, not from a half-written
state (a new inner estimator never fitted, or the width of the failed X),
and the object pickles to the same bytes."""
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from checks import check_ordinary_error, same
from sklearn.ensemble import ExtraTreesClassifier

from kestrix_libs.ormisk.transforms import quanteth, velkari
from kestrix_libs.transformers import lunvek
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.trelland import Trelland

rng = np.random.default_rng(0)
X = np.column_stack([rng.uniform(1, 10, 60), rng.normal(size=60), np.tile([1, 2, 3], 20),
                     rng.integers(0, 30, 60)]).astype(float)
Y = np.tile([0, 1], 30)
NAMES, DTYPES = ["a", "b", "c", "d"], ["float64", "float64", "int64", "int64"]
WORDS = np.array(["red", "blue", "green", "car", "tree", "house", "river", "stone"])


def spoilt(A):
    """A narrower object copy of A with a None cell and a text cell in each column."""
    B = A[:, :-1].astype(object)
    B[3, :], B[5, :] = None, "?"
    return B


def texts(rows=120):
    T = np.empty((rows, 3), dtype=object)
    T[:, 0] = np.arange(rows)
    T[:, 1] = [" ".join(rng.choice(WORDS, 4)) for _ in range(rows)]
    T[:, 2] = np.linspace(0, 1, rows)
    return T


def text_with_none():
    T = texts()
    T[4, 1] = None
    return T


def applier(name):
    def fit(t, A):
        return t.fit(A, None, NAMES[:A.shape[1]], DTYPES[:A.shape[1]])
    return lambda: velkari.TransformBase.GetTransformObj(name), fit


def plain(make, with_y=False):
    return make, (lambda t, A: t.fit(A, Y)) if with_y else (lambda t, A: t.fit(A))


class PairSum:
    """YEL's per-pair estimator: the centred sum of its two columns."""

    def fit(self, frame):
        values = frame.to_numpy(dtype=float)
        if np.isnan(values).any():
            raise ValueError("PairSum: NaN in the pair")
        self.mean_ = float(values.sum(axis=1).mean())

    def transform(self, a, b):
        return a.to_numpy(dtype=float)[:, 0] + b.to_numpy(dtype=float)[:, 0] - self.mean_


# name: (make, fit(obj, data)); each refits inner estimators of its own
CASES = {
    **{name: applier(name) for name in ["pca", "ica", "nystroem", "featureagglomeration", "clusterdbscan",
                                        "isoforestanomaly", "stdscaler", "minmaxscaler", "freq",
                                        "groupbymean", "nxor", "binning"]},
    "YEL": plain(lambda: velkari.YEL(PairSum, "sum", ["numeric"], None, ["numeric"], None), True),
    "VYB": plain(lambda: velkari.VYB([0], 2, "classification", ExtraTreesClassifier(n_estimators=5)), True),
    "ZEM": plain(lambda: velkari.ZEM([0], 2, "classification"), True),
    # must-keep column 3 is past the narrower X: the ranking fails once the count is made
    "ZEM narrower": plain(lambda: velkari.ZEM([3], 2, "classification"), True),
    "PRUV": plain(lambda: velkari.PRUV([1, 0, 0, 0])),
    "Trelland": plain(lambda: Trelland("mean", np.nan)),
    "Fennow": plain(lambda: Fennow("most_frequent", np.nan)),
    "Nustrel": plain(Nustrel),
    "Plumvey": plain(lambda: Plumvey("onehot-dense", "auto", np.float64, "error")),
    "IsolationForestAnomaly": plain(quanteth.IsolationForestAnomaly),
}
TEXT_CASES = {  # name: (make, fit, data the refit fails on)
    "Hulvesh": (*plain(lambda: lunvek.Hulvesh(output_dim=2, text_columns=[1])), text_with_none()),
    "Sarneth": (*plain(lambda: lunvek.Sarneth({"word2vec": {"output_dim": 2}}, text_columns=[1])), texts()[:, :1]),
}


def transformed(t, A):
    out = t.transform(A.copy())  # a copy: some classes clean their input in place
    return (list(out.columns), out.to_numpy()) if isinstance(out, pd.DataFrame) else out


def check_refit(make, fit, good, bad):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = make()
        fit(t, good.copy())
        first, pickled = transformed(t, good), pickle.dumps(t)
        with pytest.raises(Exception) as caught:  # noqa: PT011 - any ordinary error of the bad data
            fit(t, bad.copy())
        check_ordinary_error(caught.value)
        assert pickle.dumps(t) == pickled
        assert same(transformed(t, good), first)


@pytest.mark.parametrize("case", CASES)
def test_a_failed_refit_keeps_the_fitted_state(case):
    make, fit = CASES[case]
    good = X if case != "Plumvey" else X[:, 2:].astype(np.int64)
    bad = spoilt(good)
    if case == "YEL":  # object columns are no candidates of YEL: NaN fails its per-pair estimator
        bad = np.where(np.arange(len(good))[:, None] == 3, np.nan, good)[:, :-1]
    if case == "ZEM narrower":
        bad = good[:, :3]
    if case == "Fennow":  # scikit-learn 1.9 counts None and text among the most frequent values
        bad[3, 0] = [1.0, 2.0]
    check_refit(make, fit, good, bad)


class StoppedOnRefit(ExtraTreesClassifier):
    """VYB's model, whose fit the user stops (Ctrl-C) when it is refitted on fewer rows."""

    def fit(self, X, y):
        if len(X) < len(Y):
            raise KeyboardInterrupt
        return super().fit(X, y)


def with_infinite_cell(A):
    # scikit-learn 1.9's trees take NaN as a missing value; no release takes infinity
    B = A.copy()
    B[3, 1] = np.inf
    return B


@pytest.mark.parametrize("refit", ["infinite cell", "interrupt"])
def test_a_failed_or_interrupted_vyb_refit_leaves_no_model_copy_behind(refit):
    v = velkari.VYB([0], 2, "classification", StoppedOnRefit(n_estimators=5, random_state=0)).fit(X, Y)
    first, pickled, names = v.transform(X), pickle.dumps(v), set(vars(v))
    with pytest.raises(KeyboardInterrupt if refit == "interrupt" else ValueError):
        if refit == "interrupt":
            v.fit(X[:30], Y[:30])
        else:
            v.fit(with_infinite_cell(X), Y)
    assert set(vars(v)) == names and not hasattr(v, "eval_algo_")
    assert pickle.dumps(v) == pickled
    assert same(v.transform(X), first)


@pytest.mark.parametrize("case", TEXT_CASES)
def test_a_failed_refit_of_a_text_transformer_keeps_the_fitted_state(case):
    make, fit, bad = TEXT_CASES[case]
    check_refit(make, fit, texts(), bad)
