"""Fuzz every public callable of one built module with odd arguments.

Run as a script (python fuzz_public.py <examples> <module>...) so that a crash
ends this process only; each call must return or raise an ordinary exception (not SystemError, nor
the bare RuntimeError of a C++ exception that leaked).
The callable being tried is printed first, so a crash names it."""
import importlib
import inspect
import sys
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st
from checks import Awkward, leaked, objects, unaligned

# Callables that start processes or wait by design.
SKIP_WORDS = ("n_jobs", "Pool", "parallel", "sleep")


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 300), st.sampled_from([2**63, -(2**64), 10**30]),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=6), st.binary(max_size=4),
    st.builds(Awkward), st.builds(object),
)
floats = st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=0, max_size=12).map(np.array)
ints = st.lists(st.integers(-(2**40), 2**40), min_size=0, max_size=12).map(lambda v: np.array(v, dtype=np.int64))
words = st.lists(st.sampled_from(["a", "b", "?", "", "1", "2.5", "nan", "2020-01-01", "\ud800"]), max_size=12)
arrays = st.one_of(
    floats, ints, words.map(np.array), words.map(lambda v: objects(*v)),
    st.lists(scalars, max_size=8).map(lambda v: objects(*v)),
    floats.map(unaligned), floats.map(lambda a: a.astype(">f8")), ints.map(lambda a: a[::-2]),
    floats.map(lambda a: a.reshape(-1, 1)), floats.map(lambda a: np.ma.array(a, mask=np.isnan(a))),
    floats.map(np.asmatrix), st.just(np.zeros((2, 0, 3))), st.just(np.array(1.5)), st.just(np.arange(12.0).reshape(2, 3, 2)),
    st.just(np.zeros(3, dtype="V2")), st.just(np.array(["2020-01-01", "NaT"], dtype="M8[D]")),
    st.just(np.array([1 + 2j, np.nan])), st.just(np.zeros(4, dtype=bool)),
)
values = st.one_of(scalars, arrays, st.lists(scalars, max_size=4), st.dictionaries(st.text(max_size=3), scalars, max_size=3))


def public_callables(module):
    out = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            out.append((name, obj))
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("_") or not isinstance(member, (staticmethod, classmethod)):
                    continue
                out.append((f"{name}.{attr}", getattr(obj, attr)))
        elif callable(obj):
            out.append((name, obj))
    return [(n, f) for n, f in out if not any(w in n for w in SKIP_WORDS)]


def arity(f):
    try:
        params = inspect.signature(f).parameters.values()
    except (TypeError, ValueError):
        return 0, 2
    plain = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = sum(p.default is p.empty for p in plain)
    return required, min(len(plain), 4)


def fuzz(name, f, examples):
    low, high = arity(f)

    @settings(max_examples=examples, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(st.integers(low, max(low, high)).flatmap(lambda n: st.lists(values, min_size=n, max_size=n)))
    def run(args):
        try:
            f(*args)
        except Exception as e:  # noqa: BLE001 - any ordinary exception is an answer
            if leaked(e):
                raise

    print(name, flush=True)
    run()


def main():
    examples = int(sys.argv[1])
    warnings.simplefilter("ignore")
    for module_name in sys.argv[2:]:
        try:
            module = importlib.import_module(module_name)
        except ImportError:  # it wraps a module not built yet
            print(f"{module_name}: not importable", flush=True)
            continue
        for name, f in public_callables(module):
            fuzz(f"{module_name}.{name}", f, examples)
    print("done", flush=True)


if __name__ == "__main__":
    main()
