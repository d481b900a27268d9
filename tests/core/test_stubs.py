import subprocess
import sys
from pathlib import Path

from checks import package_module, skl2onnx_missing

ROOT = Path(__file__).resolve().parents[2]


def test_shipped_stubs_match_the_runtime():
    command = [sys.executable, "tools/stubgen.py", "--check"]
    if skl2onnx_missing():
        # The converter modules cannot be imported here (skl2onnx_missing says why): the others' stubs are checked.
        sys.path.insert(0, str(ROOT / "tools"))
        try:
            import stubgen
        finally:
            sys.path.remove(str(ROOT / "tools"))
        command += [name for name in stubgen.module_names() if package_module(name) is not None]
    # A fresh interpreter: other tests rebind module attributes in this one.
    run = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, (
        "the .pyi stubs differ from the runtime; refresh them with `PYTHONPATH=src python tools/stubgen.py` "
        "(after building the modules)\n" + run.stdout + run.stderr)
    assert (ROOT / "src" / "kestrix_libs" / "py.typed").is_file()


def test_transform_names_typed_by_class_are_the_registry():
    # GetTransformObj's overloads give each registered name its class.
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import stub_types
    finally:
        sys.path.remove(str(ROOT / "tools"))
    from kestrix_libs.ormisk.transforms.velkari import TransformBase

    built: dict[str, list[str]] = {}
    for name in TransformBase.GetAllTransformNames():
        built.setdefault(type(TransformBase.GetTransformObj(name)).__name__, []).append(name)
    assert built == stub_types.REGISTERED_TRANSFORMS
