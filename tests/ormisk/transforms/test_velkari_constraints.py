import numpy as np
import pytest
from search_graph import SearchGraph

from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.utils import gadrim


class RecordingGraph(SearchGraph):
    def __init__(self):
        super().__init__()
        self.calls = []

    def fcache_contains_key(self, fcname, col_name):
        self.calls.append(("contains", fcname, col_name))
        return super().fcache_contains_key(fcname, col_name)

    def does_col_satisfy_fc(self, fcname, col_name):
        self.calls.append(("get", fcname, col_name))
        return super().does_col_satisfy_fc(fcname, col_name)

    def add_to_fc_cache(self, fcname, col_name, res):
        self.calls.append(("add", fcname, col_name, res))
        super().add_to_fc_cache(fcname, col_name, res)
        return "ignored"


def predicate(name, result, log):
    def fc(dfc):
        log.append(name)
        return result

    fc.__name__ = name
    return fc


def zav(fcs, tgraph=None):
    return velkari.ZAV(np.sqrt, "sqrt", ["numeric"], fcs, tgraph=tgraph)


COL = np.array([1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "results, expected, called",
    [
        ([], True, []),
        ([False, True], False, ["p0"]),
        ([np.False_, True], False, ["p0"]),  # numpy's false rejects too
        ([None, 0, [], np.True_], True, ["p0", "p1", "p2", "p3"]),
        ([True, np.array([False])], True, ["p0", "p1"]),
    ],
)
def test_walk_stops_at_the_first_rejection(results, expected, called):
    log = []
    fcs = [predicate(f"p{i}", r, log) for i, r in enumerate(results)]
    assert zav(fcs).all_fc_satisifed(COL, "a") is expected
    assert log == called


def test_cache_calls_and_sharing_by_name():
    log, g = [], RecordingGraph()
    fcs = [predicate("p0", np.True_, log), predicate("p1", False, log), predicate("p2", True, log)]
    t = zav(fcs, g)
    assert t.all_fc_satisifed(COL, "a") is False
    assert g.calls == [("contains", "p0", "a"), ("add", "p0", "a", np.True_), ("contains", "p1", "a"),
                       ("add", "p1", "a", False)]
    assert type(g.fc_cache[("p0", "a")]) is np.bool_  # stored as returned
    # another column under the same name, another class: answered from the cache
    g.calls.clear()
    q = velkari.QIR(np.add, "sum", ["numeric"], fcs, ["numeric"], [], tgraph=g)
    assert q.all_fc1_satisifed(np.array([-5.0]), dfcname="a") is False
    assert log == ["p0", "p1"]
    assert g.calls == [("contains", "p0", "a"), ("get", "p0", "a"), ("contains", "p1", "a"), ("get", "p1", "a")]
    assert q.all_fc2_satisifed(np.array([-5.0]), "a") is True  # empty list: no call at all
    assert len(g.calls) == 4


def test_held_numpy_false_rejects_and_held_none_does_not():
    g = SearchGraph()
    g.add_to_fc_cache("p0", "a", np.False_)
    g.add_to_fc_cache("p0", "b", None)
    fcs = [predicate("p0", True, [])]
    assert zav(fcs, g).all_fc_satisifed(COL, "a") is False
    assert zav(fcs, g).all_fc_satisifed(COL, "b") is True


def test_registry_predicates_reject_negative_columns():
    t = zav([gadrim.is_positive])
    assert t.all_fc_satisifed(np.array([-1.0, 2.0]), "a") is False
    assert t.all_fc_satisifed(np.array([1.0, 2.0]), "a") is True


@pytest.mark.parametrize(
    "fcs, col, error",
    [(None, COL, TypeError), ([object()], COL, AttributeError), ([np.min], np.array([]), ValueError)],
)
def test_errors_pass_through(fcs, col, error):
    t = zav([])
    t.feat_constraints = fcs
    with pytest.raises(error):
        t.all_fc_satisifed(col, "a")


def test_failing_graph_call_keeps_earlier_results():
    class Failing(SearchGraph):
        def add_to_fc_cache(self, fcname, col_name, res):
            if fcname == "p1":
                raise KeyError("full")
            super().add_to_fc_cache(fcname, col_name, res)

    g = Failing()
    with pytest.raises(KeyError, match="full"):
        zav([predicate("p0", True, []), predicate("p1", True, [])], g).all_fc_satisifed(COL, "a")
    assert g.fc_cache == {("p0", "a"): True}


def test_namestr_lists_names_bound_to_the_object_itself():
    t = zav([])
    obj, equal = [1], [1]
    assert t.namestr(obj, {}) == []
    assert t.namestr(obj, {"x": obj, "y": equal, "z": obj}) == ["x", "z"]
    with pytest.raises(TypeError):
        t.namestr(obj, None)
