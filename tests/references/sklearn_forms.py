"""scikit-learn's calls in the form the installed release (1.5 to 1.9) offers."""
import inspect

from sklearn.base import BaseEstimator
from sklearn.utils import check_array, validation

# check_array's keyword for non-finite values: renamed in 1.6, the old name gone in 1.8.
FINITE = "ensure_all_finite" if "ensure_all_finite" in inspect.signature(check_array).parameters else "force_all_finite"


def check_n_features(estimator, X, reset):
    """The feature-count check: a function from 1.6, BaseEstimator's method before."""
    function = getattr(validation, "_check_n_features", None)
    if function is not None:
        return function(estimator, X, reset=reset)
    return BaseEstimator._check_n_features(estimator, X, reset=reset)
