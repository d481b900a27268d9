"""With scikit-learn's metadata routing on (set_config(enable_metadata_routing=True), what passing sample_weight
through a Pipeline needs), a Pipeline and a GridSearchCV ask every step for get_metadata_routing(). Every estimator
class of the package answers it as scikit-learn's own classes do, requesting nothing it does not take, whatever its
bases are; likewise the tags scikit-learn reads, and its estimator checks can be generated for each."""
import inspect
import pkgutil

import numpy as np
import pandas as pd
import pytest
import sklearn
from checks import package_module
from sklearn.base import BaseEstimator
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.metadata_routing import MetadataRequest

import kestrix_libs
from kestrix_libs.ormisk.transforms import harnic, quanteth, velkari
from kestrix_libs.transformers.date_time import ostrevin

SIMPLE_METHODS = ["fit", "partial_fit", "predict", "predict_proba", "predict_log_proba", "decision_function", "score",
                  "split", "transform", "inverse_transform"]


def estimator_classes():
    """Every class with a fit in every module of the package (conftest puts the stand-ins of tirvo and quobel on the
    path). Where skl2onnx cannot be imported, the ONNX converter modules are left out: they define no such class,
    only bind those of the modules they convert."""
    found = {}
    for info in pkgutil.walk_packages(kestrix_libs.__path__, "kestrix_libs."):
        module = package_module(info.name)
        if module is None:
            continue
        for value in vars(module).values():
            if inspect.isclass(value) and value.__module__.startswith("kestrix_libs") and hasattr(value, "fit"):
                found[f"{value.__module__}.{value.__qualname__}"] = value
    return found


def operator_implementation(cls):
    """An implementation class of a tirvo operator: its methods are the operator's, and it is no estimator."""
    return cls.__module__.startswith("kestrix_libs.tirvo.") and cls.__name__.endswith("Impl")


CLASSES = {name: cls for name, cls in estimator_classes().items() if not operator_implementation(cls)}


def bare(cls):
    """An instance made without its constructor (an abstract class through a subclass that is not)."""
    if inspect.isabstract(cls):
        cls = type(cls.__name__, (cls,), {})
        cls.__abstractmethods__ = frozenset()
    return object.__new__(cls)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_every_estimator_class_answers_its_metadata_routing(name):
    routing = bare(CLASSES[name]).get_metadata_routing()
    assert isinstance(routing, MetadataRequest)
    for method in SIMPLE_METHODS:
        requested = set(getattr(routing, method).requests)
        taken = set(inspect.signature(getattr(CLASSES[name], method)).parameters) if requested else set()
        assert requested <= taken, (method, requested)
    assert not routing.consumes("fit", ["sample_weight"])


def test_the_classes_found_include_those_without_a_scikit_learn_base():
    assert {"kestrix_libs.ormisk.transforms.velkari.ZAV", "kestrix_libs.ormisk.transforms.quanteth.Frequency",
            "kestrix_libs.transformers.date_time.ostrevin.YearExtractTransformer",
            "kestrix_libs.transformers.drostel.Drostel", "kestrix_libs.transformers.fintrask.Fintrask"} <= set(CLASSES)
    # the bases stay as they are
    assert velkari.ZAV.__bases__ == (harnic.OrmiskTransformer,)
    assert quanteth.Frequency.__bases__ == (object,)


rng = np.random.default_rng(0)
NUM = np.abs(rng.normal(size=(40, 3))) + 1
Y = np.tile([0, 1], 20)
NAMES, DTYPES = ["a", "b", "c"], ["float64"] * 3
KEYED = np.column_stack([np.tile([1.0, 2.0, 3.0, 4.0], 10), NUM[:, 0]])
DATES = np.array([[f"2024-0{i % 9 + 1}-1{i % 10} 0{i % 10}:1{i % 6}:00", i] for i in range(40)], dtype=object)


class PairSum:
    """YEL's per-pair estimator."""

    def fit(self, frame):
        return self

    def transform(self, a, b):
        return np.asarray(a, dtype=float)[:, 0] + np.asarray(b, dtype=float)[:, 0]


def named(cls, *args):
    return lambda: cls(*args, col_names=NAMES, col_dtypes=DTYPES)


# class: (make, X) for each class whose routing the core gives; each fits as a Pipeline step
STEPS = {
    "ZAV": (named(velkari.ZAV, np.log, "log", ["numeric"], None), NUM),
    "QIR": (named(velkari.QIR, np.add, "add", ["numeric"], None, ["numeric"], None), NUM),
    "Zobr": (named(velkari.Zobr, StandardScaler, "scaled", 2, [["numeric"], ["numeric"]], [[], []]), NUM),
    "VUP": (named(velkari.VUP, StandardScaler, "scaled"), NUM),
    "TB1": (named(velkari.TB1, StandardScaler, "scaled", ["numeric"], None), NUM),
    "YEL": (lambda: velkari.YEL(PairSum, "sum", ["numeric"], None, ["numeric"], None), NUM),
    "ZEM": (lambda: velkari.ZEM([0], 1, "classification"), NUM),
    "VYB": (lambda: velkari.VYB([0], 1, "classification", ExtraTreesClassifier(n_estimators=3, random_state=0)), NUM),
    "FS3": (lambda: velkari.FS3([0]), NUM),
    "PRUV": (lambda: velkari.PRUV([1.0, 0.0, 0.0]), NUM),
    "MakeDFReady": (velkari.MakeDFReady, pd.DataFrame(NUM, columns=NAMES)),
    "TNoOp": (lambda: velkari.TNoOp(np.log, "log", ["numeric"], None), NUM),
    **{name: (getattr(quanteth, name), KEYED) for name in ["Frequency", "GroupByMean", "GroupByMax", "GroupByMin",
                                                          "GroupByMedian", "GroupByStd", "NXOR"]},
    "ClusterDBSCAN": (quanteth.ClusterDBSCAN, NUM),
    "IsolationForestAnomaly": (quanteth.IsolationForestAnomaly, NUM),
    "ImputerWrapper": (quanteth.ImputerWrapper, pd.DataFrame(NUM, columns=NAMES)),
    "StringLabeler": (lambda: quanteth.StringLabeler(col_names=NAMES, col_dtypes=DTYPES), NUM),
    "ToValues": (quanteth.ToValues, pd.DataFrame(NUM, columns=NAMES)),
    **{name: (lambda name=name: getattr(ostrevin, name)([0]), DATES)
       for name, cls in vars(ostrevin).items() if inspect.isclass(cls) and cls.__module__ == ostrevin.__name__},
}


