"""Operator descriptions: keys, texts, order, sharing, and validity as draft-04 schemas."""
import json

import numpy as np
import pytest
from jsonschema import Draft4Validator

from kestrix_libs.tirvo import _zundral

ANY = {"tirvoType": "Any"}
VEC = {"type": "array", "items": ANY}
MAT = {"type": "array", "items": {"type": "array", "items": ANY}}
VOM = {"anyOf": [VEC, MAT]}
NULL = {"enum": [None]}
FEATURES = "Features; the outer array is over samples."
ALL_ARGS = ("This first object lists all constructor arguments with their types, but omits constraints for "
            "conditional hyperparameters.")
TEXT_OP = "Converts text columns to numeric features using a combination of word2vec and SVD."
HULVESH_DESC = ("This transformer converts text columns in the dataset to its word2vec embedding vectors.\n"
                "It then performs SVD on those vectors for dimensionality reduction.")
VELKARI = "kestrix_libs.ormisk.transforms.velkari"
EXPORTABLE = "kestrix_libs.transformers.exportable"
LUNVEK = "kestrix_libs.transformers.lunvek"

MATRIX_FIT = {"type": "object", "required": ["X", "y"], "additionalProperties": False,
              "properties": {"X": MAT, "y": {"type": "array", "items": ANY, "description": "Target values."}}}
MATRIX_FIT_Y_ANY = {"type": "object", "required": ["X"], "additionalProperties": False,
                    "properties": {"X": MAT, "y": ANY}}
VOM_FIT = {"type": "object", "required": ["X"], "additionalProperties": False, "properties": {"X": VOM, "y": ANY}}
MATRIX_IN = {"type": "object", "required": ["X"], "additionalProperties": False, "properties": {"X": MAT}}
VOM_IN = {"type": "object", "required": ["X"], "additionalProperties": False, "properties": {"X": VOM}}
MATRIX_OUT = {"description": FEATURES, **MAT}
VOM_OUT = {"description": FEATURES, **VOM}

FS = ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype"]
PAIR = ["name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2", "tgraph", "apply_all"]

