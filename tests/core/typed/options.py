"""Closed option sets and registered transform names as type checkers see them: every
line marked `# refused` is an error for both checkers, and no other line is."""
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

from kestrix_libs.ormisk.transforms.velkari import QIR, TB1, VUP, ZAV, ZEM, TransformBase, Zobr
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.utils import framwick

table: npt.NDArray[Any] = np.zeros((4, 2))

# A registered name gives its class; any other text may give None.
assert_type(TransformBase.GetTransformObj("log"), ZAV)
assert_type(TransformBase.GetTransformObj("divide"), QIR)
assert_type(TransformBase.GetTransformObj("groupbymean"), Zobr)
assert_type(TransformBase.GetTransformObj("pca"), VUP)
assert_type(TransformBase.GetTransformObj("stdscaler"), TB1)


def build(name: str) -> None:
    assert_type(TransformBase.GetTransformObj(name), ZAV | QIR | Zobr | VUP | TB1 | None)


# An array of Any still gives the array, not Any.
assert_type(apply_date_aggregations(table, [0], ["Year", "all"]), tuple[npt.NDArray[Any], list[str]])

Trelland("median", np.nan)
Trelland("meen", np.nan)  # refused
Fennow("most_frequnet", None)  # refused
Plumvey("onehot-dense", "auto", np.float64, "ignore")
Plumvey("one-hot", "auto", np.float64, "error")  # refused
Plumvey("ordinal", "auto", np.float64, "eror")  # refused
ZEM([0], 0.5, "regression")
ZEM([0], 2, "clasification")  # refused
framwick.make_holdout_split(x=table, y=table[:, 0], learning_type="clasification", test_size=0.25)  # refused
apply_date_aggregations(table, [0], ["Yaer"])  # refused
