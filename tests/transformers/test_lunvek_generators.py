"""SmallDataSarneth (the generator loop, naming and numbering) and Hulvesh
(word2vec per text column, mean word vectors, PCA fitted at fit on a bounded
sample). Embeddings train with four workers, so no test asserts vectors
that depend on training; exact checks use the model's own table."""
import copy
import inspect
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest
from checks import wine_texts
from sklearn.base import clone

from kestrix_libs.transformers import lunvek as L

WORDS = ["red", "green", "blue", "cyan", "amber", "olive", "plum", "teal", "rose", "sand", "crème", "noir"]


def sentences(rows, seed=0, k=4):
    # One draw for all rows: the words rng.choice(WORDS, k) drew row by row
    # (seven seconds of Python calls for the largest columns).
    rng = np.random.default_rng(seed)
    words = np.array(WORDS)[rng.integers(0, len(WORDS), (rows, k))]
    return np.array([" ".join(r) for r in words.tolist()], dtype=object)


def frame(rows=120, seed=0):
    X = np.empty((rows, 3), dtype=object)
    X[:, 0] = np.arange(rows)
    X[:, 1] = sentences(rows, seed)
    X[:, 2] = np.linspace(0, 1, rows)
    return X


class Identity:
    def transform(self, X):
        return X


def embeddings(h, index, column):
    """The mean word vectors generate_feature projects, read through a copy
    whose projection passes them on unchanged."""
    raw = copy.deepcopy(h)
    raw.output_dim = 50
    raw.truncated_svd[index] = Identity()
    return raw.generate_feature(index, column)


class Blocks(L.SmallDataSarneth):
    """A generator whose feature block is the column index repeated."""

    def __init__(self, width=3, headers=None, text_columns=None, drop_columns=False):
        super().__init__("word2vec")
        self.width = width
        self.column_headers_list = headers
        self.text_columns = text_columns
        self.drop_columns = drop_columns

    def generate_feature(self, index, column):
        return np.full((len(column), self.width), float(index))


# --- the generator base ---------------------------------------------------------


def test_base_properties():
    g = Blocks()
    g.column_headers_list = None
    assert g.column_headers_list == []
    headers = ["a"]
    g.column_headers_list = headers
    assert g.column_headers_list is headers
    assert g.columns_added_flag is False
    g.text_columns = [1]
    assert g.columns_added_flag is True
    g.text_columns = None
    assert g.columns_added_flag is True and g.text_columns is None


def test_base_properties_unset_and_abstract_feature():
    g = L.SmallDataSarneth("word2vec")
    assert (g.drop_columns, g.transformer_name, g.additional_columns, g.first_time) == (False, "word2vec", {}, True)
    with pytest.raises(AttributeError):
        g.text_columns
    g.column_headers_list = ["a"]
    g.text_columns = [0]
    with pytest.raises(NotImplementedError, match="Please Implement this method"):
        g.transform(np.zeros((2, 1)))
    assert L.SmallDataSarneth.__doc__ == "Every text transformer must extend from this class."


@pytest.mark.parametrize(
    "drop, shape, numbers",
    [(False, (5, 7), [0, 1, 2]), (True, (5, 6), [3, 4, 5])],
)
def test_base_transform_names_and_numbers(drop, shape, numbers):
    X = np.arange(20.0).reshape(5, 4)
    g = Blocks(headers=["a", "b", "t", "c"], text_columns=[2], drop_columns=drop)
    out = g.transform(X)
    assert out.shape == shape
    assert g.additional_columns == {"NewTextFeature_2_word2vec(t)": numbers}
    assert g.column_headers_list == ["a", "b", "t", "c"] + [
        f"NewTextFeature_{x}_word2vec(t)_{x}" for x in numbers]
    kept = [0, 1, 3] if drop else [0, 1, 2, 3]
    np.testing.assert_array_equal(out[:, :len(kept)], X[:, kept])
    assert g.first_time is False
    again = g.transform(X)
    np.testing.assert_array_equal(again, out)
    assert len(g.column_headers_list) == 7


