// Kernels of the package's custom ONNX operators, registered with the
// custom-operator runtime while the module body runs.
//
// The runtime calls a kernel through the interpreter and terminates the
// process when one raises, so every kernel catches everything, logs it on
// "kestrix_libs" and answers with a result of its declared type and shape:
// NaN for numbers, the input unchanged for texts.
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::splenvar {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

py::object as_array(py::handle x) {
    return module_global("np").attr("asarray")(x);
}

void log_failure(const char *kernel, py::error_already_set &e) {
    Logger log;
    log.error(py::str("{}: kernel failed, returning a neutral result: {!r}").format(py::str(kernel), e.value()),
              e.value());
}

void log_failure(const char *kernel, const char *what) {
    Logger log;
    log.error(std::string(kernel) + ": kernel failed, returning a neutral result: " + what);
}

// Runs the kernel's work; on any failure logs it and returns fallback().
template <class Work, class Fallback>
py::object guarded(const char *kernel, Work work, Fallback fallback) {
    try {
        return work();
    } catch (py::error_already_set &e) {
        try {
            log_failure(kernel, e);
        } catch (...) {
            PyErr_Clear();
        }
    } catch (const std::exception &e) {
        try {
            log_failure(kernel, e.what());
        } catch (...) {
            PyErr_Clear();
        }
    } catch (...) {
        PyErr_Clear();
    }
    try {
        return fallback();
    } catch (py::error_already_set &) {
        // Nothing sensible is left: an empty result still keeps the process alive.
        return py::array(py::dtype("float64"), std::vector<py::ssize_t>{0});
    }
}

// The shape of x as a tuple, () when it has none.
py::tuple shape_of(py::handle x) {
    if (py::hasattr(x, "shape")) return py::tuple(x.attr("shape"));
    return py::tuple(as_array(x).attr("shape"));
}

py::object nan_array(py::object shape, py::object dtype) {
    return module_global("np").attr("full")(shape, module_global("np").attr("nan"), py::arg("dtype") = dtype);
}

py::ssize_t columns_of(py::handle X) {
    py::tuple s = shape_of(X);
    if (s.size() < 2) raise(PyExc_IndexError, "tuple index out of range");
    return py::cast<py::ssize_t>(s[1]);
}

// X[:, j]
py::object column(py::handle X, py::ssize_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

void set_column(py::handle Y, py::ssize_t j, py::handle values) {
    Y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))] = values;
}

// A marker tensor as a list: membership of a text in a list is a string
// comparison, in an array a whole-array comparison per entry.
py::object marker_list(py::handle markers) {
    if (py::isinstance<py::array>(markers)) return markers.attr("tolist")();
    return py::reinterpret_borrow<py::object>(markers);
}

// list(x): the items of a tensor, as the interpreter's list() gives them.
py::list as_list(py::handle x) {
    return py::reinterpret_steal<py::list>(steal(PySequence_List(x.ptr())).release());
}

// Boolean attribute: any non-empty text is true; absent means `absent`.
bool flag_attribute(const py::dict &kw, const char *name, bool absent) {
    if (!kw.contains(name)) return absent;
    return truthy(kw[name]);
}

// ---------------------------------------------------------------------------
// Column kernels over the array kernels of drimosa
// ---------------------------------------------------------------------------

py::object remove_whitespaces(py::handle X, py::handle misslist) {
    return guarded(
        "op_remove_whitespaces",
        [&] {
            py::ssize_t C = columns_of(X);
            py::object Y = X.attr("copy")();
            py::object compress = module_global("compress_str_column");
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, compress(column(X, j), misslist, "string"));
            return Y;
        },
        [&] { return py::reinterpret_borrow<py::object>(X); });
}

py::object compress_to_hash(py::handle X, py::handle misslist) {
    return guarded(
        "op_compress_to_hash",
        [&] {
            py::ssize_t C = columns_of(X);
            py::object Y = module_global("np").attr("empty")(shape_of(X), py::arg("dtype") = "float64");
            py::object compress = module_global("compress_str_column");
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, compress(column(X, j), misslist, "hash"));
            return Y;
        },
        [&] { return nan_array(shape_of(X), py::str("float64")); });
}

// The markers when every one is a str: membership is then plain text equality.
std::optional<std::vector<std::string>> text_markers(py::handle markers) {
    std::vector<std::string> out;
    for (py::handle m : markers) {
        if (!PyUnicode_CheckExact(m.ptr())) return std::nullopt;
        Py_ssize_t n;
        const char *u = PyUnicode_AsUTF8AndSize(m.ptr(), &n);
        if (!u) {
            PyErr_Clear();
            return std::nullopt;
        }
        out.emplace_back(u, static_cast<size_t>(n));
    }
    return out;
}

