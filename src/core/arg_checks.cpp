// Argument checks at the public entry points (see kx/arg_checks.hpp).
#include "kx/arg_checks.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <optional>
#include <type_traits>

#include "kx/numpy.hpp"
#include "kx/sklearn_release.hpp"

#include <cstring>
#include <utility>

namespace kx::args {

namespace {

std::string shape_text(py::handle shape) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(shape));
    std::string out = "(";
    for (size_t i = 0; i < t.size(); ++i) {
        if (i) out += ", ";
        out += str(t[i]);
    }
    return out + (t.size() == 1 ? ",)" : ")");
}

// A data frame or series the caller would recognise by its library's name.
struct FrameKind {
    std::string library, kind;  // "pandas", "DataFrame"
};

std::optional<FrameKind> frame_kind(py::handle value) {
    if (np::is_exact_ndarray(value)) return std::nullopt;  // any array: no frame
    // Not imported: nothing can be a pandas object.
    py::object pd = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas").ptr()));
    if (!pd && PyErr_Occurred()) throw py::error_already_set();
    if (pd) {
        if (isinstance_of(value, pd.attr("DataFrame"_id))) return FrameKind{"pandas", "DataFrame"};
        if (isinstance_of(value, pd.attr("Series"_id))) return FrameKind{"pandas", "Series"};
    }
    // Another library's frame (polars, ...): named so by its class, and with
    // the same way out as pandas' (to_numpy).
    PyTypeObject *type = Py_TYPE(value.ptr());
    const std::string_view name = type->tp_name;
    const std::string_view kind = name.substr(name.rfind('.') + 1);
    py::handle cls(reinterpret_cast<PyObject *>(type));
    // An Arrow table (no to_numpy of its own) and a polars lazy frame (no
    // shape until collected) are named as frames too.
    if (kind == "Table" || kind == "LazyFrame") {
        const std::string library = str(py::getattr(cls, "__module__"_id, py::str("")));
        const std::string top = library.substr(0, library.find('.'));
        if (kind == "Table" && top == "pyarrow" && py::hasattr(value, "shape"_id)) return FrameKind{top, "Table"};
        if (kind == "LazyFrame" && py::hasattr(cls, "collect"_id)) return FrameKind{top, "LazyFrame"};
        return std::nullopt;
    }
    if (kind != "DataFrame" && kind != "Series") return std::nullopt;
    if (!py::hasattr(cls, "to_numpy"_id) || !py::hasattr(value, "shape"_id)) return std::nullopt;
    std::string library = str(py::getattr(cls, "__module__"_id, py::str("")));
    return FrameKind{library.substr(0, library.find('.')), std::string(kind)};
}

[[noreturn]] void refuse(py::handle type, const Where &w, const std::string &what, const std::string &hint) {
    raise(type, std::string(w.call) + ": " + w.arg + " must be " + what + ", got " + hint);
}

// scikit-learn's output setting when it makes its steps hand frames on
// ("pandas", "polars"); empty when it is the default or scikit-learn was
// never imported (then no step of it can have made the frame).
std::string sklearn_frame_output() {
    py::object sk = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("sklearn").ptr()));
    if (!sk) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    py::object get_config = py::getattr(sk, "get_config"_id, py::none());
    if (get_config.is_none()) return {};
    py::object out = get_config().attr("get"_id)("transform_output", py::none());
    if (!PyUnicode_Check(out.ptr())) return {};
    std::string name = str(out);
    return name == "default" ? std::string() : name;
}

