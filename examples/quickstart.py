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

# --- Column type inference --------------------------------------------------
# numpy_whatis names what each column holds; FCplus builds its checks on it.
markers = list(drimosa.global_missing_values_reference_list)
for name in frame.columns:
    found, dtype = drimosa.numpy_whatis(frame[name].to_numpy(), markers)
    print(f"  {name:<25s} {dtype}" + (f"  markers: {found}" if found else ""))
print("target classes:", drimosa.FCplus.getClasses(target.to_numpy()))
print("classification task:", drimosa.FCplus.is_dataset_for_classification(target.to_numpy()))
# --- end of column type inference -------------------------------------------
