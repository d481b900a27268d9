"""Every module answers _roads(): how many calls each of its native roads
took, read fresh at each call (the tests of the fast roads assert on it)."""
import ast
import importlib
import pkgutil
import textwrap
from pathlib import Path

import numpy as np
import pytest
from checks import package_module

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


class _RoadNames:
    """The texts an expression of a test file can hold as a road name, read
    off the file's syntax: a text; a name bound by the file (a module
    constant, a local assignment or loop, a parametrized argument of the test,
    an argument of the helper at each call of it in the file, or its default);
    a conditional expression; a call of a function of the file (the texts it
    returns). None names no road. Any other form raises, so that no road
    counts on a guess: a docstring or another string of the file never does."""

    def __init__(self, tree, path):
        self.path = path
        self.parent = {child: node for node in ast.walk(tree) for child in ast.iter_child_nodes(node)}
        self.functions = {n.name: n for n in ast.walk(tree) if isinstance(n, ast.FunctionDef)}
        self.tree = tree
        self.seen = set()

    def unreadable(self, node, why):
        raise AssertionError(f"{self.path}:{node.lineno}: cannot read the road name {ast.unparse(node)!r}: {why}")

    def texts(self, node):
        if isinstance(node, ast.Constant) and (node.value is None or isinstance(node.value, str)):
            return set() if node.value is None else {node.value}
        if isinstance(node, ast.IfExp):
            return self.texts(node.body) | self.texts(node.orelse)
        if isinstance(node, ast.Name):
            if id(node) in self.seen:
                return set()  # a cycle through helpers adds nothing new
            self.seen.add(id(node))
            return self.bound_to(node)
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in self.functions:
            returns = [n for n in ast.walk(self.functions[node.func.id]) if isinstance(n, ast.Return) and n.value]
            return set().union(*(self.texts(r.value) for r in returns))
        self.unreadable(node, "not a text, a name or a call of a function of the file")

    def enclosing(self, node):
        node = self.parent.get(node)
        while node is not None and not isinstance(node, ast.FunctionDef):
            node = self.parent.get(node)
        return node

    def bound_to(self, name):
        scope = self.enclosing(name)
        while scope is not None:
            values = self.bindings(scope.body, name.id)
            if values is not None:
                return values
            if name.id in [a.arg for a in scope.args.args + scope.args.kwonlyargs]:
                return self.argument(scope, name)
            scope = self.enclosing(scope)
        values = self.bindings(self.tree.body, name.id, nested=False)
        if values is None:
            self.unreadable(name, "not bound in the file")
        return values

    def bindings(self, body, name, nested=True):
        """The texts of each binding of `name` among the statements, or None."""
        found = None
        statements = [n for s in body for n in ast.walk(s)] if nested else body
        for node in statements:
            if nested and isinstance(node, ast.FunctionDef):
                continue
            pairs = []
            if isinstance(node, ast.Assign):
                pairs = [(target, node.value) for target in node.targets]
            elif isinstance(node, ast.For):
                items = node.iter.elts if isinstance(node.iter, (ast.Tuple, ast.List)) else [node.iter]
                pairs = [(node.target, item) for item in items]
            for target, value in pairs:
                for bound, held in self.unpacked(target, value):
                    if isinstance(bound, ast.Name) and bound.id == name:
                        found = (found or set()) | self.texts(held)
        return found

    def unpacked(self, target, value):
        if isinstance(target, ast.Name):
            return [(target, value)]
        if isinstance(target, (ast.Tuple, ast.List)):
            if not isinstance(value, (ast.Tuple, ast.List)) or len(value.elts) != len(target.elts):
                names = [n.id for n in ast.walk(target) if isinstance(n, ast.Name)]
                return [(ast.Name(id=n), value) for n in names]  # read whole: texts() says if it cannot
            return [pair for t, v in zip(target.elts, value.elts) for pair in self.unpacked(t, v)]
        return []

    def argument(self, function, name):
        """The texts parameter `name` of `function` receives: its
        parametrized values for a test, else what each call of the file
        passes it (or its default)."""
        for decorator in function.decorator_list:
            if isinstance(decorator, ast.Call) and ast.unparse(decorator.func).endswith("mark.parametrize"):
                names, values = decorator.args[:2]
                listed = [n.strip() for n in names.value.split(",")] if isinstance(names, ast.Constant) else [
                    e.value for e in names.elts]
                if name.id in listed:
                    return self.parametrized(values, listed.index(name.id), len(listed))
        params = function.args.args + function.args.kwonlyargs
        position = [a.arg for a in params].index(name.id)
        defaults = dict(zip([a.arg for a in function.args.args][::-1], function.args.defaults[::-1]))
        defaults.update({a.arg: d for a, d in zip(function.args.kwonlyargs, function.args.kw_defaults) if d})
        calls = [c for c in ast.walk(self.tree) if isinstance(c, ast.Call) and getattr(c.func, "id", None) ==
                 function.name]
        if not calls:
            self.unreadable(name, f"{function.name} is neither parametrized on it nor called in the file")
        found = set()
        for call in calls:
            given = next((k.value for k in call.keywords if k.arg == name.id), None)
            if given is None and position < len(call.args) and position < len(function.args.args):
                given = call.args[position]
            if given is None:
                given = defaults.get(name.id)
            if given is not None:
                found |= self.texts(given)
        return found

    def parametrized(self, values, index, width):
        if isinstance(values, ast.Name):
            values = next(s.value for s in self.tree.body if isinstance(s, ast.Assign) and
                          any(getattr(t, "id", None) == values.id for t in s.targets))
        if not isinstance(values, (ast.List, ast.Tuple)):
            self.unreadable(values, "parametrized values other than a list of cases")
        found = set()
        for case in values.elts:
            if isinstance(case, ast.Call) and ast.unparse(case.func).endswith("param"):
                case = ast.Tuple(elts=case.args) if width > 1 else case.args[0]
            found |= self.texts(case.elts[index] if width > 1 else case)
        return found