std::string array_hint(py::handle value) {
    std::string got = describe(value);
    if (auto frame = frame_kind(value)) {
        if (frame->kind == "LazyFrame")
            return got + "; collect() it first: this class takes a numpy array, e.g. lazy.collect().to_numpy()";
        if (frame->kind == "Table") return got + "; this class takes a numpy array, e.g. table.to_pandas().to_numpy()";
        std::string hint = got + "; this class takes a numpy array, e.g. " +
                           (frame->kind == "DataFrame" ? "df" : "s") + ".to_numpy()";
        // Inside a Pipeline the frame comes from the step before, which the
        // caller cannot convert by hand: name the setting that made it.
        if (std::string output = sklearn_frame_output(); !output.empty())
            hint += "; scikit-learn's transform_output is set to '" + output +
                    "' (sklearn.set_config), so its steps return frames: inside a Pipeline, call "
                    "set_output(transform=\"default\") on the step before this one";
        return hint;
    }
    if (is_text_or_path(value)) return got + "; pass the data as a numpy array (this class does not read files)";
    return got;
}

}  // namespace

std::optional<long long> reported_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) return std::nullopt;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return n;
}

py::ssize_t reported_size(py::handle value, py::handle n, const char *what, const Where &w) {
    py::object index;
    if (!PyFloat_Check(n.ptr()) && PyIndex_Check(n.ptr())) index = steal(PyNumber_Index(n.ptr()));
    auto got = [&] { return describe(value) + " whose " + what + " is " + shown(n); };
    if (!index) refuse(PyExc_TypeError, w, std::string("an array whose ") + what + " is an int", got());
    const py::ssize_t v = PyLong_AsSsize_t(index.ptr());
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    } else if (v >= 0) {
        return v;
    }
    refuse(PyExc_ValueError, w,
           std::string("an array whose ") + what + " is a size from 0 to " + std::to_string(PY_SSIZE_T_MAX), got());
}

py::ssize_t shape_entry(py::handle value, py::ssize_t i, const Where &w) {
    py::object entry = value.attr("shape"_id)[py::int_(i)];
    return reported_size(value, entry, ("shape[" + std::to_string(i) + "]").c_str(), w);
}

void require_counted_shape(py::handle value, const Where &w) {
    if (np::is_exact_ndarray(value)) return;  // any array's shape is counted already
    py::object ndim = py::getattr(value, "ndim"_id, py::none());
    if (!ndim.is_none()) reported_size(value, ndim, "ndim", w);
    py::object shape = py::getattr(value, "shape"_id, py::none());
    if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr())) return;
    const py::ssize_t n = PySequence_Size(shape.ptr());
    if (n < 0) throw py::error_already_set();
    for (py::ssize_t i = 0; i < n; ++i)
        reported_size(value, py::object(shape[py::int_(i)]), ("shape[" + std::to_string(i) + "]").c_str(), w);
}

std::string shown(py::handle value) {
    std::string text = kx::plain_repr(value);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

bool is_frame(py::handle value) {
    return frame_kind(value).has_value();
}

bool is_text_or_path(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return true;
    return isinstance_of(value, import_kept("os").attr("PathLike"_id));
}

std::string describe(py::handle value) {
    if (auto frame = frame_kind(value)) {
        std::string text = "a " + (frame->library.empty() ? "" : frame->library + " ") + frame->kind;
        if (frame->kind == "LazyFrame") return text;  // no shape before it is collected
        return text + " of shape " + shape_text(value.attr("shape"_id));
    }
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
        return std::string("a ") + Py_TYPE(value.ptr())->tp_name + " (" + shown(value) + ")";
    if (py::isinstance<py::array>(value)) {
        auto a = py::reinterpret_borrow<py::array>(value);
        return "a " + std::to_string(a.ndim()) + "-D array of shape " + shape_text(value.attr("shape"_id));
    }
    if (value.is_none()) return "None";
    std::string name = Py_TYPE(value.ptr())->tp_name;
    return (std::string("aeiou").find(name[0]) == std::string::npos ? "a " : "an ") + name;
}

void refuse_frame_or_path(py::handle value, const Where &w, py::handle type) {
    if (np::is_exact_ndarray(value)) return;  // the usual case, at no cost
    if (is_frame(value) || is_text_or_path(value)) refuse(type, w, "a numpy array", array_hint(value));
}

void require_ndarray(py::handle value, const Where &w, py::handle type) {
    if (!py::isinstance<py::array>(value)) refuse(type, w, "a numpy array", array_hint(value));
}

void require_ndim(py::handle value, int ndim, const Where &w, py::handle type) {
    py::object got = py::getattr(value, "ndim"_id, py::none());
    std::optional<long long> n = reported_int(got);
    if (!n || *n == ndim) return;
    std::string what = ndim == 2 ? "a 2-D array (rows x columns)" : "a " + std::to_string(ndim) + "-D array";
    std::string hint = describe(value);
    // scikit-learn's own advice, word for word: its checks look for it.
    if (ndim == 2 && *n == 1)
        hint += ". Reshape your data either using array.reshape(-1, 1) if your data has a single feature or "
                "array.reshape(1, -1) if it contains a single sample.";
    refuse(type, w, what, hint);
}

void require_rows(py::handle value, const Where &w, py::handle type) {
    py::object shape = py::getattr(value, "shape"_id, py::none());
    if (shape.is_none() || !PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) == 0) return;
    py::object rows = py::reinterpret_borrow<py::tuple>(shape)[0];
    if (reported_int(rows) != 0) return;
    refuse(type, w, "an array with at least one row", describe(value));
}

