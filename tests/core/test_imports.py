import importlib
import subprocess
import sys
import textwrap

import pytest
import sklearn
from checks import package_module, requirement, skl2onnx_missing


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
    imported = package_module(module)
    if imported is None:
        pytest.skip(skl2onnx_missing())
    expected = importlib.import_module(source)
    if attr is not None:
        expected = getattr(expected, attr)
    assert getattr(imported, name) is expected


# A skl2onnx that fails on a name or a module scikit-learn lacks (as 1.20 fails beside 1.10: its ImportError
# names the scikit-learn module), one that fails otherwise, and none at all.
@pytest.mark.parametrize("skl2onnx_body, cause", [
    ("from sklearn.linear_model import NoSuchClassifier", "cannot import name 'NoSuchClassifier' from "
                                                          "'sklearn.linear_model'"),
    ("from sklearn.no_such_module import Anything", "No module named 'sklearn.no_such_module'"),
    ("raise ImportError('broken for its own reasons')", None),
    ("raise ImportError('broken', name='sklearn_extras')", None),
    (None, None),
])
def test_a_converter_names_skl2onnxs_failure_beside_scikit_learn(tmp_path, skl2onnx_body, cause):
    if skl2onnx_body is not None:
        (tmp_path / "skl2onnx").mkdir()
        (tmp_path / "skl2onnx" / "__init__.py").write_text(skl2onnx_body + "\n")
    # A fresh interpreter: a module once imported is not made again.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        if {skl2onnx_body is None}:
            sys.modules["skl2onnx"] = None  # as if not installed
        try:
            import kestrix_libs.onnx_converters.ormisk.zav
        except ImportError as e:
            print(repr(e.__cause__), e.name, e, sep="\\n")
        """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    got_cause, name, text = run.stdout.split("\n", 2)
    if cause is None:
        assert got_cause == "None" and "converts with skl2onnx" not in text
        return
    assert name == "skl2onnx" and cause in got_cause
    assert text.startswith(f"kestrix_libs.onnx_converters.ormisk.zav converts with skl2onnx, which cannot be imported "
                           f"beside the installed scikit-learn {sklearn.__version__} ({cause}")
    assert text.endswith("). Install a scikit-learn release skl2onnx imports beside, one of the package's range: "
                         f'pip install "{requirement("scikit-learn")}"\n')