# module: (hyperparameter description, required, relevantToOptimizer, properties in order,
#          operator sentence, line feeds, documentation module, import_from, fit, transform, output)
EXPECTED = {
    "zem": (ALL_ARGS, FS, [], FS,
            "Feature selection, type 1 (using pairwise correlation between each feature and target.)", 2, "zem",
            VELKARI, MATRIX_FIT, MATRIX_IN, MATRIX_OUT),
    "vyb": (ALL_ARGS, FS + ["eval_algo"], [], FS + ["eval_algo"], "Feature selection, type 2.", 2, "vyb", VELKARI,
            MATRIX_FIT, MATRIX_IN, MATRIX_OUT),
    "qir": (ALL_ARGS, ["fun"] + PAIR + ["col_names", "col_dtypes", "col_as_json_objects"], [],
            ["fun"] + PAIR + ["col_names", "col_dtypes", "col_as_json_objects"],
            "Feature transformation for binary stateless functions, such as sum or product.", 2, "qir", VELKARI,
            MATRIX_FIT_Y_ANY, MATRIX_IN, MATRIX_OUT),
    "yel": (ALL_ARGS, ["tans_class"] + PAIR, [], ["tans_class"] + PAIR,
            "Feature transformation for binary state-based transformations (with fit/transform), such as group-by.",
            2, "yel", VELKARI, MATRIX_FIT_Y_ANY, MATRIX_IN, MATRIX_OUT),
    "pindrel": (ALL_ARGS, ["activate_flag"], [], ["activate_flag"], "Transforms a numpy array to float32.", 2,
                "pindrel", EXPORTABLE, VOM_FIT, VOM_IN, MATRIX_OUT),
    "trumvel": (ALL_ARGS, ["dtypes_list", "missing_values_reference_list", "activate_flag"], [],
                ["dtypes_list", "missing_values_reference_list", "activate_flag"],
                "Replaces columns of strings that represent floats (type ``float_str`` in dtypes_list) to columns "
                "of floats and replaces their missing values with np.nan.", 2, "trumvel", EXPORTABLE, VOM_FIT, VOM_IN,
                VOM_OUT),
    "blonvik": (ALL_ARGS, ["compress_type", "dtypes_list", "misslist_list", "missing_values_reference_list",
                           "activate_flag"], ["compress_type", "activate_flag"],
                ["compress_type", "dtypes_list", "misslist_list", "missing_values_reference_list", "activate_flag"],
                "Removes spaces and special characters from string columns of a numpy array.", 2, "blonvik",
                EXPORTABLE, VOM_FIT, VOM_IN, VOM_OUT),
    "oxtarn": (ALL_ARGS, ["known_values_list", "filling_values", "missing_values_reference_list",
                          "filling_values_list"], [],
               ["known_values_list", "filling_values", "missing_values_reference_list", "filling_values_list"],
               "Given a numpy array and a reference list of known values for each column, replaces values that are "
               "not part of a reference list with a special value (typically np.nan). This is typically used to "
               "remove labels for columns in a test dataset that have not been seen in the corresponding columns "
               "of the training dataset.", 2, "oxtarn", EXPORTABLE, VOM_FIT, VOM_IN, VOM_OUT),
    "molvane": (ALL_ARGS, ["options", "delete_source_columns", "column_headers_list", "missing_values_reference_list",
                           "activate_flag", "float32_processing_flag"], [],
                ["date_column_indices", "options", "delete_source_columns", "column_headers_list",
                 "missing_values_reference_list", "activate_flag", "float32_processing_flag"],
                "Detects date columns on an input array and adds new feature columns for each detected date column.",
                2, "molvane", "kestrix_libs.transformers.date_time.chorvel", VOM_FIT, VOM_IN, VOM_OUT),
    "hulvesh": (HULVESH_DESC, ["output_dim", "column_headers_list", "svd_num_iter", "drop_columns", "activate_flag",
                               "min_count", "text_columns", "text_processing_options"], [],
                ["output_dim", "column_headers_list", "svd_num_iter", "drop_columns", "activate_flag", "min_count",
                 "text_columns", "text_processing_options"], TEXT_OP, 1, "hulvesh", LUNVEK, VOM_FIT, VOM_IN, VOM_OUT),
    "sarneth": ("Sarneth is a transformer that converts text columns to numeric features.",
                ["text_processing_options", "column_headers_list", "drop_columns", "min_num_words",
                 "columns_to_be_deleted", "text_columns", "activate_flag"], [],
                ["text_processing_options", "column_headers_list", "drop_columns", "min_num_words",
                 "columns_to_be_deleted", "text_columns", "activate_flag"], TEXT_OP, 1, "hulvesh", LUNVEK, VOM_FIT,
                VOM_IN, VOM_OUT),
}
IMPL_METHODS = {"zem": ["__init__", "fit", "transform", "set_meta_data", "get_transform_meta_output"],
                "vyb": ["__init__", "fit", "transform", "set_meta_data", "get_transform_meta_output"],
                "pindrel": ["__init__", "fit", "transform", "transform_schema"]}


def same(a, b):
    """Equal, with every mapping's keys in the same order."""
    return json.dumps(a) == json.dumps(b)


def hyper(module):
    return module._hyperparams_schema["allOf"][0]


