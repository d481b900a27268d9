"""The frame shared by the preprocessing transformers: checks, feature count,
debug lines, timing, the return line and the on/off switch."""
import importlib
import logging
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import sklearn
from sklearn.base import TransformerMixin
from checks import answer, road_taken
from sklearn_forms import check_n_features

from kestrix_libs.transformers.exportable import _debug, fennow, nustrel, plumvey, trelland

X3 = np.arange(12, dtype=float).reshape(4, 3)


@pytest.fixture
def lines(record_lines):
    return record_lines((trelland, plumvey, fennow, nustrel))


def make(name):
    return {
        "Trelland": lambda: trelland.Trelland("mean", np.nan),
        "Fennow": lambda: fennow.Fennow("mean", np.nan),
        "Nustrel": lambda: nustrel.Nustrel(),
        "Plumvey": lambda: plumvey.Plumvey("ordinal", "auto", np.float64, "error"),
    }[name]()


ALL = ["Trelland", "Fennow", "Nustrel", "Plumvey"]


@pytest.mark.parametrize("name, fit_lines", [("Trelland", True), ("Fennow", True), ("Plumvey", True),
                                             ("Nustrel", False)])
def test_untimed_lines(lines, name, fit_lines):
    est = make(name)
    assert est.fit(X3) is est
    est.transform(X3)
    fit = [f"{name}: Starting fit(4x3)", f"{name}: Ending fit(4x3)"] if fit_lines else []
    assert lines == fit + [f"{name}: Starting transform(4x3)", f"{name}: Ending transform(4x3)"]


def test_timed_lines_and_return_line_read_the_module_at_each_call(lines, monkeypatch):
    est = fennow.Fennow("mean", np.nan).fit(X3)
    lines.clear()
    monkeypatch.setattr(fennow, "debug_timings", 1)
    monkeypatch.setattr(fennow, "debug_transform_return", "yes")
    Y = est.transform(X3)
    assert lines[0] == "Fennow: Starting transform(4x3)"
    head, seconds = lines[1].split("), elapsed_time (s): ")
    assert head == "Fennow: Ending transform(4x3" and float(seconds) >= 0
    assert lines[2] == f"Fennow.transform({X3})->{Y}"


def test_flags_rebound_on_the_settings_module_do_not_reach_a_loaded_transformer(lines, monkeypatch):
    monkeypatch.setattr(_debug, "debug_transform_return", True)
    fennow.Fennow("mean", np.nan).fit(X3).transform(X3)
    assert len(lines) == 4


def test_return_line_names_the_subclass_and_shows_the_callers_input(lines, monkeypatch):
    class Child(trelland.Trelland):
        pass

    monkeypatch.setattr(trelland, "debug_transform_return", True)
    Xi = np.array([[1, 2], [3, 4]])
    Y = Child("mean", np.nan).fit(Xi).transform(Xi)
    assert lines[-1] == f"Child.transform({Xi})->{Y}"
    assert lines[-2].startswith("Trelland: Ending transform(")


@pytest.mark.parametrize("name", ALL)
def test_debug_lines_reach_the_logger_only_when_it_writes_them(name, caplog):
    module = {"Trelland": trelland, "Fennow": fennow, "Nustrel": nustrel, "Plumvey": plumvey}[name]
    logger = module.logger
    with caplog.at_level(logging.INFO, logger=logger.name):
        with road_taken(module, "debug line skipped"):
            make(name).fit(X3).transform(X3)
    # The level set since clears the logger's cached answer: the lines are written.
    with caplog.at_level(logging.DEBUG, logger=logger.name):
        with road_taken(module, "debug line skipped", False):
            make(name).fit(X3).transform(X3)
        assert [r.getMessage() for r in caplog.records][-1] == f"{name}: Ending transform(4x3)"
        logger.disabled = True
        try:
            with road_taken(module, "debug line skipped"):
                make(name).fit(X3).transform(X3)
        finally:
            logger.disabled = False
    assert len(caplog.records) == (4 if name != "Nustrel" else 2)


