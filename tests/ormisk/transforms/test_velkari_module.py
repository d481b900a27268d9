import inspect
import subprocess
import sys
import textwrap

import pytest

from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_module_names_in_binding_order():
    names = [n for n in vars(velkari) if not n.startswith("__")]
    assert names == [
        "copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid", "ABC", "abstractmethod",
        "np", "pd", "FeatureAgglomeration", "PCA", "FastICA", "SelectKBest", "f_classif", "f_regression",
        "Nystroem", "KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder", "StandardScaler", "plavik", "FC",
        "OrmiskTransformer", "VRX_raise_exception", "JSON_FUNCTION_NAME_TOKEN", "JSON_PARAMETER_TOKEN",
        "JSON_TYPE_TOKEN", "JSON_TYPE_FEATURE_VALUE", "JSON_TYPE_FUNCTION_VALUE", "logger",
        "resolve_basic_datatypes", "AbstractCandidatesSpaceDescriptor", "SingletonCandidateSpaceDescriptor",
        "CandidatesSpaceDescriptor", "DatasetS", "MakeDFReady", "ZEM", "VYB", "FS3", "Tproxy", "Vortane", "TNoOp",
        "ZAV", "QIR", "PRUV", "Zobr", "TB1", "YEL", "VUP", "TransformBase",
    ]
    assert (velkari.JSON_FUNCTION_NAME_TOKEN, velkari.JSON_PARAMETER_TOKEN, velkari.JSON_TYPE_TOKEN,
            velkari.JSON_TYPE_FEATURE_VALUE, velkari.JSON_TYPE_FUNCTION_VALUE) == (
        "functionName", "parameter", "type", "feature", "function")
    assert velkari.logger.name == "kestrix_libs"
    import kestrix_libs.utils.gadrim as gadrim
    assert velkari.FC is gadrim


def test_class_bases_and_paths():
    assert issubclass(velkari.TNoOp, OrmiskTransformer) and issubclass(velkari.Tproxy, OrmiskTransformer)
    for name in ("DatasetS", "MakeDFReady", "Vortane", "TransformBase"):
        cls = getattr(velkari, name)
        assert not issubclass(cls, OrmiskTransformer) and cls.__bases__ == (object,)
    assert str(velkari.TNoOp) == "<class 'kestrix_libs.ormisk.transforms.velkari.TNoOp'>"


@pytest.mark.parametrize(
    "cls, methods",
    [
        ("CandidatesSpaceDescriptor", ["__init__", "get_size", "_get_size", "add_dimension_spec", "get_tree_desc",
                                       "_build_tree_desc", "compute_cumul_left_tree_size",
                                       "_compute_cumul_left_tree_size", "_get_node_id", "get_candidate",
                                       "_get_candidate"]),
        ("Vortane", ["NumericDataTypes", "IntDataTypes", "FloatDataTypes", "get_basic_types", "replace_nan_and_inf",
                     "all_feats_numeric", "get_unique_column_name", "get_json_for_name", "build_json_objects"]),
        ("TransformBase", ["ValidatedTransformNames", "GetAllTransformNames", "GetAllUnaryTransformNames",
                           "GetAllBinaryTransformNames", "GetCommutativeTransformNames", "GetTransformObj"]),
        ("MakeDFReady", ["__init__", "transform", "fit"]),
        ("TNoOp", ["__init__", "transform", "fit"]),
        ("Tproxy", ["__init__", "fit", "transform"]),
        ("ZAV", ["__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "namestr", "fit",
                 "all_fc_satisifed", "exec_tr"]),
        ("QIR", ["__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "exec_tr", "namestr",
                 "fit", "all_fc1_satisifed", "all_fc2_satisifed"]),
        ("Zobr", ["__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "get_candidates_sub",
                  "combined_param_name", "namestr", "get_df_from_tuple_of_series", "fit", "all_fc_satisifed"]),
        ("VUP", ["__init__", "get_candidates_space_descriptor", "get_candidates", "fit", "transform"]),
        ("ZEM", ["__init__", "transform", "fit", "find_k_top_indices"]),
        ("VYB", ["__init__", "transform", "fit", "find_k_top_indices"]),
        ("FS3", ["__init__", "fit", "transform"]),
        ("PRUV", ["__init__", "transform", "fit"]),
        ("TB1", ["__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "namestr", "fit",
                 "all_fc_satisifed", "exec_tr"]),
        ("YEL", ["__init__", "transform", "get_candidates_space_descriptor", "get_candidates", "namestr", "fit",
                 "all_fc1_satisifed", "all_fc2_satisifed"]),
    ],
)
def test_methods_in_definition_order(cls, methods):
    ns = [n for n in vars(getattr(velkari, cls)) if not n.startswith("__") or n == "__init__"]
    assert [n for n in ns if n in methods] == methods


def test_signatures_and_static_methods():
    sig = lambda f: str(inspect.signature(f))  # noqa: E731
    assert sig(velkari.MakeDFReady.transform) == "(self, X, n_jobs=1)"
    assert sig(velkari.TNoOp.__init__) == "(self, fun, name, datatypes, feat_constraints, tgraph=None)"
    assert sig(velkari.Tproxy.fit) == "(self, X, y, col_names, col_dtypes)"
    for cls in (velkari.Vortane, velkari.TransformBase):
        for name, member in vars(cls).items():
            if not name.startswith("__"):
                assert isinstance(member, staticmethod), name
    assert isinstance(vars(velkari.DatasetS)["GetTargetType"], staticmethod)
    assert velkari.resolve_basic_datatypes.__module__ == "kestrix_libs.ormisk.transforms.velkari"


def test_import_does_not_load_quanteth():
    r = run_python("""
        import sys
        import kestrix_libs.ormisk.transforms.velkari
        print('kestrix_libs.ormisk.transforms.quanteth' in sys.modules)
    """)
    assert r.stdout.strip() == "False", r.stderr


def test_import_fails_without_plavik():
    r = run_python("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == 'kestrix_libs.ormisk.transforms.plavik':
                    raise ImportError('no plavik')
        sys.meta_path.insert(0, Block())
        try:
            import kestrix_libs.ormisk.transforms.velkari
        except ImportError as e:
            print('ImportError', e)
    """)
    assert r.stdout.strip() == "ImportError no plavik", r.stderr
