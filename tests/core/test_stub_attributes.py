"""The instance attributes the stubs declare (tools/stub_types.py) are the ones the
objects set: each class is built and fitted on a small table, and the public attributes
found then must be exactly the declared ones."""
import functools
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import stub_types  # noqa: E402

rng = np.random.default_rng(0)
NUM = np.column_stack([rng.random(40) + 0.5, rng.random(40) * 10 + 1, np.repeat([1.0, 2.0, 3.0, 4.0], 10)])
NUM_MISSING = NUM.copy()
NUM_MISSING[::7, 0] = np.nan
CAT = np.array([["small"], ["large"], ["medium"], [None]] * 10, dtype=object)
Y = np.array([0, 1] * 20)
NAMES, DTYPES = ["a", "b", "level"], ["float64"] * 3
WORDS = ["smooth", "round", "firm", "irregular", "large", "small", "dense", "pale", "dark", "mass"]
TEXT = np.empty((60, 2), dtype=object)
TEXT[:, 0] = [" ".join(rng.choice(WORDS, 5)) for _ in range(60)]
TEXT[:, 1] = rng.normal(size=60)
FRAME = pd.DataFrame(NUM, columns=NAMES)
STRINGS = np.array([["1.5", "a"], ["2.5", "b"], ["x", "a"]] * 4, dtype=object)
DATES = np.array([["2024-03-01 09:15:00", "tea"], ["2024-03-02 17:40:00", "cake"]] * 3, dtype=object)


def _velkari(name, *args):
    from kestrix_libs.ormisk.transforms import velkari
    return getattr(velkari, name)(*args)


def _applier(build):
    def run():
        obj = build()
        obj.fit(NUM, None, list(NAMES), list(DTYPES))
        obj.transform(NUM)
        return obj
    return run


def _fitted(module, name, args=(), X=NUM, y=None, transform=True):
    def run():
        import importlib
        obj = getattr(importlib.import_module(module), name)(*args)
        obj.fit(X) if y is None else obj.fit(X, y)
        if transform:
            obj.transform(X)
        return obj
    return run


def _detector():
    from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
    d = DateDatasetDetector(DATES, column_headers_list=["when", "what"])
    d.detect()
    return d


class _PairMean:
    """A per-pair object as the pair block builds one: the mean of the second column per value of the first."""

    def fit(self, pair):
        self.means_ = pair.groupby(pair.columns[0])[pair.columns[1]].mean()

    def transform(self, first, second):
        return first.iloc[:, 0].map(self.means_).to_numpy()


def _pair_block():
    obj = _velkari("YEL", _PairMean, "pairmean", ["numeric"], [], ["numeric"], [])
    obj.fit(NUM, None)
    obj.transform(NUM)
    return obj


def _labeler():
    from kestrix_libs.ormisk.transforms.quanteth import StringLabeler
    table = np.concatenate([DATES, NUM[:6, :1].astype(object)], axis=1)
    obj = StringLabeler(col_names=["when", "what", "a"])
    obj.fit(table, None, col_dtypes=[np.dtype(object), np.dtype(object), np.dtype(np.float64)])
    obj.transform(table)
    return obj


def _proxy():
    inner = _applier(lambda: _velkari("ZAV", np.log, "log", ["numeric"], []))()
    obj = _velkari("Tproxy", inner)
    obj.fit(NUM, None, list(NAMES), list(DTYPES))
    obj.transform(NUM)
    return obj


def _space():
    obj = _velkari("CandidatesSpaceDescriptor")
    obj.add_dimension_spec([0, 2])
    obj.add_dimension_spec([1, 2])
    obj.get_candidate(obj.get_size() - 1)
    return obj


def _holder(module):
    def run():
        import importlib
        return importlib.import_module(module).DatasetS(FRAME)
    return run


def _gadrim():
    from kestrix_libs.utils import gadrim
    return gadrim