void require_per_column(py::handle values, py::ssize_t columns, const Where &w, py::handle type) {
    if (values.is_none() || !PySequence_Check(values.ptr())) return;
    py::ssize_t n = PySequence_Size(values.ptr());
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    if (n >= columns) return;
    raise(type, std::string(w.call) + ": " + w.arg + " has " + std::to_string(n) + " entr" +
                                (n == 1 ? "y" : "ies") + " for the " + std::to_string(columns) +
                                " columns of X; give one per column");
}

namespace {

// X.shape[1], or -1 when X has no 2-D shape of ints.
py::ssize_t width_of(py::handle X) {
    py::object shape = py::getattr(X, "shape"_id, py::none());
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2) return -1;
    // A width past 64 bits reads as the largest one: still another width.
    std::optional<long long> cols = reported_int(PyTuple_GET_ITEM(shape.ptr(), 1));
    if (!cols || *cols < 0) return -1;
    return static_cast<py::ssize_t>(std::min<long long>(*cols, PY_SSIZE_T_MAX));
}

// scikit-learn's wording, so its checks recognise it, after the call's name.
[[noreturn]] void refuse_width(py::ssize_t n, py::ssize_t fitted, const Where &w, const char *cls) {
    raise(column_count_error(), std::string(w.call) + ": " + w.arg + " has " + std::to_string(n) +
                                    " features, but " + cls + " is expecting " + std::to_string(fitted) +
                                    " features as input (the number of columns it was fitted on)");
}

}  // namespace

void def_column_count_error(py::module_ &m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__"_id);
    ns["__doc__"] = py::str(
        "X has another number of columns than the object was fitted on (or than a converter's input declares).\n\n"
        "A subclass of both ValueError and IndexError: code catching either keeps working.");
    m.attr("ColumnCountError"_id) = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "ColumnCountError", py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_IndexError)), ns);
}

py::object column_count_error() {
    return import_from("kestrix_libs.exceptions", "ColumnCountError");
}

void require_columns(py::handle X, py::ssize_t fitted, const Where &w, const char *cls) {
    py::ssize_t n = width_of(X);
    if (n >= 0 && n != fitted) refuse_width(n, fitted, w, cls);
}

void require_min_columns(py::handle X, py::ssize_t fitted, const Where &w, const char *cls) {
    py::ssize_t n = width_of(X);
    if (n >= 0 && n < fitted) refuse_width(n, fitted, w, cls);
}

