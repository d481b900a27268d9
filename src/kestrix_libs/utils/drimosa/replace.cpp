// Replacement of listed values, column by column, into a fresh object array.
//
// Each column follows numpy's own rules: the comparison column is the column
// with its nulls turned into NaN, the match is numpy's isin against
// np.asarray(reference list), the output numpy's where. float64 and object
// columns are done in one native pass that gives exactly those results; any
// other column runs through numpy and pandas themselves.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "kx/arg_checks.hpp"
#include "drimosa.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/releases.hpp"
#include "membership.hpp"

namespace kx::drimosa {

namespace {

// What numpy's isin needs to know about one reference list.
struct Reference {
    py::object list;   // as given
    py::array values;  // np.asarray(list)
    bool has_null = false;

    explicit Reference(py::handle ref) : list(py::reinterpret_borrow<py::object>(ref)) {
        py::object np = module_global("np"_id);
        values = np.attr("asarray"_id)(ref);
        has_null = truthy(np.attr("any"_id)(module_global("pd"_id).attr("isna"_id)(ref)));
    }

    // Doubles a float64 column is compared with, or false when numpy's isin
    // would not compare as doubles (it then decides for itself).
    bool float_targets(py::ssize_t rows, std::vector<double> &out) const {
        const char k = np::kind(values);
        out.clear();
        if (k == 'U') {
            // A short list is tested entry by entry, and a float never equals a str.
            return rows > 0 && static_cast<double>(values.size()) < 10 * std::pow(static_cast<double>(rows), 0.145);
        }
        const bool numeric = k == 'b' || k == 'i' || k == 'u' || k == 'f';
        if (!numeric || values.itemsize() > 8) return false;
        py::array_t<double> d = values.attr("ravel"_id)().attr("astype"_id)("float64");
        for (py::ssize_t i = 0; i < d.size(); ++i) {
            double v = d.at(i);
            if (!std::isnan(v)) out.push_back(v == 0 ? 0.0 : v);
        }
        std::sort(out.begin(), out.end());
        return true;
    }

