"""The package's function objects behave like functions written in Python."""
import copy
import inspect
import multiprocessing
import pickle

import numpy as np
import pytest

from column_frame import ColumnFrame
from kestrix_libs.utils import drimosa, gadrim
from kestrix_libs.utils.vortane import Vortane


def test_metadata_and_signature():
    f = gadrim.is_latitude
    assert f.__name__ == "is_latitude"
    assert f.__qualname__ == "is_latitude"
    assert f.__module__ == "kestrix_libs.utils.gadrim"
    assert f.__doc__.startswith("Whether the column holds latitudes.\n\nParameters\n")
    assert f.__annotations__ == {}
    assert str(inspect.signature(f)) == "(column, name=None)"
    assert repr(f).startswith("<function is_latitude at 0x")
    assert str(inspect.signature(drimosa.VRX_raise_exception)) == (
        "(error_message=None, exception_type='Exception', exception_obj=None, "
        "exception_trace_flag=False, logger_error_flag=True)"
    )
    m = Vortane.get_unique_column_name
    assert m.__qualname__ == "Vortane.get_unique_column_name"
    assert str(inspect.signature(drimosa.DatasetS)) == "(dataframe)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: gadrim.is_categorical(), "is_categorical() missing 1 required positional argument: 'dfc'"),
        (
            lambda: drimosa.numpy_select_columns(),
            "numpy_select_columns() missing 2 required positional arguments: 'X' and 'columns_indices_list'",
        ),
        (lambda: gadrim.is_categorical(1, 2), "is_categorical() takes 1 positional argument but 2 were given"),
        (lambda: Vortane.NumericDataTypes(1), "Vortane.NumericDataTypes() takes 0 positional arguments but 1 was given"),
        (
            lambda: drimosa.numpy_flatten_column(1, 2, 3),
            "numpy_flatten_column() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda: gadrim.is_categorical(x=1), "is_categorical() got an unexpected keyword argument 'x'"),
        (lambda: gadrim.is_categorical([1], dfc=[1]), "is_categorical() got multiple values for argument 'dfc'"),
        (
            lambda: drimosa.DatasetS(1).AddNewColumns(),
            "DatasetS.AddNewColumns() missing 1 required positional argument: 'fun'",
        ),
        (
            lambda: drimosa.DatasetS(1).AddNewColumns(1, 2),
            "DatasetS.AddNewColumns() takes 2 positional arguments but 3 were given",
        ),
    ],
)
def test_argument_errors_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_and_method_binding():
    assert gadrim.is_constant(dfc=np.ones(3)) is True
    ds = drimosa.DatasetS(dataframe="frame")
    assert ds.df == "frame"
    bound = ds.AddNewColumns
    assert bound.__self__ is ds and bound.__func__ is drimosa.DatasetS.AddNewColumns
    assert drimosa.DatasetS.__dict__["AddNewColumns"].__get__(None, drimosa.DatasetS) is drimosa.DatasetS.AddNewColumns


def test_attributes_can_be_set():
    f = drimosa.transform_row
    f.__isabstractmethod__ = True
    try:
        assert f.__isabstractmethod__ is True
    finally:
        del f.__isabstractmethod__


@pytest.mark.parametrize(
    "obj",
    [gadrim.is_categorical, drimosa.swenthal, Vortane.get_basic_types, drimosa.DatasetS.AddNewColumns],
)
def test_functions_pickle_and_copy_by_reference(obj):
    assert pickle.loads(pickle.dumps(obj)) is obj
    assert copy.deepcopy(obj) is obj
    assert copy.copy(obj) is obj


def test_instances_and_bound_methods_pickle():
    ds = drimosa.DatasetS(ColumnFrame({"a": [1.0]}))
    clone = pickle.loads(pickle.dumps(ds))
    assert type(clone) is drimosa.DatasetS and clone.df.columns == ["a"]
    method = pickle.loads(pickle.dumps(ds.AddNewColumns))
    method(np.negative)
    assert method.__self__.df.columns == ["a", "loga"]
    assert copy.deepcopy(ds).df.columns == ["a"]


def test_process_pool_runs_functions_and_bound_methods():
    cols = [np.arange(100) % 3, np.arange(100)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        assert pool.map(gadrim.is_categorical, cols) == [True, False]
        assert pool.map(Vortane.get_basic_types, ["float"]) == [["float16", "float32", "float64"]]
        ds = drimosa.DatasetS(ColumnFrame({"a": [1.0], "b": [2.0]}))
        assert pool.starmap(drimosa.DatasetS.GetTargetType, [(cols[0],)]) == ["classification"]
        out = pool.apply(ds.AddNewColumns, (np.negative,))
        assert out is None


def test_module_reimported_keeps_working():
    import importlib
    import sys

    old = sys.modules.pop("kestrix_libs.utils.gadrim")
    try:
        fresh = importlib.import_module("kestrix_libs.utils.gadrim")
        assert fresh is not old
        import gc

        gc.collect()
        col = np.arange(40.0)
        assert bool(old.is_categorical_mult_cats(col)) == bool(fresh.is_categorical_mult_cats(col))
        assert bool(fresh.is_positive(col + 1))
    finally:
        # The import bound the fresh module on the package too: restore both.
        sys.modules["kestrix_libs.utils.gadrim"] = old
        sys.modules["kestrix_libs.utils"].gadrim = old
