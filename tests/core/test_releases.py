"""The one home of numpy's and pandas' release questions (kx/releases.hpp),
which the tests ask for what to expect: every module answers alike, from the
releases installed, and the pandas releases the fast roads were read on are
the package's range."""
import re

import numpy as np
import pandas as pd
from checks import releases, requirement

from kestrix_libs.ormisk.transforms import quanteth, velkari
from kestrix_libs.utils import drimosa


def major_minor(version):
    return tuple(int(p) for p in re.match(r"(\d+)\.(\d+)", version).groups())


def test_every_module_answers_alike_from_the_installed_releases():
    answers = releases()
    assert drimosa._releases() == quanteth._releases() == velkari._releases() == answers
    assert answers["numpy"] == major_minor(np.__version__)
    assert answers["pandas"] == major_minor(pd.__version__)
    assert answers["numpy_2"] == (answers["numpy"] >= (2, 0))
    assert answers["pandas_3"] == (answers["pandas"] >= (3, 0))


def test_the_pandas_releases_read_are_the_packages_range():
    floor, end = re.fullmatch(r"pandas>=(\d+\.\d+),<(\d+\.\d+)", requirement("pandas")).groups()
    first, last = releases()["pandas_first_read"], releases()["pandas_last_read"]
    assert first == major_minor(floor) and last == (major_minor(end)[0], major_minor(end)[1] - 1)
    # every environment the suite runs in installs a release of the range
    assert releases()["pandas_read"] and first <= releases()["pandas"] <= last
