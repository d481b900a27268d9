"""Sarneth: the entry point that cleans the text columns of the caller's
array, fits one generator per option key and appends their columns."""
import copy
import pickle

import numpy as np
import pytest
from checks import wine_texts
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from kestrix_libs.transformers import lunvek as L

WORDS = ["red", "green", "blue", "cyan", "amber", "olive", "plum", "teal", "rose", "sand", "crème", "noir"]
HEADERS = ["id", "text", "n"]
NEW = ["NewTextFeature_0_word2vec(text)_0", "NewTextFeature_1_word2vec(text)_1"]


def frame(rows=120, seed=0):
    rng = np.random.default_rng(seed)
    X = np.empty((rows, 3), dtype=object)
    X[:, 0] = np.arange(rows)
    X[:, 1] = [" ".join(rng.choice(WORDS, 4)) for _ in range(rows)]
    X[:, 2] = np.linspace(0, 1, rows)
    X[5, 1] = np.nan
    return X


def sarneth(**kw):
    kw.setdefault("column_headers_list", list(HEADERS))
    kw.setdefault("text_columns", [1])
    return L.Sarneth({"word2vec": {"output_dim": 2}}, **kw)


def test_constructor_stores_every_keyword_unchanged():
    options, headers, delete = {"word2vec": {}}, ["a"], [0]
    s = L.Sarneth(options, headers, 1, 4, delete, None, False)
    assert s.get_params() == {"text_processing_options": options, "column_headers_list": headers,
                              "drop_columns": 1, "min_num_words": 4, "columns_to_be_deleted": delete,
                              "text_columns": None, "activate_flag": False}
    for name, value in s.get_params().items():
        assert getattr(s, name) is value
    assert s.is_first is True and s.columns_added_flag is False and s.transformer_objs == []
    assert s.transformer_map == {"word2vec": L.Hulvesh}
    assert isinstance(s.text_detector, L.SmallDataTextDetector)
    assert "point of entry" in L.Sarneth.__doc__


def test_clone_pickle_and_copy():
    s = sarneth()
    c = clone(s)
    assert c.get_params().keys() == s.get_params().keys()
    assert c.set_params(drop_columns=True) is c and c.drop_columns is True and s.drop_columns is False
    s.fit(frame())
    for other in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        out = other.transform(frame(30, seed=1))
        assert out.shape == (30, 5)


def test_first_transform_appends_features_and_names():
    X = frame()
    s = sarneth().fit(X)
    assert X[5, 1] == "" and "crème" not in " ".join(X[:, 1])
    gen = s.transformer_objs[0]
    assert isinstance(gen, L.Hulvesh) and gen.output_dim == 2 and gen.drop_columns is False
    assert gen.text_columns == [1]
    out = s.transform(X)
    assert out.shape == (120, 5) and np.isfinite(out[:, 3:].astype(float)).all()
    assert s.column_headers_list == HEADERS + NEW
    assert s.is_first is False and s.columns_added_flag is True
    again = s.transform(frame(40, seed=2))
    assert again.shape == (40, 5) and s.column_headers_list == HEADERS + NEW


def test_drop_columns_true_deletes_the_text_column():
    s = sarneth(drop_columns=True)
    X = frame()
    s.fit(X)
    assert sorted(s.columns_to_be_deleted) == [1]
    out = s.transform(X)
    assert out.shape == (120, 4)
    np.testing.assert_array_equal(out[:, 0], X[:, 0])
    assert s.column_headers_list == ["id", "n"] + NEW


@pytest.mark.parametrize(
    "drop, delete, expected",
    [(1, [0], [0]), (True, None, "text_columns"), (True, [0, 1], [0, 1]), (False, None, None)],
)
def test_columns_to_be_deleted_after_fit(drop, delete, expected):
    s = sarneth(drop_columns=drop, columns_to_be_deleted=delete)
    s.fit(frame())
    if expected == "text_columns":
        assert s.columns_to_be_deleted is s.text_columns
    elif expected is None:
        assert s.columns_to_be_deleted is None
    else:
        assert sorted(s.columns_to_be_deleted) == expected