py::ssize_t fitted_width(py::handle self) {
    PyObject *v = PyObject_GetAttr(self.ptr(), "n_features_in_"_id.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    py::object width = steal(v);
    if (!PyLong_Check(v) || PyBool_Check(v)) return -1;
    py::ssize_t n = PyLong_AsSsize_t(v);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n;
}

void require_fitted_columns(py::handle self, py::handle X) {
    py::ssize_t fitted = fitted_width(self);
    if (fitted < 0 || width_of(X) < 0) {
        sklearn_release::check_n_features(self, X, false);
        return;
    }
    py::ssize_t n = width_of(X);
    if (n == fitted) return;
    // scikit-learn's own sentence, as its check wrote it before.
    std::string cls = str(py::type::handle_of(self).attr("__name__"_id));
    raise(column_count_error(), "X has " + std::to_string(n) + " features, but " + cls + " is expecting " +
                                    std::to_string(fitted) + " features as input.");
}

void not_fitted(const char *cls, const char *method) {
    py::object type = import_from("sklearn.exceptions", "NotFittedError");
    raise(type, std::string("This ") + cls + " instance is not fitted yet. Call '" + method +
                    "' with appropriate arguments before using this estimator.");
}

void warn(const std::string &message, int stacklevel) {
    // scikit-learn wraps transform in a function of its own; the warning
    // belongs to the line that called transform, not to the wrapper (see
    // DEVELOPING, Other libraries' private parts).
    py::object frame = import_kept("sys").attr("_getframe"_id)(0);
    for (int i = 1; i < stacklevel && !frame.is_none(); ++i) frame = frame.attr("f_back"_id);
    while (!frame.is_none() &&
           equals(py::object(frame.attr("f_globals"_id)).attr("get"_id)("__name__"), "sklearn.utils._set_output")) {
        ++stacklevel;
        frame = frame.attr("f_back"_id);
    }
    import_kept("warnings").attr("warn"_id)(py::str(message), py::handle(PyExc_UserWarning),
                                         py::arg("stacklevel") = stacklevel);
}

void refuse_list(py::handle value, const Where &w, py::handle type) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return;
    refuse(type, w, "a numpy array",
           std::string("a ") + Py_TYPE(value.ptr())->tp_name + " of length " + std::to_string(py::len(value)) +
               "; pass np.asarray(" + w.arg + ") (np.asarray(" + w.arg + ", dtype=float) for numbers)");
}

namespace {

// pd.NA when pandas is imported (a cell can hold it only then).
py::object pandas_na() {
    py::object pd = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas").ptr()));
    if (!pd) {
        PyErr_Clear();
        return py::none();
    }
    return py::getattr(pd, "NA"_id, py::none());
}

}  // namespace

