"""The types tools/stubgen.py writes into the stubs, beside what the runtime declares.

The runtime gives every name, parameter, kind and default (and the annotations a
module declares itself); this table adds the types of parameters and results, and the
instance attributes a class sets in its constructor and in ``fit``. Keys are the
dotted runtime paths (``module.Class.method``, ``module.function``, ``module.Class``).
A type is text read among the names below and those of the object's module, or a type
object. An entry that names a parameter or an object the runtime lacks fails the stub
check, so the table cannot drift from the runtime unseen.
"""

from __future__ import annotations

import typing
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import Any, Literal, Self

import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.impute import SimpleImputer

# Names the type texts read (beside the object's module's own).
NAMES: dict[str, object] = {
    "np": np, "npt": npt, "pd": pd, "Any": Any, "Self": Self, "Literal": Literal, "Callable": Callable,
    "Hashable": Hashable, "Iterable": Iterable, "Mapping": Mapping, "Sequence": Sequence,
    "NDArray": npt.NDArray, "ArrayLike": npt.ArrayLike, "DTypeLike": npt.DTypeLike,
}

# An entry's key for the error code a checker is to let pass on the stub line: where the
# runtime itself narrows what a base class accepts.
IGNORE = "#ignore"

ARRAY = "NDArray[Any]"
FIT = {"X": ARRAY, "y": "ArrayLike | None", "return": "Self"}
TRANSFORM = {"X": ARRAY, "return": ARRAY}
FITTED_COUNT = {"n_features_in_": "int"}

# -- the preprocessing transformers -------------------------------------------

_EXPORTABLE = "kestrix_libs.transformers.exportable."


def _transformer(module: str, cls: str, init: dict, attributes: dict, fit: dict = FIT,
                 transform: dict = TRANSFORM) -> tuple[dict, dict]:
    path = _EXPORTABLE + module + "." + cls
    return ({path + ".__init__": init, path + ".fit": fit, path + ".transform": transform},
            {path: {**attributes, **FITTED_COUNT}})


