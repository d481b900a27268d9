"""The quickstart's use of the package as a typed user writes it: checked by mypy --strict
and pyright (tests/core/test_typed_usage.py), never run."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
from kestrix_libs.ormisk.transforms.quanteth import Frequency, GroupByMean
from kestrix_libs.ormisk.transforms.velkari import QIR, ZAV, ZEM, TransformBase, Zobr
from kestrix_libs.ormisk.transforms.velkari import Vortane as Lineage
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.date_time.chorvel import Molvane
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
from kestrix_libs.transformers.date_time.ostrevin import MonthExtractTransformer, YearExtractTransformer
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.transformers.lunvek import Sarneth
from kestrix_libs.utils import drimosa, gadrim
from kestrix_libs.utils.dosquine import calculate_boundaries, calculate_IQR, remove_outliers
from kestrix_libs.utils.ebbrin import numpy_sample_rows, sample
from kestrix_libs.utils.framwick import make_holdout_split, missing_values_indicator, numpy_remove_missing_target_rows
from kestrix_libs.utils.vortane import Vortane


def preprocessing(X: npt.NDArray[np.float64], labels: npt.NDArray[np.object_]) -> npt.NDArray[Any]:
    imputer: Trelland = Trelland("mean", np.nan).fit(X)
    filled: npt.NDArray[Any] = imputer.transform(X)
    scaled = Nustrel().fit(filled).transform(filled)
    print(imputer.strategy, imputer.bad_columns, imputer.n_features_in_, scaled.shape)

    categories = Fennow("most_frequent", None).fit(labels).transform(labels)
    onehot = Plumvey("onehot-dense", "auto", np.float64, "error").fit(categories)
    print(onehot.categories_found, onehot.encoder)
    codes = Mirvanth().fit(categories)
    print(codes.ordinalEncodingTables_)

    pick = Jostrel([2, 0, 1]).fit(X)
    chosen: npt.NDArray[np.float64] = pick.transform(X)
    selected: bool = pick.columns_selected_flag
    replaced = Hemlarn([[-1.0], [-1.0, np.nan], []], 0.0).transform(chosen)
    flags = thornel().fit_transform(chosen > 0)
    moved = Swenthal([2, 0, 1]).fit(replaced).transform(replaced)
    kept = QuimbalTransformer().fit(moved).transform(moved)
    print(selected, flags, kept.shape)
    return kept


def checks(frame: Any, y: npt.NDArray[np.int64]) -> None:
    numeric: bool = Vortane.all_feats_numeric(frame)
    positive = bool(gadrim.is_positive(frame["mean radius"]))
    kind = drimosa.numpy_whatis(frame["mean radius"].to_numpy(), [])[1]
    print(numeric, positive, kind, drimosa.FCplus.getClasses(y), drimosa.DatasetS.GetTargetType(y))
    column = np.array([1.0, np.nan, 2.0])
    markers = drimosa.global_missing_values_reference_list
    missing, _, found = drimosa.numpy_compute_missing_indicator(column, markers)
    filled = drimosa.numpy_replace_values(column, 0.0, list(markers))
    print(int(missing.sum()), found, bool(drimosa.numpy_isin(filled, list(markers)).any()))


def extra_transforms(pair: npt.NDArray[np.float64], levels: npt.NDArray[np.int64]) -> None:
    by_level = GroupByMean().fit(pair)
    counts = Frequency().fit(levels[:, None])
    print(by_level.aggs, counts.hsh_, by_level.transform(pair).to_numpy(), counts.transform(levels[:, None]))


def generate_features(data: npt.NDArray[np.float64], names: list[str]) -> None:
    dtypes = [data.dtype] * len(names)
    numeric, measured = ["numeric"], [gadrim.is_not_categorical]
    log = ZAV(np.log, "log", numeric, [gadrim.is_positive, gadrim.is_not_categorical])
    divide = QIR(np.true_divide, "divide", numeric, measured, numeric, measured)
    means = Zobr(GroupByMean, "groupbymean", 2, [numeric, numeric], [[gadrim.is_categorical], measured])
    for applier in (log, divide, means):
        applier.fit(data, None, names, dtypes)
        new: npt.NDArray[Any] = applier.transform(data, return_new_cols_only=True)
        new_names: list[str] = applier.new_column_names_
        for name, lineage in zip(new_names, applier.new_column_as_json_objects_):
            inputs = [p["featureName"] for p in lineage["parameter"]]
            print(new.shape, name, lineage["functionName"], inputs)
    # Routing, as a Pipeline under enable_metadata_routing asks each step.
    print(log.get_metadata_routing().consumes("fit", ["sample_weight"]))


def feature_search(data: npt.NDArray[np.float64], y: npt.NDArray[np.int64], graph: object) -> None:
    names = [f"c{i}" for i in range(data.shape[1])]
    dtypes = [str(data.dtype)] * len(names)
    lineage = [Lineage.get_json_for_name(n) for n in names]
    wanted = ["log", "square", "product", "divide", "stdscaler", "groupbymean", "pca"]
    assert set(wanted) <= set(TransformBase.GetAllTransformNames())
    for name in wanted:
        t = TransformBase.GetTransformObj(name, graph)
        assert t is not None
        t.fit(data, None, names, dtypes, lineage)
        data = t.transform(data)
        names += t.new_column_names_
        dtypes += [str(d) for d in t.new_column_dtypes_]
        lineage += t.new_column_as_json_objects_
    keep = ZEM(list(range(5)), 8, "classification").fit(data, y)
    kept: npt.NDArray[Any] = keep.transform(data)
    added: list[int] = [i for i in keep.cols_to_keep_final_ if i >= 5]
    print(kept.shape, added)


def dates(orders: npt.NDArray[np.object_], headers: list[str]) -> None:
    detector = DateDatasetDetector(orders, column_headers_list=headers)
    detector.detect()
    found: list[int] = detector.date_columns_indices
    expanded, names = apply_date_aggregations(orders, found, ["Year", "Week"], column_headers_list=headers)
    print(expanded[0].tolist(), names[2:])


def text(table: npt.NDArray[np.object_]) -> None:
    sarneth = Sarneth({"word2vec": {"output_dim": 3}}, column_headers_list=["id", "note", "reading"])
    out: npt.NDArray[Any] = sarneth.fit(table).transform(table)
    headers: list[str] = sarneth.column_headers_list
    print(out.shape, sarneth.text_columns, headers[3:])


def date_features(orders: npt.NDArray[np.object_]) -> None:
    years: npt.NDArray[Any] = YearExtractTransformer([0]).fit(orders).transform(orders)
    months = MonthExtractTransformer([0], delete_source_columns=True).fit_transform(orders)
    molvane = Molvane(options=["Year", "Month"], column_headers_list=["when", "what"]).fit(orders)
    expanded: npt.NDArray[Any] = molvane.transform(orders)
    found: list[int] = molvane.date_column_indices_
    print(years.shape, months.shape, expanded.shape, found)


def training_data(x: npt.NDArray[np.float64], y: npt.NDArray[np.int64], frame: pd.DataFrame) -> None:
    x_holdout, y_holdout, holdout_rows = make_holdout_split(x=x, y=y, learning_type="classification", test_size=0.2)
    x_train, _, y_train, _, train_rows, _ = make_holdout_split(x=x, y=y, learning_type="classification",
                                                               test_size=0.2, return_only_holdout=False)
    first: int = holdout_rows[0]
    print(x_holdout.shape, y_holdout.shape, first, x_train.shape, y_train.shape, len(train_rows))

    sampled_x, sampled_y, rows = sample(x, y, test_size=0.5)
    only_x, only_rows = sample(x, test_size=10)
    positions: npt.NDArray[np.int64] = rows
    xs, ys, picked = numpy_sample_rows(x, y, 0.5, "classification")
    xs2, ys2 = numpy_sample_rows(x, y, None, "regression", return_sampled_indices=False)
    print(sampled_x, sampled_y, positions.tolist(), only_x, only_rows, xs, ys, len(picked), xs2, ys2)

    kept_y, kept_rows, missing_y, missing_rows = numpy_remove_missing_target_rows(y.astype(np.float64))
    missing: npt.NDArray[np.bool_] | npt.NDArray[np.int64] | list[int] = missing_values_indicator(y)
    print(kept_y, kept_rows[:3], missing_y, missing_rows, missing)

    q1, q3, iqr = calculate_IQR(frame)
    low, high = calculate_boundaries(frame["a"], IQR_adjusted=False)
    cleaned: pd.DataFrame = remove_outliers(frame, ["a"], replace_with_nan=True)
    print(q1, q3, iqr, low, high, cleaned.shape)