# The quiet answer is remembered while nothing it rests on changes: a level
# set anywhere above the logger, or logging.disable lifted, writes the lines.
@pytest.mark.parametrize("change", ["parent level", "root level", "disable lifted"])
def test_a_remembered_quiet_answer_follows_a_change_above_the_logger(change):
    logger = trelland.logger
    parent, root = logging.getLogger(logger.name.rsplit(".", 1)[0]), logging.getLogger()
    saved = parent.level, root.level, logger.level
    got = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: got.append(record.getMessage())
    logger.addHandler(handler)
    try:
        if change == "disable lifted":
            logger.setLevel(logging.DEBUG)
            logging.disable(logging.DEBUG)
        for _ in range(2):  # the second call reads the remembered answer
            with road_taken(trelland, "debug line skipped"):
                make("Trelland").fit(X3).transform(X3)
        assert got == []
        {"parent level": lambda: parent.setLevel(logging.DEBUG), "root level": lambda: root.setLevel(logging.DEBUG),
         "disable lifted": lambda: logging.disable(logging.NOTSET)}[change]()
        with road_taken(trelland, "debug line skipped", False):
            make("Trelland").fit(X3).transform(X3)
        assert got[-1] == "Trelland: Ending transform(4x3)"
    finally:
        logging.disable(logging.NOTSET)
        logger.removeHandler(handler)
        parent.setLevel(saved[0]), root.setLevel(saved[1]), logger.setLevel(saved[2])


def test_a_debug_of_the_logger_instance_is_called_while_logging_is_off(monkeypatch):
    # The skip reads the logger's own dict: a debug set on the instance shadows
    # Logger.debug and must receive the lines.
    got = []
    monkeypatch.setattr(trelland.logger, "debug", got.append, raising=False)
    with road_taken(trelland, "debug line skipped", False):
        make("Trelland").fit(X3).transform(X3)
    assert got[-1] == "Trelland: Ending transform(4x3)"


MODULES = {"Trelland": trelland, "Fennow": fennow, "Nustrel": nustrel, "Plumvey": plumvey}


@pytest.mark.parametrize("name", ALL)
def test_fit_transform_runs_fit_and_transform_directly(name):
    Xn = X3.copy()
    Xn[1, 0] = np.nan if name != "Nustrel" else 1.0
    expected = make(name).fit(Xn).transform(Xn)
    with road_taken(MODULES[name], "direct fit_transform"), road_taken(MODULES[name], "inner transform unwrapped"):
        Y = make(name).fit_transform(Xn)
        Yy = make(name).fit_transform(Xn, np.arange(4))
    for got in (Y, Yy):
        assert type(got) is type(expected) and got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


def with_own_transform(est):
    class Child(type(est)):
        def transform(self, X):
            return "own"

    child = Child.__new__(Child)
    child.__dict__.update(est.__dict__)
    return child


# Where scikit-learn's fit_transform or its output wrapper would act, it runs:
# the outcome is TransformerMixin.fit_transform's. A global output setting
# does not reach the inner estimator, whose own road then runs.
@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("config, fit_params, own, inner", [
    ({"transform_output": "pandas"}, {}, False, True),
    ({"transform_output": "unknown"}, {}, False, True),
    ({"enable_metadata_routing": True}, {}, False, False),
    ({}, {"sample_weight": np.ones(4)}, False, False),
    ({}, {}, True, False),
])
def test_fit_transform_takes_scikit_learns_road_where_it_acts(name, config, fit_params, own, inner):
    def est():
        return with_own_transform(make(name)) if own else make(name)

    with sklearn.config_context(**config):
        expected = answer(lambda: TransformerMixin.fit_transform(est(), X3, **fit_params))
        with road_taken(MODULES[name], "direct fit_transform", False), \
                road_taken(MODULES[name], "inner transform unwrapped", inner):
            got = answer(lambda: est().fit_transform(X3, **fit_params))
    assert type(got) is type(expected)
    if isinstance(expected, type):
        assert got is expected
    elif isinstance(expected, str):
        assert got == expected == "own"
    else:
        np.testing.assert_array_equal(got.toarray() if sp.issparse(got) else got,
                                      expected.toarray() if sp.issparse(expected) else expected)


