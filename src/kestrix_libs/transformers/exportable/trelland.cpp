// Trelland: numeric imputer holding one scikit-learn SimpleImputer, which puts
// back, as columns of zeros, the columns that were entirely missing at fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/sklearn_release.hpp"
#include "kx/transformer.hpp"

#include "kx/simd.hpp"

namespace kx::trelland {

using transformer::Frame;

namespace {


// Integer, bool and float16 columns of the missing-column test answered
// without the walk over their cells.
Road g_integer_column("all missing integer");
Road g_half_column("all missing float16");

// np.bool_(value): numpy's own True_ / False_.
py::object numpy_bool(bool value) {
    return py::reinterpret_borrow<py::object>(value ? kept<"numpy", "True_">() : kept<"numpy", "False_">());
}

// v is pandas' NA (pandas imported: nothing else can hold it).
bool is_pandas_na(py::handle v) {
    py::object pd = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas").ptr()));
    if (!pd) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return py::getattr(pd, "NA"_id, py::none()).is(v);
}

// np.isnan(v) is true, without a ufunc call for a plain float or int. pd.NA
// marks what NaN marks, as SimpleImputer reads it (np.isnan answers pd.NA).
bool marker_is_nan(py::handle isnan, py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) return false;
    if (is_pandas_na(v)) return true;
    return truthy(isnan(v));
}

// Markers as doubles when every one is a plain real number that numpy would
// compare with a float cell as this double; nullopt otherwise.
std::optional<std::vector<double>> numeric_markers(const py::list &markers) {
    std::vector<double> out;
    for (py::handle v : markers) {
        if (PyFloat_Check(v.ptr())) {
            out.push_back(PyFloat_AS_DOUBLE(v.ptr()));
        } else if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (overflow || (n == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            out.push_back(static_cast<double>(n));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Every cell is NaN or equal to a marker. Float cells never fail the float
// conversion, so the walk may stop at the first cell that is neither.
template <class T>
bool float_cells_missing(const np::View1D<T> &col, py::ssize_t start, py::ssize_t stop,
                         const std::vector<double> &markers) {
    for (py::ssize_t i = start; i < stop; ++i) {
        double v = static_cast<double>(col[i]);
        if (std::isnan(v)) continue;
        bool hit = false;
        for (double m : markers)
            if (v == m) {
                hit = true;
                break;
            }
        if (!hit) return false;
    }
    return true;
}

// Every element of a double buffer NaN: a contiguous one two vectors at a
// time, every other double by whole vectors. Other strides take the
// portable loop (vector gathers are slow on some CPUs). The elements the
// vector steps passed over: all NaN, or -1 for a step that found a number.
template <class Lv>
py::ssize_t all_nan_lanes(const double *p, py::ssize_t n, bool every_other) {
    using L = typename Lv::template L<double>;
    constexpr py::ssize_t w = static_cast<py::ssize_t>(L::n);
    constexpr unsigned all = (1u << w) - 1, even = 0x55555555u & all;
    const auto nan_bits = [](typename L::V v) { return L::bits(L::unordered(v, v)); };
    py::ssize_t i = 0;
    if (!every_other) {
        for (; i + 2 * w <= n; i += 2 * w)
            if ((nan_bits(L::load(p + i)) & nan_bits(L::load(p + i + w))) != all) return -1;
        return i;
    }
    // The elements' bits of each mask. A step reads one double past its
    // last element: it stops before the last element, so every read lies in
    // the column's span.
    for (; i + 2 * w < n; i += 2 * w) {
        const double *q = p + 2 * i;
        const unsigned m = nan_bits(L::load(q)) & nan_bits(L::load(q + w)) & nan_bits(L::load(q + 2 * w)) &
                           nan_bits(L::load(q + 3 * w));
        if ((m & even) != even) return -1;
    }
    return i;
}

// Nothing on a machine without vector levels: the portable loop runs instead.
std::optional<bool> all_nan(const char *data, py::ssize_t n, py::ssize_t st) {
    constexpr py::ssize_t none = -2;
    const py::ssize_t done = simd::dispatch(
        []<class Lv>(Lv, const double *p, py::ssize_t m, bool every_other) { return all_nan_lanes<Lv>(p, m, every_other); },
        none, reinterpret_cast<const double *>(data), n, st != static_cast<py::ssize_t>(sizeof(double)));
    if (done == none) return std::nullopt;
    if (done < 0) return false;
    for (py::ssize_t i = done; i < n; ++i)
        if (!std::isnan(np::load<double>(data + i * st))) return false;
    return true;
}

template <class T>
bool float_column_all_missing(const py::array &x, const std::vector<double> &markers) {
    np::View1D<T> col(x);
    const py::ssize_t n = col.size();
    // The first cells decide most columns: look at them before anything else.
    const py::ssize_t head = std::min<py::ssize_t>(n, 64);
    if (!float_cells_missing(col, 0, head, markers)) return false;
    if (head == n) return true;
    const py::ssize_t st = x.strides(0);
    if constexpr (std::is_same_v<T, double>)
        if (markers.empty() && np::is_aligned(x) && (st == 8 || st == 16))  // contiguous or every other double
            if (std::optional<bool> found = all_nan(static_cast<const char *>(x.data()) + head * st, n - head, st))
                return *found;
    py::gil_scoped_release release;
    return float_cells_missing(col, head, n, markers);
}

// One cell of the cell-by-cell rule: its float conversion is NaN, or the
// cell itself is among the other markers.
bool cell_missing(py::handle cell, const py::list &std_bad) {
    PyObject *f = PyNumber_Float(cell.ptr());
    if (!f) throw py::error_already_set();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    if (std::isnan(v)) return true;
    py::object hit = module_global("np"_id).attr("isin"_id)(cell, std_bad);
    PyObject *hf = PyNumber_Float(hit.ptr());
    if (!hf) throw py::error_already_set();
    const bool missing = PyFloat_AS_DOUBLE(hf) != 0.0;
    Py_DECREF(hf);
    return missing;
}

// Object columns: a cell that is a float (or numpy float64) is NaN or equal to a marker
// by arithmetic; any other cell takes the cell-by-cell rule. Every cell is
// visited, so a cell that cannot be converted fails the call wherever it stands.
bool object_column_all_missing(const py::array &x, const std::vector<double> &markers, const py::list &std_bad) {
    static PyTypeObject *float64 =
        reinterpret_cast<PyTypeObject *>(py::object(import_kept("numpy").attr("float64"_id)).release().ptr());
    const char *data = static_cast<const char *>(x.data());
    const py::ssize_t n = x.shape(0), st = x.strides(0);
    bool all = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *raw;
        std::memcpy(&raw, data + i * st, sizeof raw);
        if (raw && (PyFloat_CheckExact(raw) || Py_TYPE(raw) == float64)) {
            const double v = PyFloat_AS_DOUBLE(raw);
            if (std::isnan(v)) continue;
            bool hit = false;
            for (double m : markers) hit |= v == m;
            all &= hit;
            continue;
        }
        // Held across the test, which may run Python code.
        py::object cell = py::reinterpret_borrow<py::object>(raw ? raw : Py_None);
        all &= cell_missing(cell, std_bad);
    }
    return all;
}

// float16 bits as the double they stand for (exact: every half is a double).
double half_value(uint16_t h) {
    const int e = h >> 10 & 0x1f, f = h & 0x3ff;
    double v;
    if (e == 0x1f)
        v = f ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else
        v = e ? std::ldexp(1024 + f, e - 25) : std::ldexp(f, -24);
    return h & 0x8000 ? -v : v;
}

bool half_column_all_missing(const py::array &x, const std::vector<double> &markers) {
    const char *data = static_cast<const char *>(x.data());
    const py::ssize_t n = x.shape(0), st = x.strides(0);
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = half_value(np::load<uint16_t>(data + i * st));
        if (std::isnan(v)) continue;
        if (std::find(markers.begin(), markers.end(), v) == markers.end()) return false;
    }
    return true;
}

// numpy's isin compares a cell with a marker in a type its promotion rules
// choose, which may round the marker to the cell's float type; a marker
// that type holds exactly compares the same in any of them.
bool exact_in_half(double m) {
    if (m == 0 || std::isinf(m)) return true;
    if (!(std::fabs(m) <= 65504)) return false;
    int ex;
    const double f = std::frexp(m, &ex);
    const int bits = ex >= -13 ? 11 : 24 + ex;  // significant bits there, subnormals included
    const double scaled = std::ldexp(f, bits);
    return bits > 0 && scaled == std::floor(scaled);
}

template <class T>
bool exact_in(double m) {
    if constexpr (std::is_same_v<T, float>) {
        if (std::isfinite(m) && std::fabs(m) > std::numeric_limits<float>::max()) return false;
        return static_cast<double>(static_cast<float>(m)) == m;
    } else {
        return true;
    }
}

// Integer and bool cells are never NaN and always convert: with no other
// marker no cell is missing. With fewer than ten others numpy's isin takes
// the same method for one cell as for the column (a loop of comparisons in
// the types the cell's dtype meets), so one call over the column answers.
std::optional<py::object> integer_column_all_missing(const py::array &x, const py::list &std_bad) {
    if (std_bad.empty()) return numpy_bool(x.shape(0) == 0);
    if (std_bad.size() >= 10) return std::nullopt;
    return module_global("np"_id).attr("isin"_id)(x, std_bad).attr("all"_id)();
}

std::optional<py::object> native_all_missing(py::handle x, const py::list &std_bad) {
    auto gated = np::gate<np::Any>(x, 1);  // any dtype: the kind picks the walk below
    if (!gated) return std::nullopt;
    py::array arr = *gated;
    auto markers = numeric_markers(std_bad);
    if (!markers) return std::nullopt;
    const char kind = np::kind(arr);
    if (kind == 'O') return numpy_bool(object_column_all_missing(arr, *markers, std_bad));
    if (kind == 'i' || kind == 'u' || kind == 'b') return g_integer_column.if_taken(integer_column_all_missing(arr, std_bad));
    if (kind == 'f' && arr.itemsize() == 2 && np::is_native_byte_order(arr)) {
        if (!std::all_of(markers->begin(), markers->end(), exact_in_half)) return std::nullopt;
        g_half_column.taken();
        return numpy_bool(half_column_all_missing(arr, *markers));
    }
    auto floats = np::dispatch<np::Floats>(arr, [&]<class T>(std::type_identity<T>) -> std::optional<bool> {
        if (!std::all_of(markers->begin(), markers->end(), exact_in<T>)) return std::nullopt;
        return float_column_all_missing<T>(arr, *markers);
    });
    if (!floats || !*floats) return std::nullopt;
    return numpy_bool(**floats);
}

// The cell-by-cell rule for any other column. Every cell is looked at, so a
// cell that cannot be converted fails the call wherever it stands.
bool generic_all_missing(py::handle x, const py::list &std_bad) {
    bool all = true;
    for (py::handle cell : x) all &= cell_missing(cell, std_bad);
    return all;
}

py::object is_all_missing(py::handle x, py::object bad_vals) {
    py::object numpy = module_global("np"_id);
    // A plain float or int is no Iterable: no need to ask the ABC.
    const bool scalar = PyFloat_CheckExact(bad_vals.ptr()) || PyLong_CheckExact(bad_vals.ptr());
    if (scalar || !isinstance_of(bad_vals, module_global("Iterable"_id))) {
        py::list wrapped;
        wrapped.append(bad_vals);
        bad_vals = wrapped;
    }
    py::list std_bad;
    py::object isnan = numpy.attr("isnan"_id);
    for (py::handle v : bad_vals)
        if (!marker_is_nan(isnan, v)) std_bad.append(v);
    size_t n_bad = py::len(bad_vals);
    py_assert(n_bad <= std_bad.size() + 1);
    if (n_bad == std_bad.size()) return numpy.attr("isin"_id)(x, std_bad).attr("all"_id)();
    if (auto native = native_all_missing(x, std_bad)) return std::move(*native);
    return numpy_bool(generic_all_missing(x, std_bad));
}

transformer::Inner imputer_of(py::handle self) {
    py::dict kw;
    kw["strategy"] = self.attr("strategy"_id);
    kw["missing_values"] = self.attr("missing_values"_id);
    sklearn_release::keep_empty_as_before(kw);  // "constant" fills the columns all missing at fit
    return {module_global("SimpleImputer"_id), kw};
}

bool not_constant(py::handle strategy) {
    return truthy(rich_compare(strategy, py::str("constant"), Py_NE));
}

// The module's is_all_missing as it was defined (kept at import).
AttrSnapshot *g_own_test = nullptr;
Road g_one_walk("bad columns in one walk");

// For a float X and the NaN marker, is_all_missing of each column asks only
// whether every cell is NaN: the columns that are, in one walk over X.
std::optional<py::list> nan_columns(py::handle X, py::handle marker) {
    if (!g_own_test || !g_own_test->intact()) return std::nullopt;
    if (!PyFloat_CheckExact(marker.ptr()) || !std::isnan(PyFloat_AS_DOUBLE(marker.ptr()))) return std::nullopt;
    return np::gate_visit<np::Floats, 2>(X, [&]<class T>(np::View2D<T> v) {
        py::list bad;
        for (py::ssize_t c = 0; c < v.cols(); ++c) {
            py::ssize_t r = 0;
            while (r < v.rows() && std::isnan(v(r, c))) ++r;
            if (r == v.rows()) bad.append(py::int_(c));
        }
        return bad;
    });
}

void record_bad_columns(py::handle self, py::handle X) {
    if (auto bad = g_one_walk.if_taken(nan_columns(X, self.attr("missing_values"_id)))) {
        self.attr("bad_columns"_id) = *bad;
        return;
    }
    // The walk reads one dense column at a time: older scipy.sparse refused
    // such a slice, newer gives a sparse one, and the walk would run on it.
    // The failure is the walk's; the call names X and the fix.
    // (asked of scipy only once imported: nothing else can be sparse)
    py::object sparse = steal(PyImport_GetModule(py::str("scipy.sparse").ptr()));
    if (!sparse && PyErr_Occurred()) throw py::error_already_set();
    if (sparse && truthy(sparse.attr("issparse"_id)(X)))
        raise(PyExc_TypeError, "the column walk reads dense columns, which a scipy.sparse " +
                                   std::string(Py_TYPE(X.ptr())->tp_name) + " does not hold");
    py::object test = module_global("is_all_missing"_id);
    Py_ssize_t n_cols = args::shape_entry(X, 1, {"Trelland.fit"});
    py::list bad;
    for (Py_ssize_t c = 0; c < n_cols; ++c) {
        py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)];
        if (truthy(test(column, self.attr("missing_values"_id)))) bad.append(c);
    }
    bad.attr("sort"_id)();
    self.attr("bad_columns"_id) = bad;
}

// The float copy only protects X from the imputer. A plain float64 array given
// to a SimpleImputer that copies its input itself needs no copy of ours.
bool imputer_copies_float64(py::handle imputer, py::handle X) {
    if (!np::gate<np::Types<double>>(X, np::any_ndim)) return false;
    if (!py::type::handle_of(imputer).is(module_global("SimpleImputer"_id))) return false;
    return truthy(imputer.attr("copy"_id));
}

// A SimpleImputer that averages converts an integer or bool array to float64
// itself (its input check asks for a float type), into a new array: the
// same values our copy would hold, made once.
bool imputer_converts_to_float64(py::handle imputer, py::handle X) {
    const auto a = np::gate<np::Any>(X, np::any_ndim);  // any shape, width and byte order: only the kind counts
    if (!a) return false;
    const char kind = np::kind(*a);
    if (kind != 'i' && kind != 'u' && kind != 'b') return false;
    if (!py::type::handle_of(imputer).is(module_global("SimpleImputer"_id))) return false;
    py::object strategy = imputer.attr("strategy"_id);
    return PyUnicode_CheckExact(strategy.ptr()) && (equals(strategy, "mean") || equals(strategy, "median"));
}

Road g_half_widened("float16 widened");

// numpy's own float64 value of every float16 bit pattern (NaN payloads
// included), computed once by numpy: a lookup gives astype's bits.
const double *half_to_double() {
    static const double *table = [] {
        py::handle numpy = import_kept("numpy");
        py::object bits = numpy.attr("arange"_id)(65536, py::arg("dtype") = numpy.attr("uint16"_id));
        auto wide = py::array_t<double, py::array::c_style>(
            bits.attr("view"_id)(numpy.attr("float16"_id)).attr("astype"_id)(numpy.attr("float64"_id)));
        auto *t = new double[65536];
        std::memcpy(t, wide.data(), sizeof(double) * 65536);
        return t;
    }();
    return table;
}

// X.astype(np.float64) of a C-ordered native float16 array: the same new
// C-ordered array, filled from the table.
std::optional<py::object> widened_half(py::handle X) {
    const auto gated = np::gate<np::Any>(X, np::any_ndim);  // any shape; float16 is tested below
    if (!gated) return std::nullopt;
    const py::array &a = *gated;
    if (np::kind(a) != 'f' || a.itemsize() != 2 || !np::is_native_byte_order(a) ||
        !(a.flags() & py::array::c_style))
        return std::nullopt;
    // Everything read off X before the allocations, which may run a collection.
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    const char *src = static_cast<const char *>(a.data());
    const py::ssize_t n = a.size();
    const double *table = half_to_double();
    py::array_t<double, py::array::c_style> out(shape);
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) dst[i] = table[np::load<uint16_t>(src + 2 * i)];
    }
    g_half_widened.taken();
    return out;
}

