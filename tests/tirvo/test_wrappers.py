"""Implementation classes: construction, forwarding, and the wrappers' own steps."""
import importlib
import logging

import numpy as np
import pandas as pd
import pytest

# module: (operator, path of the wrapped class's holder, class name, fit takes further keywords)
FREE_KEYWORDS = {
    "zem": ("ZEM", "kestrix_libs.ormisk.transforms.velkari", "ZEM", True),
    "vyb": ("VYB", "kestrix_libs.ormisk.transforms.velkari", "VYB", False),
    "qir": ("QIR", "kestrix_libs.ormisk.transforms.velkari", "QIR", True),
    "pindrel": ("pindrel", "kestrix_libs.transformers.exportable", "pindrel", False),
    "trumvel": ("Trumvel", "kestrix_libs.transformers.exportable", "Trumvel", False),
    "blonvik": ("Blonvik", "kestrix_libs.transformers.exportable", "Blonvik", False),
    "oxtarn": ("Oxtarn", "kestrix_libs.transformers.exportable", "Oxtarn", False),
    "molvane": ("Molvane", "kestrix_libs.tirvo.molvane", "model_to_be_wrapped", False),
}


@pytest.fixture
def swap(monkeypatch, load_wrapper, recorder):
    """The wrapper module with its wrapped class replaced by the recorder."""

    def make(name, op=None, holder=None, attr=None):
        m = load_wrapper(name)
        if holder is None:
            op, holder, attr, _ = FREE_KEYWORDS[name]
        monkeypatch.setattr(importlib.import_module(holder), attr, recorder)
        return m, getattr(m, f"_{op}Impl")

    return make


@pytest.mark.parametrize("name", list(FREE_KEYWORDS))
def test_keywords_pass_unchanged_and_calls_forward(name, swap, recorder):
    m, impl = swap(name)
    given = {"alpha": [1], "beta": None}
    w = impl(**given)
    made = recorder.made[-1]
    assert w._wrapped_model is made and made.args == () and made.kwargs == given
    assert made.kwargs["alpha"] is given["alpha"]
    impl()
    assert recorder.made[-1].kwargs == {}  # nothing defaulted
    with pytest.raises(TypeError):
        impl([1])

    X, y = np.zeros((2, 2)), np.array([0, 1])
    assert w.fit(X) is w and made.calls[-1] == ("fit", (X, None), {})
    assert w.fit(X=X, y=y) is w and made.calls[-1][1][1] is y
    with pytest.raises(TypeError):
        w.fit(X, y, y)
    if not FREE_KEYWORDS[name][3]:
        with pytest.raises(TypeError, match="unexpected keyword"):
            w.fit(X, y, sample_weight=1)
        assert made.calls[-1][2] == {}
    if name != "pindrel":  # pindrel attaches a schema to arrays only; the recorder returns neither
        assert w.transform(X) is made.result and made.calls[-1] == ("transform", (X,), {})


def test_zem_fit_drops_further_keywords_qir_hands_them_on(swap, recorder):
    _, zem = swap("zem")
    w = zem()
    w.fit("X", "y", col_names=["a"])
    assert recorder.made[-1].calls[-1] == ("fit", ("X", "y"), {})
    _, qir = swap("qir")
    w = qir()
    w.fit("X", col_names=["a"], col_dtypes=["float64"])
    assert recorder.made[-1].calls[-1] == ("fit", ("X", None), {"col_names": ["a"], "col_dtypes": ["float64"]})


def test_class_is_looked_up_at_each_construction(swap, recorder, monkeypatch):
    m, impl = swap("trumvel")
    import kestrix_libs.transformers.exportable as pkg

    assert type(impl()._wrapped_model) is recorder

    class Other(recorder):
        pass

    monkeypatch.setattr(pkg, "Trumvel", Other)
    assert type(impl()._wrapped_model) is Other
    assert m.Trumvel._impl is impl  # the module name holds the operator


# --- meta-data step of the two selectors -------------------------------------------------------

class Selector:
    """Keeps the columns in `keep`; transform returns a new array."""

    def __init__(self, **kw):
        self.keep = kw.get("keep", [1, 3])

    def fit(self, X, y):
        self.cols_to_keep_final_ = self.keep

    def transform(self, X):
        if not hasattr(self, "cols_to_keep_final_"):
            raise AttributeError("not fitted")
        return np.asarray(X)[:, self.cols_to_keep_final_]


@pytest.fixture(params=["zem", "vyb"])
def selector(request, swap):
    m, impl = swap(request.param, request.param.upper(), "kestrix_libs.ormisk.transforms.velkari",
                   request.param.upper())
    import kestrix_libs.ormisk.transforms.velkari as velkari

    setattr(velkari, request.param.upper(), Selector)
    return impl