// float(s) for a plain decimal text ([+-]digits[.digits][e[+-]digits]);
// nullopt when the text needs the interpreter's full parser (blanks,
// underscores, words) or is no number at all.
std::optional<double> plain_decimal(std::string_view t) {
    if (t.empty() || t.size() > 64) return std::nullopt;
    for (char ch : t)
        if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-'))
            return std::nullopt;
    std::string_view body = t;
    if (body[0] == '+') {
        body.remove_prefix(1);
        if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) return std::nullopt;  // the interpreter decides overflow
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return v;
}

// numpy_trumvel over a [N, C] object array of str, written straight into the
// float32 result. Nothing when an entry is no exact str (the caller then takes
// the general road). Same answers: a listed text is NaN, else float(text) or NaN.
// Y is asked of np.empty with the shape of the buffer read, and checked.
std::optional<py::object> trumvel_texts(const py::array &arr, const std::vector<std::string> &markers) {
    if (arr.ndim() != 2 || arr.dtype().kind() != 'O') return std::nullopt;
    py::array out = np::new_buffer(module_global("np").attr("empty"), np::dims(arr), py::str("float32"), "op_trumvel");
    // Sizes from the array read, after np.empty ran (it may be anything).
    py::ssize_t N = arr.shape(0), C = arr.shape(1);
    if (out.shape(0) != N || out.shape(1) != C) raise_value_error("op_trumvel: the input changed shape");
    auto *o = static_cast<float *>(out.mutable_data());
    const np::View2D<PyObject *> cells(arr);
    for (py::ssize_t i = 0; i < N; ++i)
        for (py::ssize_t j = 0; j < C; ++j)
            if (!PyUnicode_CheckExact(cells(i, j))) return std::nullopt;
    for (py::ssize_t i = 0; i < N; ++i) {
        for (py::ssize_t j = 0; j < C; ++j) {
            // Held: the float conversion below may run Python code.
            py::object held = py::reinterpret_borrow<py::object>(cells(i, j));
            PyObject *s = held.ptr();
            Py_ssize_t n;
            const char *u = PyUnicode_AsUTF8AndSize(s, &n);
            double v = nan_value;
            if (!u) {
                PyErr_Clear();  // a lone surrogate: no marker, no number
            } else {
                std::string_view t(u, static_cast<size_t>(n));
                bool listed = std::find(markers.begin(), markers.end(), t) != markers.end();
                if (!listed) {
                    if (auto d = plain_decimal(t)) {
                        v = *d;
                    } else if (PyObject *f = PyFloat_FromString(s)) {
                        v = PyFloat_AS_DOUBLE(f);
                        Py_DECREF(f);
                    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                        PyErr_Clear();
                    } else {
                        throw py::error_already_set();
                    }
                }
            }
            o[i * C + j] = static_cast<float>(v);
        }
    }
    return py::object(out);
}

py::object trumvel(py::handle X, py::handle markers) {
    return guarded(
        "op_trumvel",
        [&] {
            py::ssize_t C = columns_of(X);
            // Exactly an ndarray: a subclass's shape may not be its buffer's.
            if (np::is_exact_ndarray(X) && py::isinstance<py::array>(markers)) {
                if (auto listed = text_markers(markers)) {
                    if (auto Y = trumvel_texts(py::reinterpret_borrow<py::array>(X), *listed)) return *Y;
                }
            }
            py::object Y = module_global("np").attr("empty")(shape_of(X), py::arg("dtype") = "float32");
            py::object convert = module_global("numpy_trumvel");
            py::object listed = marker_list(markers);
            for (py::ssize_t j = 0; j < C; ++j) set_column(Y, j, convert(column(X, j), listed));
            return Y;
        },
        [&] { return nan_array(shape_of(X), py::str("float32")); });
}

py::object replace_values(py::handle X, py::handle reference, const py::dict &kw) {
    return guarded(
        "op_replace_missing_values_num",
        [&] {
            bool invert = flag_attribute(kw, "invert_flag", false);
            py::object filling = kw.contains("filling_values") ? py::object(kw["filling_values"]) : module_global("np").attr("nan");
            py::object res = module_global("numpy_replace_values")(
                X, py::arg("filling_values") = filling, py::arg("reference_values_list") = as_list(reference),
                py::arg("invert_flag") = invert);
            // The operator's output is float: the general-element result is cast.
            return module_global("np").attr("asarray")(res, py::arg("dtype") = "float32");
        },
        [&] { return nan_array(shape_of(X), py::str("float32")); });
}

py::object permute(py::handle X, py::handle permutation, const py::dict &kw) {
    return guarded(
        "op_permute_array_num",
        [&] {
            py::object axis = kw.contains("axis") ? py::object(kw["axis"]) : py::object(py::int_(0));
            return module_global("swenthal")(X, py::arg("permutation_indices") = as_list(permutation),
                                             py::arg("axis") = axis);
        },
        [&] {
            py::object dtype = py::hasattr(X, "dtype") ? py::object(X.attr("dtype")) : py::object(py::str("float32"));
            return nan_array(shape_of(X), dtype);
        });
}

// ---------------------------------------------------------------------------
// Date features
// ---------------------------------------------------------------------------