@pytest.mark.parametrize("name", list(EXPECTED))
def test_operator_description(name, load_wrapper):
    import tirvo

    m = load_wrapper(name)
    desc, required, relevant, props, sentence, feeds, doc, source, fit, trans, out = EXPECTED[name]
    c = m._combined_schemas
    assert list(c) == ["$schema", "description", "documentation_url", "import_from", "type", "tags", "properties"]
    assert c["$schema"] == "http://json-schema.org/draft-04/schema#"
    head, target = c["description"].split("\n" * feeds)
    assert head == "Operator from `kestrix_libs`_. " + sentence
    assert target.startswith(".. _`kestrix_libs`: https://") and "\n" not in target
    assert c["documentation_url"].startswith("https://")
    assert c["documentation_url"].endswith(f"/en/latest/modules/tirvo.lib.kestrix_libs.{doc}.html")
    assert c["import_from"] == source and c["type"] == "object"
    assert same(c["tags"], {"pre": [], "op": ["transformer"], "post": []})
    names = ["_hyperparams_schema", "_input_fit_schema", "_input_transform_schema", "_output_transform_schema"]
    assert [c["properties"][k] for k in ["hyperparams", "input_fit", "input_transform", "output_transform"]] == \
        [getattr(m, n) for n in names]
    assert all(c["properties"][k] is getattr(m, n) for k, n in
               zip(["hyperparams", "input_fit", "input_transform", "output_transform"], names))
    for schema in [c] + [getattr(m, n) for n in names]:
        Draft4Validator.check_schema(schema)

    assert list(m._hyperparams_schema) == ["allOf"] and len(m._hyperparams_schema["allOf"]) == 1
    h = hyper(m)
    assert list(h) == ["description", "type", "additionalProperties", "required", "relevantToOptimizer", "properties"]
    assert (h["description"], h["type"], h["additionalProperties"]) == (desc, "object", False)
    assert h["required"] == required and h["relevantToOptimizer"] == relevant and list(h["properties"]) == props
    assert same(m._input_fit_schema, fit)
    assert same(m._input_transform_schema, trans)
    assert same(m._output_transform_schema, out)

    op_name = m.__name__.rsplit(".", 1)[1]
    impl = getattr(m, f"_{EXPECTED_OP[op_name]}Impl")
    operator = getattr(m, EXPECTED_OP[op_name])
    assert (impl, c) in [(i, s) for i, s in tirvo.operators.calls if s is c]
    assert any(op is operator for op in tirvo.docstrings.calls)
    assert operator._impl is impl and operator._schemas is c
    assert impl.__bases__ == (object,)
    methods = [k for k, v in vars(impl).items() if callable(v)]
    assert methods == IMPL_METHODS.get(name, ["__init__", "fit", "transform"])


EXPECTED_OP = {"zem": "ZEM", "vyb": "VYB", "qir": "QIR", "yel": "YEL", "pindrel": "pindrel", "trumvel": "Trumvel",
               "blonvik": "Blonvik", "oxtarn": "Oxtarn", "molvane": "Molvane", "hulvesh": "Hulvesh",
               "sarneth": "Sarneth"}

# The shared pieces each wrapper must hold as the very objects of _zundral.
SHARED = {
    "zem": {"cols_ids_must_keep": "_hparam_fs_cols_ids_must_keep",
            "additional_col_count_to_keep": "_hparams_fs_additional_col_count_to_keep", "ptype": "_hparams_fs_ptype"},
    "vyb": {"cols_ids_must_keep": "_hparam_fs_cols_ids_must_keep",
            "additional_col_count_to_keep": "_hparams_fs_additional_col_count_to_keep", "ptype": "_hparams_fs_ptype"},
    "pindrel": {"activate_flag": "_hparam_activate_flag_unmodified"},
    "trumvel": {"activate_flag": "_hparam_activate_flag_unmodified", "dtypes_list": "_hparam_dtypes_list"},
    "blonvik": {"activate_flag": "_hparam_activate_flag_unmodified", "dtypes_list": "_hparam_dtypes_list"},
    "molvane": {"activate_flag": "_hparam_activate_flag_active"},
    "hulvesh": {"activate_flag": "_hparam_activate_flag_features"},
    "sarneth": {"activate_flag": "_hparam_activate_flag_features"},
    "yel": {"tans_class": "_hparams_tans_class", "name": "_hparams_transformer_name", "tgraph": "_hparams_tgraph",
            "apply_all": "_hparams_apply_all"},
    "qir": {"name": "_hparams_transformer_name", "tgraph": "_hparams_tgraph", "apply_all": "_hparams_apply_all",
            "col_names": "_hparams_col_names", "col_dtypes": "_hparam_col_dtypes",
            "col_as_json_objects": "_hparams_col_as_json_objects"},
    "oxtarn": {},
}
PIECE_MAPPINGS = sorted({p for shared in SHARED.values() for p in shared.values()})
PIECE_FUNCTIONS = ["_hparams_datatypes", "_hparams_feat_constraints", "_hparams_fun_pointer",
                   "_hparam_column_headers_list"]


