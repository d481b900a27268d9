"""QuimbalTransformer: the caller's own object comes back."""
import numpy as np
import pytest
import scipy.sparse as sp

from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer


def test_takes_no_parameters():
    assert QuimbalTransformer().get_params() == {}
    assert vars(QuimbalTransformer()) == {}
    with pytest.raises(TypeError):
        QuimbalTransformer(1)
    with pytest.raises(TypeError):
        QuimbalTransformer(activate_flag=True)


@pytest.mark.parametrize("X", [
    np.array([[1.0, np.nan], [2.0, 3.0]]),
    np.array([[1, 2]], dtype=np.int8),
    np.array([["a", None]], dtype=object),
    sp.csr_matrix(np.eye(3)),
], ids=["float-nan", "int8", "object", "sparse"])
def test_transform_returns_the_input_itself(X):
    est = QuimbalTransformer()
    assert est.transform(X) is X
    assert est.fit_transform(X) is X
    assert est.n_features_in_ == X.shape[1]
