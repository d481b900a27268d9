// Feature-constraint predicates: one column in, a truth value out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kx/core.hpp"
#include "kx/distinct.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/pandas_dates.hpp"

namespace kx::gadrim {

namespace {

// While alive, pandas' "Could not infer format" UserWarning is ignored and
// every other warning filter stays as it was: the date test is the package's
// own probe (the date and text detectors ask it too), not a parse the caller
// asked for.
class QuietDateProbe {
 public:
    QuietDateProbe() : guard_(import_kept("warnings").attr("catch_warnings"_id)()) {
        guard_.attr("__enter__"_id)();
        try {
            import_kept("warnings").attr("filterwarnings"_id)("ignore", py::arg("message") = "Could not infer format",
                                                           py::arg("category") = py::handle(PyExc_UserWarning));
        } catch (...) {
            guard_.attr("__exit__"_id)(py::none(), py::none(), py::none());
            throw;
        }
    }
    ~QuietDateProbe() {
        try {
            guard_.attr("__exit__"_id)(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("restoring the warning filters after a date probe");
        }
    }
    QuietDateProbe(const QuietDateProbe &) = delete;
    QuietDateProbe &operator=(const QuietDateProbe &) = delete;

 private:
    py::object guard_;
};

// Predicates look their siblings up among the module globals at each call.
bool exact_series(py::handle o) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(kept<"pandas", "Series">().ptr());
}

bool plain_numeric(const py::array &a) {
    const char k = np::kind(a);
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

// The values array of a Series of a plain numeric numpy dtype (what numpy
// reads of it through np.asanyarray), or null for any other object.
// See DEVELOPING, Other libraries' private parts.
py::object series_values(py::handle dfc) {
    if (!exact_series(dfc)) return {};
    PyObject *raw = PyObject_GetAttr(dfc.ptr(), "_values"_id.ptr());
    if (!raw) {
        PyErr_Clear();
        return {};
    }
    py::object values = py::reinterpret_steal<py::object>(raw);
    // Any numeric width: the count reads what the dispatch takes, np.unique the rest.
    const auto a = np::gate<np::Any>(values, np::any_ndim);
    if (!a || !plain_numeric(*a)) return {};
    return values;
}

// np.unique reads a Series through np.asanyarray: for a Series of a plain
// numeric numpy dtype that is its values array, which the native count reads.
py::object countable(py::handle dfc) {
    if (py::object values = series_values(dfc)) return values;
    return py::reinterpret_borrow<py::object>(dfc);
}

// np.min(dfc) > 0 (or >= 0) read natively: a 1-D ndarray's min keeps NaN,
// a Series' min skips it. Nothing for other columns, empty ones among them
// (numpy raises there, pandas answers a float NaN).
// Only the head of the column is read here: a failing element there answers
// at once; a long column that passes takes numpy's (or pandas') own min.
constexpr py::ssize_t kSignHead = 2048;

template <class T, class Get>
std::optional<bool> all_above_by(py::ssize_t n, Get get, bool strict, bool skip_nan) {
    bool seen = false;
    const py::ssize_t stop = std::min(n, kSignHead);
    for (py::ssize_t i = 0; i < stop; ++i) {
        const T x = get(i);
        if (x != x) {
            if (!skip_nan) return false;
            continue;
        }
        seen = true;
        if (strict ? !(x > T(0)) : !(x >= T(0))) return false;
    }
    if (n > stop) return std::nullopt;
    return seen;
}

template <class T>
std::optional<bool> all_above(const py::array &a, bool strict, bool skip_nan) {
    np::View1D<T> v(a);
    if (a.strides(0) == static_cast<py::ssize_t>(sizeof(T)) && np::is_aligned(a)) {
        const T *p = static_cast<const T *>(a.data());
        return all_above_by<T>(v.size(), [p](py::ssize_t i) { return p[i]; }, strict, skip_nan);
    }
    return all_above_by<T>(v.size(), [&v](py::ssize_t i) { return v[i]; }, strict, skip_nan);
}

std::optional<bool> native_sign(py::handle dfc, bool strict) {
    py::object values;
    bool skip_nan = false;
    if (np::is_exact_ndarray(dfc)) {  // which object to read; the gate is below
        values = py::reinterpret_borrow<py::object>(dfc);
    } else if ((values = series_values(dfc))) {
        skip_nan = true;
    } else {
        return std::nullopt;
    }
    using Kinds = np::Types<double, float, int64_t, int32_t, uint64_t, uint32_t>;
    auto gated = np::gate<Kinds>(values, 1);
    if (!gated || gated->shape(0) == 0) return std::nullopt;
    const py::array &a = *gated;
    auto r = np::dispatch<Kinds>(a, [&]<class T>(std::type_identity<T>) { return all_above<T>(a, strict, skip_nan); });
    return r.value_or(std::nullopt);
}

// The module's np as imported and numpy's unique, which the native roads
// stand in for: a replaced one keeps its say.
enum class Np { np, unique, count };
Snapshot<Np> *g_numpy = nullptr;

// The object ndarray np.unique reads of an exact 1-D object ndarray or of a
// Series holding one, or null.
py::object object_values(py::handle dfc) {
    py::object values;
    if (np::is_exact_ndarray(dfc)) {  // which object to read; its dtype is tested below
        values = py::reinterpret_borrow<py::object>(dfc);
    } else if (exact_series(dfc)) {
        PyObject *raw = PyObject_GetAttr(dfc.ptr(), "_values"_id.ptr());
        if (!raw) {
            PyErr_Clear();
            return {};
        }
        values = py::reinterpret_steal<py::object>(raw);  // an extension array is refused below
    } else {
        return {};
    }
    if (!np::gate<np::Objects>(values, 1)) return {};
    return values;
}

bool is_number(PyObject *o) {
    return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o);
}

// The text of one exact str, for comparing many others with it. Exact str
// objects hold their text in the narrowest kind: equal texts have equal
// kinds, lengths and code units.
struct Text {
    Py_ssize_t length;
    int kind;
    const unsigned char *data;
    size_t bytes;
    explicit Text(PyObject *s)
        : length(PyUnicode_GET_LENGTH(s)),
          kind(PyUnicode_KIND(s)),
          data(static_cast<const unsigned char *>(PyUnicode_DATA(s))),
          bytes(static_cast<size_t>(length) * static_cast<size_t>(kind)) {}
    bool same(PyObject *o) const {
        if (PyUnicode_GET_LENGTH(o) != length || static_cast<int>(PyUnicode_KIND(o)) != kind) return false;
        const auto *d = static_cast<const unsigned char *>(PyUnicode_DATA(o));
        if (bytes > 32) return std::memcmp(d, data, bytes) == 0;
        unsigned char diff = 0;  // short texts (the usual labels): no call
        for (size_t i = 0; i < bytes; ++i) diff |= d[i] ^ data[i];
        return diff == 0;
    }
};

// Python's == of two exact numbers (int, float, bool): exact, so transitive.
// Nothing when it fails (it can't for these types; numpy's road decides).
std::optional<bool> same_number(PyObject *a, PyObject *b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return r == 1;
}

// len(np.unique(column)) == 1 for an object column whose cells are all exact
// str or all exact numbers. numpy sorts them with < (which can't fail between
// such cells) and counts the neighbours that differ by !=, which for them is
// the value's own; so one value is left exactly when every cell equals the
// first, and no cell is a float NaN (unequal to every neighbour, itself
// included). Cells of any other type (None, a str among numbers, a subclass,
// an object with its own __eq__) leave the column to numpy, errors and all.
std::optional<bool> object_constant(py::handle column) {
    const np::View1D<PyObject *> cells(py::reinterpret_borrow<py::array>(column));
    const py::ssize_t n = cells.size();
    if (n == 0) return false;
    PyObject *first = cells[0];
    if (!first) return std::nullopt;
    const bool text = PyUnicode_CheckExact(first) && PyUnicode_IS_READY(first);
    if (!text && !is_number(first)) return std::nullopt;
    // A NaN differs from its neighbours in numpy's pass, even from itself.
    bool same = !(PyFloat_CheckExact(first) && std::isnan(PyFloat_AS_DOUBLE(first))) || n == 1;
    std::optional<Text> first_text;
    if (text) first_text.emplace(first);
    constexpr py::ssize_t ahead = 32;  // cells that are their own objects lie all over the heap
    for (py::ssize_t i = 1; i < n; ++i) {
        if (i + ahead < n)
            if (PyObject *p = cells[i + ahead]) __builtin_prefetch(p);
        PyObject *x = cells[i];
        if (x == first) continue;
        if (!x) return std::nullopt;
        if (text) {
            if (!PyUnicode_CheckExact(x) || !PyUnicode_IS_READY(x)) return std::nullopt;
            if (same) same = first_text->same(x);
        } else {
            if (!is_number(x)) return std::nullopt;
            if (same) {
                auto eq = same_number(first, x);
                if (!eq) return std::nullopt;
                same = *eq;
            }
        }
    }
    return same;
}

Road g_constant_road("object constant"), g_sign_road("native sign"), g_text_constant_road("text series constant");

// One chunk of a pyarrow string array (32- or 64-bit offsets, no nulls):
// its texts' offsets, the first at `first`, and its bytes.
struct TextChunk {
    const char *offsets;
    int width;  // bytes per offset
    py::ssize_t first, length;
    const char *data;
    size_t data_size;
    int64_t offset(py::ssize_t i) const {
        if (width == 4) {
            int32_t o;
            std::memcpy(&o, offsets + (first + i) * 4, 4);
            return o;
        }
        int64_t o;
        std::memcpy(&o, offsets + (first + i) * 8, 8);
        return o;
    }
};

// Whether every text of the chunk is the `size` bytes at `text`: each one
// `size` long, and the chunk's bytes that text repeated (each byte equal to
// the one `size` before it, the first `size` equal to the text). Nothing
// where the offsets point beyond the bytes (no array pyarrow made).
std::optional<bool> all_same_text(const TextChunk &c, const char *text, size_t size) {
    const int64_t start = c.offset(0);
    bool same = true;
    if (c.width == 4) {
        const auto *o = reinterpret_cast<const char *>(c.offsets) + (c.first) * 4;
        for (py::ssize_t i = 0; i < c.length; ++i) {
            int32_t a, b;
            std::memcpy(&a, o + i * 4, 4);
            std::memcpy(&b, o + i * 4 + 4, 4);
            same &= static_cast<size_t>(static_cast<int64_t>(b) - a) == size;
        }
    } else {
        const auto *o = reinterpret_cast<const char *>(c.offsets) + (c.first) * 8;
        for (py::ssize_t i = 0; i < c.length; ++i) {
            int64_t a, b;
            std::memcpy(&a, o + i * 8, 8);
            std::memcpy(&b, o + i * 8 + 8, 8);
            same &= static_cast<size_t>(b - a) == size;
        }
    }
    if (!same || size == 0) return same;
    const size_t bytes = size * static_cast<size_t>(c.length);
    if (start < 0 || static_cast<size_t>(start) > c.data_size || c.data_size - static_cast<size_t>(start) < bytes)
        return std::nullopt;
    const char *d = c.data + start;
    return std::memcmp(d, text, size) == 0 && std::memcmp(d + size, d, bytes - size) == 0;
}

// The chunks of a pyarrow chunked array of plain or large strings with no
// null, read off its public buffers; nothing for any other.
std::optional<std::vector<TextChunk>> text_chunks(py::handle chunked) {
    if (Py_TYPE(chunked.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pyarrow", "ChunkedArray">().ptr()))
        return std::nullopt;
    std::vector<TextChunk> out;
    for (py::handle chunk : py::list(chunked.attr("chunks"_id))) {
        const auto *type = Py_TYPE(chunk.ptr());
        int width;
        if (type == reinterpret_cast<PyTypeObject *>(kept<"pyarrow", "StringArray">().ptr()))
            width = 4;
        else if (type == reinterpret_cast<PyTypeObject *>(kept<"pyarrow", "LargeStringArray">().ptr()))
            width = 8;
        else
            return std::nullopt;
        const auto length = chunk.attr("__len__"_id)().cast<py::ssize_t>();
        if (length == 0) continue;
        if (chunk.attr("null_count"_id).cast<py::ssize_t>() != 0) return std::nullopt;
        py::list buffers(chunk.attr("buffers"_id)());
        if (buffers.size() != 3 || buffers[1].is_none()) return std::nullopt;
        const auto first = chunk.attr("offset"_id).cast<py::ssize_t>();
        const auto offsets_size = buffers[1].attr("size"_id).cast<size_t>();
        if (first < 0 || offsets_size / static_cast<size_t>(width) < static_cast<size_t>(first + length) + 1)
            return std::nullopt;
        TextChunk c{reinterpret_cast<const char *>(buffers[1].attr("address"_id).cast<uintptr_t>()), width, first,
                    length, nullptr, 0};
        if (!buffers[2].is_none()) {
            c.data = reinterpret_cast<const char *>(buffers[2].attr("address"_id).cast<uintptr_t>());
            c.data_size = buffers[2].attr("size"_id).cast<size_t>();
        }
        out.push_back(c);
    }
    return out;
}

// len(np.unique(series)) == 1 for an exact Series of pandas' text dtype
// kept by pyarrow (pandas 3's default for text, "string[pyarrow]"): np.unique
// reads it as the object array of its texts, a conversion of every cell.
// With no cell missing each is a str, and one value is left exactly when
// every text equals the first by their UTF-8 bytes: Python's == of the
// texts. (pandas' own storage compares through numpy's fixed-width texts,
// blind to trailing NULs: not that.) The bytes are read off pyarrow's
// buffers (its arrow protocol gives the array), offsets and texts in one
// pass. A missing cell leaves the column to numpy, errors and all.
std::optional<bool> text_series_constant(py::handle dfc) {
    if (!exact_series(dfc)) return std::nullopt;
    py::object dtype = dfc.attr("dtype"_id);
    if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "StringDtype">().ptr()) ||
        !equals(dtype.attr("storage"_id), "pyarrow"))
        return std::nullopt;
    // Held while the chunks' addresses are read: a Series not stored in
    // arrow makes a new array here, freed with its buffers once let go.
    const py::object arrow = dfc.attr("array"_id).attr("__arrow_array__"_id)();
    auto chunks = text_chunks(arrow);
    if (!chunks) return std::nullopt;
    if (chunks->empty()) return false;
    const TextChunk &head = chunks->front();
    const int64_t start = head.offset(0), end = head.offset(1);
    if (start < 0 || end < start || static_cast<size_t>(end) > head.data_size) return std::nullopt;
    const char *text = head.data + start;
    const auto size = static_cast<size_t>(end - start);
    for (const TextChunk &c : *chunks) {
        const auto same = all_same_text(c, text, size);
        if (!same || !*same) return same;
    }
    return true;
}

bool constant(py::handle dfc) {
    // A Series of plain numbers goes to the count at once: its values are
    // read once, and no other road could take it.
    if (py::object numbers = series_values(dfc)) return distinct_count(numbers, 2) == 1;
    // Only for the module's own numpy and its own unique: a replaced one keeps its say.
    if (g_numpy && g_numpy->intact()) {
        if (py::object values = object_values(dfc))
            if (auto r = g_constant_road.if_taken(object_constant(values))) return *r;
        if (auto r = g_text_constant_road.if_taken(text_series_constant(dfc))) return *r;
    }
    return distinct_count(py::reinterpret_borrow<py::object>(dfc), 2) == 1;
}

[[noreturn]] void zero_division() {
    raise(PyExc_ZeroDivisionError, "float division by zero");
}

bool categorical(py::handle dfc) {
    // Only counts up to 20 matter: more than 19 values is never categorical.
    py::object column = countable(dfc);
    size_t u = logged_distinct_count(column, 20);
    size_t n = py::len(column);
    if (n == 0) zero_division();
    double r = static_cast<double>(u) / static_cast<double>(n);
    if (u <= 19 && r < 0.1) return true;
    return u == 2;
}

py::object compare_with_zero(py::handle dfc, int op) {
    if (g_numpy && g_numpy->intact(Np::np))
        if (auto r = g_sign_road.if_taken(native_sign(dfc, op == Py_GT)))
            return py::reinterpret_borrow<py::object>(*r ? kept<"numpy", "True_">() : kept<"numpy", "False_">());
    return rich_compare(module_global("np"_id).attr("min"_id)(dfc), py::int_(0), op);
}

std::string dtype_text(py::handle column) {
    return str(column.attr("dtype"_id));
}

std::string before_paren(const std::string &name) {
    return name.substr(0, name.find('('));
}

// Latitude and longitude share one algorithm; only the words and bounds differ.
py::object geo_test(py::handle column, py::handle name, const char *long_word, const char *short_word,
                    py::handle range_fun) {
    py::object nm =
        name.is_none() ? py::object(py::str(column.attr("name"_id))) : py::reinterpret_borrow<py::object>(name);
    py::object first = column[py::int_(0)];
    bool floaty = PyFloat_Check(first.ptr());
    if (!floaty) {
        py::object floats = module_global("Vortane"_id).attr("FloatDataTypes"_id)();
        floaty = contains(floats, py::str(column.attr("dtype"_id)));
    }
    if (!floaty) return py::bool_(false);
    py::object head = nm.attr("split"_id)("(")[py::int_(0)];
    if (!contains(head, py::str(long_word)) && !contains(head, py::str(short_word))) return py::bool_(false);
    py::object sample = column.attr("sample"_id)(py::arg("n") = 1000, py::arg("replace") = true);
    return py::bool_(truthy(sample.attr("apply"_id)(range_fun).attr("all"_id)()));
}

// x <= upper, and when that holds, x >= lower; each comparison's own result.
py::object range_check(py::handle x, int lower, int upper) {
    py::object r = rich_compare(x, py::int_(upper), Py_LE);
    if (!truthy(r)) return r;
    return rich_compare(x, py::int_(lower), Py_GE);
}

py::object range_function(const char *name, const char *module, int lower, int upper) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = name;
    spec.module = module;
    spec.params = {"x"};
    spec.body = detail::typed_body(name, 1, [lower, upper](py::handle x) { return range_check(x, lower, upper); });
    return make_function(std::move(spec));
}

// The predicates that judge a column by its name (and, for coordinates, its range).
void def_name_predicates(py::module_ &m) {
    const std::string modname = py::str(m.attr("__name__"_id));
    py::handle lon_fun = range_function("lon_range_fun", modname.c_str(), -180, 180).release();
    py::handle lat_fun = range_function("lat_range_fun", modname.c_str(), -90, 90).release();
    def(m, "is_longitude", {"column", "name"_p = py::none()},
        [lon_fun](py::handle column, py::handle name) { return geo_test(column, name, "longitude", "long", lon_fun); })
        .doc(R"(Whether the column holds longitudes.

Parameters
----------
column : pandas.Series
    A float column.
name : str, optional
    The name to judge by; the column's own name when None.

Returns
-------
bool
    True when the name (before any "(") contains "longitude" or "long" and a
    sample of 1000 values drawn with replacement lies within [-180, 180].)");
    def(m, "is_latitude", {"column", "name"_p = py::none()},
        [lat_fun](py::handle column, py::handle name) { return geo_test(column, name, "latitude", "lat", lat_fun); })
        .doc(R"(Whether the column holds latitudes.

Parameters
----------
column : pandas.Series
    A float column.
name : str, optional
    The name to judge by; the column's own name when None.

Returns
-------
bool
    True when the name (before any "(") contains "latitude" or "lat" and a
    sample of 1000 values drawn with replacement lies within [-90, 90].)");

    def(m, "is_distance", {"column"}, [](py::handle column) {
        py::object numeric = module_global("Vortane"_id).attr("NumericDataTypes"_id)();
        if (!contains(numeric, py::str(column.attr("dtype"_id)))) return py::bool_(false);
        std::string head = before_paren(str(column.attr("name"_id)));
        return py::bool_(head.find("distance") != std::string::npos);
    }).doc(R"(Whether a numeric column holds distances: its name before any "(" contains "distance".)");
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import logging", "import numpy as np", "import pandas as pd",
                "from kestrix_libs.utils.vortane import Vortane");
    bind_logger(m);
    g_numpy = new Snapshot<Np>({{Np::np, m, "np"}, {Np::unique, import_kept("numpy"), "unique"}});

    def(m, "is_positive", {"dfc"}, [](py::handle dfc) { return compare_with_zero(dfc, Py_GT); })
        .doc("Whether every value of the column is greater than 0 (numpy's min of the column > 0).");
    def(m, "is_non_negative", {"dfc"}, [](py::handle dfc) { return compare_with_zero(dfc, Py_GE); })
        .doc("Whether every value of the column is at least 0 (numpy's min of the column >= 0).");
    def(m, "is_not_all_non_negative", {"dfc"},
        [](py::handle dfc) { return py::bool_(!truthy(module_global("is_non_negative"_id)(dfc))); })
        .doc("Whether the column holds a value below 0: the negation of ``is_non_negative``.");
    def(m, "is_categorical", {"dfc"}, [](py::handle dfc) { return py::bool_(categorical(dfc)); })
        .doc(R"(Whether the column looks categorical.

True when it has at most 19 distinct values and fewer than a tenth as many
distinct values as rows, or exactly two distinct values. NaNs count as one value.

Raises
------
ZeroDivisionError
    For a column with no rows.)");
    def(m, "is_lt80pc_unique_int", {"dfc"}, [](py::handle dfc) {
        // Once u / n reaches 0.8 it can only grow: stop counting there.
        py::object column = countable(dfc);
        size_t n = py::len(column);
        size_t stop_at = n ? static_cast<size_t>(std::ceil(0.8 * static_cast<double>(n))) + 1 : SIZE_MAX;
        size_t u = logged_distinct_count(column, stop_at);
        if (n == 0) zero_division();
        return py::bool_(static_cast<double>(u) / static_cast<double>(n) < 0.8);
    }).doc(R"(Whether fewer than 80 % of the column's values are distinct.

Raises
------
ZeroDivisionError
    For a column with no rows.)");
    def(m, "is_constant", {"dfc"}, [](py::handle dfc) { return py::bool_(constant(dfc)); })
        .doc("Whether the column holds exactly one distinct value.");
    def(m, "is_categorical_mult_cats", {"dfc"}, [](py::handle dfc) -> py::object {
        py::object cat = module_global("is_categorical"_id)(dfc);
        if (!truthy(cat)) return cat;
        return py::bool_(distinct_count(countable(dfc), 3) > 2);
    }).doc(R"(Whether the column is categorical (``is_categorical``) with more than two distinct values.)");
    def(m, "is_not_categorical", {"dfc"},
        [](py::handle dfc) { return py::bool_(!truthy(module_global("is_categorical"_id)(dfc))); })
        .doc("The negation of ``is_categorical``.");

    def(m, "is_string_in_datetime_format", {"column"}, [](py::handle column) {
        // Texts are of dtype object, or pandas 3's str; date-times of the
        // unit pandas gives them (nanoseconds in 2.2, microseconds in 3 for
        // parsed texts and datetimes).
        static const char *const kDtypes[] = {"object",         "str",            "datetime64[ns]",
                                              "datetime64[us]", "datetime64[ms]", "datetime64[s]"};
        const std::string dt = dtype_text(column);
        if (std::find(std::begin(kDtypes), std::end(kDtypes), dt) == std::end(kDtypes)) return py::bool_(false);
        try {
            QuietDateProbe probe;
            pandas_dates::parse(module_global("pd"_id).attr("to_datetime"_id), column);
        } catch (py::error_already_set &) {
            return py::bool_(false);
        }
        return py::bool_(true);
    }).doc(R"(Whether the column holds date-times or text that pandas parses as date-times.

True when the dtype is object or str (text), or datetime64 of seconds to nanoseconds, and
``pd.to_datetime`` accepts the column with its dates in the nanosecond range.)");
    def(m, "is_epoch", {"column"}, [](py::handle column) {
        if (dtype_text(column) != "int64") return py::bool_(false);
        std::string name = str(column.attr("name"_id));
        if (name.ends_with("__dt")) return py::bool_(true);
        std::string lower = py::str(py::str(column.attr("name"_id)).attr("lower"_id)());
        for (const char *w : {"date", "time", "epoch"})
            if (lower.find(w) != std::string::npos) return py::bool_(true);
        return py::bool_(false);
    }).doc(R"(Whether an int64 column holds epoch times, judged by its name.

True when the name ends with "__dt" or, lower-cased, contains "date", "time" or "epoch".)");

    def_name_predicates(m);
}

}  // namespace kx::gadrim

KX_MODULE(gadrim, m) {
    kx::gadrim::init(m);
}