def test_zundral_pieces_are_draft4_schemas():
    assert len(PIECE_MAPPINGS) == 14
    for name in PIECE_MAPPINGS:
        piece = getattr(_zundral, name)
        assert isinstance(piece, dict)
        Draft4Validator.check_schema(piece)
        if "default" in piece:
            assert Draft4Validator(piece).is_valid(piece["default"]), name
    for name in PIECE_FUNCTIONS:
        f = getattr(_zundral, name)
        a, b = f(description="first"), f(description="first")
        assert a == b and a is not b and a["description"] == "first"
        Draft4Validator.check_schema(a)


@pytest.mark.parametrize("name", list(SHARED))
def test_shared_pieces_are_the_zundral_objects(name, load_wrapper):
    m = load_wrapper(name)
    props = hyper(m)["properties"]
    for prop, piece in SHARED[name].items():
        assert props[prop] is getattr(_zundral, piece) is getattr(m, piece), prop


def test_every_other_mapping_is_its_own_object(load_wrapper):
    """Outside the shared pieces, no dict or list appears twice in any wrapper's schemas."""
    pieces = {id(getattr(_zundral, p)) for p in PIECE_MAPPINGS}
    seen = {}

    def walk(obj, where):
        if isinstance(obj, (dict, list)):
            if id(obj) in pieces:
                return
            assert id(obj) not in seen, (where, seen.get(id(obj)))
            seen[id(obj)] = where
            for k, v in (obj.items() if isinstance(obj, dict) else enumerate(obj)):
                walk(v, f"{where}/{k}")

    loaded = [(name, load_wrapper(name)) for name in EXPECTED]
    for name, m in loaded:
        for n in ["_hyperparams_schema", "_input_fit_schema", "_input_transform_schema", "_output_transform_schema"]:
            walk(getattr(m, n), f"{name}.{n}")
        walk(m._combined_schemas["tags"], f"{name}.tags")


# One PCA component per feature column, at most the 50 dimensions of the word vectors.
OUTPUT_DIM = {"description": "Number of numeric features generated per text column.", "type": "integer",
              "minimum": 1, "maximum": 50, "default": 30}