@pytest.mark.parametrize("name", ALL)
def test_fit_transform_rebound_on_the_mixin_is_called(name, monkeypatch):
    monkeypatch.setattr(TransformerMixin, "fit_transform", lambda self, X, y=None, **kw: ("mixin", y, kw))
    with road_taken(MODULES[name], "direct fit_transform", False):
        assert make(name).fit_transform(X3, 1, k=2) == ("mixin", 1, {"k": 2})


@pytest.mark.parametrize("name, held", [("Trelland", "imputer"), ("Fennow", "imputer"), ("Nustrel", "scaler"),
                                        ("Plumvey", "encoder")])
def test_inner_estimator_set_to_pandas_output_keeps_its_wrapper(name, held):
    est = make(name).fit(X3)
    getattr(est, held).set_output(transform="pandas")
    with road_taken(MODULES[name], "inner transform unwrapped", False):
        answer(lambda: est.transform(X3))


def _same_function(f):
    return lambda *args, **kwargs: f(*args, **kwargs)


# The guards remember what they last saw; a rebinding after the road ran
# still turns it off, and undoing it brings the road back.
@pytest.mark.parametrize("module, attr, replacement", [
    ("sklearn._config", "_get_threadlocal_config", _same_function),
    ("sklearn._config", "_threadlocal", lambda local: threading.local()),
    ("sklearn.utils._set_output", "_wrap_data_with_container", _same_function),
    ("sklearn.base", "TransformerMixin", None),
])
def test_a_rebinding_after_the_road_ran_turns_it_off(module, attr, replacement, monkeypatch):
    est = make("Nustrel").fit(X3)
    expected = est.transform(X3)
    with road_taken(nustrel, "inner transform unwrapped"):
        est.transform(X3)
    owner = importlib.import_module(module)
    if replacement is None:  # a method of the kept class itself, changed in place
        owner, attr, replacement = TransformerMixin, "fit_transform", _same_function
    monkeypatch.setattr(owner, attr, replacement(getattr(owner, attr)))
    with road_taken(nustrel, "inner transform unwrapped", False):
        np.testing.assert_array_equal(est.transform(X3), expected)
    monkeypatch.undo()
    with road_taken(nustrel, "inner transform unwrapped"):
        np.testing.assert_array_equal(est.transform(X3), expected)


def test_each_thread_reads_its_own_output_setting():
    est = make("Nustrel").fit(X3)
    expected = est.transform(X3)

    def run(output, roads):
        before = nustrel._roads()["inner transform unwrapped"]
        if output:
            with sklearn.config_context(transform_output=output):
                got = answer(lambda: est.transform(X3))
        else:  # a thread that never set anything has no config of its own yet
            got = answer(lambda: est.transform(X3))
        roads.append(nustrel._roads()["inner transform unwrapped"] - before)
        return got

    # The output setting of either thread reaches neither the inner estimator, whose road runs in each.
    for output in ("pandas", None, "default"):
        roads, results = [], []
        worker = threading.Thread(target=lambda: results.append(run(output, roads)))
        worker.start()
        worker.join()
        assert roads == [1]
        with sklearn.config_context(transform_output=output or "default"):
            same_here = answer(lambda: est.transform(X3))
        assert type(results[0]) is type(same_here) is np.ndarray
        np.testing.assert_array_equal(results[0], expected)
        np.testing.assert_array_equal(same_here, expected)
    with road_taken(nustrel, "inner transform unwrapped"):
        est.transform(X3)


def test_end_line_counts_the_result(lines):
    est = plumvey.Plumvey("onehot", "auto", np.float64, "error").fit(X3)
    est.transform(X3)
    assert lines[-1] == "Plumvey: Ending transform(4x12)"


