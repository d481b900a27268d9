"""Where the five array-operation transformers sit in the common frame: which
lines they write and what they count, where they assert, how they check the
feature count, and how each reaches its kernel."""
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.transformers.exportable import hemlarn, jostrel, quimbal, swenthal, thornel

X3 = np.arange(12, dtype=float).reshape(4, 3)
MODULES = {"Jostrel": jostrel, "thornel": thornel, "QuimbalTransformer": quimbal, "Hemlarn": hemlarn,
           "Swenthal": swenthal}


def make(name):
    return {
        "Jostrel": lambda: jostrel.Jostrel([1]),
        "thornel": lambda: thornel.thornel(),
        "QuimbalTransformer": lambda: quimbal.QuimbalTransformer(),
        "Hemlarn": lambda: hemlarn.Hemlarn([0.0]),
        "Swenthal": lambda: swenthal.Swenthal([1, 0]),
    }[name]()


ALL = list(MODULES)


@pytest.fixture
def lines(record_lines):
    return record_lines(MODULES.values())


# Jostrel's end line counts the selection; Swenthal's counts the input although
# its result has two columns, and ends in a line feed.
@pytest.mark.parametrize("name, fit_lines, end", [
    ("Jostrel", True, "Jostrel: Ending transform(4x1)"),
    ("thornel", True, "thornel: Ending transform(4x3)"),
    ("QuimbalTransformer", True, "QuimbalTransformer: Ending transform(4x3)"),
    ("Hemlarn", False, "Hemlarn: Ending transform(4x3)"),
    ("Swenthal", False, "Swenthal: Ending transform(4x3)\n"),
])
def test_untimed_lines(lines, name, fit_lines, end):
    est = make(name)
    assert est.fit(X3) is est
    est.transform(X3)
    fit = [f"{name}: Starting fit(4x3)", f"{name}: Ending fit(4x3)"] if fit_lines else []
    assert lines == fit + [f"{name}: Starting transform(4x3)", end]


@pytest.mark.parametrize("name", ALL)
def test_timed_end_line_and_return_line_of_a_subclass(lines, monkeypatch, name):
    mod = MODULES[name]
    monkeypatch.setattr(mod, "debug_timings", True)
    monkeypatch.setattr(mod, "debug_transform_return", 1)
    Child = type("Child", (type(make(name)),), {})
    est = make(name)
    est.__class__ = Child
    Y = est.transform(X3)
    start, end, ret = lines[-3:]
    assert start.startswith(f"{name}: Starting transform(")
    head, seconds = end.split("), elapsed_time (s): ")
    assert head.startswith(f"{name}: Ending transform(") and float(seconds) >= 0 and not seconds.endswith("\n")
    assert ret == f"Child.transform({X3})->{Y}"


@pytest.mark.parametrize("name", ALL)
def test_feature_count_is_checked_only_after_fit(lines, name):
    wide = np.zeros((2, 4))
    make(name).transform(wide)
    est = make(name).fit(X3)
    lines.clear()
    with pytest.raises(ValueError, match=f"^X has 4 features, but {name} is expecting 3 features as input.$"):
        est.transform(wide)
    assert lines == []


def test_switched_off_jostrel_accepts_any_width_but_thornel_does_not():
    wide = np.zeros((2, 4))
    assert jostrel.Jostrel([0], activate_flag=False).fit(X3).transform(wide) is wide
    with pytest.raises(ValueError, match="is expecting 3 features"):
        thornel.thornel(False).fit(X3).transform(wide)


@pytest.mark.parametrize("name", ALL)
def test_check_array_refusals(name):
    est = make(name)
    bad = X3.copy()
    bad[0, 0] = np.inf
    with pytest.raises(ValueError, match="^Input contains infinity"):
        est.transform(bad)
    with pytest.raises(ValueError, match="minimum of 1 is required"):
        est.transform(np.zeros((0, 3)))