def test_duplicate_header_names_are_deleted_by_position():
    X = frame()
    s = L.Sarneth({"word2vec": {"output_dim": 2}}, column_headers_list=["a", "b", "a"], text_columns=[1],
                  columns_to_be_deleted=[2])
    s.fit(X)
    out = s.transform(X)
    assert out.shape == (120, 4)
    assert s.column_headers_list == ["a", "b", "NewTextFeature_0_word2vec(b)_0", "NewTextFeature_1_word2vec(b)_1"]
    np.testing.assert_array_equal(out[:, 0], X[:, 0])


def test_activate_flag_false_returns_input_uncleaned():
    s = sarneth(activate_flag=False)
    s.fit(frame())
    assert len(s.transformer_objs) == 1
    X = frame()
    assert s.transform(X) is X and X[5, 1] != X[5, 1] and s.is_first is True


@pytest.mark.parametrize("given", [[], np.array([], dtype=int)])
def test_empty_text_columns_fit_and_transform_do_nothing(given):
    s = sarneth(text_columns=given, columns_to_be_deleted=[0])
    X = frame()
    assert s.fit(X) is s and s.transformer_objs == [] and X[5, 1] != X[5, 1]
    assert s.transform(X) is X and s.is_first is True


def test_fit_twice_uses_the_second_generators():
    s = sarneth()
    s.fit(frame())
    first = s.transformer_objs[0]
    s.fit(frame(seed=3))
    assert len(s.transformer_objs) == 1 and s.transformer_objs[0] is not first
    s.transform(frame())
    assert s.column_headers_list == HEADERS + NEW


def test_failures_of_options_and_order():
    X = frame()
    s = L.Sarneth({"word2vec": {"output_dim": 2}, "nope": {}}, column_headers_list=list(HEADERS), text_columns=[1])
    with pytest.raises(KeyError, match="nope"):
        s.fit(X)
    # the object is left as it was; the caller's X stays cleaned in place
    assert s.transformer_objs == [] and X[5, 1] == ""
    with pytest.raises(TypeError):
        L.Sarneth({"word2vec": None}, text_columns=[1]).fit(frame())
    with pytest.raises(AttributeError):
        L.Sarneth(None, text_columns=[1]).fit(frame())


def test_settings_reach_the_generator_except_other_keys():
    s = L.Sarneth({"word2vec": {"output_dim": 3, "min_count": 2}}, column_headers_list=list(HEADERS),
                  text_columns=[1])
    s.fit(frame())
    gen = s.transformer_objs[0]
    assert (gen.output_dim, gen.min_count) == (3, 5)
    assert gen.column_headers_list is s.column_headers_list


@pytest.mark.parametrize("delete, error", [(None, TypeError), ([9], IndexError), ([1, 9], IndexError),
                                           ([1.5], TypeError)])
def test_a_failed_transform_leaves_the_state_as_it_was(delete, error):
    with pytest.raises(NotFittedError, match="This Sarneth instance is not fitted yet"):
        sarneth(text_columns=None).transform(frame())
    s = sarneth(columns_to_be_deleted=delete)
    s.fit(frame())
    for _ in range(2):  # the second call fails alike instead of skipping the names
        with pytest.raises(error):
            s.transform(frame())
        assert s.is_first is True and s.columns_added_flag is False and s.column_headers_list == HEADERS
    s.columns_to_be_deleted = [0]
    assert s.transform(frame()).shape == (120, 4)
    assert s.column_headers_list == HEADERS[1:] + NEW


@pytest.mark.parametrize("kw, kept", [
    ({"drop_columns": True}, [0, 2]),
    ({"columns_to_be_deleted": [0]}, [1, 2]),
    ({"columns_to_be_deleted": [2, 0]}, [1]),
    ({"columns_to_be_deleted": [-1]}, [0, 1]),
])
def test_deleting_columns_without_header_names(kw, kept):
    # No names given (the operator wrapper's default): the names past the end
    # used to raise IndexError, and a second call then skipped them.
    X = wine_texts()
    s = L.Sarneth({"word2vec": {"output_dim": 3}}, text_columns=[1], **kw).fit(X)
    out = s.transform(X.copy())
    assert out.shape == (178, len(kept) + 3)
    np.testing.assert_array_equal(out[:, :len(kept)], X[:, kept])
    assert s.is_first is False and s.columns_added_flag is True
    names = list(s.column_headers_list)
    np.testing.assert_array_equal(s.transform(X.copy()), out)
    assert s.column_headers_list == names