@pytest.mark.parametrize("drop, numbers", [(False, [[0, 1], [2, 3]]), (True, [[2, 3], [4, 5]])])
def test_base_transform_two_text_columns(drop, numbers):
    g = Blocks(width=2, headers=["a", "b", "c", "d"], text_columns=[1, 3], drop_columns=drop)
    g.transform(np.zeros((3, 4)))
    assert g.additional_columns == {"NewTextFeature_1_word2vec(b)": numbers[0],
                                    "NewTextFeature_3_word2vec(d)": numbers[1]}


def test_base_transform_header_fallbacks():
    g = Blocks(width=2, headers=[], text_columns=[2])
    g.transform(np.zeros((3, 4)))
    assert list(g.additional_columns) == ["NewTextFeature_2_word2vec()"]
    assert g.column_headers_list == ["", "NewTextFeature_0_word2vec()_0", "NewTextFeature_1_word2vec()_1"]
    g = Blocks(width=1, headers=["a", "b"], text_columns=[3])
    g.transform(np.zeros((3, 4)))
    assert list(g.additional_columns) == ["NewTextFeature_3_word2vec(a)"]


def test_base_transform_without_text_columns_returns_input():
    X = np.zeros((3, 2))
    g = Blocks(headers=["a", "b"], text_columns=[])
    assert g.transform(X) is X
    assert g.first_time is False and g.column_headers_list == ["a", "b"]


def test_base_transform_failure_leaves_headers():
    g = Blocks(headers=["a", "b"], text_columns=[0, 5])
    with pytest.raises(IndexError):
        g.transform(np.zeros((3, 2)))
    assert list(g.additional_columns) == ["NewTextFeature_0_word2vec(a)"]
    assert g.column_headers_list == ["a", "b"] and g.first_time is True


# --- Hulvesh: construction and estimator protocol --------------------------------------


def test_hulvesh_defaults():
    h = L.Hulvesh()
    assert (h.output_dim, h.svd_num_iter, h.min_count, h.drop_columns, h.activate_flag) == (30, 5, 5, False, True)
    assert h.text_columns is None and h.transformer_name == "word2vec" and h.pca_max_size == 50000
    shared = inspect.signature(L.Hulvesh).parameters["column_headers_list"].default
    assert h.column_headers_list == [] and h.column_headers_list is not shared
    assert h.w2v_models == h.truncated_svd == h.is_svd_fit == h.prev_fit_size == []


def test_hulvesh_options_override_five_settings_only():
    h = L.Hulvesh(output_dim=20, min_count=5,
                  text_processing_options={"output_dim": 10, "svm_num_iter": 7, "min_count": 2, "svd_num_iter": 9})
    assert (h.output_dim, h.svd_num_iter, h.min_count) == (10, 7, 5)
    h = L.Hulvesh(text_processing_options={"column_headers_list": [], "text_columns": [2], "drop_columns": True})
    assert h.column_headers_list == [] and h.text_columns == [2]
    assert h.columns_added_flag is True and h.drop_columns is True
    with pytest.raises(AttributeError):
        L.Hulvesh(text_processing_options=None)


def test_hulvesh_estimator_protocol():
    options = {"output_dim": 3}
    h = L.Hulvesh(output_dim=3, column_headers_list=["id", "text", "n"], text_columns=[1],
                  text_processing_options=options)
    params = h.get_params()
    assert params["text_processing_options"] is options and params["text_columns"] == [1]
    c = clone(h)
    assert c.get_params() == params and c.column_headers_list is not h.column_headers_list
    assert "Hulvesh(" in repr(h)
    h.fit(frame(60))
    for other in (pickle.loads(pickle.dumps(h)), copy.deepcopy(h)):
        assert other.get_params() == h.get_params()
        assert other.transform(frame(20)).shape == (20, 6)


# --- Hulvesh: fitting and features ---------------------------------------------------


