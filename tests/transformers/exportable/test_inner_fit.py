"""Refits of the wrapped scikit-learn estimators: parameter values that passed
scikit-learn's check once are not checked again, and nothing else changes."""
import numpy as np
import pytest
import sklearn
import sklearn.base
import sklearn.utils._param_validation
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.utils._param_validation import InvalidParameterError
from checks import outcome, road_taken

from kestrix_libs.transformers.exportable import fennow, nustrel, plumvey, trelland


def refusal(call):
    """The ordinary error a fit raised, as (type, text), or None."""
    return outcome(call)[1]


ROAD = "parameters validated before"
X = np.array([[1.0, np.nan, 2.0], [0.0, 1.0, 2.0], [2.0, 1.0, np.nan], [1.0, 0.0, 0.0]])
CODES = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 0.0], [0.0, 0.0]])

# name: module, wrapper, input, held estimator, its scikit-learn twin, the fitted attribute compared
CASES = {
    "Trelland": (trelland, lambda: trelland.Trelland("mean", np.nan), X, "imputer",
                 lambda: SimpleImputer(strategy="mean"), "statistics_"),
    "Fennow": (fennow, lambda: fennow.Fennow("most_frequent", np.nan), X, "imputer",
               lambda: SimpleImputer(strategy="most_frequent"), "statistics_"),
    "Nustrel": (nustrel, lambda: nustrel.Nustrel(), X, "scaler", lambda: StandardScaler(), "scale_"),
    "Plumvey": (plumvey, lambda: plumvey.Plumvey("onehot-dense", "auto", np.float64, "error"), CODES, "encoder",
                lambda: OneHotEncoder(sparse_output=False), "categories_"),
}


def config_skip():
    return sklearn.get_config()["skip_parameter_validation"]


@pytest.mark.parametrize("name", CASES)
def test_refit_runs_as_a_checked_fit_and_leaves_the_config_alone(name):
    module, make, data, held, twin, attr = CASES[name]
    est = make().fit(data)
    with road_taken(module, ROAD):
        got = est.fit_transform(data)
        est.fit(data)
    assert config_skip() is False
    expected = twin().fit(data)
    np.testing.assert_equal(getattr(getattr(est, held), attr), getattr(expected, attr))
    np.testing.assert_array_equal(got, make().fit(data).transform(data))


# A value the check refuses, set after fits that passed: the refit does what
# scikit-learn's own refit does (a StandardScaler refit checks nothing up to 1.9,
# where only its partial_fit is wrapped by the check, which skips a fitted
# estimator; from 1.10 its fit is wrapped too).
@pytest.mark.parametrize("name, where, param, inner_param, bad", [
    ("Trelland", "imputer", "copy", "copy", "yes"),
    # (keep_empty_features is the wrapper's own from scikit-learn 1.6: it keeps "constant"'s empty columns)
    ("Fennow", "imputer", "add_indicator", "add_indicator", 1),
    ("Nustrel", None, "num_scaler_with_mean", "with_mean", "yes"),
    ("Plumvey", "encoder", "max_categories", "max_categories", -1),
])
def test_a_changed_value_is_checked_as_scikit_learn_checks_it(name, where, param, inner_param, bad):
    module, make, data, _, twin, _ = CASES[name]
    est, plain = make().fit(data), twin().fit(data)
    est.fit(data)
    plain.fit(data)
    setattr(getattr(est, where) if where else est, param, bad)
    setattr(plain, inner_param, bad)
    with road_taken(module, ROAD, False):
        got = outcome(est.fit, data)[1]  # the refusal is the outcome compared
    assert got == outcome(plain.fit, data)[1]
    assert got is None or got[0] is InvalidParameterError
    assert (got is None) == (name == "Nustrel" and not hasattr(StandardScaler.fit, "__wrapped__"))
    assert config_skip() is False


# Values whose check could depend on more than their type and value (numpy
# scalars, str subclasses, containers) are checked at every fit.
@pytest.mark.parametrize("make", [
    lambda: trelland.Trelland("mean", np.float64("nan")),
    lambda: trelland.Trelland(np.str_("mean"), np.nan),
    lambda: fennow.Fennow("constant", np.nan, fill_value=[0]),
], ids=["numpy float", "str subclass", "list"])
def test_values_that_are_not_plain_are_checked_at_every_fit(make):
    est = make()
    module = trelland if isinstance(est, trelland.Trelland) else fennow
    data = X if module is trelland else X[:, :1]
    outcome = []
    for _ in range(2):
        with road_taken(module, ROAD, False):
            try:
                outcome.append(est.fit_transform(data))
            except (ValueError, TypeError) as e:  # the check's or the fit's own refusal, each time
                outcome.append(type(e))
    assert type(outcome[0]) is type(outcome[1])


