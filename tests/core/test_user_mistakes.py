"""Everyday mistakes at the public entry points: an input that cannot work is
refused before any work with a message naming the argument, what was given and
what is expected; an option that is dropped or replaced gives one UserWarning
naming it, and the result is what it was without the warning."""
import re
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse
import sklearn
from checks import same
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OrdinalEncoder, StandardScaler
from sklearn.tree import DecisionTreeClassifier

from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
from kestrix_libs.ormisk.transforms.velkari import FS3, PRUV, QIR, TB1, VUP, VYB, ZAV, ZEM, TransformBase, Zobr
from kestrix_libs.ormisk.transforms.quanteth import GroupByMean, GroupByMedian, GroupByStd
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.transformers.date_time.chorvel import Molvane
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
from kestrix_libs.transformers.exportable import Blonvik, Oxtarn, Trumvel
from kestrix_libs.transformers.exportable.fennow import Fennow
from kestrix_libs.transformers.exportable.hemlarn import Hemlarn
from kestrix_libs.transformers.exportable.jostrel import Jostrel
from kestrix_libs.transformers.exportable.nustrel import Nustrel
from kestrix_libs.transformers.exportable.plumvey import Plumvey
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.swenthal import Swenthal
from kestrix_libs.transformers.exportable.thornel import thornel
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.transformers.lunvek import Hulvesh, Sarneth
from kestrix_libs.utils import drimosa, ebbrin, framwick

ROOT = Path(__file__).resolve().parents[2]
X = np.array([[1.0, 2.0, 3.0], [4.0, np.nan, 6.0], [7.0, 8.0, 9.0], [10.0, 11.0, 12.0]])
DF = pd.DataFrame(X, columns=["a", "b", "c"])
CAT = np.array([["a"], ["b"], ["a"], ["c"]], dtype=object)
Y = np.array([0, 1, 0, 1])
NAMES, DTYPES = ["a", "b", "c"], ["float64"] * 3


def zav():
    return ZAV(np.sqrt, "sqrt", ["numeric"], [])


def fitted_zav():
    return zav().fit(np.nan_to_num(X), None, NAMES, DTYPES)


def fitted_zem():
    return ZEM([0], 2, "classification").fit(np.nan_to_num(X), Y)


def dates():
    return np.array([["2024-01-05", "x"], ["2023-07-30", "y"]], dtype=object)


TABLE = "a 2-D array \\(rows x columns\\)"
FRAME = "got a pandas DataFrame of shape \\(4, 3\\); this class takes a numpy array, e.g. df.to_numpy\\(\\)"

