import importlib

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
def load_wrapper():
    """load_wrapper(name) -> the wrapper module, after its wrapped class's module."""

    def load(name):
        importlib.import_module(WRAPPERS[name][1])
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
