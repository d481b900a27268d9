// Exportable cleaning steps: string compression of text columns (Blonvik)
// and replacement of values that a column's reference list lacks (Oxtarn).
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/docs.hpp"
#include "kx/class_helpers.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/transformer.hpp"

namespace kx::cleaning_steps {

namespace {

// A new reference to self, so fit can return the instance it was called on.
py::object self_object(py::handle self) {
    return py::reinterpret_borrow<py::object>(self);
}

// The input as a two-dimensional array; one-dimensional input is one column.
py::object as_columns(py::handle X, bool &flat, const char *call) {
    // numpy would wrap a sparse matrix in a 0-D object array.
    args::refuse_sparse(X, {call});
    // After sparse input is refused, lists, DataFrames and arrays all become an ndarray; flat
    // records whether the input was 1-D so the result can be given the same shape.
    py::object arr = module_global("np"_id).attr("asarray"_id)(X);
    flat = py::cast<int>(arr.attr("ndim"_id)) == 1;
    // A 1-D input of five values becomes shape (5, 1) here; finish_shape ravels the result back to
    // five values.
    if (flat) arr = arr.attr("reshape"_id)(-1, 1);
    return arr;
}

py::object column_key(py::ssize_t j) {
    // The key (slice(None), j), the same as arr[:, j] in Python.
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j));
}

py::object finish_shape(py::object out, bool flat) {
    return flat ? out.attr("ravel"_id)() : out;
}

// The markers of column j: its own list, the shared list, or the package's
// defaults. Compression matches entries by their text form, so the markers
// are matched by theirs (NaN as 'nan', None as 'None').
py::list marker_texts(py::handle self, py::ssize_t j) {
    py::object per_column = self.attr("misslist_list"_id);
    py::object markers = self.attr("missing_values_reference_list"_id);
    // A per-column list takes precedence over the shared list; a None entry in misslist_list goes
    // straight to the package defaults, not to missing_values_reference_list, e.g.
    // misslist_list=[None, ['x']] with a shared ['?'] gives column 0 the defaults.
    if (!per_column.is_none()) markers = per_column[py::int_(j)];
    if (markers.is_none()) markers = module_global("global_missing_values_reference_list"_id);
    py::list texts;
    for (py::handle marker : markers) texts.append(py::str(marker));
    // 'nan' and 'None' are always added, so even an empty marker list still matches NaN and None
    // by their text forms.
    for (const char *null_text : {"nan", "None"}) texts.append(py::str(null_text));
    return texts;
}

bool compressed_column(py::handle dtypes, py::ssize_t j) {
    // With no dtypes_list every column is compressed; a list shorter than the array leaves the
    // remaining columns as they are, and only an entry equal to "char_str" selects a column.
    if (dtypes.is_none()) return true;
    if (j >= static_cast<py::ssize_t>(py::len(dtypes))) return false;
    return equals(dtypes[py::int_(j)], "char_str");
}

void def_blonvik(py::module_ &m) {
    ClassBuilder c(m, "Blonvik", transformer::bases(m));
    c.doc(shared_doc(
        "Compresses the text columns (typed \"char_str\" in `dtypes_list`; every column when it is None): "
        "\"string\" removes whitespace from entries that are not alphanumeric, \"hash\" replaces each entry by "
        "an integer hash and missing values by NaN. Missing values are those of `misslist_list` (one list per "
        "column), else `missing_values_reference_list`, else \"?\", \"\", \"-\" and NaN."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."));
    def_storing_init(c, {"compress_type"_p = "string", "dtypes_list"_p = py::none(), "misslist_list"_p = py::none(),
                         "missing_values_reference_list"_p = py::none(), "activate_flag"_p = true});
    def_fit_learning_nothing(c);
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        // While inactive, the input object itself is returned, not converted to an array, whatever
        // its type.
        if (!truthy(self.attr("activate_flag"_id))) return py::reinterpret_borrow<py::object>(X);
        bool flat = false;
        py::object arr = as_columns(X, flat, "Blonvik.transform");
        // An object-dtype copy, so writes never reach X and a column can take compressed results
        // of any type, strings or integer hashes.
        py::object out = module_global("np"_id).attr("array"_id)(arr, py::arg("dtype") = builtin("object"));
        py::object dtypes = self.attr("dtypes_list"_id), mode = self.attr("compress_type"_id);
        // Any mode but "string" hashes: a misspelt one is named, not taken silently.
        args::warn_unless_one_of(mode, {"string", "hash"}, {"Blonvik.transform", "compress_type"},
                                 "hashing, as for 'hash'");
        py::object compress = module_global("compress_str_column"_id);
        py::ssize_t columns = py::cast<py::ssize_t>(py::tuple(arr.attr("shape"_id))[1]);
        for (py::ssize_t j = 0; j < columns; ++j) {
            if (!compressed_column(dtypes, j)) continue;
            py::object key = column_key(j);
            // Each selected column is read from arr and written into the same column of out;
            // unselected columns keep their copied values.
            out[key] = compress(arr[key], marker_texts(self, j), mode);
        }
        return finish_shape(out, flat);
    }).doc(R"(A new object array with the text columns of ``X`` compressed.

Returns ``X`` itself while ``activate_flag`` is false.)");
    c.finish();
}