py::handle plain_type(py::error_already_set &caught) {
    py::handle type = caught.type();
    if (PyType_Check(type.ptr()) &&
        (reinterpret_cast<PyTypeObject *>(type.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
        equals(type.attr("__module__"_id), "builtins"))
        return type;
    // A library's own subclass may need more arguments than a message.
    for (PyObject *base : {PyExc_TypeError, PyExc_ValueError, PyExc_IndexError, PyExc_KeyError, PyExc_AttributeError,
                           PyExc_NotImplementedError, PyExc_RuntimeError, PyExc_AssertionError, PyExc_LookupError,
                           PyExc_ArithmeticError})
        if (caught.matches(base)) return base;
    return PyExc_Exception;
}

void raise_from(py::error_already_set &caught, const std::string &message) {
    py::raise_from(caught, plain_type(caught).ptr(), message.c_str());
    throw py::error_already_set();
}

namespace {

[[noreturn]] void raise_explained(py::error_already_set &caught, const std::string &message) {
    raise_from(caught, message);
}

// The first cell of a 1-D or 2-D object array, in row order, for which
// stop(cell) (or stop(cell, column)) is true: (row, column), or (-1, -1). stop may run Python code
// that resizes or reshapes the array, so its buffer and shape are read again
// for each cell; another number of dimensions ends the search.
template <class Stop>
std::pair<py::ssize_t, py::ssize_t> first_cell(const py::array &a, Stop stop) {
    for (py::ssize_t r = 0, c = 0;; ++c) {
        const py::ssize_t nd = a.ndim();
        const py::ssize_t cols = nd == 2 ? a.shape(1) : 1;
        if (nd < 1 || nd > 2 || cols == 0) return {-1, -1};
        if (c >= cols) c = 0, ++r;
        if (r >= a.shape(0)) return {-1, -1};
        PyObject *cell;
        std::memcpy(&cell, static_cast<const char *>(a.data()) + r * a.strides(0) + (nd == 2 ? c * a.strides(1) : 0),
                    sizeof cell);
        if constexpr (std::is_invocable_v<Stop, PyObject *, py::ssize_t>) {
            if (stop(cell, c)) return {r, c};
        } else if (stop(cell)) {
            return {r, c};
        }
    }
}

// The first pd.NA cell (na, unless None) or None cell (when `none`) of an
// object array of one or two dimensions: (row, column), or (-1, -1).
std::pair<py::ssize_t, py::ssize_t> first_missing_object(const py::array &a, py::handle na, bool none,
                                                         bool &is_na) {
    return first_cell(a, [&](PyObject *cell) {
        if (!na.is_none() && cell == na.ptr()) {
            is_na = true;
            return true;
        }
        return none && (!cell || cell == Py_None);
    });
}

}  // namespace

namespace {

// A module already imported, or None: nothing can be an object of a module
// that was never imported, and a failed call should not import one.
py::object loaded(const char *name) {
    py::object m = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(name).ptr()));
    if (!m) {
        PyErr_Clear();
        return py::none();
    }
    return m;
}

// What an input is, and what to pass instead.
struct InputKind {
    std::string what, fix;
};

std::string article(const std::string &word) {
    return std::string("aeiou").find(word.empty() ? 'x' : word[0]) == std::string::npos ? "a " : "an ";
}

// The unit of a datetime64 or timedelta64 dtype ("D", "s"; "s" for none).
std::string time_unit(py::handle dtype) {
    std::string unit = str(py::tuple(import_kept("numpy").attr("datetime_data"_id)(dtype))[0]);
    return unit == "generic" ? "s" : unit;
}

std::string unit_words(const std::string &unit) {
    static const std::pair<const char *, const char *> words[] = {
        {"Y", "years"},          {"M", "months"},         {"W", "weeks"},          {"D", "days"},
        {"h", "hours"},          {"m", "minutes"},        {"s", "seconds"},        {"ms", "milliseconds"},
        {"us", "microseconds"},  {"ns", "nanoseconds"},   {"ps", "picoseconds"},   {"fs", "femtoseconds"},
        {"as", "attoseconds"}};
    for (auto [u, w] : words)
        if (unit == u) return w;
    return "units";
}

// What X is when it is of a kind the calls do not compute on, and the fix:
// {"X is a scipy.sparse csr_array of shape (4, 3)", ", but this class takes a
// dense numpy array; pass X.toarray()"}. Empty for anything else.
std::optional<InputKind> input_kind(py::handle X, const std::string &arg, const char *who) {
    const std::string cannot = std::string(", which ") + who + " does not compute on; pass ";
    if (py::isinstance<py::array>(X)) {
        if (isinstance_of(X, import_kept("numpy").attr("matrix"_id)))
            return InputKind{arg + " is a numpy.matrix",
                             ", whose rows and columns stay 2-D where an array's become 1-D, so it does not work "
                             "here; pass np.asarray(" + arg + ")"};
        auto a = py::reinterpret_borrow<py::array>(X);
        const char k = np::kind(a);
        if (k != 'M' && k != 'm' && k != 'V') return std::nullopt;
        py::object dtype = a.attr("dtype"_id);
        const std::string shape = " of shape " + shape_text(a.attr("shape"_id));
        if (k == 'M')
            return InputKind{arg + " is a " + str(dtype) + " array" + shape,
                             ": dates" + cannot + "numbers, e.g. the days since 1970-01-01 as (" + arg +
                                 " - np.datetime64('1970-01-01')) / np.timedelta64(1, 'D') (NaT becomes NaN), or "
                                 "text, " + arg + ".astype(str)"};
        if (k == 'm') {
            const std::string unit = time_unit(dtype);
            return InputKind{arg + " is a " + str(dtype) + " array" + shape,
                             ": durations" + cannot + "numbers, e.g. the " + unit_words(unit) + " as " + arg +
                                 " / np.timedelta64(1, '" + unit + "') (NaT becomes NaN)"};
        }
        py::object names = dtype.attr("names"_id);
        if (!names.is_none()) {
            const size_t fields = py::len(names);
            return InputKind{arg + " is a structured array" + shape + " (dtype " + str(dtype) + ")",
                             ": records of " + std::to_string(fields) + (fields == 1 ? " field" : " fields") + cannot +
                                 "one column per field, e.g. numpy.lib.recfunctions.structured_to_unstructured(" +
                                 arg + ")"};
        }
        return InputKind{arg + " is a void array" + shape + " (dtype " + str(dtype) + ")",
                         ": raw bytes" + cannot + "the values as numbers or text, e.g. " + arg +
                             ".view(np.float64) when its bytes are float64 values"};
    }
    py::object sparse = loaded("scipy.sparse");
    if (!sparse.is_none() && truthy(sparse.attr("issparse"_id)(X)))
        return InputKind{arg + " is a scipy.sparse " + std::string(Py_TYPE(X.ptr())->tp_name) + " of shape " +
                             shape_text(X.attr("shape"_id)),
                         std::string(", but ") + who + " takes a dense numpy array; pass " + arg + ".toarray()"};
    if (PyIter_Check(X.ptr())) {
        const std::string type = Py_TYPE(X.ptr())->tp_name;
        return InputKind{arg + " is " + (type == "generator" ? "a generator" : "an iterator (" + article(type) + type +
                                                                                  ")"),
                         ", which gives its rows once and has no shape; pass a numpy array of the rows, e.g. "
                         "np.array(list(" + arg + "))"};
    }
    return std::nullopt;
}

// The text of an error: its one str argument (a KeyError's str() quotes it), else str().
std::string message_of(py::handle value) {
    py::object args = py::getattr(value, "args"_id, py::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))
        return str(PyTuple_GET_ITEM(args.ptr(), 0));
    return str(value);
}