def test_hulvesh_fit_transform_shapes_and_state():
    X = frame(150)
    h = L.Hulvesh(output_dim=4, column_headers_list=["id", "text", "n"], text_columns=[1]).fit(X)
    assert len(h.w2v_models) == 1 and h.prev_fit_size == [150] and h.is_svd_fit == [True]
    assert h.truncated_svd[0].n_components == 4 and h.truncated_svd[0].n_samples_ == 150
    out = h.transform(X)
    assert out.shape == (150, 7) and out.dtype == object
    feats = out[:, 3:].astype(float)
    assert np.isfinite(feats).all()
    assert h.prev_fit_size == [150] and h.is_svd_fit == [True]
    assert h.column_headers_list[3:] == [f"NewTextFeature_{j}_word2vec(text)_{j}" for j in range(4)]
    assert h.additional_columns == {"NewTextFeature_1_word2vec(text)": [0, 1, 2, 3]}


def test_hulvesh_detects_text_columns_once():
    X = frame(150)
    h = L.Hulvesh(output_dim=2).fit(X)
    assert h.text_columns.tolist() == [1]
    other = X.copy()
    other[:, 2] = sentences(150, seed=5)
    h.fit(other)
    assert h.text_columns.tolist() == [1]


def test_w2v_for_sentence_is_the_mean_of_held_words():
    h = L.Hulvesh(text_columns=[1]).fit(frame(200))
    wv = h.w2v_models[0].wv
    a, b = "red", "blue"
    got = h.w2v_for_sentence(h.w2v_models[0], [a, a, "unheard-of", b])
    np.testing.assert_array_equal(got, (wv[a].astype(float) + wv[a] + wv[b]) / 3)
    assert got.dtype == np.float64 and got.shape == (50,)
    np.testing.assert_array_equal(h.w2v_for_sentence(h.w2v_models[0], []), np.zeros(50))
    np.testing.assert_array_equal(h.w2v_for_sentence(h.w2v_models[0], [None, -1, "zzz"]), np.zeros(50))


class GenericHulvesh(L.Hulvesh):
    """Its own w2v_for_sentence takes the per-cell route of the generator."""

    def w2v_for_sentence(self, train_w2v, words):
        return super().w2v_for_sentence(train_w2v, words)


ODD_CELLS = ["  red   blue  ", "", "   ", "red\tblue\ncyan", "red\u00a0blue", "red\u3000teal", "crème noir crème",
             "unknown words only", "rose,sand", "plum"]


@pytest.mark.parametrize("as_unicode", [False, True])
def test_native_embedding_equals_the_per_cell_route(as_unicode):
    h = L.Hulvesh(output_dim=3, text_columns=[1]).fit(frame(200))
    g = GenericHulvesh(output_dim=3, text_columns=[1])
    g.__dict__.update(copy.deepcopy(h.__dict__))
    column = np.concatenate([np.array(ODD_CELLS, dtype=object), sentences(150, seed=3)])
    if as_unicode:
        column = column.astype(str)
    np.testing.assert_array_equal(h.generate_feature(0, column), g.generate_feature(0, column))
    np.testing.assert_array_equal(embeddings(h, 0, column), embeddings(g, 0, column))


def test_blank_cells_get_the_zero_vector_before_projection():
    h = L.Hulvesh(output_dim=2, text_columns=[1]).fit(frame(200))
    column = np.array(["", "  ", "red blue"] * 20, dtype=object)
    out = h.generate_feature(0, column)
    np.testing.assert_allclose(out[0], h.truncated_svd[0].transform(np.zeros((1, 50)))[0])
    np.testing.assert_array_equal(out[0], out[1])


@pytest.mark.parametrize("cell", [np.nan, 5, None])
def test_non_string_cells_raise_attribute_error(cell):
    h = L.Hulvesh(output_dim=2, text_columns=[1]).fit(frame(100))
    column = np.array(["red blue"] * 10 + [cell], dtype=object)
    with pytest.raises(AttributeError):
        h.generate_feature(0, column)
    bad = frame(100)
    bad[4, 1] = cell
    with pytest.raises(AttributeError):
        L.Hulvesh(text_columns=[1]).fit(bad)


