"""Plumvey: one-hot or ordinal encoding with a warned retry on unknown categories."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder

from kestrix_libs.transformers.exportable import plumvey
from kestrix_libs.transformers.exportable.plumvey import Plumvey

TRAIN = np.array([["a", "x"], ["b", "y"], ["a", "y"]], dtype=object)
UNSEEN = np.array([["c", "x"], ["a", "y"]], dtype=object)


def onehot(handle_unknown="error", **kw):
    return Plumvey("onehot-dense", "auto", np.float64, handle_unknown, **kw)


@pytest.mark.parametrize("encoding, encoder, sparse", [
    ("onehot", OneHotEncoder, True), ("onehot-dense", OneHotEncoder, False),
    ("ordinal", OrdinalEncoder, False), ("OneHot", OrdinalEncoder, False), (None, OrdinalEncoder, False)])
def test_encoding_chooses_the_encoder(encoding, encoder, sparse):
    est = Plumvey(encoding, "auto", np.float32, "ignore")
    assert type(est.encoder) is encoder
    Y = est.fit(TRAIN).transform(TRAIN)
    assert sp.issparse(Y) == sparse and Y.dtype == np.float32
    reference = encoder(**est.encoder.get_params()).fit(TRAIN).transform(TRAIN)
    np.testing.assert_array_equal(Y.toarray() if sparse else Y, reference.toarray() if sparse else reference)
    assert est.categories_found is est.encoder.categories_
    if encoder is OrdinalEncoder:  # its own default for unknown categories, not ours
        assert est.encoder.handle_unknown == "error"


def test_encoding_annotation_and_version_default():
    import inspect
    params = inspect.signature(Plumvey).parameters
    assert params["encoding"].annotation == "Literal['ordinal', 'onehot', 'onehot-dense']"
    assert params["sklearn_version_family"].default is plumvey.global_sklearn_version_family


def test_switched_off_fits_nothing():
    est = onehot(activate_flag=False).fit(TRAIN)
    assert not hasattr(est, "categories_found") and not hasattr(est.encoder, "categories_")
    assert est.n_features_in_ == 2
    assert est.transform(UNSEEN) is UNSEEN


def retry(est, X=UNSEEN):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Y = est.transform(X)
    return Y, [w for w in caught if w.category is Warning]


@pytest.mark.parametrize("versions", [["1", "5", "2"], ["0", "24", "1"]])
def test_unknown_category_warns_and_retries_ignoring_it(monkeypatch, versions):
    monkeypatch.setattr(plumvey, "sklearn_version_list", versions)
    est = onehot().fit(TRAIN)
    Y, caught = retry(est)
    assert [str(w.message) for w in caught] == ["Found unknown categories  in column 0 during transform"]
    expected = OneHotEncoder(sparse_output=False, handle_unknown="ignore").fit(TRAIN).transform(UNSEEN)
    np.testing.assert_array_equal(Y, expected)
    assert est.encoder.handle_unknown == "error"


@pytest.mark.parametrize("versions", [["0", "23"], ["2", "0"]])
def test_other_versions_get_the_very_error(monkeypatch, versions):
    monkeypatch.setattr(plumvey, "sklearn_version_list", versions)
    est = onehot().fit(TRAIN)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"^Found unknown categories \['c'\] in column 0 during transform$"):
            est.transform(UNSEEN)


def test_other_value_errors_pass_unchanged():
    with pytest.raises(NotFittedError):
        onehot().transform(TRAIN)


@pytest.mark.parametrize("category, reworded", [
    ("[x]", "Found unknown categories  in column 0 during transform"),
    ("a]b[", "Found unknown categories  in column 0 during transform"),
])
def test_brackets_inside_categories_are_reworded_without_index_error(category, reworded):
    est = onehot().fit(TRAIN)
    Y, caught = retry(est, np.array([[category, "x"]], dtype=object))
    assert [str(w.message) for w in caught] == [reworded]
    np.testing.assert_array_equal(Y, [[0, 0, 1, 0]])


class Wording(OneHotEncoder):
    """An encoder whose unknown-category message has no bracketed list."""

    def transform(self, X):
        if self.handle_unknown == "error":
            raise ValueError("Found unknown categories somewhere")
        return super().transform(X)


def test_message_without_list_is_kept_whole():
    est = onehot().fit(TRAIN)
    est.encoder = Wording(sparse_output=False).fit(TRAIN)
    Y, caught = retry(est)
    assert [str(w.message) for w in caught] == ["Found unknown categories somewhere"]
    assert Y.shape == (2, 4) and est.encoder.handle_unknown == "error"


class Broken(OneHotEncoder):
    """Fails again on the retry."""

    def transform(self, X):
        if self.handle_unknown == "error":
            raise ValueError("Found unknown categories ['c'] in column 0 during transform")
        raise RuntimeError("retry failed")


def test_failed_retry_restores_the_setting():
    est = onehot().fit(TRAIN)
    est.encoder = Broken().fit(TRAIN)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError, match="retry failed") as info:
            est.transform(UNSEEN)
    assert est.encoder.handle_unknown == "error"
    assert isinstance(info.value.__context__, ValueError)


def test_warning_turned_error_stops_before_the_retry():
    est = onehot().fit(TRAIN)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Warning, match="Found unknown categories  in column 0"):
            est.transform(UNSEEN)
    assert est.encoder.handle_unknown == "error"


def test_ordinal_encoder_is_retried_too():
    est = Plumvey("ordinal", "auto", np.float64, "error").fit(TRAIN)
    Y, caught = retry(est)
    # The unknown value gets code 0 on every release (1.10 leaves it at -1 under "ignore",
    # where the retry asks the encoder for 0), and the encoder's settings come back.
    np.testing.assert_array_equal(Y, [[0, 0], [0, 1]])
    assert len(caught) == 1 and est.encoder.handle_unknown == "error" and est.encoder.unknown_value is None
