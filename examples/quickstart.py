"""A short tour of kestrix_libs on scikit-learn's breast-cancer data set, ending with
its main job: a feature search that builds transforms by name, grows the columns
and keeps the best of them."""
import logging
import warnings
from collections import Counter
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from kestrix_libs.ormisk.transforms.quanteth import Frequency, GroupByMean
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.utils import drimosa, gadrim
from kestrix_libs.utils.vortane import Vortane

logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
# scikit-learn before 1.7 hands L-BFGS-B the `iprint` option, which scipy 1.15 to
# 1.17 call deprecated at every LogisticRegression fit: a matter between those two.
warnings.filterwarnings("ignore", r"scipy\.optimize: The `disp` and `iprint` options", DeprecationWarning,
                        r"sklearn\.linear_model\._logistic")

data = load_breast_cancer(as_frame=True)
frame, target = data.frame.drop(columns="target"), data.target
X, y = frame.to_numpy(), target.to_numpy()
rng = np.random.default_rng(0)
print(f"data: {X.shape[0]} rows x {X.shape[1]} columns")

# --- Column checks ------------------------------------------------------------
# Predicates are the feature constraints of the feature-engineering search;
# numpy_whatis names what a column holds, and FCplus builds its checks on it.
print("all columns numeric:", Vortane.all_feats_numeric(frame))
positive = [name for name in frame.columns if gadrim.is_positive(frame[name])]
print(f"strictly positive columns: {len(positive)} of {frame.shape[1]}")
types = Counter(drimosa.numpy_whatis(frame[name].to_numpy(), [])[1] for name in frame.columns)
print("column types:", dict(types))
# The classes are numpy scalars: shown as plain numbers on every numpy release.
classes = [(c.item(), n) for c, n in drimosa.FCplus.getClasses(y)]
print("target classes:", classes, "->", drimosa.DatasetS.GetTargetType(y))

# --- Missing values: indicator and replacement ---------------------------------
dirty = X[:, :3].astype(object)
rows = rng.choice(dirty.shape[0], size=12, replace=False)
dirty[rows[:4], 0], dirty[rows[4:8], 1], dirty[rows[8:], 2] = "?", np.nan, "-"
markers = drimosa.global_missing_values_reference_list
for j in range(dirty.shape[1]):
    missing, _, found = drimosa.numpy_compute_missing_indicator(dirty[:, j], markers)
    print(f"column {j}: {int(missing.sum())} missing entries, markers found: {found}")
filled = drimosa.numpy_replace_values(dirty, 0.0, list(markers))
assert not drimosa.numpy_isin(filled, list(markers)).any()

# --- Extra feature transforms: a group-by statistic and a frequency ------------
# Bin one column into levels as a key; encode each row by the mean of another
# column over its level, and by how often its level occurs.
levels = np.digitize(frame["mean radius"].to_numpy(), [12.0, 15.0, 20.0])
pair = np.column_stack([levels, frame["mean texture"].to_numpy()])
by_level = GroupByMean().fit(pair)
print("mean texture per radius level:", by_level.aggs.round(2).to_dict())
counts = Frequency().fit(levels[:, None])
print("rows per radius level:", counts.hsh_.to_dict())
print("first rows, group-by and frequency features:",
      by_level.transform(pair).to_numpy()[:3].round(2), counts.transform(levels[:, None]).to_numpy()[:3])

# --- Preprocessing transformers inside a scikit-learn Pipeline -----------------
# Inject missing measurements and a categorical column with missing entries,
# then impute, scale and encode.
numeric = X.copy()
numeric[rng.random(numeric.shape) < 0.02] = np.nan
size = np.array(["small", "medium", "large"], dtype=object)[
    np.digitize(frame["mean radius"], np.quantile(frame["mean radius"], [1 / 3, 2 / 3]))]
