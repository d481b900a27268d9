"""Function objects stay sound when plain Python code pokes at them."""
import logging
import subprocess
import sys
import typing

import numpy as np
import pytest

from kestrix_libs.utils import drimosa, gadrim


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_name_attributes_stay_strings(attr):
    f = gadrim.is_latitude
    old = getattr(f, attr)
    with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
        delattr(f, attr)
    with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
        setattr(f, attr, None)
    try:
        setattr(f, attr, "re\ud800named")
        assert repr(f).startswith("<function ")
        with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
            f(1, zz=2)
    finally:
        setattr(f, attr, old)
    assert getattr(f, attr) == old and repr(f).startswith(f"<function {f.__qualname__} at ")


def test_introspection_as_for_python_functions():
    f = drimosa.numpy_whatis
    assert f.__globals__ is vars(drimosa)
    assert typing.get_type_hints(f)["X"] is np.ndarray
    assert isinstance(type(f).__module__, str)
    assert f.__module__ == "kestrix_libs.utils.drimosa"


def test_logging_paths_keep_reference_counts():
    # np.unique fails on mixed objects, so each call logs the column first.
    col = np.array([1, "a", None], dtype=object)
    logger = logging.getLogger("kestrix_libs")
    with pytest.raises(TypeError):
        drimosa.FCplus.is_num_column_categorical(col)
    before = sys.getrefcount(logging), sys.getrefcount(logger)
    for _ in range(50):
        with pytest.raises(TypeError):
            drimosa.FCplus.is_num_column_categorical(col)
    assert (sys.getrefcount(logging), sys.getrefcount(logger)) == before
