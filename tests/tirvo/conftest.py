import importlib
import sys
import types

import pytest

# Wrapper module -> (operator name, module that defines the wrapped class).
WRAPPERS = {
    "zem": ("ZEM", "kestrix_libs.ormisk.transforms.velkari"),
    "vyb": ("VYB", "kestrix_libs.ormisk.transforms.velkari"),
    "qir": ("QIR", "kestrix_libs.ormisk.transforms.velkari"),
    "yel": ("YEL", "kestrix_libs.ormisk.transforms.velkari"),
    "pindrel": ("pindrel", "kestrix_libs.transformers.exportable"),
    "trumvel": ("Trumvel", "kestrix_libs.transformers.exportable"),
    "blonvik": ("Blonvik", "kestrix_libs.transformers.exportable"),
    "oxtarn": ("Oxtarn", "kestrix_libs.transformers.exportable"),
    "molvane": ("Molvane", "kestrix_libs.transformers.date_time.chorvel"),
    "hulvesh": ("Hulvesh", "kestrix_libs.transformers.lunvek"),
    "sarneth": ("Sarneth", "kestrix_libs.transformers.lunvek"),
}


@pytest.fixture
def load_wrapper(monkeypatch):
    """load_wrapper(name) -> the wrapper module.

    While a wrapped class is not built yet, a placeholder module holding a
    plain class stands in for its module during the test, so the wrapper's
    schemas and forwarding are still checked."""

    def load(name):
        op, source = WRAPPERS[name]
        try:
            module = importlib.import_module(source)
        except ImportError:
            module = types.ModuleType(source)
            monkeypatch.setitem(sys.modules, source, module)
            parent, _, leaf = source.rpartition(".")
            monkeypatch.setattr(importlib.import_module(parent), leaf, module, raising=False)
        if not hasattr(module, op):
            monkeypatch.setattr(module, op, type(op, (Recorder,), {}), raising=False)
        return importlib.import_module(f"kestrix_libs.tirvo.{name}")

    return load


class Recorder:
    """Stands in for a wrapped class: records its construction and calls."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.calls = []
        Recorder.made.append(self)

    def fit(self, *args, **kwargs):
        self.calls.append(("fit", args, kwargs))
        return "fit result"

    def transform(self, *args, **kwargs):
        self.calls.append(("transform", args, kwargs))
        self.result = object()
        return self.result


@pytest.fixture
def recorder():
    Recorder.made = []
    return Recorder