size[rng.random(size.shape) < 0.05] = None
table = np.column_stack([numeric.astype(object), size])
n_num = numeric.shape[1]
steps = ColumnTransformer([
    ("numbers", Pipeline([("impute", Trelland("mean", np.nan)), ("scale", Nustrel())]), list(range(n_num))),
    ("onehot", Pipeline([("impute", Fennow("most_frequent", None)),
                         ("encode", Plumvey("onehot-dense", "auto", np.float64, "error"))]), [n_num]),
    ("ordinal", Pipeline([("impute", Fennow("most_frequent", None)), ("encode", Mirvanth())]), [n_num]),
])
prepared = steps.fit_transform(table)
print(f"prepared: {prepared.shape[0]} rows x {prepared.shape[1]} columns, "
      f"missing left: {int(np.isnan(np.asarray(prepared)).sum())}")
model = Pipeline([("prepare", steps), ("classify", LogisticRegression(max_iter=1000))])
print(f"pipeline accuracy (5-fold): {cross_val_score(model, table, y, cv=5).mean():.3f}")

# --- Array-operation transformers: select, replace, convert, permute -----------
pick = Jostrel([2, 0, 1]).fit(numeric)
chosen = pick.transform(numeric)
print("Jostrel kept", chosen.shape[1], "columns, selection made:", pick.columns_selected_flag)
marked = chosen.copy()
marked[rng.random(marked.shape) < 0.03] = -1.0
replaced = Hemlarn([[-1.0], [-1.0, np.nan], []], 0.0).transform(marked).astype(float)
print("Hemlarn: -1 entries left per column:", (replaced == -1).sum(axis=0))
flags = thornel().fit_transform(chosen > np.nanmedian(chosen, axis=0))
print("thornel: flag means", flags.mean(axis=0).round(2))
moved = Swenthal([2, 0, 1]).fit_transform(np.nan_to_num(replaced))
assert np.array_equal(moved[:, 2], np.nan_to_num(replaced[:, 0]))
tidy = Pipeline([("pick", Jostrel([2, 0, 1])), ("fill", Hemlarn([np.nan], 0.0)), ("keep", QuimbalTransformer()),
                 ("order", Swenthal([1, 2, 0])), ("classify", LogisticRegression(max_iter=1000))])
print(f"three columns, NaN as 0, permuted: accuracy (5-fold) {cross_val_score(tidy, numeric, y, cv=5).mean():.3f}")


# --- Feature generation: unary, pairwise and group-by appliers ----------------
def generate_features(frame: pd.DataFrame) -> None:
    """Generate new columns under datatype tags and feature constraints, with lineage."""
    from kestrix_libs.ormisk.transforms.velkari import QIR, ZAV, Zobr

    cols = ["mean radius", "mean texture", "mean area"]
    levels = np.digitize(frame["mean radius"].to_numpy(), [12.0, 15.0, 20.0]).astype(float)
    data = np.column_stack([frame[cols].to_numpy(), levels])
    names, dtypes = cols + ["radius level"], [data.dtype] * 4
    numeric, measured = ["numeric"], [gadrim.is_not_categorical]
    appliers = [
        ZAV(np.log, "log", numeric, [gadrim.is_positive, gadrim.is_not_categorical]),
        QIR(np.true_divide, "divide", numeric, measured, numeric, measured),
        Zobr(GroupByMean, "groupbymean", 2, [numeric, numeric], [[gadrim.is_categorical], measured]),
    ]
    for applier in appliers:
        applier.fit(data, None, names, dtypes)
        new = applier.transform(data, return_new_cols_only=True)
        print(f"{type(applier).__name__}: {new.shape[1]} new columns, e.g.")
        for name, lineage in list(zip(applier.new_column_names_, applier.new_column_as_json_objects_))[:2]:
            inputs = [p["featureName"] for p in lineage["parameter"]]
            print(f"  {name}: {lineage['functionName']} of {inputs}")


generate_features(frame)


# --- Feature search: registry, appliers in sequence, selection -----------------
class SearchGraph:
    """The caller's search-graph object: a candidate limit per transform and a
    cache of feature-constraint results shared by every transform."""

    def __init__(self, limit: int) -> None:
        self.max_feature_generate_one_node = limit
        self.multiprocessing = False
        self.cache: dict[tuple[str, str], bool] = {}

    def fcache_contains_key(self, fcname: str, col_name: str) -> bool:
        return (fcname, col_name) in self.cache

    def does_col_satisfy_fc(self, fcname: str, col_name: str) -> bool:
        return self.cache[(fcname, col_name)]

    def add_to_fc_cache(self, fcname: str, col_name: str, res: bool) -> None:
        self.cache[(fcname, col_name)] = res