const char *const supported_options[] = {
    "Datetime",  "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year",  "Month", "Week",
    "DayOfYear", "DayOfMonth",           "DayOfWeek",       "Hour",      "Minute",         "Second"};

// How many feature kinds the date function selects from `options`.
// The options as a list of their texts, when membership in the list answers
// as membership in `options` does (a flat array of str); else `options`.
py::object membership_view(py::handle options) {
    if (!np::is_exact_ndarray(options)) return py::reinterpret_borrow<py::object>(options);
    auto a = py::reinterpret_borrow<py::array>(options);
    if (a.ndim() != 1 || np::kind(a) != 'O') return py::reinterpret_borrow<py::object>(options);
    np::View1D<PyObject *> v(a);
    py::list out;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        PyObject *o = v[i];
        if (!o || !PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(options);
        out.append(py::handle(o));
    }
    return std::move(out);
}

py::ssize_t selected_option_count(py::handle options_in, bool one_timestamp) {
    py::object options = membership_view(options_in);
    if (contains(options, py::str("all"))) return one_timestamp ? 10 : 14;
    py::ssize_t n = 0;
    for (const char *o : supported_options) n += contains(options, py::str(o)) ? 1 : 0;
    return n;
}

py::object date_function() {
    return module_global("apply_date_aggregations");
}

// Null entries become NaN, then each column is read as float64; a column
// that does not read as numbers becomes NaN rather than failing the whole node.
py::object features_as_doubles(py::handle y, py::ssize_t rows, py::ssize_t cols) {
    py::object arr = as_array(y);
    py::object pd = module_global("pd");
    py::object out = nan_array(py::make_tuple(rows, cols), py::str("float64"));
    if (cols == 0) return out;
    if (py::cast<py::ssize_t>(arr.attr("ndim")) == 1) arr = arr.attr("reshape")(rows, -1);
    // Numbers and NaN only: one cast does it.
    try {
        return arr.attr("astype")("float64");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object col = column(arr, j);
        try {
            py::object nulls = pd.attr("isnull")(col);
            py::object values = module_global("np").attr("where")(nulls, module_global("np").attr("nan"), col);
            set_column(out, j, values.attr("astype")("float64"));
        } catch (py::error_already_set &e) {
            log_failure("op_apply_date_aggregations", e);
        }
    }
    return out;
}

struct DateCall {
    py::ssize_t rows = 0, columns = 0, kinds = 0;  // kinds: selected feature kinds per column
    py::object options;
    bool one_timestamp = true, float32_processing = true;
};

// The date function on `X` (every column a date column); its features as
// float64 [rows, width], or an error when its result has another shape.
py::object date_features(const DateCall &call, py::handle X, py::ssize_t width) {
    py::list indices;
    for (py::ssize_t j = 0; j < columns_of(X); ++j) indices.append(j);
    py::object res = date_function()(py::arg("X") = X, py::arg("date_column_indices") = indices,
                                     py::arg("options") = call.options, py::arg("delete_source_columns") = true,
                                     py::arg("one_timestamp_type_flag") = call.one_timestamp,
                                     py::arg("float32_processing_flag") = call.float32_processing);
    py::tuple pair = py::tuple(res);
    if (pair.size() != 2) raise_value_error("the date function did not return a pair");
    py::object y = as_array(pair[0]);
    py::tuple ys = py::tuple(y.attr("shape"));
    py::ssize_t got = ys.size() >= 2 ? py::cast<py::ssize_t>(ys[1]) : (ys.size() == 1 ? 1 : 0);
    if (ys.size() < 1 || py::cast<py::ssize_t>(ys[0]) != call.rows || got != width)
        raise_value_error("the date features have shape " + kx::repr(ys) + ", expected (" + std::to_string(call.rows) +
                          ", " + std::to_string(width) + ")");
    return features_as_doubles(y, call.rows, width);
}

// One column whose texts the date function refused (a text that is no date,
// formats mixed in one column): each text is parsed on its own, and what
// does not parse is missing.
py::object parsed_one_by_one(py::handle X, py::ssize_t j) {
    py::object pd = module_global("pd");
    py::object parsed = pd.attr("to_datetime")(pd.attr("Series")(column(X, j)), py::arg("errors") = "coerce",
                                               py::arg("format") = "mixed");
    py::object values = parsed.attr("astype")("object").attr("where")(parsed.attr("notna")(), py::none());
    return values.attr("to_numpy")().attr("reshape")(-1, 1);
}

// Column by column, after the whole call failed: a column that still fails
// keeps NaN features, the others get theirs.
py::object date_features_by_column(const DateCall &call, py::handle X) {
    py::object out = nan_array(py::make_tuple(call.rows, call.columns * call.kinds), py::str("float64"));
    for (py::ssize_t j = 0; j < call.columns; ++j) {
        py::object y;
        py::list one;
        one.append(j);
        py::object single = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), one)];
        try {
            y = date_features(call, single, call.kinds);
        } catch (py::error_already_set &) {
            try {
                y = date_features(call, parsed_one_by_one(X, j), call.kinds);
            } catch (py::error_already_set &e) {
                log_failure("op_apply_date_aggregations", e);
                continue;
            }
        }
        for (py::ssize_t k = 0; k < call.kinds; ++k) set_column(out, k * call.columns + j, column(y, k));
    }
    return out;
}