@pytest.mark.parametrize("name", ALL)
def test_feature_count_mismatch_is_refused_before_any_line(lines, name):
    est = make(name).fit(X3)
    lines.clear()
    with pytest.raises(ValueError, match=f"^X has 4 features, but {name} is expecting 3 features as input.$"):
        est.transform(np.zeros((2, 4)))
    assert lines == []


@pytest.mark.parametrize("name", ALL)
def test_infinite_values_are_refused_nan_passes(name):
    est = make(name).fit(X3)
    bad = X3.copy()
    bad[0, 0] = np.inf
    with pytest.raises(ValueError, match=r"^Input contains infinity or a value too large for dtype\('float64'\)\.$"):
        est.transform(bad)
    est.set_params(**{"use_scaler_flag" if name == "Nustrel" else "activate_flag": False})
    gaps = X3.copy()
    gaps[0, 0] = np.nan
    assert est.transform(gaps) is gaps


@pytest.mark.parametrize("name, first_error", [
    ("Trelland", AssertionError), ("Fennow", ValueError), ("Nustrel", ValueError), ("Plumvey", ValueError)])
def test_one_dimensional_input_to_transform(name, first_error):
    est = make(name).fit(X3)
    with pytest.raises(first_error) as info:
        est.transform(np.arange(3.0))
    if first_error is AssertionError:
        assert str(info.value) == (f"{name}.transform: X must be a 2-D array (rows x columns), got a 1-D array of "
                                   "shape (3,). Reshape your data either using array.reshape(-1, 1) if your data has a "
                                   "single feature or array.reshape(1, -1) if it contains a single sample.")
    else:
        assert str(info.value).startswith("Expected 2D array, got 1D array instead")


@pytest.mark.parametrize("name, asserts", [("Trelland", False), ("Fennow", True), ("Nustrel", True),
                                           ("Plumvey", True)])
def test_one_dimensional_input_to_fit(name, asserts):
    est = make(name)
    if asserts:
        with pytest.raises(AssertionError):
            est.fit(np.arange(3.0))
        assert not hasattr(est, "n_features_in_")
    else:
        # refused before the column walk, which has no second size to count by
        with pytest.raises(ValueError, match=r"^Trelland.fit: X must be a 2-D array .*got a 1-D array of shape \(3,\)"):
            est.fit(np.arange(3.0))
        assert not hasattr(est, "n_features_in_")


@pytest.mark.parametrize("name", ALL)
def test_switched_off_returns_the_callers_object_even_unfitted(name):
    est = make(name)
    est.set_params(**{"use_scaler_flag" if name == "Nustrel" else "activate_flag": False})
    assert est.transform(X3) is X3
    sparse = sp.csr_matrix(X3)
    assert est.transform(sparse) is sparse


def test_data_frame_fails_at_the_start_line_and_list_at_the_assertion(lines):
    est = fennow.Fennow("mean", np.nan, activate_flag=False)
    with pytest.raises(AttributeError, match=r"^Fennow.transform: X must be a numpy array, got a pandas DataFrame .*"
                                             r"e.g. df.to_numpy\(\)$"):
        est.transform(pd.DataFrame(X3))
    with pytest.raises(AttributeError, match="shape"):
        est.transform(X3.tolist())
    with pytest.raises(AttributeError, match="X must be a numpy array, got a list of length 4; pass np.asarray"):
        trelland.Trelland("mean", np.nan).transform(X3.tolist())


@pytest.mark.parametrize("output", ["pandas", "polars"])
def test_a_frame_from_the_step_before_names_the_output_setting(output):
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    pipe = make_pipeline(FunctionTransformer(feature_names_out="one-to-one"), trelland.Trelland("mean", np.nan))
    with sklearn.config_context(transform_output=output):
        with pytest.raises(AttributeError, match=r"^Trelland.fit: X must be a numpy array, got a " + output +
                           r" DataFrame .*e.g. df.to_numpy\(\); scikit-learn's transform_output is set to '" +
                           output + r"' .*inside a Pipeline, call set_output\(transform=\"default\"\) on the step "
                           r"before this one$"):
            pipe.fit(X3)
    # the setting back to its default: arrays flow and nothing is named
    assert pipe.fit(X3).transform(X3).shape == X3.shape