# Hyperparameter schemas of the wrappers' own, with exact keys, texts and order.
OWN = {
    "vyb": {"eval_algo": {"description": "A supervised model where fit() sets `feature_importances_`.",
                          "tirvoType": "Any", "transient": "alwaysPrint", "default": None}},
    "trumvel": {"missing_values_reference_list": {"anyOf": [
        {"description": "Reference list of missing values in the input numpy array X.", **VEC},
        {"description": "If None, default to ``['?', '', '-', np.nan]``.", "enum": [None]}], "default": None}},
    "blonvik": {
        "compress_type": {"description": "Type of string compression: `string` for removing spaces from a string and "
                                         "`hash` for creating an int hash, used when there are columns with strings "
                                         "and cat_imp_strategy=`most_frequent`.",
                          "enum": ["string", "hash"], "default": "string"},
        "misslist_list": {"anyOf": [
            {"description": "List containing lists of missing values of each column of the input numpy array X.",
             "type": "array", "items": VEC},
            {"description": "If None, the missing values of each column are discovered.", "enum": [None]}],
            "default": None},
        "missing_values_reference_list": {"anyOf": [
            {"description": "Reference list of missing values in the input numpy array X.", **VEC},
            {"description": "If None, the missing values of each column are discovered.", "enum": [None]}],
            "default": None}},
    "oxtarn": {
        "known_values_list": {"description": "Reference list of lists of known values for each column.",
                              "anyOf": [VEC, NULL], "transient": True, "default": None},
        "filling_values": {"description": "Special value assigned to unknown values.", "tirvoType": "Any",
                           "default": None},
        "missing_values_reference_list": {"description": "Reference list of missing values.",
                                          "anyOf": [VEC, NULL], "default": None},
        "filling_values_list": {"description": "list of special value assigned to unknown values.",
                                "anyOf": [VEC, NULL], "default": None}},
    "molvane": {
        "date_column_indices": {
            "description": "List specifying indexes for date columns. Providing one omits automatic date column "
                           "detection in fit() call",
            "anyOf": [{"type": "array", "items": {"type": "integer", "minimum": 0}}, NULL], "default": None},
        "options": {
            "description": "List containing the types of new feature columns to add for each detected datetime "
                           "column.\nDefault is None, in this case all the above options are applied",
            "anyOf": [{"type": "array", "items": {"enum": [
                "all", "Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp",
                "DayOfWeek", "DayOfMonth", "Hour", "DayOfYear", "Week", "Month", "Year", "Second", "Minute"]}},
                NULL], "default": None},
        "delete_source_columns": {"description": "Flag determining whether the original date columns will be "
                                                 "deleted or not.", "type": "boolean", "default": True},
        "column_headers_list": _zundral._hparam_column_headers_list(
            description="List containing the column names of the input array"),
        "missing_values_reference_list": {"description": "List containing missing values of the input array",
                                          "anyOf": [VEC, NULL], "default": None},
        "float32_processing_flag": {"description": "Flag that determines whether timestamps will be "
                                                   "float32-compatible.", "type": "boolean", "default": True}},
    "hulvesh": {
        "output_dim": OUTPUT_DIM,
        "column_headers_list": _zundral._hparam_column_headers_list(
            description="Column headers passed from kestrix_core. The new feature's column headers are\n"
                        "appended to this."),
        "svd_num_iter": {"description": "Number of iterations for which svd was run.", "type": "integer",
                         "default": 5},
        "drop_columns": {"description": "If true, drops text columns", "type": "boolean", "default": False},
        "min_count": {"description": "Word2vec model ignores all the words whose frequency is less than this.",
                      "type": "integer", "default": 5},
        "text_columns": {"description": "If passed, then word2vec features are applied to these columns.",
                         "anyOf": [{"type": "array", "items": {"type": "string"}},
                                   {"type": "array", "items": {"type": "integer"}}, NULL], "default": None},
        "text_processing_options": {"description": "The parameter values to initialize this transformer are passed "
                                                   "through this dictionary.",
                                    "anyOf": [{"type": "object"}, NULL], "default": None}},
    "sarneth": {
        "text_processing_options": {"description": "A map of the transformers to be applied and the hyper "
                                                   "parameters of the transformers.\n"
                                                   "{LunvekList.word2vec:{'output_dim':vocab_size}}",
                                    "type": "object",
                                    "properties": {"word2vec": {"type": "object",
                                                                "properties": {"output_dim": OUTPUT_DIM}}},
                                    "default": {}},
        "column_headers_list": _zundral._hparam_column_headers_list(
            description="The list of columns generated by kestrix's processing.\n"
                        "The column headers of the generated features will be appended to this and returned."),
        "drop_columns": {"description": "If the original text columns need to be dropped.", "type": "boolean",
                         "default": False},
        "min_num_words": {"description": "The minimum numbers of words a column must have in order to be "
                                         "considered as a text column.", "type": "integer", "default": 3},
        "columns_to_be_deleted": _zundral._hparam_column_headers_list(description="List of columns to be deleted."),
        "text_columns": _zundral._hparam_column_headers_list(
            description="If text columns are sent, then text detection is not done again.")},
    "yel": {
        "datatypes1": _zundral._hparams_datatypes(
            description="List of datatypes that are valid input (first argument) to the transformer function "
                        "(numeric, float, int, etc.)."),
        "feat_constraints1": _zundral._hparams_feat_constraints(
            description="All constraints that must be satisfied by a column to be considered a valid input (first "
                        "argument) to this transform."),
        "datatypes2": _zundral._hparams_datatypes(
            description="List of datatypes that are valid input (second argument) to the transformer function "
                        "(numeric, float, int, etc.)."),
        "feat_constraints2": _zundral._hparams_feat_constraints(
            description="All constraints that must be satisfied by a column to be considered a valid input (second "
                        "argument) to this transform.")},
    "qir": {
        "fun": _zundral._hparams_fun_pointer(description="The function pointer."),
        "datatypes1": _zundral._hparams_datatypes(
            description="List of datatypes that are valid input to the first argument of the transformer function "
                        "(`numeric`, `float`, `int`, `integer`)."),
        "feat_constraints1": _zundral._hparams_feat_constraints(
            description="All constraints that must be satisfied by a column to be considered a valid first argument "
                        "to this transform."),
        "datatypes2": _zundral._hparams_datatypes(
            description="List of datatypes that are valid input to the second argument of the transformer function "
                        "(numeric, float, int, etc.)."),
        "feat_constraints2": _zundral._hparams_feat_constraints(
            description="All constraints that must be satisfied by a column to be considered a valid second "
                        "argument to this transform.")},
}