// "Trelland.fit: " or "sample: " at the start of an error: a call's own words.
bool starts_with_call(const std::string &said, size_t colon) {
    if (colon == std::string::npos || colon == 0 || std::isdigit(static_cast<unsigned char>(said[0]))) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char ch = said[i];
        if (!std::isalnum(ch) && ch != '_' && ch != '.') return false;
    }
    return true;
}

// An error that explains its input in input_kind's words carries this mark,
// so a call around the one that raised it can say it again in its own words
// without reading the text.
void mark_input_explained(py::handle error) {
    if (PyObject_SetAttr(error.ptr(), "_kx_input_explained"_id.ptr(), Py_True) < 0) PyErr_Clear();
}

bool names_an_input(py::error_already_set &caught) {
    PyObject *mark = PyObject_GetAttr(caught.value().ptr(), "_kx_input_explained"_id.ptr());
    if (!mark) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(mark);
    return mark == Py_True;
}

// raise_from, marked.
[[noreturn]] void raise_input_explained(py::error_already_set &caught, const std::string &message) {
    try {
        raise_from(caught, message);
    } catch (py::error_already_set &e) {
        mark_input_explained(e.value());
        throw;
    }
}

// Raises `message` as plain_type(caught), with caught's cause as its cause
// (caught explained the same input in words of another call).
[[noreturn]] void raise_renamed(py::error_already_set &caught, const std::string &message) {
    py::object type = py::reinterpret_borrow<py::object>(plain_type(caught));
    py::object exc = type(py::str(message));
    py::object cause = py::reinterpret_borrow<py::object>(caught.value()).attr("__cause__"_id);
    if (cause.is_none()) cause = py::reinterpret_borrow<py::object>(caught.value());
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(caught.value()).release().ptr());
    mark_input_explained(exc);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// An error whose type says what went wrong whatever X is; a width mismatch
