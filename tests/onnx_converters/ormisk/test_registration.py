import importlib
import inspect

import pytest
from skl2onnx import get_model_alias

from kestrix_libs.onnx_converters.ormisk import pruv, vup, zav, zobr
from kestrix_libs.ormisk.transforms.velkari import PRUV, VUP, ZAV, Zobr


@pytest.mark.parametrize("module, cls, prefix", [
    (zav, ZAV, "zav"), (zobr, Zobr, "zobr"), (vup, VUP, "vup"), (pruv, PRUV, "pruv"),
])
def test_each_module_registers_its_class_once(module, cls, prefix):
    alias = "Kestrix" + cls.__name__
    assert get_model_alias(cls) == alias and module.transformer is cls
    assert importlib.import_module(module.__name__) is module
    assert get_model_alias(cls) == alias
    assert str(inspect.signature(getattr(module, prefix + "_shape_calculator"))) == "(operator: 'Operator') -> 'None'"
    assert str(inspect.signature(getattr(module, prefix + "_transformer_converter"))) == (
        "(scope: 'Scope', operator: 'Operator', container: 'ModelComponentContainer') -> 'None'")

