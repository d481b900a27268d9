"""thornel: boolean arrays become floats; anything else passes through."""
import numpy as np
import pytest

from kestrix_libs.transformers.exportable import thornel as thornel_module
from kestrix_libs.transformers.exportable.thornel import thornel

FLAGS = np.array([[True, False], [False, True]])


def test_constructor():
    assert thornel().get_params() == {"activate_flag": True}
    assert vars(thornel(None)) == {"activate_flag": None}
    with pytest.raises(TypeError):
        thornel(True, 1)


def test_boolean_input_becomes_a_new_float_array(monkeypatch):
    lines = []
    monkeypatch.setattr(thornel_module, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    before = FLAGS.copy()
    Y = thornel().transform(FLAGS)
    assert Y.dtype == np.float64
    np.testing.assert_array_equal(Y, [[1.0, 0.0], [0.0, 1.0]])
    np.testing.assert_array_equal(FLAGS, before)
    assert lines == ["thornel: Starting transform(2x2)", "thornel: Ending transform(2x2)"]


@pytest.mark.parametrize("X", [
    np.array([[1.5, np.nan]]),
    np.array([[1, 0]]),
    np.array([[True, False]], dtype=object),
    np.array([["a", "b"]], dtype=object),
], ids=["float", "int", "object-bools", "strings"])
def test_other_element_types_pass_through(X):
    assert thornel().transform(X) is X


def test_switched_off_returns_the_input_itself():
    est = thornel(activate_flag=False)
    assert est.transform(FLAGS) is FLAGS
    est.set_params(activate_flag=True)
    assert est.transform(FLAGS) is not FLAGS


def test_fit_records_only_the_count_whatever_the_switch():
    on, off = thornel().fit(FLAGS), thornel(False).fit(FLAGS)
    assert vars(on) == {"activate_flag": True, "n_features_in_": 2}
    assert vars(off) == {"activate_flag": False, "n_features_in_": 2}


def test_fit_transform_and_return_line(monkeypatch):
    lines = []
    monkeypatch.setattr(thornel_module, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    monkeypatch.setattr(thornel_module, "debug_transform_return", True)
    X = np.array([[True]])
    Y = thornel().fit_transform(X)
    np.testing.assert_array_equal(Y, [[1.0]])
    assert lines[-1] == f"thornel.transform({X})->{Y}" == "thornel.transform([[ True]])->[[1.]]"