// filling_values_list, when given, is indexed per column and filling_values is then not consulted;
// a None from either becomes np.nan.
py::object filling_value(py::handle self, py::ssize_t j) {
    py::object per_column = self.attr("filling_values_list"_id);
    py::object value =
        per_column.is_none() ? py::object(self.attr("filling_values"_id)) : py::object(per_column[py::int_(j)]);
    return value.is_none() ? module_global("np"_id).attr("nan"_id) : value;
}

// Reference values that are all numbers, as sorted doubles (NaN kept apart);
// nothing when one of them is not a number the comparison treats exactly.
struct NumberSet {
    // Sorted ascending by of(), with NaN held apart in the flag below, since NaN cannot be ordered
    // or found by equality.
    std::vector<double> values;
    bool nan = false;

    // A None list gives an empty set that holds nothing; a bool passes PyLong_Check and counts as
    // 0.0 or 1.0, and any value that is neither a float nor an int makes the whole set
    // unavailable, so the caller takes the object path.
    static std::optional<NumberSet> of(py::handle list) {
        NumberSet s;
        if (list.is_none()) return s;
        for (py::handle v : list) {
            double d;
            if (PyFloat_Check(v.ptr())) {
                d = PyFloat_AS_DOUBLE(v.ptr());
            } else if (PyLong_Check(v.ptr())) {
                int overflow = 0;
                long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                // Integers beyond 2**53 are refused because doubles there are not all exact: 2**53
                // + 1 would convert to 2**53 and match a value Python's == would not.
                if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return std::nullopt;
                d = static_cast<double>(i);
            } else {
                return std::nullopt;
            }
            if (std::isnan(d))
                s.nan = true;
            else
                s.values.push_back(d);
        }
        std::sort(s.values.begin(), s.values.end());
        return s;
    }

    bool holds(double v) const {
        // NaN is answered by the flag, because a NaN never equals a stored value.
        if (std::isnan(v)) return nan;
        // Branch-free search: the comparisons of neighbouring cells are unpredictable.
        const double *base = values.data();
        size_t n = values.size();
        if (n == 0) return false;
        // The window [base, base + n) always starts at or after the last element <= v when one
        // exists; e.g. values [1, 3, 5, 7] and v = 5: n=4, half=2, base[2]=5 <= 5 moves base to 5
        // and n=2; half=1, base[1]=7 > 5 keeps base, n=1; 5 == 5 holds.
        while (n > 1) {
            size_t half = n / 2;
            base = base[half] <= v ? base + half : base;
            n -= half;
        }
        // A v below every element leaves base on the first element, and the equality fails.
        return *base == v;
    }
};

// Oxtarn's transform on a float64 array with numeric reference lists and
// float filling values, without interpreter objects; false when it does not apply.
bool replace_native(py::handle self, py::handle known, const py::object &arr, py::object &out, py::ssize_t listed) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    // Only native-order float64 is handled here; float32 or other dtypes return false and take the
    // numpy path.
    if (a.dtype().kind() != 'f' || a.itemsize() != 8 || !np::is_native_byte_order(a)) return false;
    auto markers = NumberSet::of(self.attr("missing_values_reference_list"_id));
    // A None marker list gives an empty set, so no value is kept for being a marker.
    if (!markers) return false;
    std::vector<std::optional<NumberSet>> sets;
    std::vector<double> fills;
    for (py::ssize_t j = 0; j < listed; ++j) {
        py::object values = known[py::int_(j)];
        // A column whose known list is None gets an empty optional, which the loop skips, and a
        // placeholder fill that is never read.
        if (values.is_none()) {
            sets.emplace_back();
            fills.push_back(0);
            continue;
        }
        auto set = NumberSet::of(values);
        if (!set) return false;
        sets.push_back(std::move(set));
        // transform calls this only after checking that every filling value of the listed columns
        // is a Python float, so the conversion cannot fail.
        fills.push_back(PyFloat_AsDouble(filling_value(self, j).ptr()));
    }
    // A new C-contiguous rows x cols array, filled row-major as i * cols + j below.
    py::array result = py::array_t<double>({a.shape(0), a.shape(1)});
    np::View2D<double> in(a);
    double *dst = static_cast<double *>(result.mutable_data());
    {
        // The GIL can be dropped because the loop reads only the C++ sets and the array buffers,
        // which a and result keep alive.
        py::gil_scoped_release release;
        const py::ssize_t rows = in.rows(), cols = in.cols();
        for (py::ssize_t i = 0; i < rows; ++i)
            for (py::ssize_t j = 0; j < cols; ++j) {
                double v = in(i, j);
                // A value stays when its column's set or the markers hold it, and columns at or
                // past listed are copied unchanged; e.g. known [1.0, 2.0], markers [-1.0], fill
                // 0.0: 3.0 becomes 0.0, -1.0 stays, and NaN becomes 0.0 unless NaN is listed.
                if (j < listed && sets[j] && !sets[j]->holds(v) && !markers->holds(v)) v = fills[j];
                dst[i * cols + j] = v;
            }
    }
    out = result;
    return true;
}

