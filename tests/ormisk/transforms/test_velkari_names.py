import pytest

from kestrix_libs.ormisk.transforms.velkari import TransformBase

ALL = ["sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "freq", "product", "max",
       "diff", "sum", "divide", "stdscaler", "minmaxscaler", "pca", "groupbymean", "groupbystd", "groupbymin",
       "groupbymax", "groupbymedian", "nxor", "cube", "nystroem", "featureagglomeration", "binning",
       "clusterdbscan", "isoforestanomaly"]
UNARY = ["sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq"]
BINARY = ["product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
          "groupbymax", "groupbymedian"]
COMMUTATIVE = ["product", "min", "max", "sum"]


@pytest.mark.parametrize(
    "method, expected",
    [("GetAllTransformNames", ALL), ("GetAllUnaryTransformNames", UNARY),
     ("GetAllBinaryTransformNames", BINARY), ("GetCommutativeTransformNames", COMMUTATIVE)],
)
def test_name_lists_are_fresh_literals(method, expected):
    fn = getattr(TransformBase, method)
    got = fn()
    assert got == expected and all(type(n) is str for n in got)
    got.append("exp")
    got.remove(expected[0])
    assert fn() == expected
    assert getattr(TransformBase(), method)() == expected
    with pytest.raises(TypeError):
        fn(1)


@pytest.mark.parametrize(
    "wanted, expected",
    [
        (["log", "sqrt", "log"], {"log", "sqrt"}),
        (["exp", "tanh", "min", "onehot", "ica"], set()),
        (["exp", "tanh", "min", "sqrt"], {"sqrt"}),
        ("sqrt", set()),
        ([], set()),
        (["Sqrt", "sqrt ", " log", 3, None, b"log"], set()),
        (("cube", "pca", "cube"), {"cube", "pca"}),
    ],
)
def test_validated_names(wanted, expected):
    before = list(wanted) if isinstance(wanted, list) else wanted
    got = TransformBase.ValidatedTransformNames(wanted)
    assert type(got) is list and len(got) == len(expected) and set(got) == expected
    assert wanted == before
    assert TransformBase.ValidatedTransformNames(list_names=wanted) is not got


def test_validated_names_after_the_full_list_is_changed():
    TransformBase.GetAllTransformNames().clear()
    assert TransformBase.ValidatedTransformNames(["sqrt"]) == ["sqrt"]


@pytest.mark.parametrize("bad", [None, 3, [["sqrt"]]])
def test_validated_names_refuses_non_iterables_and_unhashables(bad):
    with pytest.raises(TypeError):
        TransformBase.ValidatedTransformNames(bad)