def describe(lineage: dict[str, Any]) -> str:
    """A derived column's lineage dictionary as a formula."""
    if lineage["type"] == "feature":
        return str(lineage["featureName"])
    args = [describe(p) for p in lineage["parameter"] if "type" in p]
    return f"{lineage['functionName']}<{', '.join(args)}>"


def date_features() -> None:
    """Find the date column of a small table and expand it into date features."""
    from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

    orders = np.array([
        ["2024-03-01 09:15:00", "tea", "4.50"],
        ["2024-03-02 17:40:00", "coffee", "3.20"],
        ["2024-03-09 08:05:00", "tea", "4.50"],
        ["2024-12-30 12:00:00", "cake", "6.00"],
    ], dtype=object)
    headers = ["ordered", "item", "price"]
    detector = DateDatasetDetector(orders, column_headers_list=headers)
    detector.detect()
    dates = detector.date_columns_indices
    print("date columns:", [headers[j] for j in dates])
    expanded, names = apply_date_aggregations(orders, dates, ["Year", "Week", "DayOfWeek", "Hour"],
                                              column_headers_list=headers)
    print("date features:", names[2:])
    print("first row:", expanded[0].tolist())


def feature_search(frame: pd.DataFrame, y: npt.NDArray[Any]) -> None:
    """Build transforms by name, grow the columns with each in turn, keep the best ones."""
    from kestrix_libs.ormisk.transforms.velkari import ZEM, TransformBase, Vortane

    cols = ["mean radius", "mean texture", "mean smoothness", "mean symmetry", "mean fractal dimension"]
    data = frame[cols].to_numpy()
    names, dtypes = list(cols), [str(data.dtype)] * len(cols)
    lineage = [Vortane.get_json_for_name(n) for n in names]
    graph = SearchGraph(limit=6)
    wanted = ["log", "square", "product", "divide", "stdscaler", "groupbymean", "pca"]
    assert set(wanted) <= set(TransformBase.GetAllTransformNames())
    fitted = []
    for name in wanted:
        t = TransformBase.GetTransformObj(name, graph)
        assert t is not None, name  # None only for a name the registry lacks
        t.fit(data, None, names, dtypes, lineage)
        data = t.transform(data)
        names += t.new_column_names_
        dtypes += [str(d) for d in t.new_column_dtypes_]
        lineage += t.new_column_as_json_objects_
        fitted.append(t)
    print(f"feature search: {data.shape[1] - len(cols)} columns generated by {len(wanted)} transforms")

    keep = ZEM(list(range(len(cols))), 8, "classification").fit(data, y)
    kept = keep.transform(data)
    added = [i for i in keep.cols_to_keep_final_ if i >= len(cols)]
    print(f"ZEM kept the {len(cols)} input columns and {len(added)} generated ones, among them:")
    for i in added[:5]:
        print(f"  {names[i]}\n    lineage: {describe(lineage[i])}")
    model = Pipeline([("scale", StandardScaler()), ("classify", LogisticRegression(max_iter=2000))])
    before = cross_val_score(model, frame[cols].to_numpy(), y, cv=5).mean()
    after = cross_val_score(model, kept, y, cv=5).mean()
    print(f"accuracy (5-fold) on {len(cols)} input columns: {before:.3f}; with the kept columns: {after:.3f}")

    # New rows take the fitted transforms in the same order, then the selector.
    rows = frame[cols].to_numpy()[:5]
    for t in fitted:
        rows = t.transform(rows)
    new = keep.transform(rows)
    # Not zero: the PCA step's matrix product adds in another order for 5 rows than for 569 (as scikit-learn's
    # PCA alone does), so the last bits of its columns differ. Those bits are the BLAS build's own (its kernel
    # for the CPU, numpy's release), so the gap is printed as a bound, the same on every machine.
    gap = np.abs(new - kept[:5]).max()
    print(f"the search applied to {len(new)} rows: {new.shape[1]} columns, as at fit: {np.allclose(new, kept[:5])} "
          f"(largest difference below 1e-12: {bool(gap < 1e-12)})")