PyObject *g_apply_date_aggregations = nullptr;  // the date function imported at load, kept for the process

// The date function's features straight as float64, when the function is the
// one imported and its own module finds the call plain enough (see crispel).
py::object native_date_features(const DateCall &call, py::handle X) {
    if (date_function().ptr() != g_apply_date_aggregations) return py::object();
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    const char *key = "kestrix_libs.crispel.date_features_float64";
    PyObject *entry = shared ? PyDict_GetItemString(shared, key) : nullptr;
    if (!entry || !PyCapsule_IsValid(entry, key)) return py::object();
    using Features = PyObject *(*)(PyObject *, PyObject *, int, int);
    auto fn = reinterpret_cast<Features>(PyCapsule_GetPointer(entry, key));
    PyObject *out = fn(X.ptr(), call.options.ptr(), call.one_timestamp ? 1 : 0, call.float32_processing ? 1 : 0);
    if (!out && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// X with every cell equal to one of the markers set to None, as the date
// transformer's own transform does before it reads the dates.
py::object without_markers(py::handle X, py::handle markers) {
    py::list listed = as_list(markers);
    if (listed.empty()) return py::reinterpret_borrow<py::object>(X);
    py::object arr = module_global("np").attr("array")(X, py::arg("dtype") = builtin("object"));
    arr[module_global("np").attr("isin")(arr, module_global("np").attr("array")(listed, py::arg("dtype") = builtin("object")))] = py::none();
    return arr;
}

// markers: none (the node without a marker input) or the texts that stand
// for a missing date.
py::object apply_dates(py::handle X_in, py::handle options, const py::dict &kw, py::handle markers = py::handle()) {
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    DateCall call;
    call.one_timestamp = flag_attribute(kw, "one_timestamp_type_flag", true);
    call.float32_processing = flag_attribute(kw, "float32_processing_flag", true);
    auto layout = [&] {
        py::tuple s = shape_of(X);
        call.rows = s.size() >= 1 ? py::cast<py::ssize_t>(s[0]) : 0;
        call.columns = s.size() >= 2 ? py::cast<py::ssize_t>(s[1]) : 1;
        call.kinds = selected_option_count(options, call.one_timestamp);
    };
    return guarded(
        "op_apply_date_aggregations",
        [&] {
            columns_of(X);  // a one-dimensional X is refused here
            layout();
            if (markers) X = without_markers(X, markers);
            call.options = as_list(options);
            py::ssize_t width = call.columns * call.kinds;
            if (width == 0) return nan_array(py::make_tuple(call.rows, 0), py::str("float64"));
            try {
                if (py::object fast = native_date_features(call, X)) return fast;
                return date_features(call, X, width);
            } catch (py::error_already_set &e) {
                if (call.columns == 0) throw;
                Logger log;
                log.warning(py::str("op_apply_date_aggregations: {!r}; parsing column by column").format(e.value()));
                return date_features_by_column(call, X);
            }
        },
        [&] {
            layout();
            return nan_array(py::make_tuple(call.rows, call.columns * call.kinds), py::str("float64"));
        });
}

// ---------------------------------------------------------------------------
// Group-by statistic lookup and initial margins
// ---------------------------------------------------------------------------

py::object result_dtype(py::handle a, const char *otherwise) {
    if (py::hasattr(a, "dtype")) return a.attr("dtype");
    return py::str(otherwise);
}

// The fitted (key, statistic) table, ready for lookups: keys ascending, the
// leftmost row of each run of equal keys, NaN keys dropped. Integer keys in a
// narrow range also get a direct table indexed by key - lo.
class GroupTable {
   public:
    explicit GroupTable(std::vector<std::pair<double, double>> rows) {
        // Leftmost entry per key; the table is expected ascending already.
        std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &r : rows) {
            if (!keys_.empty() && keys_.back() == r.first) continue;
            keys_.push_back(r.first);
            stats_.push_back(r.second);
        }
        build_direct();
    }

    double operator()(double v) const {
        if (!direct_.empty()) {
            // Range test first: NaN and far values never reach the conversion.
            if (!(v >= lo_ && v <= hi_)) return nan_value;
            auto i = static_cast<int64_t>(v);
            if (static_cast<double>(i) != v) return nan_value;
            return direct_[static_cast<size_t>(i - lo_i_)];
        }
        size_t n = keys_.size();
        if (n == 0) return nan_value;
        // Branch-free bisection: the leftmost key not less than v.
        const double *base = keys_.data();
        while (n > 1) {
            size_t half = n / 2;
            base = (base[half] < v) ? base + half : base;
            n -= half;
        }
        size_t i = static_cast<size_t>(base - keys_.data()) + (*base < v);
        return (i < keys_.size() && keys_[i] == v) ? stats_[i] : nan_value;
    }

   private:
    void build_direct() {
        if (keys_.empty()) return;
        // Exactly representable integers only, so that v == (double)(int64)v
        // decides membership without rounding.
        constexpr double limit = 9007199254740992.0;  // 2^53
        for (double k : keys_)
            if (!(std::fabs(k) < limit) || std::floor(k) != k) return;
        double span = keys_.back() - keys_.front();
        if (span > 4.0 * static_cast<double>(keys_.size()) + 1024.0) return;
        lo_ = keys_.front();
        hi_ = keys_.back();
        lo_i_ = static_cast<int64_t>(lo_);
        direct_.assign(static_cast<size_t>(span) + 1, nan_value);
        for (size_t i = 0; i < keys_.size(); ++i)
            direct_[static_cast<size_t>(static_cast<int64_t>(keys_[i]) - lo_i_)] = stats_[i];
    }

    std::vector<double> keys_, stats_, direct_;
    double lo_ = 0, hi_ = 0;
    int64_t lo_i_ = 0;
};

// The table's rows as (key, statistic) pairs, NaN keys dropped.
template <class T>
std::vector<std::pair<double, double>> table_rows(const py::array_t<T, py::array::c_style> &table) {
    py::ssize_t G = table.shape(0), width = G ? table.shape(1) : 2;
    std::vector<std::pair<double, double>> rows;
    rows.reserve(static_cast<size_t>(G));
    const T *t = table.data();
    for (py::ssize_t g = 0; g < G; ++g)
        if (!std::isnan(t[g * width])) rows.emplace_back(t[g * width], t[g * width + 1]);
    return rows;
}

void check_table(const py::array &table) {
    if (table.ndim() != 2 || (table.shape(0) > 0 && table.shape(1) < 2))
        raise_value_error("aggs must be a table of (key, statistic) rows");
}

// X and aggs both of element type T (what the runtime feeds): the result is
// written in T directly. Keys and statistics pass through double, which
// holds every float exactly, so the answers are those of the double path.
template <class T>
py::object mapping_same_type(const py::array_t<T, py::array::c_style> &values,
                             const py::array_t<T, py::array::c_style> &table) {
    check_table(table);
    GroupTable lookup(table_rows(table));
    py::array_t<T> out(values.request().shape);
    const T *x = values.data();
    T *o = out.mutable_data();
    py::ssize_t n = values.size();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) o[i] = static_cast<T>(lookup(static_cast<double>(x[i])));
    }
    return std::move(out);
}