ERRORS = [
    # wrong number of dimensions
    ("Trelland.transform 1-D", lambda: Trelland("mean", np.nan).fit(X).transform(X[:, 0]), AssertionError,
     f"Trelland.transform: X must be {TABLE}, got a 1-D array of shape \\(4,\\)\\. Reshape your data either using array.reshape\\(-1, 1\\)"),
    ("Trelland.fit 1-D", lambda: Trelland("mean", np.nan).fit(X[:, 0]), ValueError,
     f"Trelland.fit: X must be {TABLE}, got a 1-D array"),
    ("Trelland.fit 3-D", lambda: Trelland("mean", np.nan).fit(X[None]), ValueError,
     "Trelland.fit: X must be .*, got a 3-D array of shape \\(1, 4, 3\\)"),
    ("Nustrel.fit 1-D", lambda: Nustrel().fit(X[:, 0]), AssertionError, "Nustrel.fit: X must be .*1-D array"),
    ("Plumvey.fit 1-D", lambda: Plumvey("ordinal", "auto", np.float64, "error").fit(CAT[:, 0]), AssertionError,
     "Plumvey.fit: X must be .*1-D array"),
    ("Fennow.fit 3-D", lambda: Fennow("most_frequent", None).fit(CAT[None]), AssertionError,
     "Fennow.fit: X must be .*3-D array"),
    ("ZAV.fit 1-D", lambda: zav().fit(X[:, 0], None, ["a"], ["float64"]), ValueError,
     f"ZAV.fit: X must be {TABLE}, got a 1-D array"),
    ("ZAV.transform 1-D", lambda: fitted_zav().transform(X[:, 0]), ValueError, "ZAV.transform: X must be .*1-D"),
    ("Trumvel.transform 1-D", lambda: Trumvel(["float_str"]).transform(["1.5", "2"]), ValueError,
     f"Trumvel.transform: X must be {TABLE}, got a 1-D array of shape \\(2,\\)\\. Reshape your data either using"),
    ("Molvane.fit 1-D", lambda: Molvane().fit(dates()[:, 0]), ValueError,
     f"Molvane.fit: X must be {TABLE}, got a 1-D array of shape \\(2,\\)\\. Reshape your data either using array.reshape"),
    ("Molvane.transform 3-D", lambda: Molvane(date_column_indices=[0]).fit(dates()).transform(dates()[None]),
     ValueError, f"Molvane.transform: X must be {TABLE}, got a 3-D array of shape \\(1, 2, 2\\)"),
    # no rows
    ("Trelland.fit 0 rows", lambda: Trelland("mean", np.nan).fit(X[:0]), ValueError,
     "Trelland.fit: X must be an array with at least one row, got a 2-D array of shape \\(0, 3\\)"),
    ("thornel.fit 0 rows", lambda: thornel().fit(X[:0] > 1), ValueError, "thornel.fit: X must be .*at least one row"),
    # names and columns
    ("ZAV.fit col_names short", lambda: zav().fit(X, None, ["a"], DTYPES), IndexError,
     "ZAV.fit: col_names has 1 entry for the 3 columns of X; give one per column"),
    ("ZAV constructor names short", lambda: ZAV(np.sqrt, None, ["numeric"], col_names=["a", "b"], col_dtypes=DTYPES).fit(X, None),
     IndexError, "ZAV.fit: col_names has 2 entries for the 3 columns"),
    ("QIR.fit col_dtypes short",
     lambda: QIR(np.add, "add", ["numeric"], [], ["numeric"], []).fit(X, None, NAMES, ["float64"]), IndexError,
     "QIR.fit: col_dtypes has 1 entry for the 3 columns"),
    ("ZAV.transform fewer columns", lambda: fitted_zav().transform(X[:, :2]), ValueError,
     "ZAV.transform: X has 2 features, but ZAV is expecting 3 features as input"),
    ("ZEM.transform fewer columns", lambda: fitted_zem().transform(X[:, :1]), IndexError,
     "ZEM.transform: X has 1 features, but ZEM is expecting 3 features as input"),
    # a data frame where the class takes a numpy array
    ("Trelland.fit DataFrame", lambda: Trelland("mean", np.nan).fit(DF), AttributeError, f"Trelland.fit: X must be a numpy array, {FRAME}"),
    ("Nustrel.transform DataFrame", lambda: Nustrel().fit(X).transform(DF), AttributeError, f"Nustrel.transform: .*{FRAME}"),
    ("Fennow.fit DataFrame", lambda: Fennow("most_frequent", np.nan).fit(DF), AttributeError, f"Fennow.fit: .*{FRAME}"),
    ("Plumvey.fit DataFrame", lambda: Plumvey("ordinal", "auto", np.float64, "error").fit(DF), AttributeError,
     f"Plumvey.fit: .*{FRAME}"),
    ("Jostrel.transform DataFrame", lambda: Jostrel([0]).transform(DF), AttributeError, f"Jostrel.transform: .*{FRAME}"),
    ("Hemlarn.transform DataFrame", lambda: Hemlarn([[1.0]], 0.0).transform(DF), AttributeError, f"Hemlarn.transform: .*{FRAME}"),
    ("Swenthal.transform DataFrame", lambda: Swenthal([2, 0, 1]).fit(X).transform(DF), AttributeError,
     f"Swenthal.transform: .*{FRAME}"),
    ("thornel.fit DataFrame", lambda: thornel().fit(DF > 3), AttributeError, f"thornel.fit: .*{FRAME}"),
    ("QuimbalTransformer.fit DataFrame", lambda: QuimbalTransformer().fit(DF), AttributeError,
     f"QuimbalTransformer.fit: .*{FRAME}"),
    ("ZAV.fit DataFrame", lambda: zav().fit(DF, None, NAMES, DTYPES), TypeError, f"ZAV.fit: .*{FRAME}"),
    ("ZAV.transform DataFrame", lambda: fitted_zav().transform(DF), AssertionError, f"ZAV.transform: .*{FRAME}"),
    ("Zobr.fit DataFrame", lambda: Zobr(GroupByMean, "groupbymean", 2, [["numeric"], ["numeric"]], [[], []]).fit(
        DF, None, NAMES, DTYPES), TypeError, f"Zobr.fit: .*{FRAME}"),
    ("ZEM.transform DataFrame", lambda: fitted_zem().transform(DF), TypeError, f"ZEM.transform: .*{FRAME}"),
    ("Sarneth.fit DataFrame", lambda: Sarneth({"word2vec": {"output_dim": 3}}).fit(DF), TypeError,
     f"Sarneth.fit: .*{FRAME}"),
    ("DateDatasetDetector DataFrame", lambda: DateDatasetDetector(DF), TypeError, f"DateDatasetDetector: .*{FRAME}"),
    ("apply_date_aggregations DataFrame", lambda: apply_date_aggregations(DF, [0], ["Year"]), TypeError,
     f"apply_date_aggregations: .*{FRAME}"),
    ("apply_date_aggregations headers short",
     lambda: apply_date_aggregations(dates(), [1], ["Year"], column_headers_list=["d"]), IndexError,
     "apply_date_aggregations: column_headers_list has 1 entry, so date column 1 has no header"),
    # a file path passed as data
    ("Trelland.fit path", lambda: Trelland("mean", np.nan).fit("data.csv"), AttributeError,
     "Trelland.fit: X must be a numpy array, got a str \\('data.csv'\\); pass the data as a numpy array"),
    ("Nustrel.fit path", lambda: Nustrel().fit("data.csv"), AttributeError, "Nustrel.fit: X must be a numpy array, got a str"),
    ("Hemlarn.transform path", lambda: Hemlarn([[1.0]], 0.0).transform("data.csv"), AttributeError,
     "Hemlarn.transform: X must be a numpy array, got a str"),
    ("Nustrel.transform path", lambda: Nustrel().fit(X).transform("data.csv"), ValueError,
     "Nustrel.transform: X must be a numpy array, got a str"),
    ("DateDatasetDetector path", lambda: DateDatasetDetector("data.csv"), TypeError,
     "DateDatasetDetector: X must be a numpy array, got a str"),
    ("ZAV.fit path", lambda: zav().fit("data.csv", None, NAMES, DTYPES), TypeError, "ZAV.fit: X must be a numpy array, got a str"),
    # a misspelt imputer option reaches the imputer, which refuses it by name
    ("Fennow misspelt option", lambda: Fennow("constant", np.nan, fill_valeu=-1), TypeError,
     "unexpected keyword argument 'fill_valeu'"),
    # use before fit
    ("Sarneth.transform before fit", lambda: Sarneth({"word2vec": {"output_dim": 3}}).transform(CAT), NotFittedError,
     "This Sarneth instance is not fitted yet"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_mistake_raises_a_named_error(call, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=message):
            call()


def split(learning_type):
    x = np.arange(40.0).reshape(20, 2)
    y = np.array([0, 1] * 10)
    return framwick.make_holdout_split(x=x, y=y, learning_type=learning_type, test_size=0.25)


def sample(learning_type):
    x = np.arange(40.0).reshape(20, 2)
    return ebbrin.numpy_sample_rows(x, np.array([0, 1] * 10), 0.5, learning_type)


WARNINGS = [
    ("Trelland drops fill_value", lambda: Trelland("constant", np.nan, fill_value=-1).fit_transform(X),
     lambda: Trelland("constant", np.nan).fit_transform(X),
     "Trelland: keyword argument fill_value=-1 is ignored: Trelland hands only strategy and missing_values"),
    ("Trelland misspelt option", lambda: Trelland("mean", np.nan, fill_valeu=0).fit_transform(X),
     lambda: Trelland("mean", np.nan).fit_transform(X), "keyword argument fill_valeu=0 is ignored: Trelland has no such option"),
    ("Nustrel misspelt option", lambda: Nustrel(num_scaler_with_maen=False).fit_transform(X),
     lambda: StandardScaler().fit_transform(X), "Nustrel: keyword argument num_scaler_with_maen=False is ignored"),
    ("Plumvey encoding", lambda: Plumvey("one-hot", "auto", np.float64, "error").fit(CAT).transform(CAT),
     lambda: OrdinalEncoder().fit_transform(CAT),
     "Plumvey.fit: encoding 'one-hot' is not one of 'ordinal', 'onehot', 'onehot-dense'; encoding as 'ordinal'"),
    ("ZEM ptype", lambda: ZEM([0], 1, "clasification").fit(X[[0, 2, 3]], Y[:3]).cols_to_keep_final_,
     lambda: ZEM([0], 1, "regression").fit(X[[0, 2, 3]], Y[:3]).cols_to_keep_final_,
     "ZEM.fit: ptype 'clasification' is not one of 'classification', 'regression'; scoring as 'regression'"),
    ("holdout learning_type", lambda: split("clasification"), lambda: split("regression"),
     "make_holdout_split: learning_type 'clasification' is not one of .*; making a plain \\(unstratified\\) split"),
    ("row sample learning_type", lambda: sample("clasification"), lambda: sample("regression"),
     "numpy_sample_rows: learning_type 'clasification' is not one of .*; sampling without stratification"),
    ("date option misspelt", lambda: apply_date_aggregations(dates(), [0], ["Yaer", "Month"], column_headers_list=["d", "t"]),
     lambda: apply_date_aggregations(dates(), [0], ["Month"], column_headers_list=["d", "t"]),
     "apply_date_aggregations: options entry 'Yaer' is not a date option and is ignored \\(the options are 'Datetime'"),
    ("date option lower case", lambda: apply_date_aggregations(dates(), [0], ["year"], delete_source_columns=False),
     lambda: (dates(), []), "options entry 'year' is not a date option .*did you mean 'Year'"),
    ("Jostrel index past the columns", lambda: Jostrel([5]).fit(X).transform(X), lambda: X,
     "Jostrel.transform: columns_indices_list index 5 \\(position 0\\) is outside the 3 columns of X; nothing is selected"),
    ("GetTransformObj unknown name", lambda: TransformBase.GetTransformObj("lgo"), lambda: None,
     "TransformBase.GetTransformObj: trName 'lgo' is not a registered transform name; returning None"),
]


def generated(make, dtypes):
    """The columns an applier fitted with these col_dtypes gives."""
    t = make()
    t.fit(np.nan_to_num(X), None, NAMES, dtypes)
    return t.transform(np.nan_to_num(X))


# appliers and blocks whose tags ("numeric") select no column of a data frame's nullable dtypes
UNKNOWN_DTYPES = [
    ("ZAV", lambda: ZAV(np.sqrt, "sqrt", ["numeric"], [])),
    ("QIR", lambda: QIR(np.add, "add", ["numeric"], None, ["numeric"], None)),
    ("Zobr", lambda: Zobr(StandardScaler, "scaled", 2, [["numeric"], ["numeric"]], [[], []])),
    ("TB1", lambda: TB1(StandardScaler, "scaled", ["numeric"], None)),
]
# pandas' names after df.convert_dtypes(), and polars' names
WARNINGS += [
    (f"{name} col_dtypes of pandas' nullable dtypes", lambda make=make: generated(make, ["Float64", "Int64", "Float64"]),
     lambda make=make: generated(make, ["object"] * 3),
     f"^{name}\\.fit: col_dtypes holds 'Float64', 'Int64', which are not numpy dtype names, and the datatype tags "
     "\\(\"numeric\", \"float\", \"int\"\\) stand for numpy's names; pass numpy's names, e\\.g\\. "
     "str\\(df\\[c\\]\\.to_numpy\\(\\)\\.dtype\\) for a column c of a data frame df$")
    for name, make in UNKNOWN_DTYPES
] + [
    ("ZAV col_dtypes of polars", lambda: generated(UNKNOWN_DTYPES[0][1], ["Float64", "String", "Boolean"]),
     lambda: generated(UNKNOWN_DTYPES[0][1], ["object"] * 3),
     "^ZAV\\.fit: col_dtypes holds 'Float64', 'String', 'Boolean', which are not numpy dtype names"),
]


def readme_block(containing):
    """The README's indented code block that holds `containing`, dedented."""
    blocks = re.findall(r"(?:^(?: {4}.*)?\n)+", (ROOT / "README.md").read_text(), re.M)
    return next(textwrap.dedent(b) for b in blocks if containing in b)


def test_the_readmes_applier_example_runs_as_written_without_a_warning():
    ns = {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        exec(readme_block("ZAV(np.log"), ns)
    assert ns["logs"].new_column_names_ == ["log(size)", "log(count)"]


def test_the_readmes_dtype_line_gives_numpys_names_for_a_frame_of_nullable_dtypes():
    line = next(t for t in readme_block("ZAV(np.log").splitlines() if t.startswith("dtypes = "))
    df = pd.DataFrame({"size": [1.0, 2.5, 4.0], "count": [3, 1, 2], "ok": [True, False, True]}).convert_dtypes()
    ns = {"df": df, "names": list(df.columns)}
    exec(line, ns)
    assert ns["dtypes"] == ["float64", "int64", "bool"]


@pytest.mark.parametrize("call, plain, message", [w[1:] for w in WARNINGS], ids=[w[0] for w in WARNINGS])
def test_ignored_option_warns_once_and_changes_nothing(call, plain, message):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    assert [w.category for w in seen] == [UserWarning], [str(w.message) for w in seen]
    assert re.search(message, str(seen[0].message)), str(seen[0].message)
    assert seen[0].filename == __file__  # points at the caller's line
    assert same(result, plain())


VALID = [
    ("Trelland", lambda: clone(Trelland("mean", np.nan)).fit_transform(X)),
    ("Trelland constant", lambda: Trelland("constant", np.nan).fit(X).get_params()),
    ("Nustrel options", lambda: clone(Nustrel(num_scaler_with_mean=False)).fit_transform(X)),
    ("Fennow options", lambda: clone(Fennow("constant", np.nan, fill_value=-1)).fit_transform(X)),
    ("Plumvey onehot", lambda: clone(Plumvey("onehot-dense", "auto", np.float64, "error")).fit_transform(CAT)),
    ("Plumvey ordinal", lambda: Plumvey("ordinal", "auto", np.float64, "error").fit_transform(CAT)),
    ("ZEM", lambda: clone(fitted_zem()).fit(X[[0, 2, 3]], Y[:3]).transform(X)),
    ("ZEM no ptype", lambda: ZEM([0], 1, None).fit(X[[0, 2, 3]], Y[:3])),
    ("holdout", lambda: (split("classification"), split("regression"), split(None))),
    ("row sample", lambda: (sample("classification"), sample("binary"), sample(None))),
    ("dates", lambda: apply_date_aggregations(dates(), [0], ["all", "Year"])),
    ("dates without columns", lambda: apply_date_aggregations(dates(), [], ["Yaer"])),
    ("Jostrel", lambda: (Jostrel([2, -3]).fit(X).transform(X), Jostrel([]).transform(X))),
    ("GetTransformObj", lambda: TransformBase.GetTransformObj("log")),
    ("ZAV", lambda: fitted_zav().transform(X)),
    ("ZAV names from the constructor", lambda: ZAV(np.sqrt, None, ["numeric"], col_names=NAMES, col_dtypes=DTYPES).fit(X, None).transform(X)),
    ("ZAV numpy dtypes and names", lambda: generated(zav, [np.dtype("float64"), "int", "datetime64[ns]"])),
    ("VUP reads no dtypes", lambda: generated(lambda: VUP(StandardScaler, "scaled"), ["Float64"] * 3)),
    ("Mirvanth", lambda: Mirvanth().fit_transform(CAT)),
]


@pytest.mark.parametrize("call", [v[1] for v in VALID], ids=[v[0] for v in VALID])
def test_valid_use_is_silent(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        call()


def test_a_warning_in_the_constructor_is_not_repeated_by_clone():
    with pytest.warns(UserWarning, match="fill_value"):
        t = Trelland("constant", np.nan, fill_value=-1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert clone(t).get_params() == t.get_params()


# -- containers, cells and parameters of the wrong type or range --------------------------

NONE_CELL = X.astype(object)
NONE_CELL[1, 1] = None
# A nullable Int64 column's to_numpy(): pd.NA where the value is missing.
NA_CELLS = pd.DataFrame({"a": pd.array([1, None, 3, 4], dtype="Int64"),
                         "b": pd.array([5, 6, 7, 8], dtype="Int64")}).to_numpy()
TEXTS = np.array([["red green blue", 1.0]] * 30, dtype=object)


def sarneth(options, texts=TEXTS):
    return Sarneth(options, text_columns=[0]).fit(texts.copy())


CELL_AND_PARAMETER_ERRORS = [
    # a list where the class needs a numpy array
    ("Trelland.fit_transform list", lambda: Trelland("mean", np.nan).fit_transform(X.tolist()), AttributeError,
     "Trelland.fit: X must be a numpy array, got a list of length 4; pass np.asarray\\(X\\)"),
    ("Trelland.transform list", lambda: Trelland("mean", np.nan).fit(X).transform(X.tolist()), AttributeError,
     "Trelland.transform: X must be a numpy array, got a list"),
    ("Nustrel.fit list", lambda: Nustrel().fit(X.tolist()), AttributeError, "Nustrel.fit: X must be a numpy array, got a list"),
    ("Fennow.fit list", lambda: Fennow("most_frequent", np.nan).fit(CAT.tolist()), AttributeError,
     "Fennow.fit: X must be a numpy array, got a list"),
    ("thornel.fit list", lambda: thornel().fit((X > 3).tolist()), AttributeError, "thornel.fit: .*got a list"),
    ("ZAV.fit list", lambda: zav().fit(X.tolist(), None, NAMES, DTYPES), AttributeError,
     "ZAV.fit: X must be a numpy array, got a list of length 4"),
    ("QIR.fit list", lambda: QIR(np.add, "add", ["numeric"], [], ["numeric"], []).fit(X.tolist(), None, NAMES, DTYPES),
     AttributeError, "QIR.fit: X must be a numpy array, got a list"),
    ("FS3.transform list", lambda: FS3([0]).transform(X.tolist()), AttributeError, "FS3.transform: .*got a list"),
    ("Sarneth.fit list", lambda: Sarneth({"word2vec": {"output_dim": 3}}).fit(TEXTS.tolist()), AttributeError,
     "Sarneth.fit: X must be a numpy array, got a list"),
    ("numpy_whatis list", lambda: drimosa.numpy_whatis([1, 2]), AttributeError, "numpy_whatis: .*got a list"),
    # None or pd.NA where a number is needed
    ("Trelland None cell", lambda: Trelland("mean", np.nan).fit_transform(NONE_CELL), TypeError,
     "Trelland.fit: X holds None at row 1, column 1 where a number is needed; pass X.astype\\(float\\)"),
    ("Trelland pd.NA cell", lambda: Trelland("mean", np.nan).fit(NA_CELLS), TypeError,
     "Trelland.fit: X holds pd.NA at row 1, column 0 \\(from a pandas nullable column\\); "
     "pass df.to_numpy\\(na_value=np.nan\\)"),
    ("Trelland.transform pd.NA cell", lambda: Trelland("mean", np.nan).fit(X[:, :2]).transform(NA_CELLS), TypeError,
     "Trelland.transform: X holds pd.NA at row 1, column 0"),
    ("Nustrel pd.NA cell", lambda: Nustrel().fit_transform(NA_CELLS), TypeError, "Nustrel.fit: X holds pd.NA at row 1"),
    ("Fennow pd.NA cell", lambda: Fennow("most_frequent", np.nan).fit(NA_CELLS), TypeError,
     "Fennow.fit: X holds pd.NA at row 1, column 0"),
    ("ZAV.transform None cell", lambda: zav().fit(NONE_CELL, None, NAMES, DTYPES).transform(NONE_CELL), TypeError,
     "ZAV.transform: X holds None at row 1, column 1"),
    ("ZEM.fit pd.NA cell", lambda: ZEM([0], 1, "classification").fit(NA_CELLS, Y), TypeError,
     "ZEM.fit: X holds pd.NA at row 1, column 0"),
    # a text missing-value marker for numbers
    ("Trelland text marker", lambda: Trelland("mean", "NaN").fit(X), TypeError,
     "Trelland.fit: missing_values 'NaN' is text, but X is numeric \\(float64\\); pass missing_values=np.nan"),
    ("Trelland constant text marker", lambda: Trelland("constant", "NaN").fit(X), ValueError,
     "Trelland.fit: missing_values 'NaN' is text, but X is numeric"),
    # a numpy value reads as its Python value (numpy 2's repr would add np.str_(...))
    ("Trelland numpy text marker", lambda: Trelland("mean", np.str_("NaN")).fit(X), TypeError,
     "^Trelland.fit: missing_values 'NaN' is text, but X is numeric \\(float64\\)"),
    # parameters of the wrong type or range
    ("ZEM count as text", lambda: ZEM([0], "2", "classification").fit(X[[0, 2, 3]], Y[:3]), TypeError,
     "ZEM.fit: additional_col_count_to_keep '2' must be a count \\(an int, 1 or more\\), a fraction between 0 and 1"),
    ("ZEM count 2.5", lambda: ZEM([0], 2.5, "classification").fit(X[[0, 2, 3]], Y[:3]), TypeError,
     "ZEM.fit: additional_col_count_to_keep 2.5 is 1 or more, so it is a count and must be an int \\(a fraction"),
    ("ZEM count 2.0", lambda: ZEM([0], 2.0, "classification").fit(X[[0, 2, 3]], Y[:3]), TypeError,
     "additional_col_count_to_keep 2.0 is 1 or more, so it is a count and must be an int; pass 2"),
    ("VYB count None", lambda: VYB([0], None, "classification", DecisionTreeClassifier).fit(X[[0, 2, 3]], Y[:3]),
     TypeError, "VYB.fit: additional_col_count_to_keep None must be a count"),
    ("ZEM text labels for regression", lambda: ZEM([0], 1, "regression").fit(X[[0, 2, 3]], np.array(["a", "b", "a"])),
     TypeError, "ZEM.fit: y holds text labels, but ptype 'regression' scores with f_regression, which needs numbers; "
     "pass ptype='classification'"),
    ("FS3 position past the columns", lambda: FS3([7]).transform(X), ValueError,
     "FS3.transform: colids_to_remove holds 7, which is not a column position of X \\(0 to 2\\)"),
    ("FS3 position listed twice", lambda: FS3([1, 1]).transform(X), ValueError, "colids_to_remove holds 1, .*listed twice"),
    ("FS3 an int", lambda: FS3(7).transform(X), TypeError,
     "FS3.transform: colids_to_remove 7 must be a list of column positions, e.g. \\[7\\]"),
    ("PRUV significance short", lambda: PRUV([1.0]).fit(X), IndexError,
     "PRUV.fit: significance has 1 entry for the 3 columns of X; give one per column"),
    ("PRUV significance text", lambda: PRUV(["a", "b", "c"]).fit(X), TypeError,
     "PRUV.fit: significance holds 'a' for column 0, which is not a number"),
    ("PRUV protected past the columns", lambda: PRUV([1.0, 0.0, 0.0], protected_cols=[9]).fit(np.nan_to_num(X))
     .transform(np.nan_to_num(X)), ValueError,
     "PRUV.transform: protected_cols holds 9, which is not a column position of the X given to fit \\(0 to 2\\)"),
    ("ZEM must-keep an int", lambda: ZEM(0, 1, "classification").fit(X[[0, 2, 3]], Y[:3]), TypeError,
     "ZEM.fit: cols_ids_must_keep 0 must be a list of column positions, e.g. \\[0, 3\\], got an int"),
    ("ZEM must-keep past the columns", lambda: ZEM([7], 1, "classification").fit(X[[0, 2, 3]], Y[:3]), IndexError,
     "ZEM.fit: cols_ids_must_keep holds 7, which is not a column position of X \\(3 columns\\)"),
    ("Swenthal an int", lambda: Swenthal(1).fit(X).transform(X), TypeError,
     "Swenthal.transform: permutation_indices 1 must be a list of positions, e.g. \\[2, 0, 1\\], got an int"),
    ("Jostrel a text index", lambda: Jostrel([0, "b"]).fit(X).transform(X), TypeError,
     "Jostrel.transform: columns_indices_list holds 'b' \\(position 1\\), which is not a column position"),
    ("Hemlarn an int", lambda: Hemlarn(5, 0.0).fit(X).transform(X), TypeError,
     "Hemlarn.transform: missing_values 5 must be a list of values, or one list per column, got an int"),
    ("Sarneth output_dim text", lambda: sarneth({"word2vec": {"output_dim": "3"}}).transform(TEXTS.copy()), TypeError,
     "Hulvesh.transform: output_dim '3' must be an int from 1 to 50 \\(through Sarneth: "
     "text_processing_options\\['word2vec'\\]\\['output_dim'\\]\\), got a str"),
    ("Sarneth output_dim 60", lambda: sarneth({"word2vec": {"output_dim": 60}}), ValueError,
     "Hulvesh.fit: output_dim 60 must be at most 50, the size of the word vectors"),
    ("Hulvesh output_dim float", lambda: Hulvesh(output_dim=2.5, text_columns=[0]).fit(TEXTS.copy()).transform(TEXTS),
     TypeError, "Hulvesh.transform: output_dim 2.5 must be an int from 1 to 50"),
    ("Sarneth option key", lambda: sarneth({"wordvec": {"output_dim": 3}}), KeyError,
     "Sarneth.fit: text_processing_options key 'wordvec' is not a text feature generator; the keys are 'word2vec'"),
    ("Sarneth empty text column", lambda: sarneth({"word2vec": {"output_dim": 3}}, np.full((30, 1), "", dtype=object)),
     RuntimeError, "Hulvesh.fit: text column 0 has no word that occurs min_count \\(5\\) times or more"),
    # left from before
    ("FS3.transform DataFrame", lambda: FS3([0]).transform(DF), TypeError, f"FS3.transform: .*{FRAME}"),
    ("make_holdout_split y None",
     lambda: framwick.make_holdout_split(x=X, y=None, learning_type="classification", test_size=0.25), TypeError,
     "make_holdout_split: y must be the target, one entry per row of x, got None"),
    ("numpy_whatis path", lambda: drimosa.numpy_whatis("data.csv"), AttributeError,
     "numpy_whatis: X must be a numpy array holding one column, got a str \\('data.csv'\\); this function does not "
     "read files"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in CELL_AND_PARAMETER_ERRORS],
                         ids=[e[0] for e in CELL_AND_PARAMETER_ERRORS])
def test_cell_or_parameter_mistake_raises_a_named_error(call, error, message):
    test_mistake_raises_a_named_error(call, error, message)


class DataFrame:
    """Another library's frame: a DataFrame with a shape and to_numpy, and nothing of numpy's."""

    __module__ = "otherframes.frame"
    shape = (4, 3)

    def to_numpy(self):
        return X

    def __gt__(self, other):  # a frame of truth values, as a comparison gives
        return self


# every call that names a pandas DataFrame, with another library's frame of the same data in its place
FRAME_CASES = [e for e in ERRORS + CELL_AND_PARAMETER_ERRORS if e[0].endswith(" DataFrame")]
OTHER_FRAMES = {"polars": lambda: pl.DataFrame(X, schema=NAMES), "otherframes": DataFrame}


@pytest.mark.parametrize("library", OTHER_FRAMES)
@pytest.mark.parametrize("call, error, message", [e[1:] for e in FRAME_CASES], ids=[e[0] for e in FRAME_CASES])
def test_another_librarys_frame_is_named_as_a_pandas_one(monkeypatch, library, call, error, message):
    monkeypatch.setitem(globals(), "DF", OTHER_FRAMES[library]())
    test_mistake_raises_a_named_error(call, error, message.replace("a pandas DataFrame", f"a {library} DataFrame"))


# an Arrow table has no to_numpy, a polars lazy frame no shape: each is named with its way out
UNCOLLECTED = {
    "pyarrow Table": (lambda: pa.table({n: X[:, j] for j, n in enumerate(NAMES)}),
                      "a pyarrow Table of shape \\(4, 3\\); this class takes a numpy array, e.g. "
                      "table.to_pandas\\(\\).to_numpy\\(\\)"),
    "polars LazyFrame": (lambda: pl.DataFrame(X, schema=NAMES).lazy(),
                         "a polars LazyFrame; collect\\(\\) it first: this class takes a numpy array, e.g. "
                         "lazy.collect\\(\\).to_numpy\\(\\)"),
}


# thornel's case compares the frame first, which neither kind can
TABLE_CASES = [e for e in FRAME_CASES if not e[0].startswith("thornel")]


@pytest.mark.parametrize("kind", UNCOLLECTED)
@pytest.mark.parametrize("call, error, message", [e[1:] for e in TABLE_CASES], ids=[e[0] for e in TABLE_CASES])
def test_an_arrow_table_or_a_lazy_frame_is_named_with_its_way_out(monkeypatch, kind, call, error, message):
    make, named = UNCOLLECTED[kind]
    monkeypatch.setitem(globals(), "DF", make())
    shown = "a pandas DataFrame of shape \\(4, 3\\); this class takes a numpy array, e.g. df.to_numpy\\(\\)"
    assert shown in message
    test_mistake_raises_a_named_error(call, error, message.replace(shown, named))


CELL_AND_PARAMETER_WARNINGS = [
    ("ZEM negative count", lambda: ZEM([0], -2, "classification").fit(X[[0, 2, 3]], Y[:3]).cols_to_keep_final_,
     lambda: ZEM([0], 0, "classification").fit(X[[0, 2, 3]], Y[:3]).cols_to_keep_final_,
     "ZEM.fit: additional_col_count_to_keep -2 is below 0 and is taken as 0"),
    ("Jostrel an int", lambda: Jostrel(1).fit(X).transform(X), lambda: X,
     "Jostrel.transform: columns_indices_list 1 is an int, not a list of column positions; nothing is selected and X "
     "is returned unchanged \\(pass a list, e.g. \\[1\\]\\)"),
    ("Jostrel a tuple", lambda: Jostrel((0, 1)).fit(X).transform(X), lambda: X,
     "columns_indices_list \\(0, 1\\) is a tuple, not a list"),
    ("numpy_whatis a table", lambda: drimosa.numpy_whatis(X), lambda: drimosa.numpy_whatis(X.ravel()),
     "numpy_whatis: X is a 2-D array of shape \\(4, 3\\), typed as one column of all its 12 cells; pass one column"),
]


@pytest.mark.parametrize("call, plain, message", [w[1:] for w in CELL_AND_PARAMETER_WARNINGS],
                         ids=[w[0] for w in CELL_AND_PARAMETER_WARNINGS])
def test_accepted_parameter_warns_once_and_changes_nothing(call, plain, message):
    test_ignored_option_warns_once_and_changes_nothing(call, plain, message)


def test_zem_fitted_on_one_row_says_so():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        kept = ZEM([0], 1, "classification").fit(X[:1], Y[:1]).cols_to_keep_final_
    said = [str(w.message) for w in seen if w.category is UserWarning]
    assert len(said) == 1 and said[0].startswith("ZEM.fit: X has 1 row, so the F-test scores no column"), said
    assert kept == [0, 1]


CELL_AND_PARAMETER_VALID = [
    ("ZEM counts", lambda: [ZEM([0], a, "classification").fit(X[[0, 2, 3]], Y[:3]) for a in (0, 0.5, 2, np.int64(1))]),
    ("FS3 positions of numpy", lambda: FS3(np.array([2, 0])).transform(X)),
    ("Jostrel None", lambda: Jostrel(None).fit(X).transform(X)),
    ("numpy_whatis one column", lambda: (drimosa.numpy_whatis(X[:, :1]), drimosa.numpy_whatis(X[:, 0]))),
    ("Trelland object numbers", lambda: Trelland("mean", np.nan).fit_transform(X.astype(object))),
    ("PRUV", lambda: PRUV([1.0, 0.0, 0.0]).fit(np.nan_to_num(X)).transform(np.nan_to_num(X))),
    ("make_holdout_split", lambda: framwick.make_holdout_split(x=X, y=Y, learning_type=None, test_size=0.5)),
]


@pytest.mark.parametrize("call", [v[1] for v in CELL_AND_PARAMETER_VALID], ids=[v[0] for v in CELL_AND_PARAMETER_VALID])
def test_valid_cells_and_parameters_are_silent(call):
    test_valid_use_is_silent(call)


# -- widths and use before fit ------------------------------------------------
# One class for every width mismatch, caught as ValueError or IndexError alike.
from kestrix_libs.exceptions import ColumnCountError  # noqa: E402
from kestrix_libs.ormisk.transforms.velkari import PRUV, TB1, VYB, YEL  # noqa: E402
from sklearn.ensemble import ExtraTreesClassifier  # noqa: E402

XF = np.nan_to_num(X)
ONE_ROW = XF[:1]


def built(name):
    """A registered transform, fitted on the 3 float columns of XF."""
    return TransformBase.GetTransformObj(name).fit(XF + 1, None, NAMES, DTYPES)


def yel():
    return YEL(Product, "nxor", ["numeric"], [], ["numeric"], [])


def fitted_yel():
    return yel().fit(XF, None)


class Product:
    """A two-column estimator for YEL: the product of its columns."""

    def fit(self, a, b=None):
        return self

    def transform(self, a, b):
        return (np.asarray(a) * np.asarray(b)).reshape(-1, 1)


CAT3 = np.c_[CAT, CAT, CAT]
DATES3 = np.c_[dates(), dates()[:, :1]]

# name: (the object fitted on 3 columns, 3 columns of its kind of data)
FITTED = {
    "ZAV": (fitted_zav, XF),
    "QIR": (lambda: built("sum"), XF),
    "Zobr": (lambda: built("groupbymean"), XF),
    "VUP": (lambda: built("pca"), XF),
    "TB1": (lambda: built("stdscaler"), XF),
    "YEL": (fitted_yel, XF),
    "ZEM": (fitted_zem, XF),
    "VYB": (lambda: VYB([0], 1, "classification", ExtraTreesClassifier(n_estimators=3)).fit(XF, Y), XF),
    "PRUV": (lambda: PRUV([1.0, 0.0, 0.0]).fit(XF), XF),
    "Trelland": (lambda: Trelland("mean", np.nan).fit(X), X),
    "Nustrel": (lambda: Nustrel().fit(X), X),
    "Mirvanth": (lambda: Mirvanth().fit(CAT3), CAT3),
    "Molvane": (lambda: Molvane(date_column_indices=[0]).fit(DATES3), DATES3),
}
WIDTHS = [(name, width) for name in FITTED for width in (2, 6)]


@pytest.mark.parametrize("name, width", WIDTHS, ids=[f"{n} {w} columns" for n, w in WIDTHS])
def test_a_width_other_than_the_fitted_one_is_refused(name, width):
    make, data = FITTED[name]
    fitted = make()
    with pytest.raises(ColumnCountError, match=f"X has {width} features, but {name} is expecting 3 features as input"):
        fitted.transform(np.tile(data, 2)[:, :width])
    assert issubclass(ColumnCountError, ValueError) and issubclass(ColumnCountError, IndexError)


def test_the_selector_names_the_width_it_was_fitted_on():
    with pytest.raises(IndexError, match="ZEM.transform: X has 1 features, but ZEM is expecting 3"):
        fitted_zem().transform(XF[:, :1])


UNFITTED = [
    ("ZAV", lambda: zav().transform(XF)),
    ("ZAV clone", lambda: clone(fitted_zav()).transform(XF)),
    ("QIR", lambda: TransformBase.GetTransformObj("sum").transform(XF)),
    ("Zobr", lambda: TransformBase.GetTransformObj("groupbymean").transform(XF)),
    ("VUP", lambda: TransformBase.GetTransformObj("pca").transform(XF)),
    ("TB1", lambda: TransformBase.GetTransformObj("stdscaler").transform(XF)),
    ("YEL", lambda: yel().transform(XF)),
    ("ZEM", lambda: ZEM([0], 2, "classification").transform(XF)),
    ("ZEM clone", lambda: clone(fitted_zem()).transform(XF)),
    ("VYB", lambda: VYB([0], 1, "classification", ExtraTreesClassifier()).transform(XF)),
    ("Molvane", lambda: Molvane().transform(dates())),
]


@pytest.mark.parametrize("call", [u[1] for u in UNFITTED], ids=[u[0] for u in UNFITTED])
def test_use_before_fit_is_not_fitted_error(call):
    with pytest.raises(NotFittedError, match="instance is not fitted yet. Call 'fit' with appropriate arguments"):
        call()


RESHAPE = "Reshape your data either using array.reshape\\(-1, 1\\) if your data has a single feature"
ONE_D = [
    ("ZAV.fit", lambda: zav().fit(XF[:, 0], None, ["a"], ["float64"]), ValueError),
    ("ZAV.transform", lambda: fitted_zav().transform(XF[:, 0]), ValueError),
    ("QIR.fit", lambda: TransformBase.GetTransformObj("sum").fit(XF[:, 0], None, ["a"], ["float64"]), ValueError),
    ("Zobr.fit", lambda: TransformBase.GetTransformObj("groupbymean").fit(XF[:, 0], None, ["a"], ["float64"]),
     ValueError),
    ("VUP.fit", lambda: TransformBase.GetTransformObj("pca").fit(XF[:, 0], None, ["a"], ["float64"]), ValueError),
    ("TB1.fit", lambda: TransformBase.GetTransformObj("stdscaler").fit(XF[:, 0], None, ["a"], ["float64"]),
     ValueError),
    ("Trelland.fit", lambda: Trelland("mean", np.nan).fit(X[:, 0]), ValueError),
]


@pytest.mark.parametrize("call, error", [o[1:] for o in ONE_D], ids=[o[0] for o in ONE_D])
def test_one_dimensional_input_gives_scikit_learns_advice(call, error):
    with pytest.raises(error, match=RESHAPE):
        call()


def test_a_fitted_transform_of_the_fitted_width_still_runs():
    assert fitted_zav().transform(ONE_ROW).shape == (1, 6)
    assert fitted_zem().transform(XF).shape[1] == len(fitted_zem().cols_to_keep_final_)


def test_the_one_column_gate_still_answers_a_wider_x():
    # apply_all False: a wider X gets the gate's None (and its log line), no width error
    t = ZAV(np.sqrt, "sqrt", ["numeric"], apply_all=False).fit(XF[:, :1], None, ["a"], ["float64"])
    assert t.transform(XF) is None
    with pytest.raises(ColumnCountError, match="X has 0 features, but ZAV is expecting 1"):
        t.transform(XF[:, :0])


# -- containers and dtypes, unnamed columns, missing labels, values outside the schemas --------

DENSE = np.nan_to_num(X) + 1.0
Y8 = np.array([0, 1] * 4)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX = np.matrix(DENSE)


def unnamed(cls, **names):
    """The transform built the scikit-learn way: no column names or dtypes anywhere (unless given as `names`)."""
    from sklearn.decomposition import PCA
    return {"ZAV": lambda: ZAV(np.log, "log", ["numeric"], [], **names),
            "QIR": lambda: QIR(np.add, "add", ["numeric"], [], ["numeric"], [], **names),
            "Zobr": lambda: Zobr(np.add, "add", 2, [["numeric"], ["numeric"]], [[], []], **names),
            "VUP": lambda: VUP(PCA(1), "pca", **names),
            "TB1": lambda: TB1(StandardScaler, "ss", ["numeric"], [], **names)}[cls]()


APPLIERS = ["ZAV", "QIR", "Zobr", "VUP", "TB1"]


def labels_with(missing):
    return np.array(["a", "b", missing, "a", "b", "a", "b", "a"], dtype=object)


CONTAINER_AND_VALUE_ERRORS = [
    ("Trelland sparse", lambda: Trelland("mean", np.nan).fit(scipy.sparse.csr_matrix(DENSE)), TypeError,
     "Trelland.fit: X is a scipy.sparse csr_matrix of shape \\(4, 3\\), but this class takes a dense numpy array; "
     "pass X.toarray\\(\\)"),
    ("Oxtarn sparse", lambda: Oxtarn().fit(scipy.sparse.csr_matrix(DENSE)), TypeError,
     "Oxtarn.fit: X is a scipy.sparse csr_matrix of shape \\(4, 3\\), but this class takes a dense numpy array"),
    # scikit-learn's own words, where they name the container and the fix, stay
    ("Fennow matrix", lambda: Fennow("most_frequent", np.nan).fit(MATRIX), TypeError, "^np.matrix is not supported"),
    # ... but its sparse refusals name no call, and their with_mean=False no option of most wrappers
    ("Nustrel sparse", lambda: Nustrel().fit(scipy.sparse.csr_matrix(DENSE)), ValueError,
     "^Nustrel.fit: X is a scipy.sparse csr_matrix of shape \\(4, 3\\), but this class takes a dense numpy array; "
     "pass X.toarray\\(\\)"),
    # the explanation keeps the class of numpy's own failure: numpy 1 refuses the
    # function's 3-D matrix in np.isnan, numpy 2 fails to join the columns
    ("ZAV.transform matrix", lambda: fitted_zav().transform(MATRIX), TypeError,
     "ZAV.transform: X is a numpy.matrix, .*; pass np.asarray\\(X\\)"),
    ("ZAV.transform object numbers", lambda: ZAV(np.log, "log", ["numeric"], []).fit(DENSE, None, NAMES, DTYPES)
     .transform(DENSE.astype(object)), TypeError,
     "ZAV.transform: X is an object array \\(dtype object\\) of numbers, which numpy's functions do not compute on; "
     "pass X.astype\\(float\\)"),
    ("ZAV in a Pipeline without names", lambda: Pipeline([("gen", unnamed("ZAV")), ("clf", LogisticRegression())])
     .fit(np.vstack([DENSE, DENSE]), Y8), TypeError,
     "ZAV.fit: col_names and col_dtypes are None \\(given neither to the constructor nor to fit\\), but ZAV reads "
     "each column's name and dtype by position"),
    *[(f"{cls} without names", lambda cls=cls: unnamed(cls).fit(DENSE, Y[:4]).transform(DENSE), TypeError,
       f"{cls}.{method}: col_names and col_dtypes {verb} None") for cls, method, verb in
      [("QIR", "fit", "are"), ("Zobr", "fit", "are"), ("TB1", "fit", "are"), ("VUP", "transform", "were")]],
    ("ZAV.fit without dtypes", lambda: unnamed("ZAV").fit(DENSE, None, NAMES), TypeError,
     "ZAV.fit: col_dtypes is None"),
    # text beside None fails numpy's sort, beside NaN scikit-learn's check
    *[(f"make_holdout_split {shown} label", lambda missing=missing: framwick.make_holdout_split(
        x=np.arange(16.0).reshape(8, 2), y=labels_with(missing), learning_type="classification", test_size=0.25),
       error, f"make_holdout_split: y holds {shown} at position 2, a missing label, .*keep = pd.notna\\(y\\)")
      for missing, shown, error in [(None, "None", TypeError), (np.nan, "NaN", ValueError),
                                    (pd.NA, "pd.NA", TypeError)]],
    ("row sample None label", lambda: ebbrin.numpy_sample_rows(np.arange(16.0).reshape(8, 2), labels_with(None), 0.5,
                                                               "classification"),
     TypeError, "sample: y holds None at position 2, a missing label"),
    *[(f"{cls.__name__} objects", lambda cls=cls: cls().fit(np.array([[1, 2.0], [1, 3.0], [2, 4.0]], dtype=object)),
       KeyError, f"{cls.__name__}.fit: the value column \\(column 1\\) has dtype object, and the {stat} takes "
       "numeric columns only.*X.astype\\(float\\)")
      for cls, stat in [(GroupByStd, "standard deviation"), (GroupByMedian, "median")]],
    ("Hulvesh output_dim 0", lambda: Hulvesh(output_dim=0, text_columns=[0]).fit(TEXTS.copy()), ValueError,
     "Hulvesh.fit: output_dim 0 must be at least 1, the number of feature columns made per text column"),
    ("Sarneth output_dim 0", lambda: sarneth({"word2vec": {"output_dim": 0}}), ValueError,
     "Hulvesh.fit: output_dim 0 must be at least 1.*text_processing_options\\['word2vec'\\]\\['output_dim'\\]"),
    ("Molvane a float index", lambda: Molvane(date_column_indices=[0.5]).fit(dates()), TypeError,
     "Molvane.fit: date_column_indices holds 0.5 \\(a float\\); give the positions of the date columns as ints"),
    ("Molvane an index past the columns", lambda: Molvane(date_column_indices=[5], column_headers_list=["d", "t"])
     .fit(dates()), IndexError, "Molvane.fit: date_column_indices holds 5, but X has 2 columns \\(positions 0 to 1\\)"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in CONTAINER_AND_VALUE_ERRORS],
                         ids=[e[0] for e in CONTAINER_AND_VALUE_ERRORS])
def test_container_label_or_value_mistake_raises_a_named_error(call, error, message):
    test_mistake_raises_a_named_error(call, error, message)


@pytest.mark.parametrize("routing", [False, True], ids=["routing off", "routing on"])
@pytest.mark.parametrize("cls", APPLIERS)
def test_the_advice_for_unnamed_columns_in_a_pipeline_fits_under_the_routing_setting(cls, routing):
    # The classes request no col_names: under metadata routing a Pipeline
    # refuses <step>__col_names, and the constructor is the way that works.
    rows, names, dtypes = np.vstack([DENSE, DENSE]), ["a", "b", "c"], ["float64"] * 3
    with sklearn.config_context(enable_metadata_routing=routing):
        with pytest.raises(TypeError) as caught:
            Pipeline([("gen", unnamed(cls)), ("clf", LogisticRegression())]).fit(rows, Y8)
        advice = str(caught.value).split("to the constructor or to fit ")[-1]
        if routing:
            assert advice == (f"(in a Pipeline, to the constructor, {cls}(..., col_names=..., col_dtypes=...): with "
                              "scikit-learn's metadata routing enabled, the Pipeline routes no col_names to fit)")
            with pytest.raises(TypeError, match="not routed to any object"):
                Pipeline([("gen", unnamed(cls)), ("clf", LogisticRegression())]).fit(
                    rows, Y8, gen__col_names=names, gen__col_dtypes=dtypes)
            pipe = Pipeline([("gen", unnamed(cls, col_names=names, col_dtypes=dtypes)), ("clf", LogisticRegression())])
            pipe.fit(rows, Y8)
        else:
            assert advice == "(in a Pipeline, fit(X, y, <step>__col_names=...))"
            pipe = Pipeline([("gen", unnamed(cls)), ("clf", LogisticRegression())])
            pipe.fit(rows, Y8, gen__col_names=names, gen__col_dtypes=dtypes)
        assert pipe.predict(rows).shape == (8,)


def readme_inputs(dtype):
    """X, names and dtypes as the README makes them from a frame whose column b misses its cell at row 2."""
    df = pd.DataFrame({"a": pd.array([1.0, 2.0, 3.0, 4.0], dtype=dtype),
                       "b": pd.array([5.0, 6.0, None, 8.0], dtype=dtype)})
    names = list(df.columns)
    return df, df.to_numpy(), names, [str(df[c].to_numpy().dtype) for c in names]


NULLABLE_DTYPES = [pd.Float64Dtype(), "Int64", "float64[pyarrow]"]


@pytest.mark.parametrize("dtype", NULLABLE_DTYPES, ids=str)
@pytest.mark.parametrize("cls", APPLIERS)
def test_fit_names_a_missing_cell_of_a_nullable_frame(cls, dtype):
    df, X_na, names, dtypes = readme_inputs(dtype)
    assert X_na.dtype == object and dtypes[1] == "float64"  # numpy's name for an object column holding pd.NA
    t = unnamed(cls)
    before = dict(vars(t))
    with pytest.raises(TypeError, match=f"^{cls}.fit: X holds pd.NA at row 2, column 1 \\(from a pandas nullable "
                       "column\\), where col_dtypes says 'float64'; pass df.to_numpy\\(na_value=np.nan\\) "
                       "\\(with dtype=float for numbers\\)$"):
        t.fit(X_na, None, names, dtypes)
    assert vars(t) == before  # nothing fitted is left behind
    followed = df.to_numpy(na_value=np.nan, dtype=float)
    if cls == "VUP":  # its PCA refuses the NaN in its own words
        with pytest.raises(ValueError, match="^Input X contains NaN"):
            t.fit(followed, None, names, dtypes)
    else:
        t.fit(followed, None, names, dtypes)


@pytest.mark.parametrize("dtype", NULLABLE_DTYPES, ids=str)
def test_fit_words_a_missing_cell_as_transform_does(dtype):
    df, X_na, names, dtypes = readme_inputs(dtype)
    with pytest.raises(TypeError) as at_fit:
        ZAV(np.log, "log", ["numeric"], []).fit(X_na, None, names, dtypes)
    clean = df.to_numpy(na_value=np.nan, dtype=float)
    with pytest.raises(TypeError) as at_transform:
        ZAV(np.log, "log", ["numeric"], []).fit(clean, None, names, dtypes).transform(X_na)
    assert str(at_fit.value) == str(at_transform.value).replace("ZAV.transform:", "ZAV.fit:").replace(
        "nullable column)", "nullable column), where col_dtypes says 'float64'")


def test_fit_leaves_a_missing_cell_under_an_object_dtype_name_to_the_call():
    # A text column's pd.NA: col_dtypes says object, and ZAV takes the numbers beside it.
    df = pd.DataFrame({"s": pd.array(["x", None, "z", "w"], dtype="string"), "a": [1.0, 2.0, 3.0, 4.0]})
    names = list(df.columns)
    dtypes = [str(df[c].to_numpy().dtype) for c in names]
    assert dtypes == ["object", "float64"]
    assert ZAV(np.log, "log", ["numeric"], []).fit(df.to_numpy(), None, names, dtypes).colids_ == [1]


def test_group_by_statistic_of_objects_keeps_the_key_error_of_its_lookup():
    with pytest.raises(KeyError) as caught:
        GroupByStd().fit(np.array([[1, 2.0], [1, 3.0]], dtype=object))
    assert isinstance(caught.value.__cause__, KeyError)


TEXT_COLUMN = np.array([["a b", "x"], ["c d", "y"], ["?", "z"]], dtype=object)


def test_a_compress_type_outside_the_two_hashes_with_a_warning():
    test_ignored_option_warns_once_and_changes_nothing(
        lambda: Blonvik("hashed").fit(TEXT_COLUMN).transform(TEXT_COLUMN),
        lambda: Blonvik("hash").fit(TEXT_COLUMN).transform(TEXT_COLUMN),
        "Blonvik.transform: compress_type 'hashed' is not one of 'string', 'hash'; hashing, as for 'hash'")


@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent", "constant"])
def test_pandas_na_marks_missing_cells_as_in_simple_imputer(strategy):
    X = np.array([[1.0, np.nan, 2.0], [3.0, np.nan, np.nan], [np.nan, np.nan, 4.0], [3.0, np.nan, 8.0]])
    got = Trelland(strategy, pd.NA).fit(X).transform(X)
    want = SimpleImputer(strategy=strategy, missing_values=pd.NA, keep_empty_features=True).fit_transform(X)
    assert same(got, want)
    assert same(got, Trelland(strategy, np.nan).fit(X).transform(X))


@pytest.mark.parametrize("markers, nan_markers", [([pd.NA], [np.nan]), ([[pd.NA], [2.0, pd.NA]], [[np.nan], [2.0, np.nan]])],
                         ids=["one list", "per column"])
def test_pandas_na_among_replaced_markers_stands_for_nan(markers, nan_markers):
    X = np.array([[1.0, np.nan], [np.nan, 2.0]])
    assert same(Hemlarn(markers, -1.0).fit(X).transform(X), Hemlarn(nan_markers, -1.0).fit(X).transform(X))