def _asserted_in(path):
    """(module or None for any, road name) of each road_taken call of a test
    file that asserts a road ran, with the road names it really receives."""
    tree = ast.parse(path.read_text(), str(path))
    modules = _imported_modules(tree)
    names = _RoadNames(tree, path)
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
        for text in names.texts(call.args[1]):
            found.add((module, text))
    return found


def test_every_road_of_every_module_is_asserted_by_a_test():
    import kestrix_libs

    roads = set()
    for info in pkgutil.walk_packages(kestrix_libs.__path__, "kestrix_libs."):
        module = package_module(info.name)  # None: a converter module where skl2onnx cannot be imported
        if module is not None and hasattr(module, "_roads"):
            roads |= {(info.name, name) for name in module._roads()}
    assert len(roads) > 30  # the walk found the modules
    asserted = set().union(*(_asserted_in(p) for p in Path(__file__).parents[1].rglob("*.py")))
    unasserted = sorted(f"{m}: {r!r}" for m, r in roads if (m, r) not in asserted and (None, r) not in asserted)
    assert not unasserted, "roads no test asserts were taken:\n" + "\n".join(unasserted)


def test_a_road_counts_as_the_names_its_calls_receive(tmp_path):
    # Not as any text of the file: the docstring's and the unused constant's
    # road names are not asserted.
    path = tmp_path / "test_sample.py"
    path.write_text(textwrap.dedent('''
        """Takes the road "named in a docstring"."""
        from kestrix_libs.utils import drimosa
        UNUSED = "a constant no call reads"
        ROAD = "module constant"

        def through(road, taken=True):
            with road_taken(drimosa, road, taken):
                pass

        def picked(x):
            return "returned" if x else None

        @pytest.mark.parametrize("x, road", [(1, "parametrized"), pytest.param(2, "as a param")])
        def test_sample(x, road):
            through(road)
            through(ROAD)
            through(picked(x))
            for other, _ in [("looped", 1)]:
                with road_taken(drimosa, other), road_taken(drimosa, "not taken", False):
                    pass
        '''))
    module = "kestrix_libs.utils.drimosa"
    assert _asserted_in(path) == {(module, name) for name in
                                  ["parametrized", "as a param", "module constant", "returned", "looped"]}
    path.write_text("def test_sample(road):\n    with road_taken(drimosa, road):\n        pass\n")
    with pytest.raises(AssertionError, match="cannot read the road name"):
        _asserted_in(path)
