import subprocess
import sys
import warnings

import numpy as np
import pytest
from search_graph import SearchGraph
from sklearn.cluster import FeatureAgglomeration
from sklearn.decomposition import PCA, FastICA
from sklearn.kernel_approximation import Nystroem
from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OneHotEncoder, StandardScaler

from kestrix_libs.ormisk.transforms import plavik, quanteth, velkari
from kestrix_libs.utils import gadrim as FC

TB = velkari.TransformBase
NUM, FLT, INT = ["numeric"], ["float"], ["int"]
NC, LT80 = [FC.is_not_categorical], [FC.is_lt80pc_unique_int]

# name, class, first argument (a fresh estimator: its class), tags and constraints as the class stores them
REGISTRY = [
    ("sqrt", "ZAV", np.sqrt, NUM, [FC.is_non_negative, FC.is_not_categorical]),
    ("log", "ZAV", np.log, NUM, [FC.is_positive, FC.is_not_categorical]),
    ("exp", "ZAV", np.exp, NUM, NC),
    ("round", "ZAV", np.rint, NUM, NC),
    ("square", "ZAV", np.square, NUM, NC),
    ("cube", "ZAV", plavik.cube, NUM, NC),
    ("cbrt", "ZAV", np.cbrt, NUM, NC),
    ("tanh", "ZAV", np.tanh, FLT, NC),
    ("sin", "ZAV", np.sin, FLT, NC),
    ("cos", "ZAV", np.cos, FLT, NC),
    ("tan", "ZAV", np.tan, FLT, NC),
    ("abs", "ZAV", np.absolute, NUM, NC),
    ("sigmoid", "ZAV", plavik.sigmoid, NUM, NC),
    ("freq", "TB1", quanteth.Frequency, INT, LT80),
    ("product", "QIR", np.multiply, (NUM, NUM), (NC, NC)),
    ("sum", "QIR", np.add, (NUM, NUM), (NC, NC)),
    ("diff", "QIR", np.subtract, (NUM, NUM), (NC, NC)),
    ("min", "QIR", np.fmin, (NUM, NUM), (NC, NC)),
    ("max", "QIR", np.fmax, (NUM, NUM), (NC, NC)),
    ("divide", "QIR", np.true_divide, (NUM, NUM), (NC, NC)),
    ("onehot", "TB1", OneHotEncoder, INT, [FC.is_categorical, FC.is_positive]),
    ("stdscaler", "TB1", StandardScaler, NUM, NC),
    ("minmaxscaler", "TB1", MinMaxScaler, NUM, NC),
    ("pca", "VUP", PCA, None, None),
    ("ica", "VUP", FastICA, None, None),
    ("nystroem", "VUP", Nystroem, None, None),
    ("featureagglomeration", "VUP", FeatureAgglomeration, None, None),
    ("groupbymean", "Zobr", quanteth.GroupByMean, [INT, NUM], [LT80, NC]),
    ("groupbystd", "Zobr", quanteth.GroupByStd, [INT, NUM], [LT80, NC]),
    ("groupbymin", "Zobr", quanteth.GroupByMin, [INT, NUM], [LT80, NC]),
    ("groupbymax", "Zobr", quanteth.GroupByMax, [INT, NUM], [LT80, NC]),
    ("groupbymedian", "Zobr", quanteth.GroupByMedian, [INT, NUM], [LT80, NC]),
    ("nxor", "Zobr", quanteth.NXOR, [NUM, NUM], [NC, NC]),
    ("binning", "Zobr", KBinsDiscretizer, [NUM], [NC]),
    ("clusterdbscan", "VUP", quanteth.ClusterDBSCAN, None, None),
    ("isoforestanomaly", "VUP", quanteth.IsolationForestAnomaly, None, None),
]
FRESH = {"pca", "ica", "nystroem", "featureagglomeration", "binning"}


def stored(t, kind):
    if kind in ("ZAV", "TB1"):
        return t.datatypes, t.feat_constraints
    if kind == "QIR":
        return (t.datatypes1, t.datatypes2), (t.feat_constraints1, t.feat_constraints2)
    if kind == "Zobr":
        return t.datatypes_list, t.feat_constraints_list
    return None, None