    // The objects an object column is compared with, one by one.
    std::vector<py::object> objects() const {
        py::object flat = values.attr("ravel"_id)();
        if (np::kind(values) != 'O') flat = flat.attr("astype"_id)(builtin("object"));
        std::vector<py::object> out;
        for (py::handle v : flat) out.push_back(py::reinterpret_borrow<py::object>(v));
        return out;
    }
};

// A filling value numpy's where turns into a float64 next to a float64 column.
bool float_fill(py::handle fill, double &out) {
    PyObject *p = fill.ptr();
    if (PyFloat_Check(p)) {
        out = PyFloat_AS_DOUBLE(p);
        return true;
    }
    if (PyBool_Check(p)) {
        out = p == Py_True ? 1.0 : 0.0;
        return true;
    }
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow) return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

// The single object numpy's where stores for `fill` in an object column.
py::object object_fill(py::handle fill) {
    py::object a = module_global("np"_id).attr("asarray"_id)(fill);
    return a.attr("astype"_id)(builtin("object"))[py::tuple()];
}

// Shape and data read at each store: the cells' __eq__ ran Python code in between.
PyObject **slot(const py::array &a, py::ssize_t i, py::ssize_t j) {
    if (a.ndim() != 2 || i >= a.shape(0) || j >= a.shape(1))
        raise(PyExc_IndexError, "numpy_replace_values: the result changed shape while it was written");
    return reinterpret_cast<PyObject **>(static_cast<char *>(const_cast<void *>(a.data())) + i * a.strides(0) +
                                         j * a.strides(1));
}

void store(const py::array &res, py::ssize_t i, py::ssize_t j, PyObject *owned) {
    if (!owned) throw py::error_already_set();
    Py_XSETREF(*slot(res, i, j), owned);
}

// numpy.empty as it was at import.
AttrSnapshot *g_empty = nullptr;
Road g_null_cells_road("null cells");

// np.empty(shape, dtype=object), np the module's global. With numpy's own
// empty the array is made here with null cells instead of None: every cell
// is written before the array is handed out, and neither the None fill nor
// the release of each None is then paid for.
py::object result_array(py::handle shape, bool &fresh) {
    fresh = false;
    py::object np = module_global("np"_id);
    py::object object_type = builtin("object");
    if (np.ptr() == import_kept("numpy").ptr() && g_empty && g_empty->intact() &&
        object_type.ptr() == reinterpret_cast<PyObject *>(&PyBaseObject_Type) && PyTuple_CheckExact(shape.ptr()) &&
        PyTuple_GET_SIZE(shape.ptr()) == 2) {
        std::vector<py::ssize_t> dims;
        for (py::handle d : shape) {
            if (!PyLong_CheckExact(d.ptr())) return np.attr("empty"_id)(shape, py::arg("dtype") = object_type);
            const py::ssize_t v = PyLong_AsSsize_t(d.ptr());
            if (v == -1 && PyErr_Occurred()) {  // past any size: numpy's own refusal
                PyErr_Clear();
                return np.attr("empty"_id)(shape, py::arg("dtype") = object_type);
            }
            dims.push_back(v);
        }
        fresh = true;
        g_null_cells_road.taken();
        return py::array(py::dtype("O"), dims);  // cells null, as numpy's own allocation leaves them
    }
    return np.attr("empty"_id)(shape, py::arg("dtype") = object_type);
}

struct FloatColumn {
    py::ssize_t j;
    std::vector<double> targets;
    bool has_null;
    double fill;
};

// Whether numpy's where of isin puts the filling value in place of v.
inline bool replaced(double v, const std::vector<double> &targets, bool has_null, bool invert) {
    const bool nan = std::isnan(v);
    const bool hit = !nan && !targets.empty() && std::binary_search(targets.begin(), targets.end(), v == 0 ? 0.0 : v);
    return invert ? !hit && !(has_null && nan) : hit || (has_null && nan);
}

// numpy's where of isin over float64 columns, row by row for the cache.
// res was checked against X just before, and nothing here runs Python code
// (the cells' old objects are dropped after the pass), so its shape and data
// are read once. The cells of a `fresh` result are null: they are written
// without being read (a read of a new page, then a write, maps it twice).
void replace_float_columns(const py::array &X, const py::array &res, const std::vector<FloatColumn> &cols,
                           bool invert, bool fresh) {
    const np::View2D<double> x(X);
    char *out = static_cast<char *>(const_cast<void *>(res.data()));
    const py::ssize_t rs = res.strides(0), cs = res.strides(1);
    std::vector<PyObject *> dropped;  // old cells other than None, whose release may run code
    auto drop = [&](PyObject *old) {
        if (old == Py_None)
            Py_DECREF(old);  // never the last reference: None is never freed
        else if (old)
            dropped.push_back(old);
    };
    // A block of rows at a time: the values chosen first, then the floats
    // made in a loop that does nothing else.
    constexpr py::ssize_t kRows = 256;
    std::vector<double> chosen(static_cast<size_t>(kRows) * cols.size());
    try {
        for (py::ssize_t lo = 0; lo < x.rows(); lo += kRows) {
            const py::ssize_t hi = std::min(x.rows(), lo + kRows);
            double *to = chosen.data();
            for (py::ssize_t i = lo; i < hi; ++i) {
                for (const auto &c : cols) {
                    const double v = x(i, c.j);
                    // No targets (a list of texts and NaN): the NaN test alone, without a branch.
                    const bool rep = c.targets.empty() ? ((c.has_null & (v != v)) ^ invert)
                                                       : replaced(v, c.targets, c.has_null, invert);
                    *to++ = rep ? c.fill : v;
                }
            }
            const double *from = chosen.data();
            for (py::ssize_t i = lo; i < hi; ++i) {
                char *row = out + i * rs;
                for (const auto &c : cols) {
                    PyObject *o = PyFloat_FromDouble(*from++);
                    if (!o) throw py::error_already_set();
                    auto **cell = reinterpret_cast<PyObject **>(row + c.j * cs);
                    if (fresh) {
                        *cell = o;
                    } else {
                        PyObject *old = *cell;
                        *cell = o;
                        drop(old);
                    }
                }
            }
        }
    } catch (...) {
        for (PyObject *o : dropped) Py_DECREF(o);
        throw;
    }
    for (PyObject *o : dropped) Py_DECREF(o);
}

// The whole call for a float64 ndarray, one flat list of plain numbers and a
// plain number to fill with. np.asarray of such a list is numeric, so numpy
// compares as doubles, and pd.isna of it finds the float NaNs: everything is
// known without calling numpy or pandas, which on small columns costs far
// more than the work. nullopt for any other input.
std::optional<py::object> replace_plain_float64(py::handle X, py::handle fill, py::handle refs, py::handle invert_flag) {
    PyObject *flag = invert_flag.ptr();
    if (flag != Py_True && flag != Py_False) return std::nullopt;
    const auto gated = np::gate<np::Types<double>>(X, np::any_ndim);
    if (!gated || (gated->ndim() != 1 && gated->ndim() != 2) || !PyList_CheckExact(refs.ptr())) return std::nullopt;
    const py::array a = *gated;
    PyObject *f = fill.ptr();
    const bool plain_fill = PyFloat_CheckExact(f) || PyBool_Check(f) || PyLong_CheckExact(f) ||
                            Py_TYPE(f) == reinterpret_cast<PyTypeObject *>(kept<"numpy", "float64">().ptr());
    double fill_value;
    if (!plain_fill || !float_fill(fill, fill_value)) return std::nullopt;
    const py::ssize_t count = PyList_GET_SIZE(refs.ptr());
    if (count == 0) return std::nullopt;
    std::vector<double> targets;
    bool has_null = false;
    for (py::ssize_t k = 0; k < count; ++k) {
        PyObject *o = PyList_GET_ITEM(refs.ptr(), k);
        double v;
        if (PyFloat_CheckExact(o)) {
            v = PyFloat_AS_DOUBLE(o);
        } else if (PyBool_Check(o)) {
            v = o == Py_True ? 1.0 : 0.0;
        } else if (PyLong_CheckExact(o)) {
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
            constexpr long long exact = 1LL << 53;  // as a double without rounding, whatever dtype numpy picks
            if (overflow || i > exact || i < -exact) return std::nullopt;
            v = static_cast<double>(i);
        } else {
            return std::nullopt;
        }
        if (std::isnan(v))
            has_null = true;
        else
            targets.push_back(v == 0 ? 0.0 : v);
    }
    std::sort(targets.begin(), targets.end());
    const bool invert = flag == Py_True;

    const py::ssize_t rows = a.shape(0), cols = a.ndim() == 2 ? a.shape(1) : 1;
    const py::ssize_t rs = a.strides(0), cs = a.ndim() == 2 ? a.strides(1) : 0;
    const auto *data = static_cast<const char *>(a.data());
    py::array res(py::dtype("O"), std::vector<py::ssize_t>{rows, cols});
    auto **out = static_cast<PyObject **>(res.mutable_data());
    for (py::ssize_t i = 0; i < rows; ++i) {
        for (py::ssize_t j = 0; j < cols; ++j) {
            const double v = np::load<double>(data + i * rs + j * cs);
            PyObject *o = PyFloat_FromDouble(replaced(v, targets, has_null, invert) ? fill_value : v);
            if (!o) throw py::error_already_set();
            Py_XSETREF(out[i * cols + j], o);
        }
    }
    // A view of the (rows, cols) array in X's shape, as numpy's reshape gives.
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    return res.reshape(shape);
}

// pandas' isna of one object, or -1 for the types left to pandas.
int plain_null(PyObject *v) {
    if (v == Py_None) return 1;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v)) ? 1 : 0;
    if (PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return 0;
    return -1;
}

void replace_object_column(const py::array &col, const py::array &res, py::ssize_t j, const Reference &ref,
                           py::handle fill, bool invert) {
    const np::View1D<PyObject *> cells(col);
    const py::ssize_t n = cells.size();
    // Held: the comparisons run the cells' own __eq__, which may rebind slots.
    std::vector<py::object> held(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        held[i] = py::reinterpret_borrow<py::object>(v ? v : Py_None);
    }
    auto at = [&](py::ssize_t i) { return held[i].ptr(); };
    std::vector<char> nulls(n);
    bool unknown = false;
    for (py::ssize_t i = 0; i < n && !unknown; ++i) {
        int r = plain_null(at(i));
        unknown = r < 0;
        nulls[i] = static_cast<char>(r == 1);
    }
    if (unknown) {
        py::array_t<bool> isna = module_global("pd"_id).attr("isna"_id)(col);
        for (py::ssize_t i = 0; i < n; ++i) nulls[i] = isna.at(i);
    }

    // numpy compares every entry with each reference value in turn, nulls as NaN.
    py::object nan = py::float_(std::nan(""));
    std::vector<char> mask(n, invert ? 1 : 0);
    for (const auto &a : ref.objects()) {
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *x = nulls[i] ? nan.ptr() : at(i);
            if (invert)
                mask[i] &= rich_truth(x, a.ptr(), Py_NE);
            else
                mask[i] |= rich_truth(x, a.ptr(), Py_EQ);
        }
    }
    if (ref.has_null)
        for (py::ssize_t i = 0; i < n; ++i) mask[i] = invert ? (mask[i] && !nulls[i]) : (mask[i] || nulls[i]);