# Tproxy.fit needs col_names and col_dtypes, which a Pipeline does not pass.
NOT_STEPS = {"Tproxy"}


def test_each_class_given_its_routing_by_the_core_is_a_step_here():
    own = {cls.__name__ for cls in CLASSES.values() if not issubclass(cls, BaseEstimator) and not inspect.isabstract(cls)}
    assert own - NOT_STEPS == set(STEPS)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", sorted(STEPS))
def test_a_pipeline_and_a_grid_search_holding_the_class_fit_under_routing(name):
    make, X = STEPS[name]
    with sklearn.config_context(enable_metadata_routing=True):
        pipe = Pipeline([("step", make()), ("end", "passthrough")])
        pipe.fit(X, Y)
        search = GridSearchCV(Pipeline([("step", make()), ("end", "passthrough")]), {"end": ["passthrough"]}, cv=2,
                              scoring=lambda est, X, y: 0.0)
        search.fit(X, Y)
    assert search.best_estimator_.named_steps["step"] is not None


def test_sample_weight_passes_a_generating_step_to_the_model_that_requests_it():
    from sklearn.linear_model import LogisticRegression

    weights = np.linspace(0.5, 2.0, len(Y))
    make = STEPS["ZAV"][0]
    with sklearn.config_context(enable_metadata_routing=True):
        model = LogisticRegression().set_fit_request(sample_weight=True)
        pipe = Pipeline([("log", make()), ("model", model)]).fit(NUM, Y, sample_weight=weights)
    expected = LogisticRegression().fit(make().fit(NUM, None).transform(NUM), Y, sample_weight=weights)
    assert np.array_equal(pipe.named_steps["model"].coef_, expected.coef_)


@pytest.mark.parametrize("name", sorted(STEPS))
def test_a_class_without_a_scikit_learn_base_answers_scikit_learns_tag_questions(name):
    # From 1.6 scikit-learn reads every step's tags (is_classifier, a Pipeline's own tags) through
    # __sklearn_tags__, which only BaseEstimator starts.
    from sklearn.base import is_classifier, is_regressor
    from sklearn.linear_model import LogisticRegression

    make, X = STEPS[name]
    step = make()
    assert not is_classifier(step) and not is_regressor(step)
    assert is_classifier(Pipeline([("step", make()), ("model", LogisticRegression())]))
    get_tags = getattr(sklearn.utils, "get_tags", None)
    if get_tags is not None:
        tags = get_tags(step)
        assert tags.estimator_type is None
        # scikit-learn takes anything with a transform for a transformer
        assert (tags.transformer_tags is not None) == hasattr(step, "transform")


# The classes whose constructor takes arguments, beyond STEPS.
REQUIRED_ARGS = {"Fennow": ("mean", np.nan), "Trelland": ("mean", np.nan), "Hemlarn": ([np.nan],), "Jostrel": ([0],),
                 "Plumvey": ("onehot", "auto", np.float64, "ignore"), "Sarneth": ({"word2vec": {"output_dim": 2}},),
                 "SmallDataSarneth": ("word2vec",)}


def made(cls):
    """An instance of the class as a user would hand it to scikit-learn's checks."""
    if cls.__name__ in STEPS:
        return STEPS[cls.__name__][0]()
    if cls.__name__ == "Tproxy":
        return cls(STEPS["ZAV"][0]().fit(NUM, None))
    return cls(*REQUIRED_ARGS.get(cls.__name__, ()))


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", sorted(name for name, cls in CLASSES.items() if not inspect.isabstract(cls)))
def test_scikit_learn_generates_its_estimator_checks_for_the_class(name):
    # From 1.7 scikit-learn refuses, at a user's collection, a class whose tags do not say what it is (a
    # transform without transformer tags: BaseEstimator ahead of TransformerMixin among its bases shadows
    # the mixin's tags). Each release then picks its checks by what the tags say.
    from sklearn.utils.estimator_checks import parametrize_with_checks

    est = made(CLASSES[name])
    generated = [getattr(item, "values", item) for item in parametrize_with_checks([est]).args[1]]
    names = {getattr(check, "func", check).__name__ for _, check in generated}
    assert generated and all(type(e) is type(est) for e, _ in generated)
    assert ("check_transformer_general" in names) == hasattr(est, "transform")
