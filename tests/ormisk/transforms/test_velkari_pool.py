import multiprocessing

import numpy as np
import pytest
from search_graph import SearchGraph

from kestrix_libs.ormisk.transforms import velkari


def appliers(tgraph):
    zav = velkari.ZAV(np.sqrt, "sqrt", ["numeric"], tgraph=tgraph)
    qir = velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], [], tgraph=tgraph)
    return zav, qir


@pytest.fixture
def data():
    X = np.array([[4.0, -1.0, 9.0], [0.0, 2.0, np.nan], [1.0, 16.0, 25.0]] * 20)
    return X, ["a", "b", "c"], ["float64"] * 3


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_equals_sequence(method, data, monkeypatch):
    X, names, dtypes = data
    monkeypatch.setattr(velkari, "multiprocessing", multiprocessing.get_context(method))
    for pooled, alone in zip(appliers(SearchGraph(multiprocessing=True)), appliers(None)):
        pooled.fit(X, None, names, dtypes)
        alone.fit(X, None, names, dtypes)
        got = pooled.transform(X, n_jobs=2)
        want = alone.transform(X)
        assert got.tobytes() == want.tobytes() and got.shape == want.shape
        assert pooled.new_column_names_ == alone.new_column_names_
        assert pooled.new_column_dtypes_ == alone.new_column_dtypes_
        assert pooled.new_column_as_json_objects_ == alone.new_column_as_json_objects_
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_task_error_passes_through_and_pool_is_shut_down(method, data, monkeypatch):
    X, names, dtypes = data
    monkeypatch.setattr(velkari, "multiprocessing", multiprocessing.get_context(method))
    # a function the workers can import by name under both start methods; it refuses one-dimensional input
    t = velkari.ZAV(np.linalg.cholesky, "chol", ["numeric"], tgraph=SearchGraph(multiprocessing=True))
    t.fit(X, None, names, dtypes)
    with pytest.raises(np.linalg.LinAlgError, match="1-dimensional"):
        t.transform(X, n_jobs=2)
    assert multiprocessing.active_children() == []
    assert not hasattr(t, "new_column_names_")


def test_pool_without_candidates(data):
    X, names, _ = data
    t = velkari.ZAV(np.sqrt, "sqrt", ["int64"], tgraph=SearchGraph(multiprocessing=True))
    t.fit(X, None, names, ["float64"] * 3)
    assert t.transform(X) is X and t.new_column_names_ == []


def test_estimator_protocol_of_every_applier(data):
    import copy
    import pickle

    from sklearn.base import clone

    X, names, dtypes = data
    for t in (*appliers(SearchGraph()), velkari.Zobr(np.add, "sum", 2, [["numeric"]] * 2, [[], []]),
              velkari.VUP(velkari.PCA(n_components=1), "pca")):
        params = t.get_params()
        twin = clone(t)
        assert type(twin) is type(t) and twin.get_params().keys() == params.keys()
        assert twin.uid != t.uid
        t.fit(X[:, :2] + 10, None, names[:2], dtypes[:2])
        for other in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
            assert other.transform(X[:, :2] + 10).tobytes() == t.transform(X[:, :2] + 10).tobytes()
        with pytest.raises(NotImplementedError):
            t.set_params(name="x")


def test_assertions_are_skipped_under_optimisation():
    import subprocess
    import sys

    code = (
        "import numpy as np\n"
        "from kestrix_libs.ormisk.transforms.velkari import ZAV\n"
        "t = ZAV(np.sqrt, 'sqrt', ['numeric']).fit(np.ones((2, 1)), None, ['a'], ['float64'])\n"
        "try:\n"
        "    t.transform([[1.0], [4.0]])\n"
        "except AssertionError:\n"
        "    print('assert')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__)\n"
    )
    ran = [subprocess.run([sys.executable, *flag, "-c", code], capture_output=True, text=True).stdout.strip()
           for flag in ([], ["-O"])]
    assert ran == ["assert", "TypeError"]  # a list cannot take X[:, c]
