"""Operators made by the pipeline library run the package's own transformers."""
import numpy as np
import pytest


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 5))
    y = (X[:, 2] + 0.1 * rng.normal(size=60) > 0).astype(int)
    return X, y


def test_zem_operator_selects_and_narrows_names(load_wrapper, data):
    X, y = data
    m = load_wrapper("zem")
    trained = m.ZEM(cols_ids_must_keep=[0], additional_col_count_to_keep=1, ptype="classification").fit(X, y)
    impl = trained.impl()
    impl.set_meta_data({"column_names": list("abcde"), "column_dtypes": ["float64"] * 5})
    out = trained.transform(X)
    np.testing.assert_array_equal(out, X[:, [0, 2]])
    assert impl.get_transform_meta_output() == {"column_names": ["a", "c"], "column_dtypes": ["float64"] * 2}


def test_vyb_operator_with_a_model_class(load_wrapper, data):
    from sklearn.ensemble import RandomForestClassifier

    X, y = data
    m = load_wrapper("vyb")
    trained = m.VYB(cols_ids_must_keep=[], additional_col_count_to_keep=1, ptype="classification",
                    eval_algo=RandomForestClassifier).fit(X, y)
    np.testing.assert_array_equal(trained.transform(X), X[:, [2]])
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'fit'"):
        m.VYB(cols_ids_must_keep=[], additional_col_count_to_keep=1, ptype="classification",
              eval_algo=None).fit(X, y)


@pytest.mark.parametrize("count", [5, 2**63, 10**30])
def test_selector_operators_keep_every_column_for_any_count_past_the_width(load_wrapper, count):
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import RandomForestClassifier

    X, y = load_breast_cancer(return_X_y=True)
    X = X[:, :5]
    names = list("abcde")
    made = [load_wrapper("zem").ZEM(cols_ids_must_keep=[0], additional_col_count_to_keep=count,
                                    ptype="classification"),
            load_wrapper("vyb").VYB(cols_ids_must_keep=[0], additional_col_count_to_keep=count,
                                    ptype="classification", eval_algo=RandomForestClassifier)]
    for op in made:
        trained = op.fit(X, y)
        impl = trained.impl()
        impl.set_meta_data({"column_names": names, "column_dtypes": ["float64"] * 5})
        np.testing.assert_array_equal(trained.transform(X), X)
        assert impl.get_transform_meta_output()["column_names"] == names


def test_qir_operator_adds_pair_columns(load_wrapper, data):
    X, _ = data
    m = load_wrapper("qir")
    impl = m._QIRImpl(fun=np.add, name="sum", datatypes1=["numeric"], feat_constraints1=None,
                      datatypes2=["numeric"], feat_constraints2=None)
    assert impl.fit(X[:, :2], col_names=["p", "q"], col_dtypes=["float64", "float64"]) is impl
    out = impl.transform(X[:, :2])
    assert out.shape[0] == 60 and out.shape[1] > 2
    np.testing.assert_allclose(out[:, :2], X[:, :2])
    with pytest.raises(TypeError):
        m._QIRImpl()


@pytest.mark.parametrize("name, hyperparams, X, expected", [
    ("trumvel", {"dtypes_list": ["float_str", "char_str"], "missing_values_reference_list": None,
                 "activate_flag": True},
     np.array([["1.5", "a"], ["?", "b"]], dtype=object), [[1.5, "a"], [np.nan, "b"]]),
    ("blonvik", {"compress_type": "string", "dtypes_list": ["char_str"], "misslist_list": None,
                 "missing_values_reference_list": None, "activate_flag": True},
     np.array([["a b"], ["?"]], dtype=object), [["ab"], ["?"]]),
    ("oxtarn", {"known_values_list": [["a"]], "filling_values": "other", "missing_values_reference_list": None,
                "filling_values_list": None},
     np.array([["a"], ["z"]], dtype=object), [["a"], ["other"]]),
])
def test_exportable_operators(name, hyperparams, X, expected, load_wrapper):
    m = load_wrapper(name)
    op = getattr(m, {"trumvel": "Trumvel", "blonvik": "Blonvik", "oxtarn": "Oxtarn"}[name])
    out = op(**hyperparams).fit(X).transform(X)
    assert [[("nan" if isinstance(v, float) and np.isnan(v) else v) for v in row] for row in out.tolist()] == \
        [[("nan" if isinstance(v, float) and np.isnan(v) else v) for v in row] for row in expected]


