import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import DBSCAN
from sklearn.ensemble import IsolationForest
from sklearn.impute import SimpleImputer
from sklearn.neighbors import KNeighborsClassifier
from sklearn.preprocessing import StandardScaler

from kestrix_libs.ormisk.transforms import quanteth as q
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer
from kestrix_libs.utils import gadrim

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


def test_module_names():
    assert q.np is np and q.pd is pd and q.FC is gadrim
    assert q.Imputer is SimpleImputer and q.OrmiskTransformer is OrmiskTransformer
    assert (q.DBSCAN, q.IsolationForest, q.KNeighborsClassifier, q.StandardScaler) == (
        DBSCAN, IsolationForest, KNeighborsClassifier, StandardScaler)
    assert q.logger.name == "kestrix_libs"
    assert q.ToValues.__bases__ == (OrmiskTransformer,) and q.NXOR.__bases__ == (object,)


def test_imputer_taken_from_preprocessing_when_present():
    code = (
        "import sklearn.preprocessing as p; p.Imputer = 'old'\n"
        "from kestrix_libs.ormisk.transforms import quanteth as q\n"
        "assert q.Imputer == 'old', q.Imputer\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def test_nxor():
    X = np.array([[1.0, 5.0, 100.0], [3.0, 5.0, -1.0], [2.0, 5.0, 0.0]])
    o = q.NXOR()
    assert o.fit(X) is o and (o.m1, o.m2) == (2.0, 5.0)
    assert o.transform(X).tolist() == [0.0, 0.0, 0.0]  # constant second column
    Y = np.array([[4.0, 6.0], [0.0, 6.0]])
    out = o.transform(Y)
    assert out.shape == (2,) and out.tolist() == [2.0, -2.0]
    withnan = q.NXOR().fit(np.array([[1.0, np.nan], [2.0, 1.0]]))
    assert np.isnan(withnan.m2) and np.isnan(withnan.transform(Y)).all()
    assert np.isnan(o.transform(np.array([[np.nan, 1.0], [1.0, 1.0]]))).tolist() == [True, False]
    with pytest.raises(IndexError):
        q.NXOR().fit(np.ones((3, 1)))
    with pytest.raises(AttributeError):
        q.NXOR().transform(X)


def test_cluster_dbscan():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(0, 0.05, (30, 2)), rng.normal(5, 0.05, (30, 2))])
    o = q.ClusterDBSCAN()
    assert o.fit(X) is o
    assert isinstance(o.scaler, StandardScaler) and isinstance(o.knn, KNeighborsClassifier)
    assert o.knn.n_neighbors == 7 and set(vars(o)) == {"scaler", "knn"}
    out = o.transform(X)
    assert out.shape == (60, 1) and set(out.ravel()) == {0, 1}
    noise = q.ClusterDBSCAN().fit(np.arange(20, dtype=float).reshape(10, 2) ** 3)
    assert set(noise.transform(np.zeros((3, 2))).ravel()) == {-1}
    few = q.ClusterDBSCAN().fit(X[:5])
    with pytest.raises(ValueError):
        few.transform(X[:5])
    with pytest.raises(ValueError):
        o.transform(np.ones((2, 3)))


def test_isolation_forest():
    X = np.random.default_rng(1).normal(size=(200, 3))
    a = q.IsolationForestAnomaly().fit(X)
    assert a.isoforest.random_state == 0
    out = a.transform(X)
    assert out.shape == (200, 1) and set(out.ravel()) <= {1, -1}
    assert np.array_equal(q.IsolationForestAnomaly().fit(X).transform(X), out)
    with pytest.raises(AttributeError):
        q.IsolationForestAnomaly().transform(X)


@pytest.mark.parametrize("cls", [q.ClusterDBSCAN, q.IsolationForestAnomaly])
def test_whole_frame_transforms_take_frames_and_arrays(cls):
    X = np.random.default_rng(2).normal(size=(40, 2))
    frame = pd.DataFrame(X, columns=["a", "b"])
    assert np.array_equal(cls().fit(frame).transform(frame), cls().fit(X).transform(X))


def test_to_values():
    a, b = q.ToValues(), q.ToValues()
    assert re.fullmatch("TV-_" + UUID, a.uid) and len(a.uid) == 40
    assert a.uid == a.long_name == a.name and a.uid != b.uid
    assert a.get_params() == {} and repr(a) == "kestrix_libs.ormisk.transforms.quanteth.ToValues()"
    frame = pd.DataFrame({"n": [1, 2], "s": ["x", "y"]})
    assert a.fit(frame, None) is a
    vals = a.transform(frame)
    assert vals.dtype == object and vals.tolist() == [[1, "x"], [2, "y"]]
    assert a.fit_transform(frame, [0, 1]).tolist() == vals.tolist()
    with pytest.raises(TypeError):
        a.fit(frame)
    with pytest.raises(AttributeError):
        a.transform(np.ones((2, 2)))
    with pytest.raises(NotImplementedError, match="set_params not implemented yet"):
        a.set_params()


def test_imputer_wrapper():
    w, other = q.ImputerWrapper(), q.ImputerWrapper()
    assert w.name == "Imputer" and re.fullmatch("QIR-Imputer_" + UUID, w.uid) and len(w.uid) == 48
    assert w.uid == w.long_name and w.uid != other.uid and isinstance(w.sklimputr, SimpleImputer)
    fit_frame = pd.DataFrame({"i": [1, 2, 3], "f": [1.0, np.nan, 5.0]}, index=[10, 20, 30])
    out = w.fit(fit_frame, None).transform(fit_frame)
    assert list(out.index) == [0, 1, 2] and out["f"].tolist() == [1.0, 3.0, 5.0]
    assert out.dtypes.to_dict() == {"i": np.dtype("int64"), "f": np.dtype("float64")}
    later = w.transform(pd.DataFrame({"i": [7], "f": [np.nan]}))
    assert later["f"].tolist() == [3.0]  # the fitted mean
    assert fit_frame["f"].isna().sum() == 1
    with pytest.raises((KeyError, ValueError)):  # the imputer checks names before the cast does
        w.transform(pd.DataFrame({"i": [7], "g": [1.0]}))
    with pytest.raises(AttributeError):
        q.ImputerWrapper().fit(np.ones((2, 2)), None)
    with pytest.raises(TypeError):
        q.ImputerWrapper().fit(fit_frame)


@pytest.mark.parametrize("make", [lambda X: q.GroupByMedian().fit(X), lambda X: q.Frequency().fit(X),
                                  lambda X: q.NXOR().fit(X), lambda X: q.IsolationForestAnomaly().fit(X)])
def test_fitted_objects_survive_pickle_and_deepcopy(make):
    import copy
    import pickle

    X = np.array([[1.0, 2.0], [1.0, 3.0], [2.0, 5.0]] * 4)
    o = make(X)
    want = np.asarray(o.transform(X))
    for c in (pickle.loads(pickle.dumps(o)), copy.deepcopy(o)):
        assert type(c) is type(o) and np.array_equal(np.asarray(c.transform(X)), want)