def test_single_row_and_long_texts():
    X = frame(80)
    X[7, 1] = " ".join(WORDS * 2000)
    s = sarneth().fit(X)
    one = X[:1].copy()
    first = s.transform(one)  # used to raise: the projection was fitted on this one row
    assert first.shape == (1, 5)
    full = s.transform(X)
    assert full.shape == (80, 5)
    np.testing.assert_array_equal(s.transform(one), first)
    np.testing.assert_allclose(first[:, 3:].astype(float), full[:1, 3:].astype(float), rtol=1e-12, atol=1e-15)


def test_training_rows_keep_their_features_after_a_larger_batch():
    X = wine_texts()
    train, test = X[:50], X[50:]
    s = L.Sarneth({"word2vec": {"output_dim": 4}}, column_headers_list=list(HEADERS), text_columns=[1]).fit(train)
    other = copy.deepcopy(s)
    before = s.transform(train.copy())
    test_out = s.transform(test.copy())
    np.testing.assert_array_equal(s.transform(train.copy()), before)
    np.testing.assert_array_equal(other.transform(test.copy()), test_out)
    np.testing.assert_array_equal(other.transform(train.copy()), before)
    assert s.column_headers_list == other.column_headers_list == HEADERS + [
        f"NewTextFeature_{j}_word2vec(text)_{j}" for j in range(4)]
    # Fit on fewer rows than output_dim: the block keeps its width, and the
    # first transform no longer depends on its own size.
    six = train[:6].copy()
    six[:, 1] = ["alcohol_high alcohol_high hue_low"] * 3 + ["hue_low hue_low alcohol_high"] * 3
    few = L.Sarneth({"word2vec": {"output_dim": 8}}, text_columns=[1]).fit(six)
    few_out = few.transform(test.copy())
    assert few_out.shape == (128, 11) and (few_out[:, 9:] == 0).all()
    np.testing.assert_array_equal(few.transform(test.copy()), few_out)


def test_detection_finds_the_text_column():
    X = frame()
    s = L.Sarneth({"word2vec": {"output_dim": 2}}, column_headers_list=list(HEADERS))
    s.fit(X)
    assert s.text_columns.tolist() == [1]
    assert s.transform(X).shape == (120, 5) and s.column_headers_list == HEADERS + NEW


def test_detection_without_text_columns_changes_nothing():
    X = frame()
    X[:, 1] = "short"
    s = L.Sarneth({"word2vec": {"output_dim": 2}}, column_headers_list=list(HEADERS), columns_to_be_deleted=[0])
    assert s.fit(X) is s and s.transformer_objs == [] and len(s.text_columns) == 0
    assert s.columns_to_be_deleted == [0]
    assert s.transform(X) is X and s.is_first is True
    assert s.fit(X) is s  # a second fit reuses the empty detection


def test_pipeline_predictions_do_not_depend_on_how_the_rows_are_batched():
    # A batch larger than the training data used to refit the projection, so
    # the classifier then read features from another space.
    from sklearn.datasets import load_wine
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline

    X, y = wine_texts(), load_wine().target
    order = np.random.default_rng(0).permutation(len(y))
    X, y = X[order], y[order]
    model = make_pipeline(L.Sarneth({"word2vec": {"output_dim": 4}}, text_columns=[1], drop_columns=True),
                          LogisticRegression(max_iter=2000))
    model.fit(X[:60].copy(), y[:60])
    test = X[60:]
    chunks = np.vstack([model.decision_function(test[i:i + 10].copy()) for i in range(0, len(test), 10)])
    whole = model.decision_function(test.copy())
    np.testing.assert_allclose(whole, chunks, rtol=1e-9, atol=1e-12)