// The module's SimpleImputer and its transform as kept at import, and the
// function scikit-learn's output wrapper holds there: a replaced one keeps
// its say.
AttrSnapshot *g_imputer = nullptr;
py::object *g_imputer_fn = nullptr;
Road g_native_fill("native fill");

// The fill of each column as the imputer's own transform writes it: its
// transform of one row of NaN, the statistics cast as that release casts
// them (a float16 fit fills float16 values on newer releases); nothing
// unless every column is filled with a number.
std::optional<std::vector<double>> fills_of(py::handle imputer, py::handle fn, py::ssize_t m) {
    py::handle numpy = import_kept("numpy");
    py::object row = numpy.attr("full"_id)(py::make_tuple(1, m), std::numeric_limits<double>::quiet_NaN());
    PyObject *args[] = {imputer.ptr(), row.ptr()};
    py::object got = steal(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
    const auto filled = np::gate_view<double, 2>(got);
    if (!filled || filled->rows() != 1 || filled->cols() != m) return std::nullopt;
    std::vector<double> fill(static_cast<size_t>(m));
    for (py::ssize_t j = 0; j < m; ++j)
        if (std::isnan(fill[j] = (*filled)(0, j))) return std::nullopt;
    return fill;
}

// The inner transform's answer, in one pass over X, where the imputer is the
// module's own SimpleImputer running its own transform with the NaN marker,
// no indicator, fitted on an array with every column kept (every statistic a
// number): X as float64 (the array the imputer makes of what Trelland hands
// it) with each NaN cell its column's fill. The imputer's transform widens X,
// masks its NaN cells and writes the fills there, a pass each. X an exact
// C-ordered array of a non-bool number type or float16 in native byte
// order; one with an infinity goes the imputer's way, which refuses it.
std::optional<py::object> native_fill(py::handle self, py::handle imputer, py::handle fn, py::handle X) {
    if (!g_imputer || !g_imputer->intact() || !py::type::handle_of(imputer).is(g_imputer->kept(0)) ||
        !g_imputer_fn || !fn.is(*g_imputer_fn))
        return std::nullopt;
    py::object bad = optional_attr(self, "bad_columns"_id);
    if (!bad || !PyList_CheckExact(bad.ptr()) || PyList_GET_SIZE(bad.ptr()) != 0) return std::nullopt;
    py::object marker = imputer.attr("missing_values"_id);
    if (!PyFloat_CheckExact(marker.ptr()) || !std::isnan(PyFloat_AS_DOUBLE(marker.ptr()))) return std::nullopt;
    // (feature names: a frame at fit, whose names an array lacks, warns)
    if (py::object(imputer.attr("add_indicator"_id)).ptr() != Py_False || optional_attr(imputer, "feature_names_in_"_id))
        return std::nullopt;
    py::object stats = optional_attr(imputer, "statistics_"_id), width = optional_attr(imputer, "n_features_in_"_id);
    if (!stats || !width || !PyLong_CheckExact(width.ptr())) return std::nullopt;
    const auto fitted = np::gate<np::Any>(stats, 1);  // float64, or float16 and float32 from such a fit
    const auto gated = np::gate<np::Any, np::Order::c>(X, 2);
    if (!fitted || !gated || np::kind(*fitted) != 'f' || !np::is_native_byte_order(*fitted)) return std::nullopt;
    const py::ssize_t n = gated->shape(0), m = gated->shape(1);
    if (n == 0 || m == 0 || fitted->shape(0) != m || PyLong_AsSsize_t(width.ptr()) != m) return std::nullopt;
    for (py::ssize_t j = 0; j < m; ++j) {
        const char *p = static_cast<const char *>(fitted->data()) + j * fitted->strides(0);
        const size_t size = static_cast<size_t>(fitted->itemsize());
        const bool missing = size == 8   ? std::isnan(np::load<double>(p))
                             : size == 4 ? std::isnan(np::load<float>(p))
                                         : (np::load<uint16_t>(p) & 0x7FFF) > 0x7C00;
        if (missing || (size != 8 && size != 4 && size != 2)) return std::nullopt;  // a column the imputer leaves out, and warns of
    }
    auto is_half = [](const py::array &a) {
        return np::kind(a) == 'f' && a.itemsize() == 2 && np::is_native_byte_order(a);
    };
    const bool half = is_half(*gated);
    const np::Elem e = np::elem(*gated);
    // (a bool cell may hold any byte, which numpy reads as true: left to it)
    if (!half && !np::SetOf<np::NonBool>::has(e)) return std::nullopt;
    auto fill = fills_of(imputer, fn, m);
    if (!fill) return std::nullopt;
    const double *halves = half_to_double();  // made under the GIL
    py::array_t<double, py::array::c_style> out({n, m});
    double *dst = out.mutable_data();
    // The imputer's transform and the allocation may run Python code (a
    // collection's callback may reshape X in place): X is taken again after
    // them, and what the pass reads comes from that look.
    const auto now = np::gate<np::Any, np::Order::c>(X, 2);
    if (!now || now->shape(0) != n || now->shape(1) != m || is_half(*now) != half || np::elem(*now) != e)
        return std::nullopt;
    const char *src = static_cast<const char *>(now->data());
    const double *f = fill->data();
    bool finite = true;
    // Each cell as the float64 the imputer's input check makes of it (a
    // float16 one through numpy's own values).
    auto run = [&]<class T, bool Half>() {
        py::gil_scoped_release release;
        const auto *cells = reinterpret_cast<const T *>(src);
        bool inf = false;
        for (py::ssize_t i = 0; i < n; ++i) {
            const T *row = cells + i * m;
            double *o = dst + i * m;
            for (py::ssize_t j = 0; j < m; ++j) {
                double v;
                if constexpr (Half)
                    v = halves[row[j]];
                else
                    v = static_cast<double>(row[j]);
                if constexpr (Half || std::is_floating_point_v<T>) {
                    inf |= std::isinf(v);
                    o[j] = v != v ? f[j] : v;
                } else {
                    o[j] = v;
                }
            }
        }
        finite = !inf;
    };
    if (half)
        run.template operator()<uint16_t, true>();
    else
        np::dispatch<np::NonBool>(e, [&]<class T>(std::type_identity<T>) { run.template operator()<T, false>(); });
    if (!finite) return std::nullopt;
    return py::object(std::move(out));
}

py::object impute(py::handle self, py::handle X) {
    py::object numpy = module_global("np"_id);
    py::object imputer = self.attr("imputer"_id);
    auto input = [&] {
        if (imputer_copies_float64(imputer, X) || imputer_converts_to_float64(imputer, X))
            return py::reinterpret_borrow<py::object>(X);
        if (auto wide = widened_half(X)) return std::move(*wide);
        return py::object(X.attr("astype"_id)(numpy.attr("float64"_id)));
    };
    py::object Y = transformer::inner_transform(imputer, input, [&](py::handle fn) {
        return g_native_fill.if_taken(native_fill(self, imputer, fn, X));
    });
    if (!not_constant(self.attr("strategy"_id))) return Y;
    py::list positions;
    Py_ssize_t k = 0;
    for (py::handle b : self.attr("bad_columns"_id)) {
        PyObject *p = PyNumber_Subtract(b.ptr(), py::int_(k++).ptr());
        if (!p) throw py::error_already_set();
        positions.append(py::reinterpret_steal<py::object>(p));
    }
    // Inserting nothing only copies the imputer's fresh array: skip it there.
    if (positions.empty() && py::isinstance<py::array>(Y)) return Y;
    return numpy.attr("insert"_id)(Y, positions, 0, py::arg("axis") = 1);
}

// The constructor drops its extra keywords: each one is named in a warning,
// so a misspelt option or an imputer setting does not pass unnoticed.
void warn_dropped(const py::dict &kwargs) {
    if (kwargs.empty()) return;
    py::object imputer_params = module_global("SimpleImputer"_id).attr("_get_param_names"_id)();
    for (auto item : kwargs) {
        std::string shown = str(item.first) + "=" + args::shown(item.second);
        if (contains(imputer_params, item.first))
            args::warn("Trelland: keyword argument " + shown +
                       " is ignored: Trelland hands only strategy and missing_values to its SimpleImputer, which "
                       "keeps its default " +
                       str(item.first));
        else
            args::warn("Trelland: keyword argument " + shown +
                       " is ignored: Trelland has no such option (its options are strategy, missing_values, "
                       "activate_flag)");
    }
}

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m, {.sklearn = {{"sklearn.impute", "SimpleImputer"}}, .settings = {}});
    kx::imports(m, "import numpy as np");

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Trelland", .switch_attr = "activate_flag", .assert_in_transform = true,
                                .numeric_cells = true});

    ClassBuilder c(m, "Trelland", transformer::bases(m));
    c.doc(shared_doc(R"(
    This is a wrapper for numerical imputer

    Parameters
    ----------
    strategy : str
        The inner ``SimpleImputer``'s strategy: "mean", "median", "most_frequent" or
        "constant" (which fills 0).
    missing_values : int, float, str, np.nan or None
        The value that marks a missing entry.
    activate_flag : bool, default=True
        When false, ``fit`` only records the feature count and ``transform`` returns
        ``X`` unchanged.
    **kwargs
        Not used: each one is named in a UserWarning.

    Attributes
    ----------
    imputer : SimpleImputer
        The inner imputer, built by the constructor and fitted by ``fit``.
    bad_columns : list of int
        The columns in which every value was missing at ``fit`` (set unless ``strategy``
        is "constant"); ``transform`` fills them with 0.
    %(fitted_width_notes)s
    )"));
    c.method("__init__", {"self", "strategy", "missing_values", "activate_flag"_p = true, "**kwargs"},
             [](py::handle self, py::handle strategy, py::handle missing_values, py::handle activate_flag,
                   py::dict kwargs) {
                 self.attr("strategy"_id) = strategy;
                 self.attr("missing_values"_id) = missing_values;
                 self.attr("activate_flag"_id) = activate_flag;
                 transformer::build_inner(self, "imputer"_id, imputer_of(self));
                 warn_dropped(kwargs);
             });
    c.method("fit", {"self", "X", "y"_p = py::none()}, [frame](py::handle self, py::handle X, py::handle y) {
        // The column walk needs rows and columns; the imputer checks X itself.
        if (frame->switched_on(self) && not_constant(self.attr("strategy"_id)))
            args::require_ndim(X, 2, {"Trelland.fit"});
        // A text marker fails deep in the column walk or the imputer: the
        // failure is explained by it (the frame explains None and pd.NA cells).
        py::object marker = self.attr("missing_values"_id);
        return args::with_cells_explained(X, {"Trelland.fit"}, {.none = false, .na = false, .marker = marker}, [&] {
            return frame->fit(self, X, [&] {
                if (not_constant(self.attr("strategy"_id))) record_bad_columns(self, X);
                transformer::refit_inner(self, "imputer"_id, imputer_of(self), X, y);
            });
        });
    }).doc(R"(Fit the inner SimpleImputer on ``X``; returns self.

Unless ``strategy`` is "constant", also records in ``bad_columns`` the columns in which
every value is missing. Does nothing but record the feature count while ``activate_flag`` is false.)");
    c.method("transform", {"self", "X"}, [frame](py::handle self, py::handle X) {
        py::object marker = self.attr("missing_values"_id);
        return args::with_cells_explained(X, {"Trelland.transform"}, {.none = false, .na = false, .marker = marker}, [&] {
            return frame->transform(
                self, X, [&] { return impute(self, X); },
                [](py::handle X, py::handle Y) {
                    if (asserts_enabled()) py_assert(truthy(rich_compare(X.attr("shape"_id), Y.attr("shape"_id), Py_EQ)));
                });
        });
    }).doc(shared_doc(R"(Impute ``X`` as float64 with the fitted imputer.

Columns recorded in ``bad_columns`` (which the imputer drops) come back filled with 0.
Returns ``X`` unchanged while ``activate_flag`` is false.

%(feature_count_raises)s)"));
    transformer::def_direct_fit_transform(c.finish());

    kx::imports(m, "from collections.abc import Iterable");
    def(m, "is_all_missing", {"x", "bad_vals"}, is_all_missing)
        .doc("Whether every value of the column ``x`` is one of ``bad_vals`` (a value or an iterable; NaN matches).");
    g_own_test = new AttrSnapshot;
    g_own_test->keep(m, "is_all_missing"_id);
    g_imputer = new AttrSnapshot;
    g_imputer->keep(m, "SimpleImputer"_id);
    g_imputer->keep(g_imputer->kept(0), "transform"_id);
    if (PyObject *fn = transformer::wrapped_transform_of(g_imputer->kept(1)))
        g_imputer_fn = new py::object(py::reinterpret_borrow<py::object>(fn));
}

}  // namespace kx::trelland

KX_MODULE(trelland, m) {
    kx::trelland::init(m);
}
