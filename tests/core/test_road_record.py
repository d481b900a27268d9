"""Every module answers _roads(): how many calls each of its native roads
took, read fresh at each call (the tests of the fast roads assert on it)."""
import ast
import importlib
import pkgutil
from pathlib import Path

import numpy as np
import pytest

MODULES = ["kestrix_libs.ormisk.transforms.velkari", "kestrix_libs.utils.drimosa", "kestrix_libs.utils.vortane"]


@pytest.mark.parametrize("name", MODULES)
def test_the_record_is_a_fresh_dict_of_counts(name):
    module = importlib.import_module(name)
    first, second = module._roads(), module._roads()
    assert type(first) is dict and first == second and first is not second
    assert all(type(k) is str and type(v) is int and v >= 0 for k, v in first.items())


def test_a_road_counts_each_call_it_takes():
    from kestrix_libs.utils import gadrim

    before = gadrim._roads()["native sign"]
    for _ in range(3):
        gadrim.is_positive(np.arange(1.0, 4.0))
    assert gadrim._roads()["native sign"] == before + 3


def _imported_modules(tree):
    """The file's local names bound to modules of the package."""
    names = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("kestrix_libs"):
            for a in node.names:
                names[a.asname or a.name] = f"{node.module}.{a.name}"
        elif isinstance(node, ast.Import):
            for a in node.names:
                if a.name.startswith("kestrix_libs") and a.asname:
                    names[a.asname] = a.name
    return names


def _asserted_in(path):
    """(module or None for any, road name) of each road_taken call of a test
    file that asserts a road ran. A name held in a variable (a parametrized
    road, a helper's argument) counts as each text the file writes."""
    tree = ast.parse(path.read_text(), str(path))
    modules = _imported_modules(tree)
    texts = {n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)}
    found = set()
    for call in ast.walk(tree):
        if not (isinstance(call, ast.Call) and getattr(call.func, "id", None) == "road_taken"):
            continue
        if len(call.args) < 2:
            continue
        taken = call.args[2] if len(call.args) > 2 else next((k.value for k in call.keywords if k.arg == "taken"), None)
        if isinstance(taken, ast.Constant) and taken.value is False:
            continue
        module = modules.get(getattr(call.args[0], "id", None))
        name = call.args[1]
        for text in [name.value] if isinstance(name, ast.Constant) else texts:
            found.add((module, text))
    return found


def test_every_road_of_every_module_is_asserted_by_a_test():
    import kestrix_libs

    roads = set()
    for info in pkgutil.walk_packages(kestrix_libs.__path__, "kestrix_libs."):
        module = importlib.import_module(info.name)
        if hasattr(module, "_roads"):
            roads |= {(info.name, name) for name in module._roads()}
    assert len(roads) > 30  # the walk found the modules
    asserted = set().union(*(_asserted_in(p) for p in Path(__file__).parents[1].rglob("*.py")))
    unasserted = sorted(f"{m}: {r!r}" for m, r in roads if (m, r) not in asserted and (None, r) not in asserted)
    assert not unasserted, "roads no test asserts were taken:\n" + "\n".join(unasserted)