@pytest.mark.parametrize("name, kind, first, tags, constraints", REGISTRY, ids=[r[0] for r in REGISTRY])
def test_each_name_builds_its_configured_object(name, kind, first, tags, constraints):
    g = SearchGraph()
    t = TB.GetTransformObj(name, g, "kept")
    assert type(t) is getattr(velkari, kind) and t.name == name and t.uid.startswith(f"{kind}-{name}_")
    assert t.tgraph is g and t.apply_all == "kept"
    held = t.tans_class if kind in ("TB1", "VUP") else t.fun
    if name in FRESH:
        assert type(held) is first
    else:
        assert held is first
    assert stored(t, kind) == (tags, constraints)
    if kind == "Zobr":
        assert t.arg_count == len(tags)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(0)
    n = 60
    X = np.column_stack([rng.uniform(1, 10, n), rng.normal(size=n), np.tile([1, 2, 3], n // 3),
                         rng.integers(0, 30, n)]).astype(float)
    return X, ["a", "b", "c", "d"], ["float64", "float64", "int64", "int64"]


@pytest.mark.parametrize("name", [r[0] for r in REGISTRY])
def test_each_name_fits_and_transforms_a_small_frame(frame, name):
    X, names, dtypes = frame
    t = TB.GetTransformObj(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t.fit(X, None, names, dtypes)
        out = t.transform(X)
    added = out.shape[1] - X.shape[1]
    assert added >= 1 and out.shape[0] == X.shape[0]
    np.testing.assert_array_equal(out[:, :4], X)
    assert np.isfinite(out).all()
    assert len(t.new_column_names_) == len(t.new_column_dtypes_) == added
    assert len(set(t.new_column_names_)) == added and all(n.startswith(name) for n in t.new_column_names_)


def test_new_estimators_take_the_registry_settings():
    ny = TB.GetTransformObj("nystroem").tans_class
    assert ny.get_params() == {**Nystroem().get_params(), "n_components": 10}
    kb = TB.GetTransformObj("binning").fun
    assert kb.get_params() == {**KBinsDiscretizer().get_params(), "n_bins": 10, "encode": "ordinal",
                               "strategy": "uniform"}
    assert TB.GetTransformObj("pca").tans_class.get_params() == PCA().get_params()


def test_two_calls_share_only_module_level_objects():
    a, b = TB.GetTransformObj("pca"), TB.GetTransformObj("pca")
    assert a is not b and a.tans_class is not b.tans_class
    s, t = TB.GetTransformObj("sqrt"), TB.GetTransformObj("sqrt")
    s.datatypes.append("object")
    s.feat_constraints.clear()
    assert t.datatypes == ["numeric"] and len(t.feat_constraints) == 2 and s.fun is t.fun
    g1, g2 = TB.GetTransformObj("groupbymean"), TB.GetTransformObj("groupbymean")
    assert g1.datatypes_list[0] is not g2.datatypes_list[0]


@pytest.mark.parametrize("name", ["Sqrt", "sqrt ", " sqrt", "SQRT", "unknown", "", b"sqrt", None, 3, "sq\ud800rt"])
def test_other_names_give_none(name):
    with pytest.warns(UserWarning, match="is not a registered transform name; returning None"):
        assert TB.GetTransformObj(name) is None
    with pytest.warns(UserWarning, match="GetTransformObj: trName"):
        assert TB.GetTransformObj(trName=name, apply_all=False) is None


def test_bad_calls():
    with pytest.raises(TypeError):
        TB.GetTransformObj()
    with pytest.raises(TypeError):
        TB.GetTransformObj("sqrt", None, True, 1)
    with pytest.raises(TypeError):
        TB.GetTransformObj("sqrt", graph=None)


def test_extra_transforms_are_imported_at_the_first_call():
    code = ("import sys; import kestrix_libs.ormisk.transforms.velkari as v; "
            "m = 'kestrix_libs.ormisk.transforms.quanteth'; a = m in sys.modules; "
            "v.TransformBase.GetTransformObj('nothing'); print(a, m in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True"]


def test_unimportable_extra_transforms_fail_every_name(monkeypatch):
    monkeypatch.setitem(sys.modules, "kestrix_libs.ormisk.transforms.quanteth", None)
    for name in ("sqrt", "nothing"):
        with pytest.raises(ImportError):
            TB.GetTransformObj(name)
    monkeypatch.delattr(quanteth, "NXOR")
    monkeypatch.setitem(sys.modules, "kestrix_libs.ormisk.transforms.quanteth", quanteth)
    with pytest.raises(ImportError, match="NXOR"):
        TB.GetTransformObj("sqrt")


def test_module_bindings_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(velkari, "StandardScaler", MinMaxScaler)
    assert TB.GetTransformObj("stdscaler").tans_class is MinMaxScaler


class Recorded:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


class WithNew(Recorded):
    def __new__(cls, *args, **kwargs):
        obj = super().__new__(cls)
        obj.new_args = args
        return obj


class ReturnsValue:
    def __init__(self, *args, **kwargs):
        return 1


class SubZAV(velkari.ZAV):
    pass


def as_function(*args, **kwargs):
    return ("called", args, kwargs)


@pytest.mark.parametrize("bound", [Recorded, WithNew, SubZAV, as_function])
def test_rebound_classes_are_called_as_the_interpreter_calls_them(monkeypatch, bound):
    monkeypatch.setattr(velkari, "ZAV", bound)
    g = SearchGraph()
    t = TB.GetTransformObj("sqrt", g, "kept")
    args = (np.sqrt, "sqrt", ["numeric"], [FC.is_non_negative, FC.is_not_categorical])
    if bound is as_function:
        assert t == ("called", args, {"tgraph": g, "apply_all": "kept"})
        return
    assert type(t) is bound
    if bound is SubZAV:
        assert t.fun is np.sqrt and t.tgraph is g and t.apply_all == "kept"
        return
    assert t.args == args and t.kwargs == {"tgraph": g, "apply_all": "kept"}
    if bound is WithNew:
        assert t.new_args == args


def test_an_init_returning_a_value_fails_as_a_class_call_does(monkeypatch):
    with pytest.raises(TypeError) as direct:
        ReturnsValue(1, tgraph=None)
    monkeypatch.setattr(velkari, "TB1", ReturnsValue)
    with pytest.raises(TypeError) as made:
        TB.GetTransformObj("stdscaler")
    assert str(made.value) == str(direct.value)


def test_a_rebound_import_hook_sees_every_call(monkeypatch):
    import builtins
    seen = []
    real = builtins.__import__

    def hook(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hook)
    TB.GetTransformObj("nothing")
    TB.GetTransformObj("sqrt")
    assert seen.count("kestrix_libs.ormisk.transforms.quanteth") == 2
