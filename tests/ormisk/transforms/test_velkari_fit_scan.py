"""fit's column scan in one pass (an exact ZAV or QIR without constraints)
against the per-column scan a subclass takes: the same candidates for every
kind of tag and dtype list, and the per-column scan wherever the module's
own code is not all that would run."""
import numpy as np
import pytest
from checks import road_taken
from search_graph import SearchGraph

from kestrix_libs.ormisk.transforms import velkari


class ColumnZAV(velkari.ZAV):
    """The per-column scan (the one-pass scan serves the exact class only)."""


class ColumnQIR(velkari.QIR):
    pass


X = np.arange(30, dtype=float).reshape(5, 6) + 1
NAMES = list("abcdef")
DTYPES = [
    ["float64"] * 6,
    [np.dtype("float64"), "int64", np.dtype("int32"), "object", "float32", np.dtype("<U3")],
    ["category", "bool", "uint8", "datetime64[ns]", "float16", "int8"],
    ["float64", "int64", "object", "float64", "int64", "float64", "float64"],  # one more than X has
]
TAGS = [["numeric"], ["float"], ["int", "float32"], ["integer"], ["object", "bool"], [], ("float", "int64")]


def zav(cls, tags, **kw):
    return cls(np.sqrt, "sqrt", tags, **kw)


def qir(cls, tags, **kw):
    return cls(np.subtract, "diff", tags, [], ["float"], [], **kw)


@pytest.mark.parametrize("dtypes", DTYPES)
@pytest.mark.parametrize("tags", TAGS)
def test_one_pass_scan_finds_what_the_column_scan_finds(dtypes, tags):
    for make, attr in ((zav, "colids_"), (qir, "colid_pairs_")):
        with road_taken(velkari, "one pass scan"):
            fast = make(velkari.ZAV if make is zav else velkari.QIR, tags).fit(X, None, NAMES, dtypes)
        with road_taken(velkari, "one pass scan", taken=False):
            slow = make(ColumnZAV if make is zav else ColumnQIR, tags).fit(X, None, NAMES, dtypes)
        assert getattr(fast, attr) == getattr(slow, attr)
        assert all(type(c) is (int if make is zav else tuple) for c in getattr(fast, attr))
        desc = fast.get_candidates_space_descriptor(X, NAMES, dtypes)
        assert desc.get_size() == slow.get_candidates_space_descriptor(X, NAMES, dtypes).get_size()


class Loud:
    """A dtype entry whose text is made by the caller's own code."""

    calls = 0

    def __str__(self):
        Loud.calls += 1
        return "float64"


@pytest.mark.parametrize("case", ["constraint", "loud dtype", "tuple of names", "generator tags", "short dtypes"])
def test_the_column_scan_runs_where_caller_code_would(case):
    dtypes, names, tags, fcs = ["float64"] * 6, list(NAMES), ["numeric"], []
    seen = []
    if case == "constraint":
        fcs = [lambda c: seen.append(len(c)) or True]
    elif case == "loud dtype":
        dtypes[2] = Loud()
    elif case == "tuple of names":
        names = tuple(names)
    elif case == "generator tags":
        tags = (t for t in ["numeric"])  # used up by the first column, as the column scan reads it
    elif case == "short dtypes":
        dtypes = dtypes[:3]
    Loud.calls = 0
    fast = velkari.ZAV(np.sqrt, "sqrt", tags, fcs)
    want = None
    try:
        want = ColumnZAV(np.sqrt, "sqrt", list(tags) if case != "generator tags" else (t for t in ["numeric"]),
                         fcs).get_candidates(X, names, dtypes)
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e)):
            fast.get_candidates(X, names, dtypes)
        return
    loud_before = Loud.calls
    assert fast.get_candidates(X, names, dtypes) == want
    if case == "constraint":
        assert len(seen) == 2 * 6 * 2  # each scan calls the constraint on every column, both objects twice
    if case == "loud dtype":
        assert Loud.calls == 2 * loud_before


def test_rebound_resolution_is_followed(monkeypatch):
    t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"])
    assert t.fit(X, None, NAMES, ["float64"] * 6).colids_ == list(range(6))
    monkeypatch.setattr(velkari.Vortane, "NumericDataTypes", staticmethod(lambda: ["int64"]))
    assert t.fit(X, None, NAMES, ["float64"] * 5 + ["int64"]).colids_ == [5]
    monkeypatch.undo()
    monkeypatch.setattr(velkari, "resolve_basic_datatypes", lambda tags: ["float64"])
    assert t.fit(X, None, NAMES, ["int64"] * 5 + ["float64"]).colids_ == [5]


def test_cached_constraints_and_limits_keep_their_road():
    g = SearchGraph(3)
    t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"], tgraph=g).fit(X, None, NAMES, ["float64"] * 6)
    s = ColumnZAV(np.sqrt, "sqrt", ["numeric"], tgraph=SearchGraph(3)).fit(X, None, NAMES, ["float64"] * 6)
    assert t.colids_ == s.colids_ and len(t.colids_) == 3


class LoopDescriptor(velkari.CandidatesSpaceDescriptor):
    """Decoded one candidate at a time (the batch serves the exact class only)."""


@pytest.mark.parametrize("dims", [
    [list(range(300))],
    [list(range(60)), list(range(60))],
    [[3, 1, 2, 9, 9], [2, 3, 9, 40], [1, 9, 3, 7]],
    [[5, 6], [5, 6]],
])
def test_drawn_candidates_decoded_at_once_equal_the_loop(dims):
    spaces = velkari.CandidatesSpaceDescriptor(), LoopDescriptor()
    for space in spaces:
        for d in dims:
            space.add_dimension_spec(d)
    size = spaces[0].get_size()
    for limit in sorted({1, min(7, int(size) - 1), int(size) - 1}):
        # fresh objects draw alike: their generators start from the same seed
        drawn = []
        for s in spaces:
            with road_taken(velkari, "candidates at", taken=s is spaces[0]):
                drawn.append(velkari.ZAV(np.sqrt).reduce_count_of_candidates_from_search_space_descriptor(s, limit))
        assert drawn[0] == drawn[1] and len(drawn[0]) == limit
        assert [type(c) for c in drawn[0]] == [type(c) for c in drawn[1]]


@pytest.mark.parametrize("names", [list(NAMES), ["a", 1, None, "d", 2.5, ("t",)], tuple(NAMES)])
def test_input_lineage_made_at_fit(names, monkeypatch):
    with road_taken(velkari, "input lineage", taken=type(names) is list and all(type(n) is str for n in names)):
        t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, ["float64"] * 6)
    want = [velkari.Vortane.get_json_for_name(n) for n in names]
    assert t.col_as_json_objects_ == want and type(t.col_as_json_objects_) is list
    assert [list(d) for d in t.col_as_json_objects_] == [list(d) for d in want]
    assert len({id(d) for d in t.col_as_json_objects_}) == len(names)  # one new dict per name
    monkeypatch.setattr(velkari, "JSON_TYPE_FEATURE_VALUE", "input")
    t.fit(X, None, names, ["float64"] * 6)
    assert all(d["type"] == "input" for d in t.col_as_json_objects_)
    monkeypatch.setattr(velkari.Vortane, "get_json_for_name", staticmethod(lambda n: {"n": n}))
    t.fit(X, None, names, ["float64"] * 6)
    assert t.col_as_json_objects_ == [{"n": n} for n in names]