class PairSum:
    def fit(self, X):
        return self

    def transform(self, a, b):
        return np.asarray(a, dtype=float) + np.asarray(b, dtype=float)


def test_yel_operator_adds_pair_columns(load_wrapper):
    import pandas as pd

    m = load_wrapper("yel")
    X = pd.DataFrame(np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]))
    trained = m.YEL(tans_class=PairSum, name="sum", datatypes1=["numeric"], feat_constraints1=[],
                    datatypes2=["numeric"], feat_constraints2=[]).fit(X)
    out = trained.transform(X)
    assert isinstance(out, pd.DataFrame) and list(out.columns[:2]) == [0, 1] and out.shape[1] > 2
    np.testing.assert_allclose(out.iloc[:, 2], X[0] + X[1])


@pytest.fixture
def texts():
    words = ["alpha beta gamma delta", "beta gamma delta epsilon", "gamma delta epsilon zeta",
             "delta epsilon zeta eta"] * 10
    return np.array([[w, float(i)] for i, w in enumerate(words)], dtype=object)


def test_text_operators_add_embedding_columns(load_wrapper, texts):
    from kestrix_libs.transformers import lunvek

    hulvesh, sarneth = load_wrapper("hulvesh"), load_wrapper("sarneth")
    options = {lunvek.LunvekList.word2vec: {"output_dim": 2, "min_count": 1}}
    h = hulvesh.Hulvesh(output_dim=2, min_count=1, text_columns=[0]).fit(texts.copy())
    assert h.transform(texts.copy()).shape == (40, 4)
    s = sarneth.Sarneth(text_processing_options=options, text_columns=[0]).fit(texts.copy())
    assert s.transform(texts.copy()).shape == (40, 4)


@pytest.mark.parametrize("hyperparams, kept", [({"drop_columns": True}, [1]), ({"columns_to_be_deleted": [1]}, [0])])
def test_sarneth_operator_deletes_columns_without_header_names(load_wrapper, texts, hyperparams, kept):
    from kestrix_libs.transformers import lunvek

    options = {lunvek.LunvekList.word2vec: {"output_dim": 2, "min_count": 1}}
    s = load_wrapper("sarneth").Sarneth(text_processing_options=options, text_columns=[0], **hyperparams)
    trained = s.fit(texts.copy())
    out = trained.transform(texts.copy())
    assert out.shape == (40, 3)
    np.testing.assert_array_equal(out[:, :1], texts[:, kept])
    np.testing.assert_array_equal(trained.transform(texts.copy()), out)


def test_sarneth_wrapper_needs_the_options(load_wrapper):
    impl = load_wrapper("sarneth")._SarnethImpl
    with pytest.raises(TypeError, match="text_processing_options"):
        impl()
    inner = impl(text_processing_options={})._wrapped_model
    assert inner.column_headers_list == [] and inner.columns_to_be_deleted == [] and inner.text_columns is None


def test_molvane_operator_takes_a_frame(load_wrapper):
    import pandas as pd

    from kestrix_libs.transformers.date_time import chorvel

    m = load_wrapper("molvane")
    assert m.model_to_be_wrapped is chorvel.Molvane
    frame = pd.DataFrame({"d": [f"2020-01-0{i}" for i in range(1, 8)], "v": np.arange(7.0)})
    w = m._MolvaneImpl(options=["Year", "Month"], column_headers_list=["d", "v"])
    assert w.fit(frame) is w
    out = w.transform(frame)
    assert isinstance(out, np.ndarray) and out.shape == (7, 3)
    assert out[:, 1].tolist() == [2020] * 7 and out[:, 2].tolist() == [1] * 7
    assert m._MolvaneImpl()._wrapped_model.get_params()["options"] is None