template <class T>
bool aligned(const py::array &a) {
    return reinterpret_cast<uintptr_t>(a.data()) % alignof(T) == 0;
}

// A C-ordered, aligned array of T in native byte order.
template <class T>
bool exactly(py::handle a) {
    return py::isinstance<py::array_t<T, py::array::c_style>>(a) && aligned<T>(py::reinterpret_borrow<py::array>(a));
}

// Exact-key lookup: a value that is no key of the table (NaN included) gets NaN.
py::object group_mapping(py::handle X, py::handle aggs) {
    return guarded(
        "op_zobr_fun_mapping",
        [&] {
            if (exactly<double>(X) && exactly<double>(aggs))
                return mapping_same_type(py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(X),
                                         py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(aggs));
            if (exactly<float>(X) && exactly<float>(aggs))
                return mapping_same_type(py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(X),
                                         py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(aggs));
            py::object dtype = result_dtype(aggs, "float64");
            auto table = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(aggs);
            auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(X);
            if (!table || !values) raise_value_error("X and aggs must hold numbers");
            // A view of unaligned bytes is read through an aligned copy.
            if (!aligned<double>(table)) table = py::array_t<double, py::array::c_style>(table.attr("copy")());
            if (!aligned<double>(values)) values = py::array_t<double, py::array::c_style>(values.attr("copy")());
            check_table(table);
            GroupTable lookup(table_rows<double>(table));
            py::array_t<double> out(values.request().shape);
            const double *x = values.data();
            double *o = out.mutable_data();
            py::ssize_t n = values.size();
            {
                py::gil_scoped_release nogil;
                for (py::ssize_t i = 0; i < n; ++i) o[i] = lookup(x[i]);
            }
            return out.attr("astype")(dtype);
        },
        [&] { return nan_array(shape_of(X), result_dtype(aggs, "float64")); });
}

py::ssize_t rows_of(py::handle X) {
    py::tuple s = shape_of(X);
    return s.size() >= 1 ? py::cast<py::ssize_t>(s[0]) : 1;
}