@pytest.mark.parametrize("name, error", [
    ("Jostrel", ValueError), ("thornel", AssertionError), ("QuimbalTransformer", AssertionError),
    ("Hemlarn", AssertionError), ("Swenthal", AssertionError)])
def test_one_dimensional_input_to_transform(name, error):
    with pytest.raises(error) as info:
        make(name).transform(np.arange(3.0))
    if error is AssertionError:
        assert str(info.value) == (f"{name}.transform: X must be a 2-D array (rows x columns), got a 1-D array of "
                                   "shape (3,); give one column as X.reshape(-1, 1)")
    else:
        assert "Expected 2D array" in str(info.value)


@pytest.mark.parametrize("name", ALL)
def test_one_dimensional_input_to_fit(lines, name):
    est = make(name)
    if name == "Jostrel":
        with pytest.raises(AssertionError):
            est.fit(np.arange(3.0))
        with pytest.raises(AttributeError, match="X must be a numpy array, got a list of length 4; pass np.asarray"):
            est.fit(X3.tolist())
        return
    assert est.fit(np.arange(3.0)) is est
    assert not hasattr(est, "n_features_in_")
    if name in ("thornel", "QuimbalTransformer"):
        assert lines == [f"{name}: Starting fit(3x1)", f"{name}: Ending fit(3x1)"]


@pytest.mark.parametrize("name", ALL)
def test_data_frame_and_list_inputs(lines, name):
    est = make(name)
    with pytest.raises(AttributeError, match=f"^{name}.transform: X must be a numpy array, got a pandas DataFrame"):
        est.transform(pd.DataFrame(X3))
    assert lines == []
    if name != "Jostrel":  # Jostrel selects list elements
        with pytest.raises(AttributeError, match="X must be a numpy array, got a list of length 4; pass np.asarray"):
            est.transform(X3.tolist())


def test_assertions_vanish_under_optimisation():
    code = textwrap.dedent("""
        import numpy as np
        from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
        from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
        from kestrix_libs.transformers.exportable.jostrel import Jostrel
        for call in (lambda: Hemlarn([1]).transform(np.arange(3.0)),
                     lambda: QuimbalTransformer().transform(np.arange(3.0)),
                     lambda: QuimbalTransformer().transform([[1.0, 2.0]]),
                     lambda: Jostrel([1]).fit(np.arange(3.0))):
            try:
                call()
                print("ok")
            except Exception as e:
                print(type(e).__name__)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ValueError", "ValueError", "AttributeError", "ok"]


class KernelSpy:
    def __init__(self, result):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# Each transformer calls the kernel it imported through its own module name,
# with the arguments passed as the kernels expect them.
@pytest.mark.parametrize("name, kernel, result, expected", [
    ("Jostrel", "numpy_select_columns", (X3[:, :1], True),
     lambda est: ((X3,), {"columns_indices_list": est.columns_indices_list})),
    ("thornel", "numpy_thornel", X3, lambda est: ((X3,), {})),
    ("Hemlarn", "numpy_replace_values", X3,
     lambda est: ((X3,), {"filling_values": est.filling_values, "reference_values_list": est.missing_values,
                          "invert_flag": False})),
    ("Swenthal", "swenthal", X3, lambda est: ((X3, est.permutation_indices, est.axis), {})),
])
def test_kernel_is_read_from_the_module_at_each_call(monkeypatch, name, kernel, result, expected):
    spy = KernelSpy(result)
    monkeypatch.setattr(MODULES[name], kernel, spy)
    est = make(name)
    Y = est.transform(X3)
    assert Y is (result[0] if name == "Jostrel" else result)
    args, kwargs = spy.calls[0]
    want_args, want_kwargs = expected(est)
    assert len(args) == len(want_args) and all(a is b for a, b in zip(args, want_args))
    assert kwargs.keys() == want_kwargs.keys()
    assert all(kwargs[k] is want_kwargs[k] for k in kwargs)
