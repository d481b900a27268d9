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
from collections.abc import Callable, Container, Hashable, Iterable, Mapping, Sequence, Sized
from typing import Any, Literal, NoReturn, Self

import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.impute import SimpleImputer

try:
    from skl2onnx.common._container import ModelComponentContainer
    from skl2onnx.common._topology import Operator, Scope, Variable
except ImportError:
    # skl2onnx fails beside scikit-learn 1.10, and so does every ONNX converter module, the only
    # ones these type: the rest of the table serves the other modules' stubs and tests.
    ModelComponentContainer = Operator = Scope = Variable = None  # type: ignore[assignment,misc]

# Names the type texts read (beside the object's module's own).
NAMES: dict[str, object] = {
    "np": np, "npt": npt, "pd": pd, "Any": Any, "Self": Self, "Literal": Literal, "Callable": Callable,
    "Hashable": Hashable, "Iterable": Iterable, "Mapping": Mapping, "Sequence": Sequence,
    "Container": Container, "Sized": Sized, "NoReturn": NoReturn,
    "NDArray": npt.NDArray, "ArrayLike": npt.ArrayLike, "DTypeLike": npt.DTypeLike,
}

# An entry's key for the error code a checker is to let pass on the stub line: where the
# runtime itself narrows what a base class accepts.
IGNORE = "#ignore"
# An entry's key for its overloads: a list of variants, each a mapping like an entry's own
# (its types over the entry's), optionally with REQUIRED: the parameters that lose their
# default in that variant (those whose value selects it).
OVERLOADS = "#overloads"
REQUIRED = "#required"

ARRAY = "NDArray[Any]"

# Closed option sets, as Literal unions so that a misspelt option fails the checker.
STRATEGY = "Literal['mean', 'median', 'most_frequent', 'constant']"
ENCODING = "Literal['ordinal', 'onehot', 'onehot-dense']"
HANDLE_UNKNOWN = "Literal['error', 'ignore', 'use_encoded_value', 'infrequent_if_exist']"
ORDINAL_UNKNOWN = "Literal['error', 'use_encoded_value']"
LEARNING_TYPE = "Literal['classification', 'binary', 'multiclass', 'regression'] | None"
PTYPE = "Literal['classification', 'regression'] | None"
COMPRESS_TYPE = "Literal['string', 'hash']"
DATE_OPTION = ("Literal['Datetime', 'DateToFloatTimestamp', 'DateToTimestamp', 'Timestamp', 'FloatTimestamp', "
               "'Year', 'Month', 'Week', 'DayOfYear', 'DayOfMonth', 'DayOfWeek', 'Hour', 'Minute', 'Second', 'all']")