// only while it names the width X has (not one read off a container taken as
// a 0-D array).
bool says_enough(py::handle X, py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception) || caught.matches(PyExc_Warning) || caught.matches(PyExc_MemoryError) ||
        caught.matches(PyExc_RecursionError))
        return true;
    if (caught.matches(column_count_error()))
        return message_of(caught.value()).find("X has " + std::to_string(width_of(X)) + " features") !=
               std::string::npos;
    py::object exceptions = loaded("sklearn.exceptions");
    return !exceptions.is_none() && caught.matches(exceptions.attr("NotFittedError"_id));
}

// Every cell of a 1-D or 2-D object array is a number (and there is one).
bool only_numbers(const py::array &a) {
    if (a.size() == 0) return false;
    py::handle number = import_kept("numbers").attr("Number"_id);
    return first_cell(a, [&](PyObject *cell) {
        if (!cell) return true;
        // Held across the test, which may run Python code.
        py::object held = py::reinterpret_borrow<py::object>(cell);
        return !isinstance_of(held, number);
    }).first < 0;
}

}  // namespace

void refuse_sparse(py::handle value, const Where &w, py::handle type) {
    if (np::is_exact_ndarray(value)) return;  // any array is dense
    py::object sparse = loaded("scipy.sparse");
    if (sparse.is_none() || !truthy(sparse.attr("issparse"_id)(value))) return;
    auto kind = input_kind(value, w.arg, "this class");
    try {
        raise(type, std::string(w.call) + ": " + kind->what + kind->fix);
    } catch (py::error_already_set &e) {
        mark_input_explained(e.value());
        throw;
    }
}

void explain_input(py::handle X, const Where &w, py::error_already_set &caught, bool of_class) {
    std::optional<InputKind> kind;
    std::string said;
    try {
        // The usual X, an array of numbers or text, is told apart first and at once.
        kind = input_kind(X, w.arg, of_class ? "this class" : "this function");
        if (!kind || says_enough(X, caught)) return;
        said = message_of(caught.value());
    } catch (py::error_already_set &) {
        return;  // what X is cannot be told: the error stands
    }
    const std::string call = std::string(w.call) + ": ";
    const std::string message = call + kind->what + kind->fix;
    const size_t colon = said.find(": ");
    if (starts_with_call(said, colon)) {
        const std::string rest = said.substr(colon + 2);
        if (said.rfind(call, 0) == 0 && rest.rfind(kind->what, 0) == 0) return;  // explained here already
        // Explained by a call inside this one (for X or a column of it): said again in this call's words.
        if (names_an_input(caught)) raise_renamed(caught, message);
        // A call's own words about another argument stand.
        if (rest.rfind(std::string(w.arg) + " ", 0) != 0) return;
    }
    // scikit-learn's own refusal of a numpy.matrix names the fix. Its sparse
    // ones do not name the call, and "Cannot center sparse matrices: pass
    // `with_mean=False`" names an option most wrappers do not have.
    if (said.find("np.matrix") != std::string::npos) return;
    raise_input_explained(caught, message);
}

void explain_failed_cells(py::handle X, const Where &w, py::error_already_set &caught, const Cells &what) {
    // A width mismatch says all there is to say, and so does an error already
    // in the call's own words (an inner check explained it).
    if (caught.matches(column_count_error())) return;
    explain_input(X, w, caught, std::strchr(w.call, '.') != nullptr);
    const std::string call = std::string(w.call) + ": ";
    if (str(caught.value()).rfind(call, 0) == 0) return;
    if (!py::isinstance<py::array>(X)) return;
    auto a = py::reinterpret_borrow<py::array>(X);
    const char k = np::kind(a);
    py::handle marker = what.marker;
    if (marker && PyUnicode_Check(marker.ptr()) && (k == 'b' || k == 'i' || k == 'u' || k == 'f'))
        raise_explained(caught, call + what.marker_arg + " " + shown(marker) + " is text, but " + w.arg +
                                    " is numeric (" + str(a.dtype()) + "); pass " + what.marker_arg +
                                    "=np.nan, or the number that marks a missing cell");
    if ((!what.none && !what.na && !what.numbers) || k != 'O' || a.ndim() < 1 || a.ndim() > 2) return;
    py::object na = what.na ? pandas_na() : py::none();
    bool is_na = false;
    auto [r, c] = what.none || what.na ? first_missing_object(a, na, what.none, is_na)
                                       : std::pair<py::ssize_t, py::ssize_t>{-1, -1};
    if (r < 0) {
        if (what.numbers && only_numbers(a))
            raise_explained(caught, call + w.arg + " is an object array (dtype object) of numbers, which numpy's "
                                           "functions do not compute on; pass " + w.arg + ".astype(float)");
        return;
    }
    if (is_na) raise_explained(caught, na_cell_message(w, r, a.ndim() == 2 ? c : -1));
    std::string where = a.ndim() == 2 ? "row " + std::to_string(r) + ", column " + std::to_string(c)
                                      : "position " + std::to_string(r);
    raise_explained(caught, call + w.arg + " holds None at " + where + " where a number is needed; pass " + w.arg +
                                ".astype(float), which turns None into np.nan");
}

