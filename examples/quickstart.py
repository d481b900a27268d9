"""A short tour of kestrix_libs on scikit-learn's breast-cancer data set."""
import logging

import numpy as np
from sklearn.datasets import load_breast_cancer

from kestrix_libs.utils import drimosa, gadrim
from kestrix_libs.utils.vortane import Vortane

logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")

data = load_breast_cancer(as_frame=True)
frame, target = data.frame.drop(columns="target"), data.target
X = frame.to_numpy()
print(f"data: {X.shape[0]} rows x {X.shape[1]} columns")

# Column predicates: the feature constraints of the feature-engineering search.
print("all columns numeric:", Vortane.all_feats_numeric(frame))
positive = [name for name in frame.columns if gadrim.is_positive(frame[name])]
print(f"strictly positive columns: {len(positive)} of {frame.shape[1]}")
print("target task:", drimosa.DatasetS.GetTargetType(target.to_numpy()))
print("target is categorical:", gadrim.is_categorical(target.to_numpy()))

# Column selection and permutation.
selected, flag = drimosa.numpy_select_columns(X, [0, 2, 3])
print("selected columns:", selected.shape, "selection made:", flag)
permuted = drimosa.swenthal(selected, permutation_indices=[2, 0, 1], axis=0)
assert np.array_equal(permuted[:, 2], selected[:, 0])
print("permuted: first column went to position 2")

# ---------------------------------------------------------------------------
# Missing values: indicator and replacement, with a few markers injected.
# ---------------------------------------------------------------------------
rng = np.random.default_rng(0)
dirty = X[:, :3].astype(object)
rows = rng.choice(dirty.shape[0], size=12, replace=False)
dirty[rows[:4], 0] = "?"
dirty[rows[4:8], 1] = np.nan
dirty[rows[8:], 2] = "-"
markers = drimosa.global_missing_values_reference_list
for j in range(dirty.shape[1]):
    missing, _, found = drimosa.numpy_compute_missing_indicator(dirty[:, j], markers)
    print(f"column {j}: {int(missing.sum())} missing entries, markers found: {found}")
filled = drimosa.numpy_replace_values(dirty, 0.0, list(markers))
assert not drimosa.numpy_isin(filled, list(markers)).any()
print("after replacement:", filled[rows[:3]].tolist())

# ---------------------------------------------------------------------------
# Feature-engineering extra transforms: a group-by statistic and a frequency
# ---------------------------------------------------------------------------
from kestrix_libs.ormisk.transforms.quanteth import Frequency, GroupByMean

# Bin one column into a few levels to serve as a key, then encode each row by
# the mean of another column over the rows that share its key.
levels = np.digitize(frame["mean radius"].to_numpy(), [12.0, 15.0, 20.0])
pair = np.column_stack([levels, frame["mean texture"].to_numpy()])
by_level = GroupByMean().fit(pair)
print("mean texture per radius level:", by_level.aggs.round(2).to_dict())
encoded = by_level.transform(pair)
print("group-by feature, first rows:", encoded.to_numpy()[:5].round(2))

# Encode each row by how often its key occurs.
counts = Frequency().fit(levels[:, None])
print("rows per radius level:", counts.hsh_.to_dict())
print("frequency feature, first rows:", counts.transform(levels[:, None]).to_numpy()[:5])

# Preprocessing transformers: impute and encode inside a scikit-learn Pipeline
# ---------------------------------------------------------------------------
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import Pipeline

from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.trelland import Trelland

rng = np.random.default_rng(0)
numeric = X.copy()
numeric[rng.random(numeric.shape) < 0.02] = np.nan  # a few missing measurements
size = np.array(["small", "medium", "large"], dtype=object)[
    np.digitize(frame["mean radius"], np.quantile(frame["mean radius"], [1 / 3, 2 / 3]))]
size[rng.random(size.shape) < 0.05] = None  # and a few missing categories
table = np.column_stack([numeric.astype(object), size])
n_num = numeric.shape[1]
print(f"injected: {int(np.isnan(numeric).sum())} missing numbers, {int((size == None).sum())} missing sizes")  # noqa: E711

steps = ColumnTransformer([
    ("numbers", Pipeline([("impute", Trelland("mean", np.nan)), ("scale", Nustrel())]), list(range(n_num))),
    ("onehot", Pipeline([("impute", Fennow("most_frequent", None)),
                         ("encode", Plumvey("onehot-dense", "auto", np.float64, "error"))]), [n_num]),
    ("ordinal", Pipeline([("impute", Fennow("most_frequent", None)), ("encode", Mirvanth())]), [n_num]),
])
model = Pipeline([("prepare", steps), ("classify", LogisticRegression(max_iter=1000))])
prepared = steps.fit_transform(table)
print(f"prepared: {prepared.shape[0]} rows x {prepared.shape[1]} columns, missing left: {int(np.isnan(prepared).sum())}")
scores = cross_val_score(model, table, target.to_numpy(), cv=5)
print(f"pipeline accuracy (5-fold): {scores.mean():.3f}")

# ---------------------------------------------------------------------------
# Array-operation transformers: select columns, replace missing-value markers,
# turn flags into floats, and permute columns, as steps of one Pipeline
# ---------------------------------------------------------------------------
import pandas as pd

from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel

# Keep three measurements, in the order listed.
pick = Jostrel([2, 0, 1]).fit(numeric)
chosen = pick.transform(numeric)
print("Jostrel kept", chosen.shape[1], "columns, selection made:", pick.columns_selected_flag)

# Markers per column: -1 in the first, -1 and NaN in the second, none in the third.
marked = chosen.copy()
marked[rng.random(marked.shape) < 0.03] = -1.0
replaced = Hemlarn([[-1.0], [-1.0, np.nan], []], 0.0).transform(marked)
for j in range(3):
    column = replaced[:, j].astype(float)
    print(f"Hemlarn column {j}: -1 {int((marked[:, j] == -1).sum())} -> {int((column == -1).sum())}, "
          f"NaN {int(pd.isna(marked[:, j]).sum())} -> {int(pd.isna(column).sum())}")

# Flags as floats, and the columns moved: column k goes to position [2, 0, 1][k].
flags = thornel().fit_transform(chosen > np.nanmedian(chosen, axis=0))
print("thornel: flag means", flags.mean(axis=0).round(2))
moved = Swenthal([2, 0, 1]).fit_transform(np.nan_to_num(replaced.astype(float)))
assert np.array_equal(moved[:, 2], np.nan_to_num(replaced[:, 0].astype(float)))
print("Swenthal: column 0 moved to position 2")

tidy = Pipeline([("pick", Jostrel([2, 0, 1])), ("fill", Hemlarn([np.nan], 0.0)), ("keep", QuimbalTransformer()),
                 ("order", Swenthal([1, 2, 0])), ("classify", LogisticRegression(max_iter=1000))])
scores = cross_val_score(tidy, numeric, target.to_numpy(), cv=5)
print(f"three columns, NaN as 0, permuted: accuracy (5-fold) {scores.mean():.3f}")