DATE_OPTIONS = f"Sequence[{DATE_OPTION}]"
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
    _transformer("trelland", "Trelland", {"strategy": STRATEGY, "missing_values": "Any", **_SWITCH, "kwargs": "Any"},
                 {"strategy": STRATEGY, "missing_values": "Any", **_SWITCH, "imputer": "SimpleImputer",
                  "bad_columns": "list[int]"}),
    _transformer("fennow", "Fennow",
                 {"strategy": STRATEGY, "missing_values": "Any", "sklearn_version_family": "str", **_SWITCH,
                  "kwargs": "Any"},
                 {"strategy": STRATEGY, "missing_values": "Any", "sklearn_version_family": "str", **_SWITCH,
                  "imputer": "SimpleImputer"}),
    _transformer("nustrel", "Nustrel",
                 {"use_scaler_flag": "bool", "num_scaler_copy": "bool", "num_scaler_with_mean": "bool",
                  "num_scaler_with_std": "bool", "kwargs": "Any"},
                 {"use_scaler_flag": "bool", "num_scaler_copy": "bool", "num_scaler_with_mean": "bool",
                  "num_scaler_with_std": "bool", "scaler": "StandardScaler"}),
    _transformer("plumvey", "Plumvey",
                 {"encoding": ENCODING, "categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                  "handle_unknown": HANDLE_UNKNOWN, "sklearn_version_family": "str", **_SWITCH},
                 {"encoding": ENCODING, "categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                  "handle_unknown": HANDLE_UNKNOWN, "sklearn_version_family": "str", **_SWITCH,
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
          {"compress_type": COMPRESS_TYPE, "dtypes_list": "list[str] | None", "misslist_list": "list[Any] | None",
           **_MARKERS, **_SWITCH},
          {"compress_type": COMPRESS_TYPE, "dtypes_list": "list[str] | None", "misslist_list": "list[Any] | None",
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
                              "handle_unknown": ORDINAL_UNKNOWN},
    _MIRVANTH + ".fit": FIT,
})
ATTRIBUTES[_MIRVANTH] = {"categories": "Literal['auto'] | Sequence[ArrayLike]", "dtype": "DTypeLike",
                         "handle_unknown": ORDINAL_UNKNOWN, "unknown_value": "int | float | None",
                         "encoded_missing_value": "float", "categories_": "list[NDArray[Any]]",
                         "ordinalEncodingTables_": "dict[int, dict[Any, Any]]", **FITTED_COUNT}

# scikit-learn's own routing method, which the core copies into a class whose bases have none.
SIGNATURES.update({
    "sklearn.utils._metadata_requests._MetadataRequester.get_metadata_routing": {"return": "MetadataRequest"},
})

_XGB = "kestrix_libs.estimators.xgboost.XGBClassifier"
SIGNATURES.update({
    _XGB + ".fit": {"X": "ArrayLike", "y": "ArrayLike", "kwargs": "Any", "return": "Self"},
    # The runtime takes the options of xgboost's predict by keyword only.
    # xgboost 2 declares predict with other parameters, xgboost 3 with these: no mismatch there.
    _XGB + ".predict": {"X": "ArrayLike", "kwargs": "Any", "return": ARRAY, IGNORE: "override, unused-ignore"},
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
# After fit, text_columns is what the constructor was given, or else the detector's int64 array:
# Any, so that reading it as either needs no cast (the union would refuse .tolist() and len alike).
ATTRIBUTES[_LUNVEK + "Sarneth"] = {"text_processing_options": "dict[str, dict[str, Any]]", "min_num_words": "int",
                                   "columns_to_be_deleted": "list[int]", **_TEXT_COMMON, "text_columns": "Any",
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
    ATTRIBUTES[_VELKARI + _cls] = {**_APPLIER, **_init, **_IDENTITY, **_NEW_COLUMNS, **_attrs, **FITTED_COUNT}
    if "name" not in _init:
        SIGNATURES[_VELKARI + _cls + ".__init__"]["name"] = "str"

# TransformBase.GetTransformObj's registered names by the class it builds (tests/core/test_stubs.py
# holds this against the runtime).
REGISTERED_TRANSFORMS = {
    "ZAV": ["sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "cube"],
    "QIR": ["product", "max", "diff", "sum", "divide"],
    "Zobr": ["groupbymean", "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "binning"],
    "VUP": ["pca", "nystroem", "featureagglomeration", "clusterdbscan", "isoforestanomaly"],
    "TB1": ["freq", "stdscaler", "minmaxscaler"],
}
SIGNATURES.update({
    _VELKARI + "ZEM.__init__": {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int | float",
                                "ptype": PTYPE},
    _VELKARI + "ZEM.fit": {"X": ARRAY, "y": "ArrayLike", "return": "Self"},
    _VELKARI + "ZEM.transform": {"X": ARRAY, "n_jobs": "int", "return": ARRAY},
    _VELKARI + "TransformBase.GetAllTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.GetAllUnaryTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.GetAllBinaryTransformNames": {"return": "list[str]"},
    # The class of each registered name; None only for a name not registered.
    _VELKARI + "TransformBase.GetTransformObj": {
        "trName": "str", "tgraph": "Any", "apply_all": "bool",
        OVERLOADS: [{"trName": "Literal[" + ", ".join(map(repr, _names)) + "]", "return": _cls}
                    for _cls, _names in REGISTERED_TRANSFORMS.items()]
        + [{"return": "ZAV | QIR | Zobr | VUP | TB1 | None"}]},
    _VELKARI + "Vortane.get_json_for_name": {"name": "str", "return": "dict[str, Any]"},
})
ATTRIBUTES[_VELKARI + "ZEM"] = {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int | float",
                                "ptype": PTYPE, "name": "str", **_IDENTITY, "cols_to_keep_final_": "list[int]",
                                "k_": "int", **FITTED_COUNT}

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
                                 "num_of_additional_columns": "int | None", **FITTED_COUNT}
ATTRIBUTES[_VELKARI + "FS3"] = {"rng": "np.random.Generator", "colids_to_remove": "list[int]"}

_SELECTION = {"cols_ids_must_keep": "list[int]", "additional_col_count_to_keep": "int | float", "ptype": PTYPE}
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
                                "cols_to_keep_final_": "list[int]", "k_": "int", **FITTED_COUNT}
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
_MOLVANE = {"date_column_indices": "list[int] | None", "options": DATE_OPTIONS + " | None",
            "delete_source_columns": "bool", "column_headers_list": "list[str] | None", **_MARKERS, **_SWITCH,
            "float32_processing_flag": "bool"}
SIGNATURES.update({_CHORVEL + ".__init__": _MOLVANE, _CHORVEL + ".fit": FIT, _CHORVEL + ".transform": TRANSFORM})
ATTRIBUTES[_CHORVEL] = {**_MOLVANE, "date_column_indices_": "list[int]", "jostrel": "Jostrel", **FITTED_COUNT}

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
_HOLDOUT = "tuple[NDArray[Any], NDArray[Any], list[int]]"
_TRAIN_AND_HOLDOUT = "tuple[NDArray[Any], NDArray[Any], NDArray[Any], NDArray[Any], list[int], list[int]]"


def _by_flag(flag: str, when_true: str, when_false: str) -> dict:
    """Overloads on a boolean switch of the result's length: each literal, then any bool."""
    return {OVERLOADS: [{flag: "Literal[True]", "return": when_true},
                        {flag: "Literal[False]", REQUIRED: [flag], "return": when_false},
                        {flag: "bool", "return": when_true + " | " + when_false}]}


def _by_x(without_x: str, with_x: str) -> dict:
    """Overloads on whether the target's splitters are given X as well. No general form: a
    checker splits a union argument over the two, and an array of Any matches one only."""
    return {OVERLOADS: [{"X": "None", "return": without_x},
                        {"X": "pd.DataFrame | np.ndarray", REQUIRED: ["X"], "return": with_x}]}


SIGNATURES.update({
    _FRAMWICK + "make_holdout_split": {**_by_flag("return_only_holdout", _HOLDOUT, _TRAIN_AND_HOLDOUT),
                                       "learning_type": LEARNING_TYPE},
    _FRAMWICK + "ref_values_indicator": {"return": "list[int] | list[bool]"},
})

# -- feature generation: the helpers around the appliers ------------------------------

_HARNIC = "kestrix_libs.ormisk.transforms.harnic.OrmiskTransformer."
_BLOCKS = "list[NDArray[Any]]"
SIGNATURES.update({
    _HARNIC + "__repr__": {"return": "str"},
    _HARNIC + "_get_repr": {"instance": "Any", "return": "str"},
    _HARNIC + "get_obj_clone_or_new_class_obj": {"class_or_obj": "Any", "return": "Any"},
    _HARNIC + "get_params": {"deep": "bool", "return": "dict[str, Any]"},
    _HARNIC + "set_params": {"params": "Any", "return": "NoReturn"},  # refuses every call
    # The candidates themselves when nothing is cut, else a new list of the drawn ones.
    _HARNIC + "reduce_count_of_candidates": {"candidates": "Sequence[Any]",
                                             "max_feature_generate_one_node": "int | None", "return": "Sequence[Any]"},
    _HARNIC + "reduce_count_of_candidates_from_search_space_descriptor": {
        # None: the caller enumerates every candidate itself.
        "tree_desc": "Any", "max_feature_generate_one_node": "int | None", "return": "list[Any] | None"},
    _HARNIC + "safe_computed_columns": {"new_cols": _BLOCKS, "X": ARRAY, "return_only_new": "bool", "return": ARRAY},
    _HARNIC + "safe_concat_columns": {"new_cols": _BLOCKS, "X": ARRAY, "return": ARRAY},
})

# One column of a frame (or array) in, a truth value out: the constraint walks.
_DFC = "pd.Series | NDArray[Any]"
_FRAME_IN = {"df": ARRAY, "col_names": "Sequence[Any] | None", "col_dtypes": "Sequence[Any] | None"}
_SPACE = "CandidatesSpaceDescriptor"
_INDEX = "int | np.integer[Any]"
_NAMESTR = {"obj": "Any", "namespace": "Mapping[str, Any]", "return": "list[str]"}
SIGNATURES.update({
    _VELKARI + "resolve_basic_datatypes": {"datatypes": "Iterable[str]", "return": "list[str]"},
    _VELKARI + "AbstractCandidatesSpaceDescriptor.get_candidate": {"index": _INDEX, "return": "Any"},
    _VELKARI + "AbstractCandidatesSpaceDescriptor.get_size": {"return": "int"},
    _VELKARI + "CandidatesSpaceDescriptor.get_candidate": {"index": _INDEX, "return": "tuple[Any, ...]"},
    _VELKARI + "CandidatesSpaceDescriptor.get_size": {"return": "int"},
    _VELKARI + "CandidatesSpaceDescriptor._get_size": {"return": "int"},
    _VELKARI + "CandidatesSpaceDescriptor.add_dimension_spec": {"matching_colids": "Iterable[Any]", "return": "None"},
    _VELKARI + "CandidatesSpaceDescriptor.get_tree_desc": {"return": "dict[Any, Any]"},
    _VELKARI + "CandidatesSpaceDescriptor.compute_cumul_left_tree_size": {"tree": "dict[Any, Any]",
                                                                          "return": "dict[Any, Any]"},
    _VELKARI + "CandidatesSpaceDescriptor._build_tree_desc": {
        "arg_index": "int", "colids_on_path": "list[int]", "current_tree": "dict[Any, Any]",
        "current_node_id": "Any", "return": "Any"},
    _VELKARI + "CandidatesSpaceDescriptor._compute_cumul_left_tree_size": {
        "tree_desc": "dict[Any, Any]", "current_node_id": "Any", "current_cumul_tree": "dict[Any, Any]",
        "current_cumul": "int", "return": "int"},
    _VELKARI + "CandidatesSpaceDescriptor._get_candidate": {"cumul_tree": "dict[Any, Any]",
                                                            "desc_tree": "dict[Any, Any]", "index": "int",
                                                            "return": "Any"},
    _VELKARI + "CandidatesSpaceDescriptor._get_node_id": {"cumul_tree": "dict[Any, Any]", "current_node_id": "Any",
                                                          "index": "int", "return": "Any"},
    _VELKARI + "SingletonCandidateSpaceDescriptor.__init__": {"candidate": "Any"},
    _VELKARI + "SingletonCandidateSpaceDescriptor.get_candidate": {"index": _INDEX, "return": "Any"},
    _VELKARI + "SingletonCandidateSpaceDescriptor.get_size": {"return": "int"},
    _VELKARI + "DatasetS.__init__": {"dataframe": "pd.DataFrame"},
    _VELKARI + "DatasetS.AddNewColumns": {"fun": "Callable[[pd.Series], Any]", "return": "None"},
    _VELKARI + "DatasetS.GetTargetType": {"y": "ArrayLike", "return": "str"},
    _VELKARI + "TransformBase.GetCommutativeTransformNames": {"return": "list[str]"},
    _VELKARI + "TransformBase.ValidatedTransformNames": {"list_names": "Iterable[str]", "return": "list[str]"},
    _VELKARI + "Vortane.NumericDataTypes": {"return": "list[str]"},
    _VELKARI + "Vortane.IntDataTypes": {"return": "list[str]"},
    _VELKARI + "Vortane.FloatDataTypes": {"return": "list[str]"},
    _VELKARI + "Vortane.get_basic_types": {"cat": "Any", "return": "list[Any]"},
    _VELKARI + "Vortane.replace_nan_and_inf": {"col": ARRAY, "return": ARRAY},  # in place
    _VELKARI + "Vortane.all_feats_numeric": {"df": ARRAY, "return": "bool"},  # indexed as X[:, i]
    _VELKARI + "Vortane.get_unique_column_name": {"proposed_name": "str", "existing_name_list": "Container[str]",
                                                  "return": "str"},
    _VELKARI + "Vortane.build_json_objects": {"names": "Iterable[str]",
                                              "name_to_json_map": "Mapping[str, dict[str, Any]]",
                                              "return": "list[dict[str, Any]]"},
    _VELKARI + "Tproxy.__init__": {"trobj": "Any"},
    _VELKARI + "Tproxy.fit": {"X": "Any", "y": "Any", "col_names": "Any", "col_dtypes": "Any", "return": "Self"},
    _VELKARI + "Tproxy.transform": {"X": ARRAY, "n_jobs": "int", "return": "Any"},  # the wrapped transform's
    _VELKARI + "TNoOp.transform": {"df": "Any", "n_jobs": "int", "return": "Any"},  # hands back what it is given
    _VELKARI + "ZEM.find_k_top_indices": {"fs_scores": "ArrayLike", "return": "None"},
    _VELKARI + "VYB.find_k_top_indices": {"fs_scores": "ArrayLike", "return": "None"},
    _VELKARI + "Zobr.get_df_from_tuple_of_series": {"tofseries": "Sequence[pd.Series]", "return": "pd.DataFrame"},
    _VELKARI + "Zobr.combined_param_name": {"candidate_cols_ids": "Sequence[int]", "col_names": "Sequence[Any]",
                                            "return": "str"},
    _VELKARI + "Zobr.all_fc_satisifed": {"fcs": _CONSTRAINTS, "dfc": _DFC, "dfcname": "Any", "return": "bool"},
    _VELKARI + "Zobr.get_candidates_sub": {"df": ARRAY, "current_arg": "int", "colids_tuple_list": "list[Any]",
                                           "col_names": "list[Any]", "col_dtypes": "list[Any]",
                                           "return": "list[Any]"},
    _VELKARI + "ZAV.all_fc_satisifed": {"dfc": _DFC, "col_name": "Any", "return": "bool"},
    _VELKARI + "ZAV.exec_tr": {"colid": "int", "df_": ARRAY, "return": ARRAY},
    _VELKARI + "TB1.all_fc_satisifed": {"dfc": _DFC, "dfcname": "Any", "return": "bool"},
    _VELKARI + "TB1.exec_tr": {"i": "int", "df_": ARRAY, "return": "Any"},  # what the fitted block returns
    _VELKARI + "QIR.all_fc1_satisifed": {"dfc": _DFC, "dfcname": "Any", "return": "bool"},
    _VELKARI + "QIR.all_fc2_satisifed": {"dfc": _DFC, "dfcname": "Any", "return": "bool"},
    _VELKARI + "QIR.exec_tr": {"i": "int", "df_": ARRAY, "return": ARRAY},
})
for _cls in ["ZAV", "QIR", "Zobr", "TB1", "VUP"]:
    SIGNATURES[_VELKARI + _cls + ".get_candidates"] = {
        **_FRAME_IN, "return": "list[int]" if _cls in ("ZAV", "TB1") else "list[tuple[Any, ...]]"}
    SIGNATURES[_VELKARI + _cls + ".get_candidates_space_descriptor"] = {
        **_FRAME_IN, "return": "SingletonCandidateSpaceDescriptor" if _cls == "VUP" else _SPACE}
    if _cls != "VUP":
        SIGNATURES[_VELKARI + _cls + ".namestr"] = _NAMESTR

# The per-pair block: column labels of a data frame made from X, not column ids.
_YEL_INIT = {"tans_class": "Any", "name": "str | None", "datatypes1": "list[str]",
             "feat_constraints1": _CONSTRAINTS + " | None", "datatypes2": "list[str]",
             "feat_constraints2": _CONSTRAINTS + " | None", "tgraph": "Any", "apply_all": "bool"}
SIGNATURES.update({
    _VELKARI + "YEL.__init__": _YEL_INIT,
    _VELKARI + "YEL.fit": {"X": "NDArray[Any] | pd.DataFrame", "y": "ArrayLike | None", "return": "Self"},
    _VELKARI + "YEL.transform": {"X": "NDArray[Any] | pd.DataFrame", "n_jobs": "int", "return_new_cols_only": "bool",
                                 "return": "pd.DataFrame"},
    _VELKARI + "YEL.get_candidates": {"df": "pd.DataFrame", "return": "list[tuple[Any, Any]]"},
    _VELKARI + "YEL.get_candidates_space_descriptor": {"df": "pd.DataFrame", "col_names": "Any", "col_dtypes": "Any",
                                                       "return": _SPACE},
    _VELKARI + "YEL.all_fc1_satisifed": {"dfc": "pd.Series", "return": "bool"},
    _VELKARI + "YEL.all_fc2_satisifed": {"dfc": "pd.Series", "return": "bool"},
    _VELKARI + "YEL.namestr": _NAMESTR,
})
ATTRIBUTES[_VELKARI + "YEL"] = {"rng": "np.random.Generator", "apply_all": "bool", "tgraph": "Any", "tans_class": "Any",
                                "name": "str", "datatypes1": "list[str]", "datatypes2": "list[str]",
                                "feat_constraints1": _CONSTRAINTS, "feat_constraints2": _CONSTRAINTS, "uid": "str",
                                "long_name": "str", "col_id_pairs_": "list[tuple[Any, Any]]",
                                "tobjects_": "list[Any]", **FITTED_COUNT}
ATTRIBUTES[_VELKARI + "DatasetS"] = {"df": "pd.DataFrame"}
# Each dimension's ids as add_dimension_spec was given them, by argument position.
ATTRIBUTES[_VELKARI + "CandidatesSpaceDescriptor"] = {"matching_colids_by_arg": "dict[int, Iterable[Any]]"}
ATTRIBUTES[_VELKARI + "SingletonCandidateSpaceDescriptor"] = {"candidate": "Any"}

# -- extra transforms: the rest ---------------------------------------------------------

_KEYS = "Any"  # one key, or a series or list of keys
for _cls in ["GroupByMean", "GroupByMax", "GroupByMin", "GroupByMedian", "GroupByStd"]:
    SIGNATURES[_QUANTETH + _cls + ".get_val"] = {"x": _KEYS, "return": "Any"}
SIGNATURES[_QUANTETH + "Frequency.get_hsh"] = {"x": _KEYS, "return": "Any"}
_COLUMN_NAMES = "Sequence[Any] | None"
SIGNATURES.update({
    # False, or None, where the fast path does not apply: the caller then works pair by pair.
    _QUANTETH + "_fit_pair_tables": {"objects": "list[Any]", "X": ARRAY, "candidates": "list[Any]", "return": "bool"},
    _QUANTETH + "_pair_table_columns": {"objects": "list[Any]", "X": ARRAY, "candidates": "list[Any]",
                                        "return_new_cols_only": "bool", "return": ARRAY + " | None"},
    _QUANTETH + "StringLabeler.__init__": {"drop_string_cols": "bool", "datetime_to_epoch": "bool",
                                           "col_names": _COLUMN_NAMES, "col_dtypes": _COLUMN_NAMES},
    _QUANTETH + "StringLabeler.fit": {"X": ARRAY, "y": "Any", "col_names": _COLUMN_NAMES, "col_dtypes": _COLUMN_NAMES,
                                      "return": "Self"},
    _QUANTETH + "StringLabeler.transform": TRANSFORM,
    _QUANTETH + "StringLabeler.get_epochs_from_datetime": {"column": ARRAY, "return": "NDArray[np.int64]"},
    _QUANTETH + "StringLabeler.get_labels": {"column": ARRAY, "label_map": "Mapping[Any, int]",
                                             "return": "NDArray[np.integer[Any]]"},
    _QUANTETH + "StringLabeler.get_label_map": {"dfc": "Iterable[Any]", "return": "dict[Any, int]"},
})
ATTRIBUTES[_QUANTETH + "StringLabeler"] = {
    "drop_string_cols": "bool", "datetime_to_epoch": "bool", "name": "str", "uid": "str", "long_name": "str",
    "col_names": _COLUMN_NAMES, "col_dtypes": _COLUMN_NAMES, "col_names_": "Sequence[Any]",
    "col_dtypes_": "Sequence[Any]", "col_count_": "int", "string_feats_": "list[int]",
    "string_datetime_feats_": "list[int]", "string_categorical_feats_": "list[int]",
    "label_maps_": "dict[int, dict[Any, int]]", "new_column_names_": "list[Any]", "new_column_dtypes_": "list[Any]"}

_PLAVIK = "kestrix_libs.ormisk.transforms.plavik."
SIGNATURES.update({  # numpy's arithmetic: an array for an array, a series for a series
    _PLAVIK + "cube": {"x": "Any", "return": "Any"},
    _PLAVIK + "sigmoid": {"x": "Any", "return": "Any"},
})

# -- column checks and kernels: the rest ---------------------------------------------------

_MARKER_LIST = "Sequence[Any] | None"
SIGNATURES.update({
    _DRIMOSA + "VRX_raise_exception": {"error_message": "Any", "exception_type": "str",
                                       "exception_obj": "BaseException | None", "exception_trace_flag": "bool",
                                       "logger_error_flag": "bool", "return": "NoReturn"},
    _DRIMOSA + "compress_str_column": {"X": ARRAY, "misslist": "Container[Any]", "compress_type": COMPRESS_TYPE,
                                       "return": ARRAY},
    _DRIMOSA + "compress_string": {"s": "str", "compress_type": COMPRESS_TYPE, "return": "str | int"},
    _DRIMOSA + "convert_float32": {"X": ARRAY, "force_flag": "bool", "return": ARRAY},
    _DRIMOSA + "get_constant_column_indices_missingvalues": {"X": ARRAY, "missing_values_reference_list": _MARKER_LIST,
                                                             "reverse_flag": "bool", "return": "list[int]"},
    # numpy's unique: the distinct values, or a tuple of them and the arrays asked for.
    _DRIMOSA + "get_unique_values": {"y": ARRAY, "exclusion_list": _MARKER_LIST, "return_index": "bool",
                                     "return_inverse": "bool", "return_counts": "bool",
                                     "fast_str_conversion_flag": "bool",
                                     "return": "NDArray[Any] | tuple[NDArray[Any], ...]"},
    _DRIMOSA + "indicator_mask": {"reference_set": "set[Any]", "l": "ArrayLike", "return": "NDArray[np.bool_]"},
    _DRIMOSA + "isfloat": {"value": "Any", "return": "bool"},
    _DRIMOSA + "isint": {"value": "Any", "return": "bool"},
    _DRIMOSA + "numpy_column_float2str": {"X": ARRAY, "fast_conversion_flag": "bool", "return": ARRAY},
    _DRIMOSA + "numpy_flatten_column": {"X": ARRAY, "remove_second_dim": "bool", "return": ARRAY},
    _DRIMOSA + "numpy_remove_second_dim": {"X": ARRAY, "return": ARRAY},
    _DRIMOSA + "numpy_get_categories": {"X": ARRAY, "cat_indices": "Sequence[int]",
                                        "missing_values_list": "Sequence[Any] | None",
                                        "categories_list2": "list[list[Any]] | None", "return": "list[list[Any]]"},
    _DRIMOSA + "numpy_is_column_datetime": {"column": ARRAY, "return": "bool"},
    _DRIMOSA + "numpy_is_column_monotonic_decreasing": {"column": ARRAY, "return": "bool"},
    _DRIMOSA + "numpy_is_column_monotonic_increasing": {"column": ARRAY, "return": "bool"},
    _DRIMOSA + "numpy_isintstr": {"X": ARRAY, "missing_values_reference_list": _MARKER_LIST, "return": "bool"},
    # The selected data keeps the kind of X (an array or a list).
    _DRIMOSA + "numpy_select_columns": {"X": "NDArray[Any] | list[Any]", "columns_indices_list": "list[int]",
                                        "return": "tuple[Any, bool]"},
    _DRIMOSA + "numpy_thornel": {"X": ARRAY, "missing_values_reference_list": _MARKER_LIST, "return": ARRAY},
    _DRIMOSA + "numpy_trumvel": {"X": ARRAY, "missing_values_reference_list": _MARKER_LIST,
                                 "return": "NDArray[np.float64]"},
    _DRIMOSA + "setValueOrDefault": {"variable": "Any", "def_value": "Any", "return": "Any"},
    _DRIMOSA + "swenthal": {"X": ARRAY, "permutation_indices": "Sequence[int] | None", "axis": "int | None",
                            "return": ARRAY},
    _DRIMOSA + "transform_row": {"transformer": "Any", "row": "Any", "return": "Any"},
    _DRIMOSA + "DatasetS.__init__": {"dataframe": "pd.DataFrame"},
    _DRIMOSA + "DatasetS.AddNewColumns": {"fun": "Callable[[pd.Series], Any]", "return": "None"},
})
ATTRIBUTES[_DRIMOSA + "DatasetS"] = {"df": "pd.DataFrame"}

# FCplus: a column is a Series or an array; the checks that read its first value take a
# one-column frame.
_FC = _DRIMOSA + "FCplus."
_ONE_COLUMN_FRAME = "pd.DataFrame"
_MARKERS_ARG = {"missing_values_reference_list": _MARKER_LIST}
_DATASET = {"X": ARRAY, **_MARKERS_ARG}
SIGNATURES.update({
    _FC + "check_statistics": {"dfc": "pd.Series | pd.DataFrame", "mean_value": "float", "std_value": "float",
                               "min_value": "float", "max_value": "float", "num_stds": "float",
                               "unit_factors_list": "Sequence[float]", "return": "bool"},
    _FC + "find_categorical_columns": {**_DATASET, "return": "list[int]"},
    _FC + "find_numerical_columns": {**_DATASET, "return": "list[int]"},
    _FC + "get_dataset_missing_columns": {**_DATASET, "return": "list[int]"},
    _FC + "get_dataset_non_numeric_columns": {**_DATASET, "return": "list[int]"},
    _FC + "is_dataset_missing": {**_DATASET, "return": "bool"},
    _FC + "is_dataset_numeric": {**_DATASET, "return": "bool"},
    _FC + "is_dataset_preprocessed": {**_DATASET, "return": "bool"},
    _FC + "is_dataset_for_classification": {"y": ARRAY, "X": ARRAY + " | None", **_MARKERS_ARG, "return": "bool"},
    _FC + "is_column_categorical": {"y": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_numerical": {"y": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_column_missing": {"column": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_column_categorical_mult_cats": {"dfc": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_column_not_categorical": {"dfc": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_column_string": {"column": _DFC, **_MARKERS_ARG, "return": "bool"},
    _FC + "is_num_column_categorical": {"dfc": _DFC, "uni_max": "int", "uni_ratio": "float", "return": "bool"},
    _FC + "is_column_constant": {"dfc": _DFC, "return": "bool"},
    _FC + "is_column_datetime": {"column": _DFC, "return": "bool"},
    _FC + "is_column_string_in_datetime_format": {"column": _DFC, "return": "bool"},
    _FC + "is_column_epoch": {"column": "pd.Series", "return": "bool"},
    _FC + "is_column_distance": {"column": "pd.Series", "return": "bool"},
    _FC + "is_column_latitude": {"column": "pd.Series", "name": "str | None", "return": "bool"},
    _FC + "is_column_longitude": {"column": "pd.Series", "name": "str | None", "return": "bool"},
    # numpy's truth value where the column is numeric, as gadrim's predicates give it.
    _FC + "is_column_positive": {"dfc": _ONE_COLUMN_FRAME, "return": "bool | np.bool_"},
    _FC + "is_column_non_negative": {"dfc": _ONE_COLUMN_FRAME, "return": "bool | np.bool_"},
    _FC + "is_column_not_all_non_negative": {"dfc": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_lt80pc_unique_int": {"dfc": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_timestamp": {"series": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_height": {"dfc": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_weight": {"dfc": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_sex": {"dfc": _ONE_COLUMN_FRAME, "return": "bool"},
    _FC + "is_column_age": {"dfc": _ONE_COLUMN_FRAME, **_MARKERS_ARG, "return": "bool"},
})

_VORTANE = "kestrix_libs.utils.vortane.Vortane."
SIGNATURES.update({
    _VORTANE + "NumericDataTypes": {"return": "list[str]"},
    _VORTANE + "IntDataTypes": {"return": "list[str]"},
    _VORTANE + "FloatDataTypes": {"return": "list[str]"},
    _VORTANE + "get_basic_types": {"cat": "Any", "return": "list[Any]"},
    _VORTANE + "replace_nan_and_inf": {"col": "pd.Series", "return": "pd.Series"},
    _VORTANE + "get_unique_column_name": {"proposed_name": "str", "existing_name_list": "Container[str]",
                                          "return": "str"},
})

# -- text features: the rest --------------------------------------------------------------

SIGNATURES.update({
    _LUNVEK + "custom_unique": {"aux": ARRAY, "return": "NDArray[np.int64]"},
    _LUNVEK + "replace_nan": {"column": ARRAY, "return": ARRAY},
    _LUNVEK + "replace_unicode": {"text": "str", "return": "str"},
    _LUNVEK + "_compute_num_batches": {"column": "Sized", "batch_size": "int", "return": "int"},
    _LUNVEK + "_compute_end_index": {"column": "Sized", "index": "int", "num_batches": "int", "batch_size": "int",
                                     "return": "int"},
    _LUNVEK + "SmallDataSarneth.__init__": {"transformer_name": "str"},
    _LUNVEK + "SmallDataSarneth.fit": {"X": ARRAY, "y": "Any", "return": "Self"},
    _LUNVEK + "SmallDataSarneth.transform": {"X": ARRAY, "y": "Any", "return": ARRAY},
    _LUNVEK + "SmallDataSarneth.generate_feature": {"index": "int", "column": ARRAY, "return": ARRAY},
    _LUNVEK + "Hulvesh.generate_feature": {"index": "int", "column_val": ARRAY, "return": "NDArray[np.float64]"},
    _LUNVEK + "Hulvesh.w2v_for_sentence": {"train_w2v": "Any", "words": "Iterable[str]",
                                           "return": "NDArray[np.float64]"},
    _LUNVEK + "Sarneth.replace_special_chars": {"X": ARRAY, "return": ARRAY},
    _LUNVEK + "SmallDataTextDetector._is_sentence": {"column": ARRAY, "min_num_words": "int", "return": "bool"},
    # The pair (flag, mean word count) with return_counts.
    _LUNVEK + "SmallDataTextDetector._is_text": {"column": ARRAY, "return_counts": "bool", "max_sentences": "int",
                                                 "return": "bool | tuple[bool, float]"},
    _LUNVEK + "SmallDataTextDetector.compute_num_words": {"column": ARRAY, "max_sentences": "int",
                                                          "return": "float"},
})

# -- the ordinal encoder's kernels ------------------------------------------------------

_MIRVANTH_MODULE = "kestrix_libs.sklearn.mirvanth."
_UNIQUES = "NDArray[Any] | None"
_ENCODED = "NDArray[Any] | tuple[NDArray[Any], NDArray[Any]]"  # the uniques, and the codes with encode
_TABLE = "dict[Any, int] | None"
SIGNATURES.update({
    _MIRVANTH_MODULE + "_fast_encode": {"values": ARRAY, "uniques": _UNIQUES, "encode": "bool", "check_unknown": "bool",
                                        "table": _TABLE, "return": _ENCODED},
    _MIRVANTH_MODULE + "_fast_encode_python": {"values": ARRAY, "uniques": _UNIQUES, "encode": "bool",
                                               "table": _TABLE, "return": _ENCODED},
    _MIRVANTH_MODULE + "_original_encode_numpy": {"values": ARRAY, "uniques": _UNIQUES, "encode": "bool",
                                                  "check_unknown": "bool", "return": _ENCODED},
    _MIRVANTH_MODULE + "_original_encode_check_unknown": {
        "values": ARRAY, "uniques": ARRAY, "return_mask": "bool",
        "return": "list[Any] | tuple[list[Any], NDArray[np.bool_]]"},
    _MIRVANTH_MODULE + "_sklearn_releases": {"return": "tuple[tuple[int, int], tuple[int, int]]"},
    _MIRVANTH + "._transform": {"X": "ArrayLike", "handle_unknown": "str", "force_all_finite": "bool | str",
                                "ensure_all_finite": "bool | str",
                                "warn_on_unknown": "bool", "ignore_category_indices": "Any",
                                "return": "tuple[NDArray[Any], NDArray[np.bool_]]"},
})

# -- the column transformer bases --------------------------------------------------------

_COLUMN_REF = "tuple[Any, ...] | int"  # as the base declares it
SIGNATURES.update({
    _FINTRASK + ".is_colref_valid": {"X": "np.ndarray", "column_ref": _COLUMN_REF, "return": "bool"},
    _FINTRASK + ".perform_delete": {"X": "np.ndarray", "column_ref": _COLUMN_REF, "return": "np.ndarray"},
    _FINTRASK + ".perform_transformation": {"X": "np.ndarray", "column_ref": _COLUMN_REF, "return": "np.ndarray"},
    _FINTRASK + ".slice_into_tuple": {"X": "np.ndarray", "column_ref_tuple": "tuple[Any, ...]",
                                      "return": "tuple[np.ndarray, ...]"},
    "kestrix_libs.transformers.hostrane.KestrixTransformer.fit_transform": {
        "X": ARRAY, "y": "ArrayLike | None", "fit_params": "Any", "return": ARRAY},
})

# -- training-data utilities: the rest ------------------------------------------------------

_SPLIT_PARTS = "Any"  # the kind of the containers given: arrays, or frames and series
SIGNATURES.update({
    _FRAMWICK + "missing_values_indicator": {"return": "NDArray[np.bool_] | NDArray[np.int64] | list[int]"},
    # Without X: (kept y, kept rows, missing y or None, missing rows); with X, each part of X before y's.
    _FRAMWICK + "numpy_remove_missing_target_rows": _by_x(
        "tuple[Any, list[int], Any, list[int]]", "tuple[Any, Any, list[int], Any, Any, list[int]]"),
    # The parts with and without the reference values (None where a part is empty), each part of X
    # before y's, then with return_indices the two row lists.
    _FRAMWICK + "numpy_split_on_target_values": _by_x(
        "tuple[Any, Any] | tuple[Any, Any, list[int], list[int]]",
        "tuple[Any, Any, Any, Any] | tuple[Any, Any, Any, Any, list[int], list[int]]"),
})
_EBBRIN = "kestrix_libs.utils.ebbrin."
_SAMPLE_OF_X = "tuple[Any, NDArray[np.int64]]"
_SAMPLE_OF_X_AND_Y = "tuple[Any, Any, NDArray[np.int64]]"
_DATA = "pd.DataFrame | np.ndarray"
SIGNATURES.update({
    # The sample of X (and of y, when given) and the sampled row positions.
    _EBBRIN + "sample": {OVERLOADS: [
        {"y": "None", "return": _SAMPLE_OF_X},
        {"y": _DATA, REQUIRED: ["y"], "return": _SAMPLE_OF_X_AND_Y}]},
    # The sampled row positions, or every position as a list when nothing is sampled.
    _EBBRIN + "numpy_sample_rows": {**_by_flag("return_sampled_indices",
                                               "tuple[Any, Any, NDArray[np.int64] | list[int]]", "tuple[Any, Any]"),
                                    "learning_type": LEARNING_TYPE},
})
_DOSQUINE = "kestrix_libs.utils.dosquine."
_QUANTILES = {"lower_q": "float", "upper_q": "float"}
SIGNATURES.update({
    # A frame gives a series per statistic, a series one number.
    _DOSQUINE + "calculate_IQR": {"data": "pd.DataFrame | pd.Series", **_QUANTILES, "return": "tuple[Any, Any, Any]"},
    _DOSQUINE + "calculate_boundaries": {"data": "pd.DataFrame | pd.Series", **_QUANTILES, "IQR_adjusted": "bool",
                                         "return": "tuple[Any, Any]"},
    _DOSQUINE + "remove_outliers": {"columns": "list[Any]", **_QUANTILES, "replace_with_nan": "bool",
                                    "IQR_adjusted": "bool"},
})

# -- dates: the rest ------------------------------------------------------------------------

# The array with the new columns (None for a None X) and the column names. No general form:
# an array of Any would match it too, and mypy would answer Any.
SIGNATURES["kestrix_libs.transformers.date_time.crispel.apply_date_aggregations"] = {
    "options": DATE_OPTIONS,
    OVERLOADS: [{"X": ARRAY, "return": f"tuple[{ARRAY}, list[str]]"},
                {"X": "None", "return": "tuple[None, list[str]]"}]}
ATTRIBUTES[_VELKARI + "Tproxy"] = {"rng": "np.random.Generator", "trobj": "Any", "long_name": "str", "uid": "str",
                                   "name": "str", "new_column_names_": "list[str]", "new_column_dtypes_": "list[Any]",
                                   "new_column_as_json_objects_": "list[dict[str, Any]]"}

# -- the operator wrappers -----------------------------------------------------------------

_TIRVO = "kestrix_libs.tirvo."
_HYPER = {"hyperparams": "Any"}
_WRAPPED_FIT = {"X": ARRAY, "y": "ArrayLike | None", "return": "Self"}
for _module, _cls, _x, _out in [
    ("zem", "_ZEMImpl", ARRAY, ARRAY), ("vyb", "_VYBImpl", ARRAY, ARRAY), ("qir", "_QIRImpl", ARRAY, ARRAY),
    ("pindrel", "_pindrelImpl", "NDArray[Any] | pd.DataFrame", "Any"),  # the wrapped result, with its schema
    ("trumvel", "_TrumvelImpl", ARRAY, ARRAY), ("hulvesh", "_HulveshImpl", ARRAY, ARRAY),
    ("sarneth", "_SarnethImpl", ARRAY, ARRAY), ("blonvik", "_BlonvikImpl", ARRAY, ARRAY),
    ("oxtarn", "_OxtarnImpl", ARRAY, ARRAY),
    ("molvane", "_MolvaneImpl", "NDArray[Any] | pd.DataFrame", ARRAY),  # a frame is handed on as its values
    ("yel", "_YELImpl", "NDArray[Any] | pd.DataFrame", "pd.DataFrame"),
]:
    _path = _TIRVO + _module + "." + _cls + "."
    if _module != "yel":
        SIGNATURES[_path + "__init__"] = _HYPER
    SIGNATURES[_path + "fit"] = {**_WRAPPED_FIT, "X": _x}
    SIGNATURES[_path + "transform"] = {"X": _x, "return": _out}
for _module in ["zem", "qir"]:  # further fit keywords: dropped by the one, handed on by the other
    SIGNATURES[_TIRVO + _module + "._" + _module.upper() + "Impl.fit"]["fit_params"] = "Any"
for _module in ["zem", "vyb"]:
    _path = _TIRVO + _module + "._" + _module.upper() + "Impl."
    SIGNATURES[_path + "set_meta_data"] = {"meta_data_dict": "Mapping[str, Any]", "return": "None"}
    SIGNATURES[_path + "get_transform_meta_output"] = {"return": "dict[str, Any]"}
SIGNATURES[_TIRVO + "pindrel._pindrelImpl.transform_schema"] = {"s_X": "dict[str, Any]", "return": "dict[str, Any]"}
SIGNATURES[_TIRVO + "yel._YELImpl.__init__"] = _YEL_INIT
for _name in ["_hparams_datatypes", "_hparams_feat_constraints", "_hparams_fun_pointer", "_hparam_column_headers_list"]:
    SIGNATURES[_TIRVO + "_zundral." + _name] = {"description": "str", "return": "dict[str, Any]"}

# -- ONNX converters: skl2onnx's scope, operator, container and variables, as the modules name them ----

_CONVERTER = {"scope": Scope, "operator": Operator, "container": ModelComponentContainer, "return": "None"}
_SHAPE = {"operator": Operator, "return": "None"}
_PARSER = {"scope": Scope, "model": "Any", "inputs": list[Variable], "custom_parsers": "Any",
           "return": list[Variable]}
_ONNX = "kestrix_libs.onnx_converters."
SIGNATURES.update({
    _ONNX + "ensembles.glavent.glavent_converter": _CONVERTER,
    _ONNX + "ensembles.glavent.glavent_shape_calculator": _SHAPE,
    _ONNX + "ensembles.sorbenic.sorbenic_converter": _CONVERTER,
    _ONNX + "ensembles.sorbenic.sorbenic_shape_calculator": _SHAPE,
    _ONNX + "ensembles.sorbenic.sorbenic_parser": {**_PARSER, "model": "BatchedTreeEnsembleClassifier"},
    _ONNX + "estimators.xgboost.kestrix_libs_xgb_converter": _CONVERTER,
    _ONNX + "estimators.xgboost.kestrix_libs_xgb_converter_shape_calculator": _SHAPE,
    _ONNX + "estimators.xgboost.kestrix_libs_xgb_parser": {**_PARSER, "model": "XGBClassifier_kestrix_libs"},
    _ONNX + "pelgrove.convert_sklearn_gradient_boosting_classifier": {**_CONVERTER, "op_type": "str",
                                                                      "op_domain": "str", "op_version": "int"},
    _ONNX + "pelgrove.skl2onnx_convert_lightgbm": {"return": "None"},
    _ONNX + "pelgrove.skl2onnx_convert_lightgbm_classifier": {"return": "None"},
    _ONNX + "pelgrove.skl2onnx_convert_xgboost": {"return": "None"},
    _ONNX + "transformers.exportable.orrick.orrick_converter": {"return": "None"},
    _ONNX + "transformers.exportable.orrick.orrick_shape_calculator": {"return": "None"},
    _ONNX + "transformers.date_time.chorvel.molvane_parser": {"custom_parsers": "Any"},
    _ONNX + "transformers.exportable.galdric.galdric_parser": {"custom_parsers": "Any"},
    _ONNX + "transformers.exportable.wexlin.wexlin_transformer_parser": {"custom_parsers": "Any"},
})

# -- the preprocessing transformers: the rest ----------------------------------------------

SIGNATURES.update({
    _EXPORTABLE + "trelland.is_all_missing": {"x": "ArrayLike", "bad_vals": "Any", "return": "np.bool_"},
    _EXPORTABLE + "fennow.Fennow.get_params": {"deep": "bool", "return": "dict[str, Any]"},
})
SIGNATURES.update({
    _EXPORTABLE + path + ".fit_transform": {"X": ARRAY, "y": "ArrayLike | None", "fit_params": "Any", "return": result}
    for path, result in (("trelland.Trelland", ARRAY), ("fennow.Fennow", ARRAY), ("nustrel.Nustrel", ARRAY),
                         ("plumvey.Plumvey", "Any"))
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
    named = set(types).union(*(set(v) | set(v.get(REQUIRED, ())) for v in types.get(OVERLOADS, ())))
    unknown = sorted(named - set(parameters or named) - {"return", IGNORE, OVERLOADS, REQUIRED})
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