EX = "kestrix_libs.transformers.exportable."
BUILDS = {
    EX + "trelland.Trelland": _fitted(EX + "trelland", "Trelland", ("mean", np.nan), NUM_MISSING),
    EX + "fennow.Fennow": _fitted(EX + "fennow", "Fennow", ("most_frequent", None), CAT),
    EX + "nustrel.Nustrel": _fitted(EX + "nustrel", "Nustrel"),
    EX + "plumvey.Plumvey": _fitted(EX + "plumvey", "Plumvey", ("onehot-dense", "auto", np.float64, "ignore"),
                                    CAT.astype(str)),
    EX + "jostrel.Jostrel": _fitted(EX + "jostrel", "Jostrel", ([2, 0],)),
    EX + "hemlarn.Hemlarn": _fitted(EX + "hemlarn", "Hemlarn", ([np.nan], 0.0), NUM_MISSING),
    EX + "swenthal.Swenthal": _fitted(EX + "swenthal", "Swenthal", ([2, 0, 1],)),
    EX + "thornel.thornel": _fitted(EX + "thornel", "thornel", (), NUM > 1),
    EX + "quimbal.QuimbalTransformer": _fitted(EX + "quimbal", "QuimbalTransformer"),
    "kestrix_libs.sklearn.mirvanth.Mirvanth": _fitted("kestrix_libs.sklearn.mirvanth", "Mirvanth", (),
                                                      CAT.astype(str)),
    "kestrix_libs.transformers.lunvek.Sarneth": _fitted(
        "kestrix_libs.transformers.lunvek", "Sarneth", ({"word2vec": {"output_dim": 2}}, ["note", "reading"]), TEXT),
    "kestrix_libs.transformers.lunvek.Hulvesh": _fitted(
        "kestrix_libs.transformers.lunvek", "Hulvesh", (2, ["note", "reading"]), TEXT, transform=False),
    "kestrix_libs.detectors.date_time.yalmoth.DateDatasetDetector": _detector,
    "kestrix_libs.transformers.lunvek.SmallDataTextDetector": _fitted(
        "kestrix_libs.transformers.lunvek", "SmallDataTextDetector", (), TEXT, transform=False),
    "kestrix_libs.ormisk.transforms.velkari.ZAV": _applier(lambda: _velkari("ZAV", np.log, "log", ["numeric"], [])),
    "kestrix_libs.ormisk.transforms.velkari.QIR": _applier(
        lambda: _velkari("QIR", np.true_divide, "divide", ["numeric"], [], ["numeric"], [])),
    "kestrix_libs.ormisk.transforms.velkari.Zobr": _applier(lambda: _velkari(
        "Zobr", __import__("kestrix_libs.ormisk.transforms.quanteth", fromlist=["x"]).GroupByMean, "groupbymean", 2,
        [["numeric"], ["numeric"]], [[_gadrim().is_categorical], []])),
    "kestrix_libs.ormisk.transforms.velkari.TB1": _applier(
        lambda: _velkari("TransformBase").GetTransformObj("stdscaler")),
    "kestrix_libs.ormisk.transforms.velkari.VUP": _applier(lambda: _velkari("TransformBase").GetTransformObj("pca")),
    "kestrix_libs.ormisk.transforms.velkari.ZEM": _fitted("kestrix_libs.ormisk.transforms.velkari", "ZEM",
                                                          ([0], 1, "classification"), NUM, Y),
    **{f"kestrix_libs.ormisk.transforms.quanteth.{name}": _fitted("kestrix_libs.ormisk.transforms.quanteth", name,
                                                                  (), NUM[:, [2, 0]])
       for name in ["GroupByMean", "GroupByMax", "GroupByMin", "GroupByMedian", "GroupByStd"]},
    **{f"kestrix_libs.ormisk.transforms.quanteth.{name}": _fitted("kestrix_libs.ormisk.transforms.quanteth", name,
                                                                  (), NUM[:, :2])
       for name in ["ClusterDBSCAN", "IsolationForestAnomaly", "NXOR"]},
    "kestrix_libs.ormisk.transforms.velkari.PRUV": _fitted("kestrix_libs.ormisk.transforms.velkari", "PRUV",
                                                           ([1.0, 0.0, 0.5],)),
    "kestrix_libs.ormisk.transforms.velkari.FS3": _fitted("kestrix_libs.ormisk.transforms.velkari", "FS3", ([1],),
                                                          NUM, Y),
    EX + "_conversion_steps.Trumvel": _fitted(EX + "_conversion_steps", "Trumvel", (["float_str", "char_str"],),
                                              STRINGS),
    EX + "_conversion_steps.Wexlin": _fitted(EX + "_conversion_steps", "Wexlin", ([1, 0],)),
    EX + "_conversion_steps.pindrel": _fitted(EX + "_conversion_steps", "pindrel"),
    EX + "_cleaning_steps.Blonvik": _fitted(EX + "_cleaning_steps", "Blonvik", ("hash", ["char_str", "char_str"]),
                                            STRINGS),
    EX + "_cleaning_steps.Oxtarn": _fitted(EX + "_cleaning_steps", "Oxtarn", ([["1.5"], ["a"]], "?"), STRINGS),
    "kestrix_libs.transformers.date_time.chorvel.Molvane": _fitted(
        "kestrix_libs.transformers.date_time.chorvel", "Molvane", ([0], ["Year"]), DATES),
    "kestrix_libs.ormisk.transforms.velkari.VYB": _fitted(
        "kestrix_libs.ormisk.transforms.velkari", "VYB",
        ([0], 1, "classification", __import__("sklearn.tree", fromlist=["x"]).DecisionTreeClassifier()), NUM, Y),
    "kestrix_libs.ormisk.transforms.velkari.TNoOp": _fitted("kestrix_libs.ormisk.transforms.velkari", "TNoOp",
                                                            (np.log, "noop", ["numeric"], []), NUM, Y),
    "kestrix_libs.ormisk.transforms.velkari.MakeDFReady": _fitted("kestrix_libs.ormisk.transforms.velkari",
                                                                  "MakeDFReady", (), FRAME, Y),
    "kestrix_libs.ormisk.transforms.quanteth.ImputerWrapper": _fitted("kestrix_libs.ormisk.transforms.quanteth",
                                                                      "ImputerWrapper", (), FRAME, Y),
    "kestrix_libs.ormisk.transforms.quanteth.ToValues": _fitted("kestrix_libs.ormisk.transforms.quanteth",
                                                                "ToValues", (), FRAME, Y),
    "kestrix_libs.transformers.drostel.Drostel": _fitted("kestrix_libs.transformers.date_time.ostrevin",
                                                         "YearExtractTransformer", ([0],), DATES),
    "kestrix_libs.transformers.fintrask.Fintrask": _fitted("kestrix_libs.transformers.date_time.ostrevin",
                                                           "DayExtractTransformer", ([0],), DATES),
    "kestrix_libs.ormisk.transforms.quanteth.Frequency": _fitted("kestrix_libs.ormisk.transforms.quanteth",
                                                                 "Frequency", (), NUM[:, [2]]),
    "kestrix_libs.ormisk.transforms.velkari.YEL": _pair_block,
    "kestrix_libs.ormisk.transforms.quanteth.StringLabeler": _labeler,
    "kestrix_libs.ormisk.transforms.velkari.Tproxy": _proxy,
    "kestrix_libs.ormisk.transforms.velkari.CandidatesSpaceDescriptor": _space,
    "kestrix_libs.ormisk.transforms.velkari.SingletonCandidateSpaceDescriptor": lambda: _velkari(
        "SingletonCandidateSpaceDescriptor", (0, 1)),
    "kestrix_libs.ormisk.transforms.velkari.DatasetS": _holder("kestrix_libs.ormisk.transforms.velkari"),
    "kestrix_libs.utils.drimosa.DatasetS": _holder("kestrix_libs.utils.drimosa"),
}


def test_every_declared_class_is_tried():
    assert set(BUILDS) == set(stub_types.ATTRIBUTES)


@pytest.mark.parametrize("key", sorted(BUILDS))
def test_declared_attributes_are_the_ones_set(key):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        obj = BUILDS[key]()
    found = {k for k in vars(obj) if not k.startswith("_")}
    # What the class declares and what its bases declare.
    declared = set().union(*(stub_types.ATTRIBUTES.get(f"{c.__module__}.{c.__qualname__}", ())
                             for c in type(obj).__mro__))
    assert set(stub_types.ATTRIBUTES[key]) <= declared
    found |= {k for k in declared if isinstance(getattr(type(obj), k, None), property)}
    # Made when first read: there once the object can give it.
    found |= {k for k in declared
              if isinstance(getattr(type(obj), k, None), functools.cached_property) and hasattr(obj, k)}
    assert found == declared, f"set, not declared: {sorted(found - declared)}; " \
                              f"declared, not set: {sorted(declared - found)}"
