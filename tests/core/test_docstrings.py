"""Every public function, class and class member of the package carries a docstring.

Public: a name without a leading underscore that the module defines itself (imported
names are documented where they come from), and the methods, static and class methods
and properties a package class defines itself (inherited ones carry their own).
"""
import importlib
import inspect
import sys
from pathlib import Path

import pytest
from checks import package_module, skl2onnx_missing

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from stubgen import module_names  # noqa: E402


def _has_doc(obj) -> bool:
    doc = getattr(obj, "__doc__", None)
    return isinstance(doc, str) and doc.strip() != ""


def _member_target(member):
    """The object whose docstring a class member shows, or None for plain data."""
    if isinstance(member, (staticmethod, classmethod)):
        return member.__func__
    if isinstance(member, property):
        return member
    if callable(member):
        return member
    return None


def undocumented(module) -> list[str]:
    """Qualified names of the module's public functions, classes and class members without a docstring."""
    missing = []
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue  # private, or imported from elsewhere
        if not (inspect.isclass(obj) or callable(obj)):
            continue
        qual = f"{module.__name__}.{name}"
        if not _has_doc(obj):
            missing.append(qual)
        if inspect.isclass(obj):
            # Members the class defines itself; inherited ones carry their own.
            for attr, member in vars(obj).items():
                target = _member_target(member)
                if attr.startswith("_") or target is None:
                    continue
                if not _has_doc(target):
                    missing.append(f"{qual}.{attr}")
    return missing


def imported(name):
    """The module, or a skip where it is an ONNX converter module skl2onnx's import failure takes down."""
    module = package_module(name)
    if module is None:
        pytest.skip(skl2onnx_missing())
    return module


@pytest.mark.parametrize("name", module_names())
def test_public_callables_have_docstrings(name):
    missing = undocumented(imported(name))
    assert not missing, "no docstring:\n  " + "\n  ".join(missing)


# The classes a user meets first: their help names every parameter and the attributes the
# stubs declare.
DOCUMENTED = [
    ("kestrix_libs.transformers.exportable.trelland", "Trelland", "This is a wrapper for numerical imputer"),
    ("kestrix_libs.transformers.exportable.fennow", "Fennow", "This is a wrapper for categorical imputer"),
    ("kestrix_libs.transformers.exportable.nustrel", "Nustrel", "Optional StandardScaler: acts as"),
    ("kestrix_libs.transformers.exportable.plumvey", "Plumvey", "This is a template for classes"),
    ("kestrix_libs.transformers.exportable.jostrel", "Jostrel", "Selects a subset of columns"),
    ("kestrix_libs.transformers.exportable.hemlarn", "Hemlarn", "Given a numpy array and a reference list"),
    ("kestrix_libs.transformers.exportable.swenthal", "Swenthal", "Rearranges columns or rows"),
    ("kestrix_libs.transformers.exportable.thornel", "thornel", "Turns a boolean array into float64"),
    ("kestrix_libs.transformers.lunvek", "Sarneth", "This class is the point of entry"),
    ("kestrix_libs.transformers.lunvek", "Hulvesh", "Text features from word embeddings"),
    ("kestrix_libs.sklearn.mirvanth", "Mirvanth", "OrdinalEncoder that keeps one category-to-code table"),
    ("kestrix_libs.estimators.xgboost", "XGBClassifier", "xgboost's classifier fitted on label positions"),
]


def _section(doc: str, title: str) -> list[str]:
    """The entry names of a numpydoc section."""
    lines = inspect.cleandoc(doc).splitlines() + [""]
    if title not in lines:
        return []
    names = []
    for i in range(lines.index(title) + 2, len(lines) - 1):
        if set(lines[i + 1]) == {"-"}:
            break  # the next section's title
        if lines[i] and not lines[i].startswith(" "):
            names.append(lines[i].split(" : ")[0])
    return names


@pytest.mark.parametrize("module, name, first", DOCUMENTED, ids=[d[1] for d in DOCUMENTED])
def test_first_classes_describe_parameters_and_attributes(module, name, first):
    import stub_types

    cls = getattr(importlib.import_module(module), name)
    assert inspect.cleandoc(cls.__doc__).splitlines()[0].startswith(first)
    params = [("**" if p.kind is p.VAR_KEYWORD else "") + p.name
              for p in inspect.signature(cls).parameters.values()]
    assert _section(cls.__doc__, "Parameters") == params
    attributes = _section(cls.__doc__, "Attributes")
    assert attributes
    declared = stub_types.ATTRIBUTES.get(f"{module}.{name}")
    if declared is not None:  # what the help lists, the stubs declare (or the class has as a property)
        properties = {k for k in attributes if isinstance(getattr(cls, k, None), property)}
        assert set(attributes) <= set(declared) | properties


def _docs(module):
    """The docstrings of the module's own classes and functions and of the classes' members."""
    for name, obj in vars(module).items():
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        yield f"{module.__name__}.{name}", getattr(obj, "__doc__", None)
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                target = _member_target(member)
                if target is not None:
                    yield f"{module.__name__}.{name}.{attr}", getattr(target, "__doc__", None)


@pytest.mark.parametrize("name", module_names())
def test_shared_pieces_are_filled_in(name):
    # A %(key)s left in a docstring is a shared piece that was never put in.
    left = [q for q, doc in _docs(imported(name)) if isinstance(doc, str) and "%(" in doc]
    assert not left, "unfilled docstring piece:\n  " + "\n  ".join(left)


# The shared Notes sentence, indented as the docstring around it (cleandoc leaves
# every line of it at the left margin only then).
NO_FEATURE_NAMES = [
    ("kestrix_libs.transformers.exportable.thornel", "thornel"),
    ("kestrix_libs.transformers.exportable.trelland", "Trelland"),
    ("kestrix_libs.transformers.exportable.quimbal", "QuimbalTransformer"),
    ("kestrix_libs.transformers.exportable._conversion_steps", "Wexlin"),
    ("kestrix_libs.transformers.date_time.chorvel", "Molvane"),
    ("kestrix_libs.transformers.lunvek", "Hulvesh"),
]


@pytest.mark.parametrize("module, name", NO_FEATURE_NAMES, ids=[n for _, n in NO_FEATURE_NAMES])
def test_shared_notes_sentence_reads_at_the_margin(module, name):
    doc = inspect.getdoc(getattr(importlib.import_module(module), name))
    assert ("\nUnlike scikit-learn's transformers it has no ``get_feature_names_out`` or\n``set_output``" in doc)