def test_generate_feature_batches_and_empty_column():
    h = L.Hulvesh(output_dim=2, text_columns=[1]).fit(frame(100))
    out = h.generate_feature(0, sentences(8001, seed=2))
    assert out.shape == (8001, 2) and np.isfinite(out).all()
    np.testing.assert_array_equal(out[8000:], h.generate_feature(0, sentences(8001, seed=2)[8000:]))
    empty = h.generate_feature(0, np.array([], dtype=object))
    assert empty.shape == (0, 2) and h.prev_fit_size == [100] and h.is_svd_fit == [True]


def test_rows_get_the_same_features_whatever_batches_came_before():
    # The projection used to be fitted on the first batch and again on any
    # larger one, so training rows moved after a large test batch.
    X = wine_texts()
    train, test = X[:60], X[60:]
    h = L.Hulvesh(output_dim=5, text_columns=[1]).fit(train)
    other = copy.deepcopy(h)
    a_first = [h.transform(train), h.transform(test), h.transform(train[:3]), h.transform(train)]
    b_first = [other.transform(test), other.transform(train[:3]), other.transform(train)]
    np.testing.assert_array_equal(a_first[0], a_first[3])
    np.testing.assert_array_equal(a_first[0], b_first[2])
    np.testing.assert_array_equal(a_first[1], b_first[0])
    # A smaller batch may round differently in the matrix product, no more.
    np.testing.assert_allclose(a_first[2][:, 3:].astype(float), a_first[0][:3, 3:].astype(float),
                               rtol=1e-12, atol=1e-15)
    # The projection is the PCA of the training rows' mean word vectors.
    from sklearn.decomposition import PCA

    expected = PCA(n_components=5).fit(embeddings(h, 0, train[:, 1])).transform(embeddings(h, 0, test[:, 1]))
    np.testing.assert_allclose(a_first[1][:, 3:].astype(float), expected, rtol=1e-10, atol=1e-12)
    assert h.prev_fit_size == [60] and h.truncated_svd[0].n_samples_ == 60