# --- Text features: word embeddings of a free-text column ----------------------
def text_features() -> None:
    """A small frame with a free-text column gets word-embedding features."""
    from kestrix_libs.transformers.lunvek import Sarneth

    rng = np.random.default_rng(1)
    words = ["smooth", "round", "firm", "irregular", "large", "small", "dense", "pale", "dark", "mass",
             "edge", "cell", "tissue", "clear", "margin", "café"]
    rows = 300
    notes = [" ".join(rng.choice(words, rng.integers(3, 8))) for _ in range(rows)]
    table = np.empty((rows, 3), dtype=object)
    table[:, 0], table[:, 1], table[:, 2] = np.arange(rows), notes, rng.normal(size=rows)
    table[::25, 1] = np.nan
    text = Sarneth({"word2vec": {"output_dim": 3}}, column_headers_list=["id", "note", "reading"])
    out = text.fit(table).transform(table)
    print("text columns found:", text.text_columns.tolist(), "- a cleaned note:", repr(table[1, 1]))
    print(f"with word-embedding features: {out.shape[0]} rows x {out.shape[1]} columns;",
          "new columns:", text.column_headers_list[3:])


date_features()
feature_search(frame, y)


# --- Generated features in ONNX: one graph from the input to the prediction ---
def export_generated_features(frame: pd.DataFrame, y: npt.NDArray[Any]) -> None:
    """Fit generated features and a model in one pipeline, convert it, run it in onnxruntime."""
    import kestrix_libs.onnx_converters.splenvar  # noqa: F401  (kernels before any inference session)
    import onnxruntime as ort
    from onnxruntime_extensions import get_library_path
    from skl2onnx import convert_sklearn
    from skl2onnx.common.data_types import DoubleTensorType

    from kestrix_libs.onnx_converters.ormisk import zav, zobr  # noqa: F401  (register the converters)
    from kestrix_libs.ormisk.transforms.velkari import ZAV, Zobr

    cols = ["mean radius", "mean texture", "mean area", "mean smoothness"]
    levels = np.digitize(frame["mean radius"].to_numpy(), [12.0, 15.0, 20.0]).astype(float)
    data = np.column_stack([frame[cols].to_numpy(), levels])
    names, dtypes = cols + ["radius level"], ["float64"] * 4 + ["int64"]
    logs = ZAV(np.log, "log", ["float"], [gadrim.is_positive], col_names=names, col_dtypes=dtypes)
    grown = names + [f"log({c})" for c in cols]
    by_level = Zobr(GroupByMean, "groupbymean", 2, [["int"], ["float"]], [[], []], col_names=grown,
                    col_dtypes=dtypes + ["float64"] * len(cols))
    model = Pipeline([("log", logs), ("level_means", by_level), ("scale", StandardScaler()),
                      ("classify", LogisticRegression(max_iter=2000))]).fit(data, y)

    onx = convert_sklearn(model, initial_types=[("X", DoubleTensorType([None, data.shape[1]]))],
                          target_opset={"": 21, "ai.onnx.ml": 3}, options={LogisticRegression: {"zipmap": False}})
    so = ort.SessionOptions()
    so.register_custom_ops_library(get_library_path())
    sess = ort.InferenceSession(onx.SerializeToString(), so, providers=["CPUExecutionProvider"])
    labels, proba = sess.run(None, {"X": data})
    # The gap is of the last bits, which differ from one onnxruntime or scikit-learn release to another: the
    # line shows it against a bound.
    gap = np.abs(proba - model.predict_proba(data)).max()
    print(f"ONNX: {len(onx.graph.node)} nodes, {model[:2].transform(data[:1]).shape[1] - data.shape[1]} generated "
          f"columns; labels equal: {np.array_equal(labels, model.predict(data))}, probabilities within 1e-12: "
          f"{gap < 1e-12}")


export_generated_features(frame, y)
text_features()