    py::object fill_obj;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v;
        if (mask[i]) {
            if (!fill_obj) fill_obj = object_fill(fill);
            v = fill_obj.ptr();
        } else {
            v = at(i);
        }
        Py_INCREF(v);
        store(res, i, j, v);
    }
}

// np.where(mask, value, column) as numpy 1 computes it: a number beside a
// text column becomes its text there ('0', 'nan'; b'nan' for bytes), which
// numpy 2 refuses for a Python number (DTypePromotionError). The number is
// cast to the column's kind of text first, as numpy 1's promotion casts it.
py::object where_as_numpy1(py::handle mask, py::handle value, py::handle column) {
    py::object np = module_global("np"_id);
    const char kind = py::isinstance<py::array>(column) ? np::kind(py::reinterpret_borrow<py::array>(column)) : 0;
    if (releases::numpy_2() && (kind == 'U' || kind == 'S')) {
        py::array as_array = np::asarray(value);
        if (std::strchr("biufc", np::kind(as_array)))
            return np.attr("where"_id)(mask, as_array.attr("astype"_id)(py::str(std::string(1, kind))), column);
    }
    return np.attr("where"_id)(mask, value, column);
}

// The column exactly as numpy and pandas compute it.
void replace_column_generic(py::handle Xc, py::handle res, py::ssize_t j, const Reference &ref, py::handle fill,
                            py::handle invert_flag) {
    py::object np = module_global("np"_id), pd = module_global("pd"_id);
    py::object index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
    py::object column = Xc[index];
    py::object cmp = where_as_numpy1(pd.attr("isna"_id)(column), np.attr("nan"_id), column);
    py::object mask = np.attr("isin"_id)(cmp, ref.list, py::arg("invert") = invert_flag);
    if (ref.has_null) {
        py::object n = pd.attr("isna"_id)(cmp);
        if (truthy(invert_flag))
            mask = np.attr("logical_and"_id)(mask, np.attr("logical_not"_id)(n));
        else
            mask = np.attr("logical_or"_id)(mask, n);
    }
    res[index] = where_as_numpy1(mask, fill, column);
}

}  // namespace

