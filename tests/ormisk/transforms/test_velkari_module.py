import inspect
import subprocess
import sys
import textwrap


from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_module_names_in_binding_order():
    names = [n for n in vars(velkari) if not n.startswith("_")]  # the private test hooks aside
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