@pytest.mark.parametrize("name", list(OWN))
def test_own_hyperparameter_schemas(name, load_wrapper):
    props = hyper(load_wrapper(name))["properties"]
    for prop, expected in OWN[name].items():
        assert same(props[prop], expected), prop


# Values for the properties that have no default, to complete a valid instance.
SAMPLES = {"cols_ids_must_keep": [0, 2], "additional_col_count_to_keep": 3, "ptype": "regression",
           "tans_class": object, "name": "pair", "datatypes1": ["numeric"], "datatypes2": ["float"],
           "feat_constraints1": [np.isfinite], "feat_constraints2": None, "fun": np.add}

BAD = [
    ("zem", "ptype", "clustering"),
    ("vyb", "additional_col_count_to_keep", -1),
    ("zem", "cols_ids_must_keep", [0.5]),
    ("blonvik", "compress_type", "zip"),
    ("blonvik", "compress_type", "hashed"),
    ("blonvik", "misslist_list", ["?", ""]),
    ("trumvel", "missing_values_reference_list", "?"),
    ("pindrel", "activate_flag", "yes"),
    ("molvane", "options", ["Fortnight"]),
    ("molvane", "date_column_indices", ["a"]),
    ("molvane", "date_column_indices", [0.5]),
    ("molvane", "date_column_indices", [-1]),
    ("hulvesh", "output_dim", 0),
    ("hulvesh", "output_dim", 51),
    ("sarneth", "text_processing_options", {"word2vec": {"output_dim": 0}}),
    ("molvane", "delete_source_columns", 1),
    ("hulvesh", "text_columns", [1.5]),
    ("hulvesh", "text_processing_options", []),
    ("sarneth", "min_num_words", 2.5),
    ("sarneth", "columns_to_be_deleted", "a"),
    ("oxtarn", "known_values_list", 3),
    ("qir", "datatypes1", "numeric"),
    ("qir", "col_names", [1]),
    ("yel", "apply_all", "yes"),
]


def instance(m):
    props = hyper(m)["properties"]
    return {k: v["default"] if "default" in v else SAMPLES[k] for k, v in props.items()}


@pytest.mark.parametrize("name", list(EXPECTED))
def test_defaults_are_valid(name, load_wrapper):
    m = load_wrapper(name)
    Draft4Validator(m._hyperparams_schema).validate(instance(m))
    assert not Draft4Validator(m._hyperparams_schema).is_valid({**instance(m), "bogus": 1})


@pytest.mark.parametrize("name, prop, bad", BAD)
def test_bad_values_are_refused(name, prop, bad, load_wrapper):
    m = load_wrapper(name)
    validator = Draft4Validator(m._hyperparams_schema)
    assert not validator.is_valid({**instance(m), prop: bad})
    assert not Draft4Validator(hyper(m)["properties"][prop]).is_valid(bad)