def test_no_rows_are_refused_before_fit_records_the_count(lines):
    est = fennow.Fennow("mean", np.nan)
    with pytest.raises(ValueError, match=r"^Fennow.fit: X must be an array with at least one row, got a 2-D array of "
                                         r"shape \(0, 3\)$"):
        est.fit(np.zeros((0, 3)))
    assert not hasattr(est, "n_features_in_") and lines == []
    with pytest.raises(ValueError, match="minimum of 1 is required"):
        est.transform(np.zeros((0, 3)))


def test_assertions_vanish_under_optimisation(tmp_path):
    code = textwrap.dedent("""
        import numpy as np
        from kestrix_libs.transformers.exportable.trelland import Trelland
        from kestrix_libs.transformers.exportable.fennow import Fennow
        for call in (lambda: Trelland("mean", np.nan).fit(np.ones((2, 1))).transform(np.arange(3.0)),
                     lambda: Fennow("mean", np.nan).fit(np.arange(3.0))):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ValueError", "ValueError"]


# The feature count of a plain ndarray is kept without calling scikit-learn's
# method, and a refit with unchanged parameters skips set_params: anything
# that replaces either must still be called, and changed parameters must
# still reach the inner estimator.
@pytest.mark.parametrize("name", ALL)
def test_replaced_feature_count_method_is_still_called(name):
    calls = []
    base = type(make(name))

    class Counting(base):
        def _check_n_features(self, X, reset):
            calls.append(reset)
            return check_n_features(self, X, reset)

    module = {"Trelland": trelland, "Fennow": fennow, "Nustrel": nustrel, "Plumvey": plumvey}[name]
    with road_taken(module, "feature count"):
        make(name).fit(X3).transform(X3)
    est = make(name)
    est.__class__ = Counting
    with road_taken(module, "feature count", False):
        est.fit(X3).transform(X3)
    assert calls == [True, False]
    assert est.n_features_in_ == 3
    with pytest.raises(ValueError, match=f"X has 2 features, but {name} is expecting 3 features as input"):
        make(name).fit(X3).transform(X3[:, :2])


@pytest.mark.parametrize("name", ALL)
def test_a_feature_count_method_set_on_the_instance_is_called(name):
    # It shadows the class's: the count is no longer the frame's to keep.
    calls = []
    module = {"Trelland": trelland, "Fennow": fennow, "Nustrel": nustrel, "Plumvey": plumvey}[name]
    est = make(name).fit(X3)
    est._check_n_features = lambda X, reset: calls.append((X.shape, reset))
    with road_taken(module, "feature count", False):
        est.transform(X3)
    assert calls == [((4, 3), False)]


@pytest.mark.parametrize("name, held, param, value", [
    ("Trelland", "imputer", "strategy", "median"), ("Fennow", "imputer", "strategy", "median"),
    ("Nustrel", "scaler", "with_mean", False), ("Plumvey", "encoder", "dtype", np.float32),
])
def test_refit_brings_the_inner_estimator_back_in_line(name, held, param, value):
    module = {"Trelland": trelland, "Fennow": fennow, "Nustrel": nustrel, "Plumvey": plumvey}[name]
    est = make(name).fit(X3)
    with road_taken(module, "inner parameters kept"):
        est.fit(X3)
    inner = getattr(est, held)
    own = getattr(inner, param)
    setattr(inner, param, value)  # changed behind the wrapper's back
    with road_taken(module, "inner parameters kept", False):
        est.fit(X3)
    assert getattr(est, held) is inner and getattr(inner, param) is own

    calls = []

    class Spying(type(inner)):
        def set_params(self, **params):
            calls.append(params)
            return super().set_params(**params)

    inner.__class__ = Spying
    est.fit(X3)
    assert len(calls) == 1 and calls[0][param] is own