std::pair<py::ssize_t, py::ssize_t> first_na_cell(const py::array &a, const std::function<bool(py::ssize_t)> &counts) {
    if (np::kind(a) != 'O') return {-1, -1};
    py::object na = pandas_na();
    if (na.is_none()) return {-1, -1};
    return first_cell(a, [&](PyObject *cell, py::ssize_t c) { return cell == na.ptr() && (!counts || counts(c)); });
}

std::string na_cell_message(const Where &w, py::ssize_t row, py::ssize_t column, const std::string &note) {
    const std::string where = column >= 0 ? "row " + std::to_string(row) + ", column " + std::to_string(column)
                                          : "position " + std::to_string(row);
    return std::string(w.call) + ": " + w.arg + " holds pd.NA at " + where + " (from a pandas nullable column)" +
           note + "; pass df.to_numpy(na_value=np.nan) (with dtype=float for numbers)";
}

void explain_missing_labels(py::handle y, const Where &w, py::error_already_set &caught) {
    if (!caught.matches(PyExc_TypeError) && !caught.matches(PyExc_ValueError)) return;
    py::object cells;
    try {
        cells = import_kept("numpy").attr("asarray"_id)(y, py::arg("dtype") = builtin("object")).attr("ravel"_id)();
    } catch (py::error_already_set &) {
        return;  // not array-like: the original error stands
    }
    py::object na = pandas_na();
    py::ssize_t i = 0;
    for (py::handle cell : cells) {
        const char *missing = nullptr;
        if (cell.is_none())
            missing = "None";
        else if (!na.is_none() && cell.is(na))
            missing = "pd.NA";
        else if (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr())))
            missing = "NaN";
        if (missing)
            raise_explained(caught, std::string(w.call) + ": " + w.arg + " holds " + missing + " at position " +
                                        std::to_string(i) + ", a missing label, among labels that are compared "
                                        "to find the classes; drop the rows without a label first (keep = "
                                        "pd.notna(" + w.arg + ")), or give them a label of their own");
        ++i;
    }
}

void require_sized(py::handle value, const Where &w, const std::string &expected) {
    if (PyObject_Size(value.ptr()) >= 0) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(w.call) + ": " + w.arg + " " + shown(value) + " must be " + expected +
                               ", got " + describe(value));
}

void require_int(py::handle value, const Where &w, const std::string &expected) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return;
    if (isinstance_of(value, import_kept("numpy").attr("integer"_id))) return;
    raise(PyExc_TypeError, std::string(w.call) + ": " + w.arg + " " + shown(value) + " must be " + expected +
                               ", got " + describe(value));
}

bool warn_unless_one_of(py::handle value, std::initializer_list<const char *> allowed, const Where &w,
                        const std::string &instead) {
    std::string list;
    for (const char *a : allowed) {
        if (PyUnicode_Check(value.ptr()) && equals(value, a)) return true;
        list += (list.empty() ? "" : ", ") + std::string("'") + a + "'";
    }
    warn(std::string(w.call) + ": " + w.arg + " " + shown(value) + " is not one of " + list + "; " + instead);
    return false;
}

}  // namespace kx::args