def test_refit_fits_the_projection_on_the_new_rows_only():
    X = wine_texts()
    h = L.Hulvesh(output_dim=3, text_columns=[1]).fit(X[:150])
    h.transform(X)
    h.fit(X[150:])
    assert h.prev_fit_size == [28] and h.truncated_svd[0].n_samples_ == 28
    from sklearn.decomposition import PCA

    expected = PCA(n_components=3).fit(embeddings(h, 0, X[150:, 1])).transform(embeddings(h, 0, X[:, 1]))
    before_large = h.transform(X[:10])
    np.testing.assert_allclose(h.transform(X)[:, 3:].astype(float), expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(h.transform(X[:10]), before_large)


@pytest.mark.parametrize("rows, components", [(1, 1), (3, 3), (7, 7), (8, 8), (20, 8)])
def test_fewer_fit_rows_than_output_dim_keep_the_block_width(rows, components):
    # A first transform with fewer rows than output_dim used to raise; now fit
    # keeps one component per row and the remaining columns stay zero.
    X = wine_texts()[:rows]
    h = L.Hulvesh(output_dim=8, min_count=1, text_columns=[1]).fit(X)
    assert h.truncated_svd[0].n_components_ == components and h.prev_fit_size == [rows]
    out = h.transform(wine_texts())[:, 3:].astype(float)
    assert out.shape == (178, 8) and np.isfinite(out).all()
    assert (out[:, components:] == 0).all()
    np.testing.assert_allclose(h.transform(X[:1])[:, 3:].astype(float), out[:1], rtol=1e-12, atol=1e-15)


def test_pca_sample_is_bounded_and_seeded():
    h = L.Hulvesh(output_dim=2, text_columns=[0]).fit(sentences(49999, seed=1)[:, None])
    assert h.prev_fit_size == [49999]
    assert h.rng.bit_generator.state == np.random.default_rng(33).bit_generator.state
    column = sentences(60000, seed=2)
    h.fit(column[:, None])
    drawn = np.random.default_rng(33).choice(60000, 50000, replace=False)
    assert h.prev_fit_size == [50000] and h.truncated_svd[0].n_samples_ == 50000
    from sklearn.decomposition import PCA

    expected = PCA(n_components=2).fit(embeddings(h, 0, column[drawn]))
    np.testing.assert_allclose(h.truncated_svd[0].components_, expected.components_, rtol=1e-8, atol=1e-10)
    components = h.truncated_svd[0].components_.copy()
    h.generate_feature(0, sentences(80000, seed=3))
    assert h.prev_fit_size == [50000]
    np.testing.assert_array_equal(h.truncated_svd[0].components_, components)


def test_output_dim_errors():
    with pytest.raises(ValueError):  # above the embedding size: fit says so
        L.Hulvesh(output_dim=60, text_columns=[1]).fit(frame(100))
    h = L.Hulvesh(output_dim=2.5, text_columns=[1]).fit(frame(100))
    assert h.prev_fit_size == [0] and h.is_svd_fit == [False]
    with pytest.raises(TypeError):  # not a count: the block cannot be shaped
        h.generate_feature(0, sentences(100))


def test_generate_feature_before_fit_raises_index_error():
    with pytest.raises(IndexError):
        L.Hulvesh(text_columns=[1]).generate_feature(0, sentences(5))


def test_word2vec_keyword_follows_the_major_version(monkeypatch):
    seen = {}

    real = L.Word2Vec

    def fake(corpus, **kw):
        seen.update(kw)
        return real(corpus, min_count=1, vector_size=50, workers=1)

    monkeypatch.setattr(L, "Word2Vec", fake)
    monkeypatch.setattr(L, "gensim_major_version", 3)
    L.Hulvesh(text_columns=[1], min_count=2).fit(frame(20))
    assert seen == {"min_count": 2, "workers": 4, "size": 50}
    monkeypatch.setattr(L, "gensim_major_version", 4)
    L.Hulvesh(text_columns=[1]).fit(frame(20))
    assert seen["vector_size"] == 50 and seen["workers"] == 4


def piled_vocabulary_case():
    """Run in a process started with KX_HASH_SEED=SEED: a vocabulary whose
    words pile onto the first buckets of the word index under every round
    of the draw, so the index takes its ordered road; the embedding is the
    per-cell route's, word for word."""
    from gensim.models import KeyedVectors

    import hash_reference as hr
    from checks import road_taken

    words = hr.every_round_words(200, int(os.environ["KX_HASH_SEED"]))
    h = L.Hulvesh(output_dim=3, text_columns=[1]).fit(frame(200))
    wv = KeyedVectors(50)
    wv.add_vectors(words, np.random.default_rng(1).normal(size=(len(words), 50)).astype(np.float32))
    h.w2v_models[0].wv = wv
    g = GenericHulvesh(output_dim=3, text_columns=[1])
    g.__dict__.update(copy.deepcopy(h.__dict__))
    rng = np.random.default_rng(2)
    column = np.array([" ".join(rng.choice(words + ["red", "w9999999"], 5)) for _ in range(300)], dtype=object)
    with road_taken(L, "hash overrun"):
        got = embeddings(h, 0, column)
    np.testing.assert_array_equal(got, embeddings(g, 0, column))


def test_a_vocabulary_piled_under_every_round_embeds_as_the_per_cell_route():
    env = dict(os.environ, KX_HASH_SEED="20261215")
    here = pathlib.Path(__file__).parent
    code = (f"import sys; sys.path[:0] = [{str(here)!r}, {str(here.parent / 'references')!r}]\n"
            "import test_lunvek_generators as t; t.piled_vocabulary_case()")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
