import copy
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from search_graph import SearchGraph
from sklearn.base import clone

from kestrix_libs.ormisk.transforms.velkari import TNoOp, Tproxy

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


def test_tnoop_construction():
    t = TNoOp(np.log, "logx", ["numeric"], None)
    assert t.fun is None and t.name == "logx" and t.datatypes == ["numeric"]
    assert t.feat_constraints == [] and t.tgraph is None
    assert re.fullmatch("TNoOp-logx_" + UUID, t.uid) and len(t.uid) == 47
    assert t.long_name == t.uid
    u = TNoOp(np.log, "logx", ["numeric"], None)
    assert u.uid != t.uid and u.feat_constraints is not t.feat_constraints
    assert t.get_params() == {"fun": None, "name": "logx", "datatypes": ["numeric"], "feat_constraints": [],
                              "tgraph": None}
    assert repr(t).startswith("kestrix_libs.ormisk.transforms.velkari.TNoOp(fun = None, name = 'logx'")
    constraints = [np.isfinite]
    assert TNoOp(None, 3, None, constraints).feat_constraints is constraints
    assert TNoOp(None, 3, None, None).uid.startswith("TNoOp-3_")


@pytest.mark.parametrize("df", [np.zeros((2, 2)), pd.DataFrame({"a": [1]}), None])
def test_tnoop_passes_its_input_through(df):
    t = TNoOp(np.log, "logx", ["numeric"], None)
    assert t.transform(df) is df
    assert t.fit(df, None) is t and t.colids_ == []
    assert t.transform(df, n_jobs=8) is df
    with pytest.raises(TypeError):
        t.transform(df, return_new_cols_only=True)


def test_tnoop_with_search_graph_survives_pickling_and_copies():
    g = SearchGraph(max_feature_generate_one_node=5, multiprocessing=True)
    g.add_to_fc_cache("is_positive", "a", True)
    t = TNoOp(np.log, "logx", ["numeric"], None, tgraph=g)
    assert t.tgraph is g
    cloned = clone(t)
    assert type(cloned) is TNoOp and cloned.name == "logx" and cloned.tgraph.fc_cache == g.fc_cache
    for other in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
        assert type(other) is TNoOp and other.uid == t.uid
        assert other.tgraph.does_col_satisfy_fc("is_positive", "a") is True
        assert other.tgraph.max_feature_generate_one_node == 5


class Fitted:
    """A transform fitted elsewhere: identity, transform and new-column lists."""

    def __init__(self, name="sqrt"):
        self.name = name
        self.long_name = f"ZAV-{name}_long"
        self.uid = f"ZAV-{name}_uid"
        self.calls = []

    def get_params(self, deep=True):
        return {"name": self.name}

    def transform(self, X):
        self.calls.append(X)
        self.new_column_names_ = ["sqrt(a)"]
        self.new_column_dtypes_ = [np.float64]
        self.new_column_as_json_objects_ = [{"functionName": "sqrt"}]
        return ("result", X)


def test_tproxy_identity_and_fit():
    t = Fitted()
    p = Tproxy(t)
    assert p.uid == t.long_name and p.long_name == t.long_name and p.name == t.name
    assert p.fit("X", "y", ["a"], ["float64"]) is p and t.calls == []
    assert p.get_params() == {"trobj": t}
    assert repr(p).startswith("kestrix_libs.ormisk.transforms.velkari.Tproxy(trobj=")
    assert not hasattr(p, "new_column_names_")
    t.name = "changed"
    assert p.name == "sqrt"
    with pytest.raises(AttributeError):
        Tproxy(object())
    with pytest.raises(TypeError):
        p.fit("X", "y")


def test_tproxy_transform_shares_the_wrapped_lists():
    t = Fitted()
    outer = Tproxy(Tproxy(t))
    assert outer.uid == t.long_name
    result = outer.transform("X", n_jobs=4)
    assert result == ("result", "X") and t.calls == ["X"]
    inner = outer.trobj
    for name in ("new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"):
        assert getattr(outer, name) is getattr(t, name) and getattr(inner, name) is getattr(t, name)


def test_tproxy_transform_failures():
    class Failing(Fitted):
        def transform(self, X):
            raise KeyError("boom")

    p = Tproxy(Failing())
    with pytest.raises(KeyError, match="boom"):
        p.transform("X")
    assert not hasattr(p, "new_column_names_")

    class Partial(Fitted):
        def transform(self, X):
            self.new_column_names_ = ["n"]
            return X

    p = Tproxy(Partial())
    with pytest.raises(AttributeError):
        p.transform("X")
    assert p.new_column_names_ == ["n"] and not hasattr(p, "new_column_dtypes_")