def test_a_failing_refit_puts_the_config_back():
    est = trelland.Trelland("mean", np.nan).fit(X)
    bad = X.copy()
    bad[0, 0] = np.inf
    with road_taken(trelland, ROAD), pytest.raises(ValueError, match="infinity"):
        est.fit(bad)
    assert config_skip() is False


def test_a_config_that_skips_checks_is_kept():
    est = trelland.Trelland("mean", np.nan).fit(X)
    with sklearn.config_context(skip_parameter_validation=True):
        with road_taken(trelland, ROAD, False):
            est.fit(X)
        assert config_skip() is True
    assert config_skip() is False


def twin_of(name, **params):
    est = CASES[name][4]()
    return est.set_params(**params)


# A value the check refuses, set on a fitted wrapper: a StandardScaler refit
# checks nothing, so the refit's values are not taken as checked, and a new
# wrapper with them is refused as scikit-learn refuses it.
@pytest.mark.parametrize("name, param, inner_param, bad", [
    ("Trelland", "strategy", "strategy", "mode"),
    ("Fennow", "strategy", "strategy", "mode"),
    ("Nustrel", "num_scaler_with_mean", "with_mean", "False"),
    ("Plumvey", "handle_unknown", "handle_unknown", "bogus"),
])
def test_an_unchecked_refit_records_nothing(name, param, inner_param, bad):
    module, make, data, *_ = CASES[name]
    est, plain = make().fit(data), twin_of(name).fit(data)
    est.fit(data)
    plain.fit(data)
    est.set_params(**{param: bad})
    plain.set_params(**{inner_param: bad})
    assert refusal(lambda: est.fit(data)) == refusal(lambda: plain.fit(data))
    fresh = make().set_params(**{param: bad})
    with road_taken(module, ROAD, False):
        got = refusal(lambda: fresh.fit(data))
    assert got == refusal(lambda: twin_of(name, **{inner_param: bad}).fit(data))
    assert got is not None


def refuse_everything(*args, **kwargs):
    raise InvalidParameterError("the check as rebound")


def replace_entry(constraints, key):
    saved = constraints[key]
    constraints[key] = [None]
    return lambda: constraints.__setitem__(key, saved)


def change_list(constraints, key):
    saved = list(constraints[key])
    constraints[key][:] = [None]
    return lambda: constraints[key].__setitem__(slice(None), saved)


def change_options(constraints, key):
    options = next(c.options for c in constraints[key] if hasattr(c, "options"))
    saved = set(options)
    options.clear()
    return lambda: options.update(saved)


def rebind(owner, name):
    def change(constraints, key):
        saved = getattr(owner, name)
        setattr(owner, name, refuse_everything)
        return lambda: setattr(owner, name, saved)
    return change


# The check changed after values passed it: the constraints changed in place,
# or a function of the check rebound (the last one is not what scikit-learn's
# fit calls). Refits and new wrappers give what scikit-learn gives under the
# changed check, and the check as it was takes the road again.
CHANGES = {
    "entry replaced": replace_entry,
    "list changed in place": change_list,
    "options changed in place": change_options,
    "check rebound": rebind(sklearn.base, "validate_parameter_constraints"),
    "make_constraint rebound": rebind(sklearn.utils._param_validation, "make_constraint"),
    "unused name rebound": rebind(sklearn.utils._param_validation, "validate_parameter_constraints"),
}
CHECKED_PARAM = {"Trelland": "strategy", "Fennow": "strategy", "Nustrel": "with_mean", "Plumvey": "handle_unknown"}


@pytest.mark.parametrize("name, change", [(n, c) for n in CASES for c in CHANGES
                                          if (n, c) != ("Nustrel", "options changed in place")])
def test_a_changed_check_is_run_again(name, change):
    module, make, data, *_ = CASES[name]
    est, plain = make().fit(data), twin_of(name).fit(data)
    with road_taken(module, ROAD):
        est.fit(data)
    plain.fit(data)
    undo = CHANGES[change](type(plain)._parameter_constraints, CHECKED_PARAM[name])
    try:
        with road_taken(module, ROAD, False):
            got = refusal(lambda: est.fit(data)), refusal(lambda: make().fit(data))
        expected = refusal(lambda: plain.fit(data)), refusal(lambda: twin_of(name).fit(data))
    finally:
        undo()
    assert got == expected
    assert (expected[1] is None) == (change == "unused name rebound")
    with road_taken(module, ROAD):
        make().fit(data).fit(data)
