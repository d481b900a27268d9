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


@pytest.mark.parametrize("name", module_names())
def test_public_callables_have_docstrings(name):
    missing = undocumented(importlib.import_module(name))
    assert not missing, "no docstring:\n  " + "\n  ".join(missing)
