import importlib

import pytest


# (module, name bound by its import list, module the statement names, attribute or None for the module itself)
@pytest.mark.parametrize("module, name, source, attr", [
    ("kestrix_libs.onnx_converters.pelgrove", "pv", "packaging.version", None),               # import a.b as c
    ("kestrix_libs.ormisk.transforms.velkari", "plavik", "kestrix_libs.ormisk.transforms.plavik", None),
    ("kestrix_libs.ormisk.transforms.velkari", "multiprocessing", "multiprocessing", None),   # import a, b, ...
    ("kestrix_libs.onnx_converters.estimators.xgboost", "XGBClassifier_kestrix_libs",
     "kestrix_libs.estimators.xgboost", "XGBClassifier"),                                      # from a import b as c
    ("kestrix_libs.transformers.date_time.crispel", "FloatTimestampExtractTransformer32",
     "kestrix_libs.transformers.date_time.ostrevin", "FloatTimestampExtractTransformer32"),    # long name lists
    ("kestrix_libs.utils.framwick", "Sequence", "typing", "Sequence"),
])
def test_import_lists_bind_what_the_statements_bind(module, name, source, attr):
    expected = importlib.import_module(source)
    if attr is not None:
        expected = getattr(expected, attr)
    assert getattr(importlib.import_module(module), name) is expected