void def_numpy_replace_values(py::module_ &m) {
    if (!g_empty) {
        auto *empty = new AttrSnapshot;  // kept for the life of the process
        empty->keep(import_kept("numpy"), "empty"_id);
        g_empty = empty;
    }
    def(m, "numpy_replace_values",
        {"X"_p.ann("np.ndarray"), "filling_values"_p.ann("AlphaNumeric"),
         "reference_values_list"_p.ann("list[list[AlphaNumeric]] | list[AlphaNumeric]"),
         "invert_flag"_p.ann("bool") = false},
        [](py::object X, py::object fill, py::object refs, py::object invert_flag) -> py::object {
            if (!truthy(refs)) return X;
            if (auto quick = replace_plain_float64(X, fill, refs, invert_flag)) return std::move(*quick);
            const bool per_column = PyList_Check(py::object(refs[py::int_(0)]).ptr());
            py::object shape = X.attr("shape"_id);
            py::object np = module_global("np"_id);
            py::object Xc = py::object(X.attr("ndim"_id)).equal(py::int_(1)) ? X.attr("reshape"_id)(-1, 1) : X;
            bool fresh = false;
            py::object res_obj = result_array(Xc.attr("shape"_id), fresh);
            const py::ssize_t cols = args::shape_entry(Xc, 1, {"numpy_replace_values"});
            const bool invert = truthy(invert_flag);

            // Native passes need a plain 2-D ndarray in native byte order.
            py::array Xn;
            bool float64 = false, objects = false;
            if (auto gated = np::gate<np::Any>(Xc, 2)) {  // any dtype: float64 and objects are read below
                Xn = np::native(*gated);
                float64 = np::elem(Xn) == np::Elem::f8;
                objects = np::kind(Xn) == 'O';
            }
            // Written natively by the passes below: checked against the block
            // they read. numpy's road writes through indexing and takes anything.
            auto recheck = [&](const py::array &r) {
                np::checked_buffer(r, np::dims(Xn), builtin("object"), "numpy_replace_values");
            };
            py::array res = float64 || objects
                                ? np::checked_buffer(res_obj, np::dims(Xn), builtin("object"), "numpy_replace_values")
                                : py::reinterpret_borrow<py::array>(res_obj);

            std::unique_ptr<Reference> shared;
            std::vector<FloatColumn> float_cols;
            double fill_value = 0;
            const bool fill_is_float = float_fill(fill, fill_value);
            bool fill_is_scalar = false;
            try {
                fill_is_scalar = py::reinterpret_borrow<py::array>(np.attr("asarray"_id)(fill)).ndim() == 0;
            } catch (py::error_already_set &) {
                // numpy's where raises it again, in its place
            }
            for (py::ssize_t j = 0; j < cols; ++j) {
                std::unique_ptr<Reference> own;
                const Reference *ref;
                if (per_column) {
                    own = std::make_unique<Reference>(refs[py::int_(j)]);
                    ref = own.get();
                } else {
                    if (!shared) shared = std::make_unique<Reference>(refs);
                    ref = shared.get();
                }
                std::vector<double> targets;
                if (float64 && fill_is_float && ref->float_targets(Xn.shape(0), targets)) {
                    float_cols.push_back({j, std::move(targets), ref->has_null, fill_value});
                } else if (objects && fill_is_scalar) {
                    py::array col = Xn[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
                    recheck(res);  // the reference lists ran Python code
                    replace_object_column(col, res, j, *ref, fill, invert);
                } else {
                    replace_column_generic(Xc, res, j, *ref, fill, invert_flag);
                }
            }
            if (!float_cols.empty()) {
                recheck(res);
                replace_float_columns(Xn, res, float_cols, invert, fresh);
            }
            return res.attr("reshape"_id)(shape);
        }).doc(R"(Replace the entries found in a reference list.

Parameters
----------
X : numpy.ndarray
    One or two dimensions.
filling_values : scalar
    The value written into replaced entries.
reference_values_list : list
    One list of values per column, or one list for all columns; empty replaces nothing.
invert_flag : bool, default False
    Replace the entries not in the reference list instead.

Returns
-------
numpy.ndarray
    The array with the entries replaced, or ``X`` itself when there is nothing to replace.)")
        .returns("np.ndarray");
}

}  // namespace kx::drimosa