py::object create_margin(py::handle X, py::handle base_score, py::handle n_classes) {
    return guarded(
        "op_bte_multi_create_margin",
        [&] {
            py::object base = as_array(base_score);
            py::object classes = as_array(n_classes);
            if (py::cast<py::ssize_t>(classes.attr("size")) != 1)
                raise_value_error("n_classes must hold exactly one value, got " + kx::repr(classes));
            py::object cols = py::int_(classes.attr("reshape")(-1)[py::int_(0)]);
            py::object out =
                module_global("np").attr("empty")(py::make_tuple(rows_of(X), cols), py::arg("dtype") = base.attr("dtype"));
            out[py::ellipsis()] = base;
            return out;
        },
        [&] {
            py::ssize_t cols = 1;
            try {
                py::object first = as_array(n_classes).attr("reshape")(-1)[py::int_(0)];
                cols = std::max<py::ssize_t>(1, py::cast<py::ssize_t>(py::int_(first)));
            } catch (py::error_already_set &) {
            }
            return nan_array(py::make_tuple(rows_of(X), cols), result_dtype(base_score, "float64"));
        });
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

py::object type_tag(const char *name) {
    return module_global("PyCustomOpDef").attr(name);
}

py::list tags(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(type_tag(n));
    return out;
}

// The custom node a kernel computes: its type, the type tags of its inputs
// and outputs, and of its attributes.
struct Node {
    const char *op_type;
    std::initializer_list<const char *> inputs;
    std::initializer_list<const char *> outputs;
    std::initializer_list<std::pair<const char *, const char *>> attrs = {};
};

// Declares the kernel `name`, then binds that name to what
// onnx_op(op_type=..., inputs=..., outputs=...[, attrs=...]) makes of it.
template <class F>
void register_kernel(py::module_ &m, const char *name, const Node &node, std::vector<Param> params, F body) {
    py::object kernel = def(m, name, std::move(params), std::move(body)).object();
    py::dict kw;
    kw["op_type"] = node.op_type;
    kw["inputs"] = tags(node.inputs);
    kw["outputs"] = tags(node.outputs);
    if (node.attrs.size()) {
        py::dict attrs;
        for (auto [attr, tag] : node.attrs) attrs[attr] = type_tag(tag);
        kw["attrs"] = attrs;
    }
    m.attr(name) = module_global("onnx_op")(**kw)(kernel);
}

// The docstring of kernel `name`, set on what onnx_op made of it (the name
// users reach) and on the kernel function it holds.
void document_kernel(py::module_ &m, const char *name, const char *text) {
    py::object op = m.attr(name);
    op.attr("__doc__") = text;
    if (py::hasattr(op, "body")) op.attr("body").attr("__doc__") = text;
}

void document_kernels(py::module_ &m) {
    document_kernel(m, "op_remove_whitespaces",
                    R"(Remove the whitespace of every text of ``X`` that is neither a marker nor alphanumeric.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
misslist : ndarray of str
    Missing-value markers, left unchanged.

Returns
-------
ndarray
    A copy of ``X`` with its columns cleaned.)");
    document_kernel(m, "op_compress_to_hash", R"(Hash every text of ``X`` to a double; a marker becomes NaN.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
misslist : ndarray of str
    Missing-value markers.

Returns
-------
ndarray of float64, shape of ``X``
    The double nearest to the MD5 digest of each UTF-8 text.)");
    document_kernel(m, "op_replace_missing_values_num",
                    R"(Replace the entries of ``X`` equal to a reference value (or, inverted, all others).

Parameters
----------
X : ndarray
reference_values_list : ndarray
    Reference values, for every column; a NaN among them matches NaN.
**kwargs
    Node attributes ``filling_values`` (default NaN) and ``invert_flag``
    (default false).

Returns
-------
ndarray
    A new array of objects, or ``X`` itself for an empty reference list.)");
    document_kernel(m, "op_trumvel", R"(Read the texts of ``X`` as float32 numbers; markers and other texts become NaN.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
missing_values_reference_list : ndarray of str
    Missing-value markers.

Returns
-------
ndarray of float32, shape of ``X``)");
    document_kernel(m, "op_permute_array_num", R"(Rearrange the columns (axis 0) or rows (axis 1) of ``X``.

Parameters
----------
X : ndarray
permutation_indices : ndarray of int64
    New position of each column or row.
**kwargs
    Node attribute ``axis`` (default 0); another axis or an empty
    permutation gives an unchanged copy.

Returns
-------
ndarray
    A permuted copy of ``X``.)");
    document_kernel(m, "op_apply_date_aggregations",
                    R"(Date features of every column of ``X``, in place of the date texts.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
options : ndarray of str
    The date features to compute.
**kwargs
    Node attributes ``one_timestamp_type_flag`` and
    ``float32_processing_flag`` (both default true).

Returns
-------
ndarray of float64
    The new feature columns, option by option; missing entries are NaN.)");
    document_kernel(m, "op_apply_date_aggregations_with_markers",
                    R"(Date features of every column of ``X``; a text listed as a missing value is a missing date.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
options : ndarray of str
    The date features to compute.
missing_values_reference_list : ndarray of str
    Missing-value markers.
**kwargs
    Node attributes ``one_timestamp_type_flag`` and
    ``float32_processing_flag`` (both default true).

Returns
-------
ndarray of float64
    The new feature columns, option by option; missing entries are NaN.)");
    document_kernel(m, "op_zobr_fun_mapping",
                    R"(Map each value of ``X`` to the statistic of its key in a group-by table.

A value between two keys takes the next greater key's statistic, a value
below the first key the first key's.

Parameters
----------
X : ndarray
aggs : ndarray of shape (n_keys, 2)
    Keys in ascending order, then their statistics.
**kwargs
    Ignored.

Returns
-------
ndarray
    The statistics, in the shape of ``X`` and the element type of ``aggs``.)");
    document_kernel(m, "op_bte_multi_create_margin",
                    R"(Initial margins of a multi-class tree ensemble: ``base_score`` on every row.

Parameters
----------
X : ndarray
    Only its row count is read.
base_score : ndarray
    One value, or one value per class.
n_classes : ndarray of int64
    A single value.
**kwargs
    Ignored.

Returns
-------
ndarray of shape (n_samples, n_classes)
    In the element type of ``base_score``.)");
}

// ---------------------------------------------------------------------------
// Late registration
// ---------------------------------------------------------------------------
//
// onnxruntime-extensions keeps the Python operators in a growable table and,
// when register_custom_ops_library runs on a SessionOptions, hands
// onnxruntime pointers into that table. Adding an operator afterwards (what
// this module's body does) regrows the table: the options keep pointers into
// freed memory, and creating a session with them crashes the interpreter.
// So this module refuses to register once the library has handed its
// operators out. The library keeps no public record of that; its
// registration function initialises a function-local static on its first
// call, whose guard is found through the library's own symbol table.

// The values of the symbols `first` and `second` in the symbol table of the
// ELF file at `path`; nullopt when either is absent.
std::optional<std::pair<uint64_t, uint64_t>> elf_symbols(const std::string &path, const char *first,
                                                         const char *second) {
    std::ifstream f(path, std::ios::binary);
    auto read_at = [&](uint64_t offset, void *out, size_t n) {
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(static_cast<char *>(out), static_cast<std::streamsize>(n));
        return static_cast<bool>(f);
    };
    Elf64_Ehdr eh;
    if (!f || !read_at(0, &eh, sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (sections.empty() || !read_at(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return std::nullopt;
    uint64_t a = 0, b = 0;
    for (const Elf64_Shdr &sh : sections) {
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        const Elf64_Shdr &strtab = sections[sh.sh_link];
        std::string names(strtab.sh_size, '\0');
        std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
        if (!read_at(strtab.sh_offset, names.data(), names.size()) ||
            !read_at(sh.sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)))
            return std::nullopt;
        for (const Elf64_Sym &sym : syms) {
            if (sym.st_name >= names.size() || sym.st_shndx == SHN_UNDEF) continue;
            const char *name = names.c_str() + sym.st_name;
            if (std::strcmp(name, first) == 0) a = sym.st_value;
            if (std::strcmp(name, second) == 0) b = sym.st_value;
        }
    }
    if (!a || !b) return std::nullopt;
    return std::make_pair(a, b);
}

// True when onnxruntime-extensions has already handed its operators to some
// SessionOptions in this process; nullopt when that cannot be told (another
// build of the library).
std::optional<bool> operators_handed_out() {
    py::object lib = import_module("sys").attr("modules").attr("get")("onnxruntime_extensions._extensions_pydll");
    if (lib.is_none() || !py::hasattr(lib, "__file__")) return std::nullopt;
    std::string path = py::str(lib.attr("__file__"));
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return std::nullopt;
    void *entry = dlsym(handle, "RegisterCustomOps");
    Dl_info info{};
    bool found = entry && dladdr(entry, &info) && info.dli_fbase;
    dlclose(handle);
    if (!found) return std::nullopt;
    std::optional<std::pair<uint64_t, uint64_t>> values;
    try {
        values = elf_symbols(path, "RegisterCustomOps", "_ZGVZ17RegisterCustomOpsE11c_factories");
    } catch (const std::exception &) {  // a table too large to read: nothing can be told
        return std::nullopt;
    }
    if (!values) return std::nullopt;
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // The file read must be the image loaded: its entry point must sit where the loader put it.
    if (base + values->first != reinterpret_cast<uintptr_t>(entry)) return std::nullopt;
    auto guard = reinterpret_cast<const volatile unsigned char *>(base + values->second);
    return *guard != 0;
}

void refuse_late_registration() {
    if (operators_handed_out().value_or(false))
        raise(PyExc_ImportError,
              "kestrix_libs.onnx_converters.splenvar must be imported before register_custom_ops_library runs: "
              "onnxruntime-extensions has already handed its operators to a SessionOptions in this process, and "
              "registering more now would leave those options pointing into freed memory (a session created "
              "with them crashes the interpreter). Import this module first, at the top of the program.");
}

}  // namespace

void init(py::module_ &m) {
    m.doc() =
        "Kernels of the package's custom ONNX operators, registered with onnxruntime-extensions on import.\n\n"
        "Import this module before register_custom_ops_library runs on any SessionOptions. onnxruntime-extensions "
        "hands onnxruntime pointers into its table of Python operators when that call runs, and registering an "
        "operator afterwards regrows the table: the options are left pointing into freed memory, and creating a "
        "session with them crashes the interpreter inside onnxruntime. A late import therefore raises ImportError "
        "and registers nothing (when the extensions library's symbol table cannot tell, nothing is checked).";
    kx::imports(
        m, "import numpy as np", "import pandas as pd", "from onnxruntime_extensions import PyCustomOpDef, onnx_op",
        "from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations",
        "from kestrix_libs.utils.drimosa import compress_str_column, numpy_trumvel, swenthal, numpy_replace_values");
    g_apply_date_aggregations = py::object(m.attr("apply_date_aggregations")).release().ptr();
    refuse_late_registration();

    register_kernel(m, "op_remove_whitespaces", {"RemoveWhitespaces", {"dt_string", "dt_string"}, {"dt_string"}},
                    {"X", "misslist"},
                    [](py::handle X, py::handle misslist) { return remove_whitespaces(X, misslist); });
    register_kernel(m, "op_compress_to_hash", {"CompressToHash", {"dt_string", "dt_string"}, {"dt_double"}},
                    {"X", "misslist"}, [](py::handle X, py::handle misslist) { return compress_to_hash(X, misslist); });
    register_kernel(m, "op_replace_missing_values_num",
                    {"ReplaceFloatValues",
                     {"dt_float", "dt_float"},
                     {"dt_float"},
                     {{"filling_values", "dt_float"}, {"invert_flag", "dt_string"}}},
                    {"X", "reference_values_list", "**kwargs"},
                    [](py::handle X, py::handle reference, py::dict kw) { return replace_values(X, reference, kw); });
    register_kernel(m, "op_trumvel", {"Trumvel", {"dt_string", "dt_string"}, {"dt_float"}},
                    {"X", "missing_values_reference_list"},
                    [](py::handle X, py::handle markers) { return trumvel(X, markers); });
    register_kernel(m, "op_permute_array_num",
                    {"PermuteNumericArrays", {"dt_float", "dt_int64"}, {"dt_float"}, {{"axis", "dt_int64"}}},
                    {"X", "permutation_indices", "**kwargs"},
                    [](py::handle X, py::handle perm, py::dict kw) { return permute(X, perm, kw); });
    register_kernel(m, "op_apply_date_aggregations",
                    {"ApplyDateAggregations",
                     {"dt_string", "dt_string"},
                     {"dt_double"},
                     {{"one_timestamp_type_flag", "dt_string"}, {"float32_processing_flag", "dt_string"}}},
                    {"X", "options", "**kwargs"},
                    [](py::handle X, py::handle options, py::dict kw) { return apply_dates(X, options, kw); });
    // The same with the transformer's missing-value markers as a third input:
    // a listed text is a missing date even where it reads as one.
    register_kernel(m, "op_apply_date_aggregations_with_markers",
                    {"ApplyDateAggregationsWithMarkers",
                     {"dt_string", "dt_string", "dt_string"},
                     {"dt_double"},
                     {{"one_timestamp_type_flag", "dt_string"}, {"float32_processing_flag", "dt_string"}}},
                    {"X", "options", "missing_values_reference_list", "**kwargs"},
                    [](py::handle X, py::handle options, py::handle markers, py::dict kw) {
                        return apply_dates(X, options, kw, markers);
                    });

    // Twins: one body per element type, each registered under its own type.
    using Twin = std::pair<const char *, const char *>;  // type tag, node type
    auto mapping = [](py::handle X, py::handle aggs, py::dict) { return group_mapping(X, aggs); };
    for (auto [t, op_type] :
         {Twin{"dt_double", "CustomZobrGroupByMapping_float64"}, Twin{"dt_float", "CustomZobrGroupByMapping_float32"}})
        register_kernel(m, "op_zobr_fun_mapping", {op_type, {t, t}, {t}}, {"X", "aggs", "**kwargs"}, mapping);
    auto margin = [](py::handle X, py::handle base, py::handle n, py::dict) { return create_margin(X, base, n); };
    for (auto [t, op_type] :
         {Twin{"dt_float", "CustomMarginCreation_32"}, Twin{"dt_double", "CustomMarginCreation_64"}})
        register_kernel(m, "op_bte_multi_create_margin", {op_type, {t, t, "dt_int64"}, {t}},
                        {"X", "base_score", "n_classes", "**kwargs"}, margin);
    document_kernels(m);
}

}  // namespace kx::splenvar

KX_MODULE(splenvar, m) {
    kx::splenvar::init(m);
}