X4 = np.arange(8.0).reshape(2, 4)


def test_meta_data_set_and_read(selector):
    w = selector()
    assert w.get_transform_meta_output() == {}
    w.set_meta_data({"column_dtypes": ["f"] * 4, "other": 1})
    assert list(w.get_transform_meta_output()) == ["column_dtypes"]
    names = ["a", "b", "c", "d"]
    w.set_meta_data({})
    w.set_meta_data({"column_names": names})
    out = w.get_transform_meta_output()
    assert list(out) == ["column_names", "column_dtypes"] and out["column_names"] is names


@pytest.mark.parametrize("keep, names, expected", [
    ([1, 3], ["a", "b", "c", "d"], ["b", "d"]),
    ([0, 1], ("a", "b", "c", "d"), ["a", "b"]),                 # a tuple comes back as a list
    ([1, 3], np.array(["a", "b", "c", "d"]), ["b", "d"]),
    ([-1, 1], ["a", "b", "c", "d"], ["d", "b"]),               # narrowed again from the given list
    ([2, 3], ["a", "b", "c", "d"], ["c", "d"]),                # the narrowed list is shorter than a kept position
])
def test_transform_narrows_from_the_given_lists_every_time(selector, keep, names, expected):
    w = selector(keep=keep)
    w.fit(X4, None)
    w.set_meta_data({"column_names": names, "column_dtypes": [f"t{i}" for i in range(4)]})
    result = w.transform(X4)
    np.testing.assert_array_equal(result, X4[:, keep])
    for _ in range(2):
        out = w.get_transform_meta_output()
        assert out["column_names"] == expected and type(out["column_names"]) is list
        assert out["column_dtypes"] == [f"t{i % 4}" for i in keep]
        w.transform(X4)


def test_failed_narrowing_keeps_the_lists_and_warns(selector, caplog):
    w = selector(keep=[1, 3])
    w.fit(X4, None)
    names, dtypes = ["a", "b"], ["x", "y", "z", "w"]
    w.set_meta_data({"column_names": names, "column_dtypes": dtypes})
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        result = w.transform(X4)
    np.testing.assert_array_equal(result, X4[:, [1, 3]])
    out = w.get_transform_meta_output()
    assert out["column_names"] is names and out["column_dtypes"] is dtypes
    assert [r.levelname for r in caplog.records] == ["WARNING"] and "IndexError" in caplog.records[0].getMessage()


def test_transform_before_fit_propagates_and_changes_nothing(selector):
    w = selector()
    names = ["a", "b", "c", "d"]
    w.set_meta_data({"column_names": names})
    with pytest.raises(AttributeError, match="not fitted"):
        w.transform(X4)
    assert w.get_transform_meta_output()["column_names"] is names


def test_names_put_in_place_by_the_caller_are_narrowed_as_they_are(selector):
    w = selector(keep=[0, 1])
    w.fit(X4, None)
    w.set_meta_data({"column_names": ["a", "b", "c", "d"]})
    w.column_names = ["p", "q", "r"]
    w.transform(X4)
    assert w.get_transform_meta_output()["column_names"] == ["p", "q"]


def test_only_exception_subclasses_are_swallowed(selector):
    class Stop(BaseException):
        pass

    class Names(list):
        def __getitem__(self, i):
            raise Stop

    w = selector()
    w.fit(X4, None)
    w.set_meta_data({"column_names": Names("abcd")})
    with pytest.raises(Stop):
        w.transform(X4)


# --- pindrel: output schema --------------------------------------------------------------------

@pytest.fixture
def pindrel(load_wrapper):
    import tirvo.datasets.data_schemas as ds

    m = load_wrapper("pindrel")
    ds.calls.clear()
    return m._pindrelImpl, ds


@pytest.mark.parametrize("flag, active", [(True, True), (1, True), (False, False), (None, False), (0, False),
                                          ("", False)])
def test_pindrel_transform_schema(pindrel, flag, active):
    impl, _ = pindrel
    w = impl(activate_flag=flag)
    s = {"type": "array"}
    expected = {"type": "array", "items": {"type": "array", "items": {"type": "number"}}}
    if active:
        a, b = w.transform_schema(s), w.transform_schema(s)
        assert a == expected and a is not b
    else:
        assert w.transform_schema(s) is s


def test_pindrel_transform_attaches_the_schema(pindrel):
    impl, ds = pindrel
    X = np.array([[0.5, 1.0]])
    on = impl(activate_flag=True).fit(X)
    out = on.transform(X)
    assert out.dtype == np.float32 and out.json_schema["items"]["items"] == {"type": "number"}
    assert [c[0] for c in ds.calls] == ["to_schema", "add_schema"] and ds.calls[0][1] is X
    assert ds.calls[1][3] is True  # recalc



