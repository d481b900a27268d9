"""Every module answers _roads(): how many calls each of its native roads
took, read fresh at each call (the tests of the fast roads assert on it)."""
import importlib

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