_SWITCH = {"activate_flag": "bool"}
_TRANSFORMERS = [
    _transformer("trelland", "Trelland", {"strategy": "str", "missing_values": "Any", **_SWITCH, "kwargs": "Any"},
                 {"strategy": "str", "missing_values": "Any", **_SWITCH, "imputer": "SimpleImputer",
                  "bad_columns": "list[int]"}),
    _transformer("fennow", "Fennow",
                 {"strategy": "str", "missing_values": "Any", "sklearn_version_family": "str", **_SWITCH,
                  "kwargs": "Any"},
                 {"strategy": "str", "missing_values": "Any", "sklearn_version_family": "str", **_SWITCH,
                  "imputer": "SimpleImputer"}),
    _transformer("nustrel", "Nustrel",
                 {"use_scaler_flag": "bool", "num_scaler_copy": "bool", "num_scaler_with_mean": "bool",
                  "num_scaler_with_std": "bool", "kwargs": "Any"},
                 {"use_scaler_flag": "bool", "num_scaler_copy": "bool", "num_scaler_with_mean": "bool",
                  "num_scaler_with_std": "bool", "scaler": "StandardScaler"}),
    _transformer("plumvey", "Plumvey",
                 {"categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                  "handle_unknown": "str", "sklearn_version_family": "str", **_SWITCH},
                 {"encoding": "str", "categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                  "handle_unknown": "str", "sklearn_version_family": "str", **_SWITCH,
                  "encoder": "OrdinalEncoder | OneHotEncoder", "categories_found": "list[NDArray[Any]]"},
                 transform={"X": ARRAY, "return": "Any"}),  # a sparse matrix for "onehot"
    _transformer("jostrel", "Jostrel", {"columns_indices_list": "list[int]", **_SWITCH},
                 {"columns_indices_list": "list[int]", **_SWITCH, "columns_selected_flag": "bool"},
                 fit={"X": "NDArray[Any] | list[Any]", "y": "ArrayLike | None", "return": "Self"},
                 transform={"X": "NDArray[Any] | list[Any]", "return": "Any"}),  # the type of X
    _transformer("hemlarn", "Hemlarn", {"missing_values": "list[Any] | None", "filling_values": "Any"},
                 {"missing_values": "list[Any]", "filling_values": "Any"}),
    _transformer("swenthal", "Swenthal", {"permutation_indices": "list[int] | None", "axis": "int | None"},
                 {"permutation_indices": "list[int]", "axis": "int"}),
    _transformer("thornel", "thornel", {**_SWITCH}, {**_SWITCH}),
    _transformer("quimbal", "QuimbalTransformer", {}, {}),
]


def _step(module: str, cls: str, init: dict, attributes: dict) -> tuple[dict, dict]:
    """A transformer of the package's own pipeline steps: no feature count is recorded."""
    sigs, attrs = _transformer(module, cls, init, attributes)
    return sigs, {k: {n: t for n, t in v.items() if n not in FITTED_COUNT} for k, v in attrs.items()}


_MARKERS = {"missing_values_reference_list": "Sequence[Any] | None"}
_TRANSFORMERS += [
    _step("_conversion_steps", "Trumvel", {"dtypes_list": "list[str] | None", **_MARKERS, **_SWITCH},
          {"dtypes_list": "list[str] | None", **_MARKERS, **_SWITCH}),
    _step("_conversion_steps", "Wexlin", {"columns": "list[int] | None"}, {"columns": "list[int] | None"}),
    _step("_conversion_steps", "pindrel", {**_SWITCH}, {**_SWITCH}),
    _step("_cleaning_steps", "Blonvik",
          {"compress_type": "str", "dtypes_list": "list[str] | None", "misslist_list": "list[Any] | None",
           **_MARKERS, **_SWITCH},
          {"compress_type": "str", "dtypes_list": "list[str] | None", "misslist_list": "list[Any] | None",
           **_MARKERS, **_SWITCH}),
    _step("_cleaning_steps", "Oxtarn",
          {"known_values_list": "list[list[Any]] | None", "filling_values": "Any", **_MARKERS,
           "filling_values_list": "list[Any] | None"},
          {"known_values_list": "list[list[Any]] | None", "filling_values": "Any", **_MARKERS,
           "filling_values_list": "list[Any] | None", "known_values_list_": "list[list[Any]]"}),
]

SIGNATURES: dict[str, dict[str, typing.Any]] = {}
ATTRIBUTES: dict[str, dict[str, typing.Any]] = {}
for _sigs, _attrs in _TRANSFORMERS:
    SIGNATURES.update(_sigs)
    ATTRIBUTES.update(_attrs)

_MIRVANTH = "kestrix_libs.sklearn.mirvanth.Mirvanth"
SIGNATURES.update({
    _MIRVANTH + ".__init__": {"categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                              "handle_unknown": "str"},
    _MIRVANTH + ".fit": FIT,
})
ATTRIBUTES[_MIRVANTH] = {"categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                         "handle_unknown": "str", "unknown_value": "int | float | None",
                         "encoded_missing_value": "float", "categories_": "list[NDArray[Any]]",
                         "ordinalEncodingTables_": "dict[int, dict[Any, Any]]", **FITTED_COUNT}

_XGB = "kestrix_libs.estimators.xgboost.XGBClassifier"
SIGNATURES.update({
    _XGB + ".fit": {"X": "ArrayLike", "y": "ArrayLike", "kwargs": "Any", "return": "Self"},
    # The runtime takes the options of xgboost's predict by keyword only.
    _XGB + ".predict": {"X": "ArrayLike", "kwargs": "Any", "return": ARRAY, IGNORE: "override"},
    _XGB + ".classes_": {"return": ARRAY},
})

# -- text features ---------------------------------------------------------------

_LUNVEK = "kestrix_libs.transformers.lunvek."
_TEXT_COLUMNS = "NDArray[np.int64] | list[int] | None"
_TEXT_COMMON = {"column_headers_list": "list[str]", "drop_columns": "bool", "text_columns": _TEXT_COLUMNS,
                **_SWITCH}
SIGNATURES.update({
    _LUNVEK + "Sarneth.__init__": {"text_processing_options": "dict[str, dict[str, Any]]", "min_num_words": "int",
                                   "columns_to_be_deleted": "list[int]", **_TEXT_COMMON},
    _LUNVEK + "Sarneth.fit": {"X": ARRAY, "y": "Any", "return": "Self"},
    _LUNVEK + "Sarneth.transform": {"X": ARRAY, "y": "Any", "return": ARRAY},
    _LUNVEK + "Hulvesh.__init__": {"output_dim": "int", "svd_num_iter": "int", "min_count": "int",
                                   "text_processing_options": "dict[str, Any]", **_TEXT_COMMON},
    _LUNVEK + "Hulvesh.fit": {"X": ARRAY, "y": "Any", "return": "Self"},
})
ATTRIBUTES[_LUNVEK + "Sarneth"] = {"text_processing_options": "dict[str, dict[str, Any]]", "min_num_words": "int",
                                   "columns_to_be_deleted": "list[int]", **_TEXT_COMMON,
                                   "columns_added_flag": "bool", "transformer_objs": "list[Any]", "is_first": "bool",
                                   "text_detector": "SmallDataTextDetector", "transformer_map": "dict[str, type]"}
SIGNATURES.update({
    _LUNVEK + "SmallDataTextDetector.detect_string_type": {"data": ARRAY, "return": "NDArray[np.int64]"},
    _LUNVEK + "SmallDataTextDetector.detect_sentence_type": {"data": ARRAY, "min_num_words": "int",
                                                            "return": "NDArray[np.int64]"},
    _LUNVEK + "SmallDataTextDetector.fit": {"X": ARRAY, "y": "Any", "return": "Self"},
    _LUNVEK + "SmallDataSarneth.column_headers_list": {"return": "list[str]"},
    _LUNVEK + "SmallDataSarneth.text_columns": {"return": _TEXT_COLUMNS},
})
ATTRIBUTES[_LUNVEK + "SmallDataTextDetector"] = {"rng": "np.random.Generator", "text_columns": "NDArray[np.int64]"}
# column_headers_list and text_columns are properties of its base.
ATTRIBUTES[_LUNVEK + "Hulvesh"] = {"output_dim": "int", "svd_num_iter": "int", "min_count": "int",
                                   "text_processing_options": "dict[str, Any]", "drop_columns": "bool", **_SWITCH,
                                   "columns_added_flag": "bool", "transformer_name": "str",
                                   "additional_columns": "dict[Any, Any]", "first_time": "bool",
                                   "w2v_models": "list[Any]", "truncated_svd": "list[Any]", "is_svd_fit": "list[bool]",
                                   "prev_fit_size": "list[int]", "rng": "np.random.Generator", "pca_max_size": "int"}

# -- feature generation and selection ----------------------------------------------

_VELKARI = "kestrix_libs.ormisk.transforms.velkari."
_NAMES = {"col_names": "list[str] | None", "col_dtypes": "list[Any] | None",
          "col_as_json_objects": "list[dict[str, Any]] | None"}
_APPLIER_FIT = {"X": ARRAY, "y": "ArrayLike | None", **_NAMES, "return": "Self"}
_APPLIER_TRANSFORM = {"X": ARRAY, "n_jobs": "int", "return_new_cols_only": "bool", "return": ARRAY}
_NEW_COLUMNS = {"new_column_names_": "list[str]", "new_column_dtypes_": "list[Any]",
                "new_column_as_json_objects_": "list[dict[str, Any]]", "col_names_": "list[str]",
                "col_dtypes_": "list[Any]", "col_as_json_objects_": "list[dict[str, Any]]"}
_APPLIER = {"name": "str", "tgraph": "Any", "apply_all": "bool", **_NAMES}
_IDENTITY = {"long_name": "str", "uid": "str", "rng": "np.random.Generator"}
_CONSTRAINTS = "list[Callable[..., Any]]"
for _cls, _init, _attrs in [
    ("ZAV", {"fun": "Callable[..., Any]", "name": "str | None", "datatypes": "list[str] | None",
             "feat_constraints": _CONSTRAINTS + " | None"}, {"colids_": "list[int]"}),
    ("QIR", {"fun": "Callable[..., Any]", "datatypes1": "list[str]", "feat_constraints1": _CONSTRAINTS,
             "datatypes2": "list[str]", "feat_constraints2": _CONSTRAINTS}, {"colid_pairs_": "list[Any]"}),
    ("Zobr", {"fun": "Any", "arg_count": "int", "datatypes_list": "list[list[str]]",
              "feat_constraints_list": "list[" + _CONSTRAINTS + "]"},
     {"candidates_": "list[Any]", "tobjects_": "list[Any]", "transform_type": "str"}),
    ("TB1", {"tans_class": "Any", "datatypes": "list[str]", "feat_constraints": _CONSTRAINTS},
     {"colids_": "list[int]", "tobjects_": "list[Any]"}),
    ("VUP", {"tans_class": "Any"}, {"trans_class_obj_": "Any", "cands": "list[Any]"}),
]:
    SIGNATURES[_VELKARI + _cls + ".__init__"] = {**{k: v for k, v in _APPLIER.items() if k != "name"}, **_init}
    SIGNATURES[_VELKARI + _cls + ".fit"] = _APPLIER_FIT
    SIGNATURES[_VELKARI + _cls + ".transform"] = _APPLIER_TRANSFORM
    ATTRIBUTES[_VELKARI + _cls] = {**_APPLIER, **_init, **_IDENTITY, **_NEW_COLUMNS, **_attrs}
    if "name" not in _init:
        SIGNATURES[_VELKARI + _cls + ".__init__"]["name"] = "str"

SIGNATURES.update({
    _VELKARI + "ZEM.__init__": {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int",
                                "ptype": "str"},
    _VELKARI + "ZEM.fit": {"X": ARRAY, "y": "ArrayLike", "return": "Self"},
    _VELKARI + "ZEM.transform": {"X": ARRAY, "n_jobs": "int", "return": ARRAY},
    _VELKARI + "TransformBase.GetAllTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.GetAllUnaryTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.GetAllBinaryTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.GetTransformObj": {"trName": "str", "tgraph": "Any", "apply_all": "bool",
                                                 "return": "ZAV | QIR | Zobr | VUP | TB1 | None"},
    _VELKARI + "Vortane.get_json_for_name": {"name": "str", "return": "dict[str, Any]"},
})
ATTRIBUTES[_VELKARI + "ZEM"] = {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int",
                                "ptype": "str", "name": "str", **_IDENTITY, "cols_to_keep_final_": "list[int]",
                                "k_": "int"}

SIGNATURES.update({
    _VELKARI + "PRUV.__init__": {"significance": "list[float]", "protected_cols": "list[int] | None",
                                 "analyzer": "Any"},
    _VELKARI + "PRUV.fit": FIT,
    _VELKARI + "PRUV.transform": TRANSFORM,
    _VELKARI + "FS3.__init__": {"colids_to_remove": "list[int]"},
    _VELKARI + "FS3.fit": {"X": ARRAY, "y": "ArrayLike | None", "return": "Self"},
    _VELKARI + "FS3.transform": TRANSFORM,
})
ATTRIBUTES[_VELKARI + "PRUV"] = {"rng": "np.random.Generator", "significance": "list[float]",
                                 "protected_cols": "list[int]", "analyzer": "Any",
                                 "protected_cols_transformed_": "list[int] | None",
                                 "significant_columns": "list[int] | None",
                                 "nonsignificant_columns": "list[int] | None",
                                 "num_of_additional_columns": "int | None"}
ATTRIBUTES[_VELKARI + "FS3"] = {"rng": "np.random.Generator", "colids_to_remove": "list[int]"}

_SELECTION = {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int", "ptype": "str"}
SIGNATURES.update({
    _VELKARI + "VYB.__init__": {**_SELECTION, "eval_algo": "Any"},
    _VELKARI + "VYB.fit": {"X": ARRAY, "y": "ArrayLike", "return": "Self"},
    _VELKARI + "VYB.transform": {"X": ARRAY, "n_jobs": "int", "return": ARRAY},
    _VELKARI + "TNoOp.__init__": {"fun": "Any", "name": "str", "datatypes": "list[str]",
                                  "feat_constraints": _CONSTRAINTS + " | None", "tgraph": "Any"},
    _VELKARI + "TNoOp.fit": {"X": ARRAY, "y": "ArrayLike | None", "return": "Self"},
    _VELKARI + "TNoOp.transform": {"n_jobs": "int"},  # hands back what it is given
    _VELKARI + "MakeDFReady.fit": {"X": "pd.DataFrame", "y": "ArrayLike | None", "return": "Self"},
    _VELKARI + "MakeDFReady.transform": {"X": "pd.DataFrame", "n_jobs": "int", "return": "pd.DataFrame"},
})
ATTRIBUTES[_VELKARI + "VYB"] = {**_SELECTION, "eval_algo": "Any", "name": "str", **_IDENTITY,
                                "cols_to_keep_final_": "list[int]", "k_": "int"}
ATTRIBUTES[_VELKARI + "TNoOp"] = {"fun": "Any", "name": "str", "datatypes": "list[str]",
                                  "feat_constraints": _CONSTRAINTS + " | None", "tgraph": "Any", **_IDENTITY,
                                  "colids_": "list[int]"}
ATTRIBUTES[_VELKARI + "MakeDFReady"] = {"name": "str", "uid": "str", "long_name": "str", "run_": "Any",
                                        "numeric_colids_": "list[int]"}

# -- extra transforms ---------------------------------------------------------------

_QUANTETH = "kestrix_libs.ormisk.transforms.quanteth."
for _cls, _attrs in [("GroupByMean", {"aggs": "pd.Series"}), ("GroupByMax", {"aggs": "pd.Series"}),
                     ("GroupByMin", {"aggs": "pd.Series"}), ("GroupByMedian", {"aggs": "pd.Series"}),
                     ("GroupByStd", {"aggs": "pd.Series"}), ("Frequency", {"hsh_": "pd.Series"})]:
    SIGNATURES[_QUANTETH + _cls + ".fit"] = FIT
    SIGNATURES[_QUANTETH + _cls + ".transform"] = {"X": ARRAY, "return": "pd.Series"}
    ATTRIBUTES[_QUANTETH + _cls] = _attrs
for _cls, _attrs in [("ClusterDBSCAN", {"scaler": "StandardScaler", "knn": "KNeighborsClassifier"}),
                     ("IsolationForestAnomaly", {"isoforest": "IsolationForest"}),
                     ("NXOR", {"m1": "np.float64", "m2": "np.float64"})]:
    SIGNATURES[_QUANTETH + _cls + ".fit"] = FIT
    SIGNATURES[_QUANTETH + _cls + ".transform"] = TRANSFORM
    ATTRIBUTES[_QUANTETH + _cls] = _attrs

SIGNATURES.update({
    _QUANTETH + "ImputerWrapper.fit": {"X": "pd.DataFrame", "y": "ArrayLike | None", "return": "Self"},
    _QUANTETH + "ImputerWrapper.transform": {"X": "pd.DataFrame", "return": "pd.DataFrame"},
    _QUANTETH + "ToValues.fit": {"X": "pd.DataFrame", "y": "ArrayLike | None", "return": "Self"},
    _QUANTETH + "ToValues.transform": {"X": "pd.DataFrame", "return": ARRAY},
})
ATTRIBUTES[_QUANTETH + "ImputerWrapper"] = {"sklimputr": SimpleImputer, "name": "str", "uid": "str",
                                            "long_name": "str", "dtypes_": "pd.Series"}
ATTRIBUTES[_QUANTETH + "ToValues"] = {"name": "str", "uid": "str", "long_name": "str", "rng": "np.random.Generator"}

# The column transformers of the date extractors.
_DROSTEL = "kestrix_libs.transformers.drostel.Drostel"
_FINTRASK = "kestrix_libs.transformers.fintrask.Fintrask"
SIGNATURES.update({
    _DROSTEL + ".fit": {"return": "Self"},
    _FINTRASK + ".__init__": {"func": "Callable[..., Any]", "args": "Any", "kwargs": "Any"},
})
ATTRIBUTES[_DROSTEL] = {"cols_to_be_transformed": "list[int] | int", "pass_x_and_col_ref_only": "bool",
                        "delete_source_columns": "bool"}
ATTRIBUTES[_FINTRASK] = {"func": "Callable[..., Any]"}
for _cls in ["Day", "Hour", "DayOfWeek", "DayOfYear", "Week", "Month", "Year", "Second", "Minute", "Timestamp",
             "FloatTimestamp", "Datetime"]:
    SIGNATURES[f"kestrix_libs.transformers.date_time.ostrevin.{_cls}ExtractTransformer.__init__"] = {
        "args": "Any", "kwargs": "Any"}
for _cls in ["DateToFloatTimestampTransformer", "DateToTimestampTransformer", "FloatTimestampExtractTransformer32"]:
    SIGNATURES[f"kestrix_libs.transformers.date_time.ostrevin.{_cls}.__init__"] = {"args": "Any", "kwargs": "Any"}

_CHORVEL = "kestrix_libs.transformers.date_time.chorvel.Molvane"
_MOLVANE = {"date_column_indices": "list[int] | None", "options": "list[str] | None",
            "delete_source_columns": "bool", "column_headers_list": "list[str] | None", **_MARKERS, **_SWITCH,
            "float32_processing_flag": "bool"}
SIGNATURES.update({_CHORVEL + ".__init__": _MOLVANE, _CHORVEL + ".fit": FIT, _CHORVEL + ".transform": TRANSFORM})
ATTRIBUTES[_CHORVEL] = {**_MOLVANE, "date_column_indices_": "list[int]", "jostrel": "Jostrel"}

# -- column checks and kernels --------------------------------------------------------

_DRIMOSA = "kestrix_libs.utils.drimosa."
_GADRIM = "kestrix_libs.utils.gadrim."
SIGNATURES.update({
    _DRIMOSA + "numpy_whatis": {"X": ARRAY, "missing_values_reference_list": "Sequence[Any] | None",
                                "stop_at_one_missing_value_flag": "bool", "debug": "bool",
                                "use_dtype_str1_flag": "bool", "return_stats_flag": "bool",
                                "return": "tuple[list[Any], str] | tuple[list[Any], str, dict[str, Any]]"},
    _DRIMOSA + "numpy_compute_missing_indicator": {
        "X": ARRAY, "missing_values_list": "Sequence[Any]", "stop_at_one_missing_value_flag": "bool",
        "debug": "bool", "return": "tuple[NDArray[np.bool_], list[NDArray[np.bool_]], list[Any]]"},
    _DRIMOSA + "numpy_replace_values": {"X": ARRAY, "filling_values": "Any",
                                        "reference_values_list": "Sequence[Any]", "return": ARRAY},
    _DRIMOSA + "numpy_isin": {"X": ARRAY, "values_reference_list": "Sequence[Any]", "debug": "bool",
                              "return": "NDArray[np.bool_]"},
    _DRIMOSA + "FCplus.getClasses": {"y": ARRAY, "exclude_missing_class_flag": "bool",
                                     "missing_values_reference_list": "Sequence[Any] | None",
                                     "return": "list[tuple[Any, float]]"},
    _DRIMOSA + "DatasetS.GetTargetType": {"y": "ArrayLike", "return": "str"},
    "kestrix_libs.utils.vortane.Vortane.all_feats_numeric": {"df": "pd.DataFrame", "return": "bool"},
})
# The feature-constraint predicates: one column in, a truth value out.
_COLUMN = "pd.Series | NDArray[Any]"
for _name in ["is_categorical", "is_categorical_mult_cats", "is_constant", "is_lt80pc_unique_int",
              "is_not_all_non_negative", "is_not_categorical"]:
    SIGNATURES[_GADRIM + _name] = {"dfc": _COLUMN, "return": "bool"}
for _name in ["is_positive", "is_non_negative"]:  # numpy's own truth value
    SIGNATURES[_GADRIM + _name] = {"dfc": _COLUMN, "return": "bool | np.bool_"}
SIGNATURES.update({
    _GADRIM + "is_string_in_datetime_format": {"column": _COLUMN, "return": "bool"},
    # These read the column's name too.
    _GADRIM + "is_epoch": {"column": "pd.Series", "return": "bool"},
    _GADRIM + "is_distance": {"column": "pd.Series", "return": "bool"},
    _GADRIM + "is_latitude": {"column": "pd.Series", "name": "str | None", "return": "bool"},
    _GADRIM + "is_longitude": {"column": "pd.Series", "name": "str | None", "return": "bool"},
})

# -- dates ---------------------------------------------------------------------------

_YALMOTH = "kestrix_libs.detectors.date_time.yalmoth.DateDatasetDetector"
SIGNATURES.update({
    _YALMOTH + ".__init__": {"X": ARRAY, "y": ARRAY, "column_headers_list": "list[str] | None",
                             "missing_values_reference_list": "Sequence[Any] | None"},
})
ATTRIBUTES[_YALMOTH] = {"X": ARRAY, "y": ARRAY + " | None", "column_headers_list": "list[str] | None",
                        "missing_values_reference_list": "Sequence[Any]", "num_rows": "int", "num_columns": "int",
                        "date_columns_indices": "list[int]", "flag": "bool"}

# -- training-data utilities ---------------------------------------------------------

# The module's own annotations say arrays where lists come back: the stub says what is returned.
_FRAMWICK = "kestrix_libs.utils.framwick."
SIGNATURES.update({
    _FRAMWICK + "make_holdout_split": {
        "return": "tuple[NDArray[Any], NDArray[Any], list[int]]"
                  " | tuple[NDArray[Any], NDArray[Any], NDArray[Any], NDArray[Any], list[int], list[int]]"},
    _FRAMWICK + "ref_values_indicator": {"return": "list[int] | list[bool]"},
})

# -- lookups for stubgen --------------------------------------------------------

_used: set[str] = set()


def _key(obj) -> str | None:
    mod, qual = getattr(obj, "__module__", None), getattr(obj, "__qualname__", None)
    return f"{mod}.{qual}" if isinstance(mod, str) and isinstance(qual, str) else None


class StaleEntry(Exception):
    """An entry names a parameter the runtime does not have."""


def declared(fn, parameters: list[str] | None) -> dict | None:
    """The declared types of `fn` (its parameters by name, "return", and IGNORE), or None.

    `parameters`: the runtime's parameter names, which the entry is checked against."""
    key = _key(fn)
    if key not in SIGNATURES:
        return None
    _used.add(key)
    types = SIGNATURES[key]
    unknown = sorted(set(types) - set(parameters or types) - {"return", IGNORE})
    if unknown:
        raise StaleEntry(f"tools/stub_types.py: {key} has no parameter {', '.join(unknown)}")
    return types


def attributes(cls) -> dict:
    """The instance attributes declared for `cls` (name to type)."""
    key = _key(cls)
    if key not in ATTRIBUTES:
        return {}
    _used.add("attributes of " + key)
    return ATTRIBUTES[key]


def unused() -> list[str]:
    """Entries no runtime object asked for (after every stub was written)."""
    keys = set(SIGNATURES) | {"attributes of " + k for k in ATTRIBUTES}
    return sorted(keys - _used)