def test_pindrel_switched_off_attaches_the_input_schema(pindrel, monkeypatch):
    impl, ds = pindrel
    s_X, attached = {"type": "array"}, object()
    monkeypatch.setattr(ds, "to_schema", lambda data: s_X)
    monkeypatch.setattr(ds, "add_schema", lambda obj, schema, recalc=False: (attached, obj, schema, recalc))
    frame = pd.DataFrame(np.array([[0.5, 1.0]]))
    result = impl(activate_flag=False).transform(frame)
    assert result[0] is attached and result[1] is frame and result[2] is s_X and result[3] is True


def test_pindrel_passes_other_results_and_needs_the_flag(pindrel, monkeypatch):
    impl, ds = pindrel
    import kestrix_libs.transformers.exportable as pkg

    class ToList:
        def __init__(self, **kw):
            pass

        def transform(self, X):
            return [1, 2]

    monkeypatch.setattr(pkg, "pindrel", ToList)
    assert impl(activate_flag=True).transform(np.zeros(2)) == [1, 2] and ds.calls == []
    monkeypatch.undo()
    w = impl()
    assert w._hyperparams == {}
    with pytest.raises(KeyError, match="activate_flag"):
        w.transform(np.zeros((1, 2)))


# --- Molvane: frames become arrays -------------------------------------------------------------

def test_molvane_hands_frame_values_on(swap, recorder, load_wrapper):
    m, impl = swap("molvane")
    w = impl(options=None)
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    target = pd.Series([0, 1])
    arr = np.zeros((2, 1))
    w.fit(frame, target)
    fitted = recorder.made[-1].calls[-1][1]
    assert isinstance(fitted[0], np.ndarray) and fitted[0].tolist() == [[1.0], [2.0]] and fitted[1] is target
    w.transform(arr)
    assert recorder.made[-1].calls[-1][1][0] is arr


# --- Hulvesh and Sarneth: list keywords filled in on a copy ------------------------------------

FILLED = {"hulvesh": ("Hulvesh", {"column_headers_list": list, "text_processing_options": dict}, "text_columns"),
          "sarneth": ("Sarneth", {"column_headers_list": list, "columns_to_be_deleted": list}, "text_columns")}


@pytest.mark.parametrize("name", list(FILLED))
def test_text_wrappers_fill_in_new_empty_values(name, swap, recorder):
    op, filled, passed = FILLED[name]
    m, impl = swap(name, op, "kestrix_libs.transformers.lunvek", op)
    given = {}
    a, b = impl(**given), impl(**{k: None for k in filled}, **{passed: None})
    assert given == {}
    ka, kb = recorder.made[0].kwargs, recorder.made[1].kwargs
    assert ka == {k: t() for k, t in filled.items()}
    assert kb[passed] is None and all(kb[k] == t() for k, t in filled.items())
    assert all(ka[k] is not kb[k] for k in filled)
    headers = ["h"]
    impl(column_headers_list=headers)
    assert recorder.made[-1].kwargs["column_headers_list"] is headers
    X = np.zeros((1, 1))
    assert a.fit(X) is a and recorder.made[0].calls[-1] == ("fit", (X, None), {})
    assert a.transform(X) is recorder.made[0].result
    with pytest.raises(TypeError):
        a.fit(X, None, foo=1)


# --- YEL: declared parameters ------------------------------------------------------------------

def test_yel_declares_its_parameters(swap, recorder):
    m, impl = swap("yel", "YEL", "kestrix_libs.ormisk.transforms.velkari", "YEL")
    w = impl(object, "pair", ["numeric"], [], ["float"], None)
    assert list(w._hyperparams.items()) == [
        ("tans_class", object), ("name", "pair"), ("datatypes1", ["numeric"]), ("feat_constraints1", []),
        ("datatypes2", ["float"]), ("feat_constraints2", None), ("tgraph", None), ("apply_all", True)]
    assert recorder.made[-1].kwargs == w._hyperparams and recorder.made[-1].args == ()
    for bad in [dict(), dict(extra=1)]:
        with pytest.raises(TypeError):
            impl(object, "p", [], [], [], [], **bad) if bad else impl(object, "p")
    n = len(recorder.made)
    with pytest.raises(TypeError):
        impl(object, "p", [], [], [], [], None, True, 9)
    assert len(recorder.made) == n
    assert w.fit("X") is w and recorder.made[0].calls[-1] == ("fit", ("X", None), {})
    with pytest.raises(TypeError):
        w.fit("X", None, n_jobs=2)