// Two of the values that '<' cannot order, the first value and the first
// other one it fails against; nothing when there is no such pair.
std::optional<std::pair<py::object, py::object>> unorderable_pair(py::handle values) {
    // Every later value is compared with the first only, so a pair where neither value is the
    // first is not found.
    py::object first;
    for (py::handle v : values) {
        if (!first) {
            first = py::reinterpret_borrow<py::object>(v);
            continue;
        }
        // Any result from '<', true or false, counts as orderable; only a TypeError marks the
        // pair, and other errors propagate.
        PyObject *r = PyObject_RichCompare(first.ptr(), v.ptr(), Py_LT);
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::make_pair(first, py::reinterpret_borrow<py::object>(v));
    }
    return std::nullopt;
}

// get_unique_values logs numpy's failure to order a column and raises a bare
// Exception with the traceback as text. The caller gets the error by its own
// type instead: a TypeError naming the column and two of the values it could
// not order, caused by numpy's; any other original error as it was raised.
[[noreturn]] void raise_original(py::error_already_set &e, py::handle column, py::handle markers, py::ssize_t j) {
    // Only an exception of exactly the Exception type, not a subclass, is rewritten; anything else
    // is rethrown as caught.
    if (Py_TYPE(e.value().ptr()) != reinterpret_cast<PyTypeObject *>(PyExc_Exception)) throw;
    PyObject *ctx = PyException_GetContext(e.value().ptr());
    // Without a context, the exception being handled when the bare one was raised, there is no
    // original to report and the error is rethrown.
    if (!ctx) throw;
    py::object original = py::reinterpret_steal<py::object>(ctx);
    // A non-TypeError original is raised again as its own type and object, replacing the bare
    // Exception.
    if (!PyErr_GivenExceptionMatches(original.ptr(), PyExc_TypeError)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(original.ptr())), original.ptr());
        throw py::error_already_set();
    }
    py::object kept = py::reinterpret_borrow<py::object>(column);
    // Marker values are removed first, so the reported pair comes only from values that are not
    // missing-value markers.
    if (!markers.is_none() && truthy(markers)) {
        PyObject *keep = PyNumber_Invert(module_global("numpy_isin"_id)(kept, markers).ptr());
        if (!keep) throw py::error_already_set();
        kept = kept[py::reinterpret_steal<py::object>(keep)];
    }
    std::string text = "Oxtarn: cannot learn the known values of column " + std::to_string(j) + ": ";
    if (auto pair = unorderable_pair(kept)) {
        text += args::shown(pair->first) + " and " + args::shown(pair->second) + " cannot be ordered (" +
                str(original) + ")";
    } else {
        text += str(original);
    }
    // The new TypeError gets numpy's error as its cause and the bare Exception as its context, so
    // a traceback shows both.
    PyObject *exc = PyObject_CallOneArg(PyExc_TypeError, py::str(text).ptr());
    if (!exc) throw py::error_already_set();
    PyException_SetCause(exc, original.release().ptr());
    PyException_SetContext(exc, Py_NewRef(e.value().ptr()));
    PyErr_SetObject(PyExc_TypeError, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

void def_oxtarn(py::module_ &m) {
    ClassBuilder c(m, "Oxtarn", transformer::bases(m));
    c.doc(shared_doc(
        "Replaces the values that a column's list in `known_values_list` does not hold by a filling value "
        "(`filling_values_list` per column, else `filling_values`; None stands for NaN). Missing values of "
        "`missing_values_reference_list` stay. Without `known_values_list`, fit learns each column's values."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."));
    def_storing_init(c, {"known_values_list"_p = py::none(), "filling_values"_p = py::none(),
                         "missing_values_reference_list"_p = py::none(), "filling_values_list"_p = py::none()});
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::handle self, py::handle X, py::handle) {
        // A given known_values_list is taken without reading X, which is not even converted or
        // checked.
        py::object known = self.attr("known_values_list"_id);
        if (known.is_none()) {
            bool flat = false;
            py::object arr = as_columns(X, flat, "Oxtarn.fit");
            py::object markers = self.attr("missing_values_reference_list"_id);
            py::object unique = module_global("get_unique_values"_id);
            py::ssize_t columns = py::cast<py::ssize_t>(py::tuple(arr.attr("shape"_id))[1]);
            py::list learned;
            for (py::ssize_t j = 0; j < columns; ++j) {
                py::object column = arr[column_key(j)];
                try {
                    // One learned list per column, in column order, converted from an array by
                    // tolist.
                    learned.append(unique(column, markers).attr("tolist"_id)());
                } catch (py::error_already_set &e) {
                    raise_original(e, column, markers, j);
                }
            }
            known = learned;
        }
        // The list is stored as the same object, so later changes to the given known_values_list
        // show here too.
        self.attr("known_values_list_"_id) = known;
        return self_object(self);
    }).doc(R"(Learn each column's known values into ``known_values_list_``; returns self.

Without ``known_values_list``, the distinct values of each column of ``X`` (missing
values left out) are learnt; otherwise that list is taken as it is.

Raises
------
TypeError
    When a column holds values that cannot be ordered, naming the column.)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        // The fitted list is preferred, falling back to the constructor's list, so an unfitted
        // instance that was given known_values_list still transforms.
        py::object known = py::getattr(self, "known_values_list_"_id, self.attr("known_values_list"_id));
        if (known.is_none())
            raise(import_module("sklearn.exceptions").attr("NotFittedError"_id),
                  "This Oxtarn instance has no known values: fit it or give known_values_list.");
        bool flat = false;
        py::object arr = as_columns(X, flat, "Oxtarn.transform");
        py::ssize_t columns = py::cast<py::ssize_t>(py::tuple(arr.attr("shape"_id))[1]);
        // Columns beyond the known lists stay as they are, and extra lists beyond the columns are
        // ignored.
        py::ssize_t listed = std::min<py::ssize_t>(columns, py::len(known));
        // A float array keeps its dtype while every filling value is a float.
        bool keep_float = equals(arr.attr("dtype"_id).attr("kind"_id), "f");
        // e.g. a float array with filling_values None keeps float, since None gives np.nan, while
        // filling_values=0 (an int) turns the output into objects.
        for (py::ssize_t j = 0; j < listed && keep_float; ++j) keep_float = PyFloat_Check(filling_value(self, j).ptr());
        py::object out;
        // replace_native returns false for a non-float64 or non-native array or non-numeric
        // reference lists; those cases take the numpy_isin path below with the same rule.
        if (keep_float && replace_native(self, known, arr, out, listed)) return finish_shape(out, flat);
        // np.asarray may return X's own array, so the float case copies it before values are
        // replaced.
        out = keep_float ? arr.attr("copy"_id)()
                         : module_global("np"_id).attr("array"_id)(arr, py::arg("dtype") = builtin("object"));
        py::object isin = module_global("numpy_isin"_id);
        py::object markers = self.attr("missing_values_reference_list"_id);
        for (py::ssize_t j = 0; j < listed; ++j) {
            py::object values = known[py::int_(j)];
            if (values.is_none()) continue;
            py::object col = arr[column_key(j)];
            // Marks the values outside the known list, then clears the marks on marker values,
            // which stay as they are.
            py::object unknown = isin(col, values).attr("__invert__"_id)();
            if (!markers.is_none()) unknown = unknown.attr("__and__"_id)(isin(col, markers).attr("__invert__"_id)());
            // A boolean row mask with column j replaces only the marked cells of that column.
            out[py::make_tuple(unknown, py::int_(j))] = filling_value(self, j);
        }
        return finish_shape(out, flat);
    }).doc(R"(Replace the values of ``X`` that are not among their column's known values.

Returns
-------
numpy.ndarray
    A new array, float when ``X`` and the filling values are, else of objects.

Raises
------
sklearn.exceptions.NotFittedError
    When neither ``fit`` nor ``known_values_list`` gave the known values.)");
    c.finish();
}

}  // namespace

}  // namespace kx::cleaning_steps

KX_MODULE(_cleaning_steps, m) {
    using namespace kx;
    // These imports bind the module globals that module_global looks up in both classes.
    kx::imports(m, "import numpy as np", "from sklearn.base import BaseEstimator, TransformerMixin",
                "from kestrix_libs.utils.drimosa import compress_str_column, get_unique_values, numpy_isin, "
                "global_missing_values_reference_list");
    cleaning_steps::def_blonvik(m);
    cleaning_steps::def_oxtarn(m);
}
