// FCplus, the static check class, and the date-time column functions.
#include <bit>
#include <cmath>
#include <optional>

#include "kx/distinct.hpp"
#include "kx/numpy.hpp"
#include "whatis.hpp"

namespace kx::drimosa {

using namespace whatis;

namespace {

template <class... T>
py::list list_of(T &&...items) {
    py::list l;
    (l.append(py::cast(std::forward<T>(items))), ...);
    return l;
}

py::object fcplus() {
    return global("FCplus");
}
py::object FC(const char *name) {
    return global("FC").attr(name);
}

py::object resolve(py::handle markers) {
    return global("setValueOrDefault")(markers, global("global_missing_values_reference_list"));
}

// (missing_values, dtype_str) of numpy_whatis called with two arguments.
std::pair<py::object, py::object> whatis_pair(py::handle column, py::handle markers) {
    py::object r = global("numpy_whatis")(column, markers);
    py::object seq = steal(PySequence_Tuple(r.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n > 2) raise_value_error("too many values to unpack (expected 2)");
        raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    return {seq[py::int_(0)], seq[py::int_(1)]};
}

Py_ssize_t first_extent(py::handle X) {
    return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(0)]);
}

// values[0, 0] of a frame is a str (subclasses count).
bool first_value_is_str(py::handle frame) {
    py::object v = frame.attr("values")[py::make_tuple(0, 0)];
    return PyUnicode_Check(v.ptr());
}

bool one_dimensional(py::handle X) {
    int r = PyObject_RichCompareBool(X.attr("ndim").ptr(), py::int_(1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object column_of(py::handle X, Py_ssize_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

bool is_exact_ndarray(py::handle o) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(global("np").attr("ndarray").ptr());
}

// ---------------------------------------------------------------------------
// Element exclusion for numeric arrays: `x in markers`, nulls matching a null
// marker. Markers the native test can't judge leave the caller on the
// interpreter's road.
// ---------------------------------------------------------------------------
struct Marker {
    enum Kind { null, never, integer, real } kind;
    long long iv = 0;
    double dv = 0;
};

std::optional<std::vector<Marker>> numeric_markers(py::handle markers) {
    std::vector<Marker> out;
    for (py::handle h : markers) {
        PyObject *m = h.ptr();
        if (m == Py_None) {
            out.push_back({Marker::null});
        } else if (PyFloat_Check(m)) {
            double d = PyFloat_AS_DOUBLE(m);
            out.push_back(std::isnan(d) ? Marker{Marker::null} : Marker{Marker::real, 0, d});
        } else if (PyUnicode_CheckExact(m)) {
            out.push_back({Marker::never});
        } else if (PyLong_CheckExact(m) || PyBool_Check(m)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
            if (overflow) return std::nullopt;
            out.push_back({Marker::integer, v});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

inline bool integral(double x) {
    return std::isfinite(x) && x == std::floor(x);
}
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// A numeric column value, widened the way the interpreter compares it.
struct Value {
    enum Kind { f, i, u } kind;
    double d = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
};

bool same(const Value &v, const Marker &m) {
    if (m.kind == Marker::never || m.kind == Marker::null) return false;
    switch (v.kind) {
        case Value::f:
            if (m.kind == Marker::real) return v.d == m.dv;
            return integral(v.d) && v.d >= -kTwo63 && v.d < kTwo63 && static_cast<long long>(v.d) == m.iv;
        case Value::i:
            if (m.kind == Marker::integer) return v.i64 == m.iv;
            return integral(m.dv) && m.dv >= -kTwo63 && m.dv < kTwo63 && static_cast<long long>(m.dv) == v.i64;
        case Value::u:
            if (m.kind == Marker::integer) return m.iv >= 0 && static_cast<uint64_t>(m.iv) == v.u64;
            return integral(m.dv) && m.dv >= 0 && m.dv < kTwo64 && static_cast<uint64_t>(m.dv) == v.u64;
    }
    return false;
}

// Reads element i of a 1-D numeric array of a handled dtype.
class NumericReader {
 public:
    static std::optional<NumericReader> of(py::handle y) {
        if (!is_exact_ndarray(y)) return std::nullopt;
        auto a = py::reinterpret_borrow<py::array>(y);
        if (a.ndim() != 1 || !np::is_native_byte_order(a)) return std::nullopt;
        char k = np::kind(a);
        size_t s = a.itemsize();
        if (!((k == 'b' && s == 1) || (k == 'f' && s == 8) ||
              ((k == 'i' || k == 'u') && (s == 1 || s == 2 || s == 4 || s == 8))))
            return std::nullopt;
        return NumericReader(a, k, s);
    }
    Py_ssize_t size() const { return n_; }
    Value operator[](Py_ssize_t i) const {
        const char *p = data_ + i * stride_;
        switch (kind_) {
            case 'f':
                return {Value::f, np::load<double>(p)};
            case 'b':
                return {Value::i, 0, np::load<bool>(p)};
            case 'i':
                switch (size_) {
                    case 1:
                        return {Value::i, 0, np::load<int8_t>(p)};
                    case 2:
                        return {Value::i, 0, np::load<int16_t>(p)};
                    case 4:
                        return {Value::i, 0, np::load<int32_t>(p)};
                    default:
                        return {Value::i, 0, np::load<int64_t>(p)};
                }
            default:
                switch (size_) {
                    case 1:
                        return {Value::i, 0, np::load<uint8_t>(p)};
                    case 2:
                        return {Value::i, 0, np::load<uint16_t>(p)};
                    case 4:
                        return {Value::i, 0, np::load<uint32_t>(p)};
                    default:
                        return {Value::u, 0, 0, np::load<uint64_t>(p)};
                }
        }
    }
    bool floating() const { return kind_ == 'f'; }

 private:
    NumericReader(const py::array &a, char k, size_t s)
        : array_(a),
          data_(static_cast<const char *>(a.data())),
          n_(a.shape(0)),
          stride_(a.strides(0)),
          kind_(k),
          size_(s) {}
    py::array array_;
    const char *data_;
    Py_ssize_t n_, stride_;
    char kind_;
    size_t size_;
};

bool excluded(const Value &v, const std::vector<Marker> &markers, bool null_marker) {
    if (null_marker && v.kind == Value::f && std::isnan(v.d)) return true;
    for (const Marker &m : markers)
        if (same(v, m)) return true;
    return false;
}

// Rows kept after dropping the markers: a native mask, or null when the
// interpreter's test is needed.
std::optional<std::vector<uint8_t>> native_keep_mask(py::handle y, py::handle markers) {
    auto reader = NumericReader::of(y);
    if (!reader) return std::nullopt;
    auto ms = numeric_markers(markers);
    if (!ms) return std::nullopt;
    bool null_marker = false;
    for (const Marker &m : *ms) null_marker |= m.kind == Marker::null;
    std::vector<uint8_t> keep(reader->size());
    for (Py_ssize_t i = 0; i < reader->size(); ++i) keep[i] = !excluded((*reader)[i], *ms, null_marker);
    return keep;
}

// Elements y[i] not in the markers, by the interpreter's test (nulls match a null marker).
py::list kept_elements(py::handle y, py::handle markers) {
    const bool null_marker = has_null_marker(markers);
    const Py_ssize_t n = first_extent(y);
    py::list kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object e = y[py::int_(i)];
        if (!in_markers(e.ptr(), markers, null_marker)) kept.append(e);
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Distinct counts
// ---------------------------------------------------------------------------
py::object is_num_column_categorical(py::handle dfc, py::handle uni_max, py::handle uni_ratio) {
    // Above max(uni_max, 4) distinct values no rule can hold, so counting may stop there.
    size_t stop_at = SIZE_MAX;
    if (PyLong_CheckExact(uni_max.ptr()) || PyFloat_CheckExact(uni_max.ptr())) {
        double m = PyFloat_AsDouble(uni_max.ptr());
        if (m == -1.0 && PyErr_Occurred())
            PyErr_Clear();
        else if (double limit = std::max(5.0, std::ceil(m) + 1); limit < 0x1p63)  // NaN and huge: count all
            stop_at = static_cast<size_t>(limit);
    }
    size_t u = logged_distinct_count(dfc, stop_at);
    const size_t n = py::len(dfc);
    if (n == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    py::int_ U(u);
    py::float_ ratio(static_cast<double>(u) / static_cast<double>(n));
    py::object below = steal(PyObject_RichCompare(U.ptr(), uni_max.ptr(), Py_LT));
    if (truthy(below)) {
        py::object share = steal(PyObject_RichCompare(ratio.ptr(), uni_ratio.ptr(), Py_LT));
        if (truthy(share)) return share;
    }
    if (u == 2) return py::bool_(true);
    if (u <= 4 && n <= 29) return py::bool_(true);
    return py::bool_(false);
}

py::object is_column_categorical(py::handle y, py::handle markers_arg) {
    py::object markers = resolve(markers_arg);
    auto [missing, dtype] = whatis_pair(y, markers);
    if (equals(dtype, "int_str") || equals(dtype, "char_str")) return py::bool_(true);
    if (equals(dtype, "int_num") || equals(dtype, "float_int_num")) {
        py::object column = py::reinterpret_borrow<py::object>(y);
        if (truthy(missing)) {
            if (auto keep = native_keep_mask(y, missing)) {
                py::bytes flags(reinterpret_cast<const char *>(keep->data()), keep->size());
                column = y[global("np").attr("frombuffer")(flags, py::arg("dtype") = py::str("bool"))];
            } else {
                column = global("np").attr("asarray")(kept_elements(y, missing));
            }
        }
        return fcplus().attr("is_num_column_categorical")(column, py::arg("uni_max") = 100, py::arg("uni_ratio") = 0.1);
    }
    return py::bool_(false);
}

py::object not_categorical(py::handle y, py::handle markers) {
    py::object r = fcplus().attr("is_column_categorical")(y, py::arg("missing_values_reference_list") = markers);
    return py::bool_(!truthy(r));
}

// ---------------------------------------------------------------------------
// Dataset scans
// ---------------------------------------------------------------------------
enum class Test { missing, non_numeric, preprocessed };

bool column_holds(py::handle column, py::handle markers, Test test) {
    auto [missing, dtype] = whatis_pair(column, markers);
    auto stringy = [&] { return equals(dtype, "char_str") || equals(dtype, "int_str") || equals(dtype, "float_str"); };
    switch (test) {
        case Test::missing:
            return truthy(missing);
        case Test::non_numeric:
            return stringy();
        case Test::preprocessed:
            return truthy(missing) || stringy();
    }
    return false;
}

// Visits the columns in order; stops when `visit` answers false.
template <class F>
void each_column(py::handle X, F &&visit) {
    if (one_dimensional(X)) {
        visit(0, py::reinterpret_borrow<py::object>(X));
        return;
    }
    Py_ssize_t n = py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]);
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!visit(j, column_of(X, j))) return;
}

py::object scan_all(py::handle X, py::handle markers_arg, Test test) {
    py::object markers = resolve(markers_arg);
    bool answer = true;
    each_column(X, [&](Py_ssize_t, py::object col) {
        if (column_holds(col, markers, test)) answer = false;
        return answer;
    });
    return py::bool_(answer);
}

py::object scan_list(py::handle X, py::handle markers_arg, Test test) {
    py::object markers = resolve(markers_arg);
    py::list out;
    each_column(X, [&](Py_ssize_t j, py::object col) {
        if (column_holds(col, markers, test)) out.append(py::int_(j));
        return true;
    });
    return out;
}

py::object find_columns(py::handle X, py::handle markers, const char *predicate) {
    py::list out;
    py::object test = fcplus().attr(predicate);
    if (one_dimensional(X)) {
        py::object col = global("np").attr("reshape")(X, py::make_tuple(-1, 1));
        if (truthy(test(col, py::arg("missing_values_reference_list") = markers))) out.append(py::int_(0));
        return out;
    }
    Py_ssize_t n = py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]);
    for (Py_ssize_t j = 0; j < n; ++j)
        if (truthy(test(column_of(X, j), py::arg("missing_values_reference_list") = markers))) out.append(py::int_(j));
    return out;
}

// ---------------------------------------------------------------------------
// Semantic checks
// ---------------------------------------------------------------------------
bool plain_number(PyObject *o) {
    return PyFloat_CheckExact(o) || PyLong_CheckExact(o);
}

// A value fails when it lies outside the band or the bounds; NaN passes.
struct Band {
    double mean, spread, lo, hi;
    bool fails(double v) const { return std::fabs(v - mean) > spread || v > hi || v < lo; }
};

// Native form for float64/int64 values and plain-number statistics;
// nothing when the interpreter's arithmetic is needed.
std::optional<bool> native_check(py::handle values, const Band &band, const std::vector<double> &factors) {
    if (!is_exact_ndarray(values)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(values);
    if ((a.ndim() != 1 && a.ndim() != 2) || !np::is_native_byte_order(a) || a.itemsize() != 8) return std::nullopt;
    char k = np::kind(a);
    if (k != 'f' && k != 'i') return std::nullopt;
    const Py_ssize_t rows = a.shape(0), cols = a.ndim() == 2 ? a.shape(1) : 1;
    const Py_ssize_t rs = a.strides(0), cs = a.ndim() == 2 ? a.strides(1) : 0;
    const char *base = static_cast<const char *>(a.data());
    for (double k_factor : factors) {
        bool all = true;
        for (Py_ssize_t i = 0; i < rows && all; ++i)
            for (Py_ssize_t j = 0; j < cols && all; ++j) {
                const char *p = base + i * rs + j * cs;
                double v = k == 'f' ? np::load<double>(p) : static_cast<double>(np::load<int64_t>(p));
                if (band.fails(v / k_factor)) all = false;
            }
        if (all) return true;
    }
    return false;
}

py::object check_statistics(py::handle dfc, py::handle mean, py::handle std_value, py::handle lo, py::handle hi,
                            py::handle num_stds, py::handle factors) {
    py::object X = dfc.attr("values");

    // Unit factors convert the column to the statistics' unit: a value in
    // centimetres divided by 2.54 is in inches.
    bool plain = plain_number(mean.ptr()) && plain_number(std_value.ptr()) && plain_number(lo.ptr()) &&
                 plain_number(hi.ptr()) && plain_number(num_stds.ptr()) && PyList_Check(factors.ptr());
    std::vector<double> ks;
    if (plain) {
        for (py::handle k : factors) {
            if (!plain_number(k.ptr())) {
                plain = false;
                break;
            }
            double d = PyFloat_AsDouble(k.ptr());
            if ((d == -1.0 && PyErr_Occurred()) || d == 0.0 || !std::isfinite(d)) {
                PyErr_Clear();
                plain = false;
                break;
            }
            ks.push_back(d);
        }
    }
    if (plain) {
        auto as_double = [](py::handle h) { return PyFloat_AsDouble(h.ptr()); };
        double spread =
            py::cast<double>(steal(PyNumber_Float(steal(PyNumber_Multiply(num_stds.ptr(), std_value.ptr())).ptr())));
        Band band{as_double(mean), spread, as_double(lo), as_double(hi)};
        if (!PyErr_Occurred())
            if (auto r = native_check(X, band, ks)) return py::bool_(*r);
        PyErr_Clear();
    }

    py::object spread = steal(PyNumber_Multiply(num_stds.ptr(), std_value.ptr()));
    auto fails = [&](py::handle value, py::handle k) {
        py::object elt = steal(PyNumber_TrueDivide(value.ptr(), k.ptr()));
        py::object dev = steal(PyNumber_Absolute(steal(PyNumber_Subtract(elt.ptr(), mean.ptr())).ptr()));
        if (truthy(steal(PyObject_RichCompare(dev.ptr(), spread.ptr(), Py_GT)))) return true;
        if (truthy(steal(PyObject_RichCompare(elt.ptr(), hi.ptr(), Py_GT)))) return true;
        return truthy(steal(PyObject_RichCompare(elt.ptr(), lo.ptr(), Py_LT)));
    };
    const bool flat = one_dimensional(X);
    py::object shape = X.attr("shape");
    const Py_ssize_t rows = py::cast<Py_ssize_t>(shape[py::int_(0)]);
    const Py_ssize_t cols = flat ? 1 : py::cast<Py_ssize_t>(shape[py::int_(1)]);
    for (py::handle k : factors) {
        bool all = true;
        for (Py_ssize_t i = 0; i < rows && all; ++i)
            for (Py_ssize_t j = 0; j < cols && all; ++j) {
                py::object v = flat ? X[py::int_(i)] : X[py::make_tuple(i, j)];
                if (fails(v, k)) all = false;
            }
        if (all) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object human_check(py::handle dfc, py::object mean, py::object std_value, py::object lo, py::object hi,
                       py::object num, py::list factors) {
    if (first_value_is_str(dfc)) return py::bool_(false);
    return fcplus().attr("check_statistics")(dfc, mean, std_value, lo, hi, num, factors);
}

py::object is_column_sex(py::handle dfc) {
    if (!first_value_is_str(dfc)) return py::bool_(false);
    py::object u = dfc[py::int_(0)].attr("unique")();
    if (py::len(u) != 2) return py::bool_(false);
    auto lower = [&](int i) { return u[py::int_(i)].attr("lower")(); };
    auto is = [&](int i, const char *word) { return equals(lower(i), word); };
    bool r = (is(0, "male") && is(1, "female")) || (is(1, "male") && is(0, "female")) || (is(0, "m") && is(1, "f")) ||
             (is(1, "m") && is(0, "f"));
    return py::bool_(r);
}

// ---------------------------------------------------------------------------
// Target classes
// ---------------------------------------------------------------------------
py::object class_pairs(py::handle counter_items) {
    py::list out;
    for (py::handle item : counter_items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        out.append(py::make_tuple(t[0], steal(PyNumber_Float(t[1].ptr()))));
    }
    return out;
}

inline uint64_t mix(uint64_t x) {
    return mix64(x);
}

// Counter's grouping of numeric scalars: equal values are one label (the
// first occurrence's object), each NaN scalar is a label of its own.
std::optional<py::object> native_classes(py::handle y, const std::vector<Marker> *markers) {
    auto reader = NumericReader::of(y);
    if (!reader) return std::nullopt;
    bool null_marker = false;
    if (markers)
        for (const Marker &m : *markers) null_marker |= m.kind == Marker::null;
    const Py_ssize_t n = reader->size();
    std::vector<int64_t> slots(64, -1);
    std::vector<uint64_t> keys;
    std::vector<Py_ssize_t> first;
    std::vector<int64_t> counts;
    std::vector<uint8_t> is_nan_label;  // NaN labels stay out of the table
    auto grow = [&] {
        std::vector<int64_t> s(slots.size() * 2, -1);
        size_t mask = s.size() - 1;
        for (size_t e = 0; e < keys.size(); ++e) {
            if (is_nan_label[e]) continue;
            size_t j = mix(keys[e]) & mask;
            while (s[j] >= 0) j = (j + 1) & mask;
            s[j] = static_cast<int64_t>(e);
        }
        slots.swap(s);
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Value v = (*reader)[i];
        if (markers && excluded(v, *markers, null_marker)) continue;
        if (v.kind == Value::f && std::isnan(v.d)) {
            keys.push_back(0);
            first.push_back(i);
            counts.push_back(1);
            is_nan_label.push_back(1);
            continue;
        }
        uint64_t key;
        if (v.kind == Value::f) {
            key = v.d == 0.0 ? 0 : std::bit_cast<uint64_t>(v.d);
        } else if (v.kind == Value::i) {
            key = static_cast<uint64_t>(v.i64);
        } else {
            key = v.u64;
        }
        size_t mask = slots.size() - 1;
        size_t j = mix(key) & mask;
        bool found = false;
        while (slots[j] >= 0) {
            int64_t e = slots[j];
            if (keys[e] == key) {
                ++counts[e];
                found = true;
                break;
            }
            j = (j + 1) & mask;
        }
        if (found) continue;
        slots[j] = static_cast<int64_t>(keys.size());
        keys.push_back(key);
        first.push_back(i);
        counts.push_back(1);
        is_nan_label.push_back(0);
        if (keys.size() * 2 > slots.size()) grow();
    }
    py::list out(keys.size());
    for (size_t e = 0; e < keys.size(); ++e) {
        py::object label = steal(PySequence_GetItem(y.ptr(), first[e]));
        PyList_SET_ITEM(out.ptr(), e,
                        py::make_tuple(label, py::float_(static_cast<double>(counts[e]))).release().ptr());
    }
    return py::object(out);
}

py::object get_classes(py::handle y, py::handle exclude_flag, py::handle markers_arg) {
    py::object markers = resolve(markers_arg);
    auto [missing, dtype] = whatis_pair(y, markers);
    (void)dtype;
    const bool exclude = truthy(missing) && truthy(exclude_flag);
    if (exclude) {
        if (auto ms = numeric_markers(missing))
            if (auto r = native_classes(y, &*ms)) return *r;
    } else if (auto r = native_classes(y, nullptr)) {
        return *r;
    }
    py::list kept;
    if (exclude) {
        kept = kept_elements(y, missing);
    } else {
        const Py_ssize_t n = first_extent(y);
        for (Py_ssize_t i = 0; i < n; ++i) kept.append(y[py::int_(i)]);
    }
    return class_pairs(global("Counter")(kept).attr("items")());
}

// pd.to_datetime(column), with ordinary failures as nothing.
std::optional<py::object> to_datetime(py::handle column) {
    try {
        return global("pd").attr("to_datetime")(column);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

py::object monotonic(py::handle column, const char *attr) {
    auto converted = to_datetime(column);
    if (!converted) return py::bool_(false);
    try {
        return converted->attr(attr);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

}  // namespace

void def_numpy_is_column_monotonic_increasing(py::module_ &m) {
    def(m, "numpy_is_column_monotonic_increasing", {"column"},
        [](py::handle column) { return monotonic(column, "is_monotonic_increasing"); });
}

void def_numpy_is_column_monotonic_decreasing(py::module_ &m) {
    def(m, "numpy_is_column_monotonic_decreasing", {"column"},
        [](py::handle column) { return monotonic(column, "is_monotonic_decreasing"); });
}

void def_numpy_is_column_datetime(py::module_ &m) {
    def(m, "numpy_is_column_datetime", {"column"},
        [](py::handle column) { return py::bool_(to_datetime(column).has_value()); });
}

namespace {

// Column type predicates and the dataset scans built on them.
void def_type_checks(ClassBuilder &c) {
    const py::object none = py::none();
    c.staticmethod("is_column_datetime", {"column"},
                   [](py::handle column) { return global("numpy_is_column_datetime")(column); });
    c.staticmethod("is_num_column_categorical", {"dfc", "uni_max"_p = 100, "uni_ratio"_p = 0.1},
                   is_num_column_categorical);
    c.staticmethod("is_column_categorical", {"y"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   is_column_categorical)
        .returns("bool");
    c.staticmethod("find_categorical_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return find_columns(X, markers, "is_column_categorical"); });
    c.staticmethod("is_numerical", {"y"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none}, not_categorical)
        .returns("bool");
    c.staticmethod("find_numerical_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return find_columns(X, markers, "is_numerical"); });
    c.staticmethod("is_dataset_for_classification",
                   {"y"_p.ann("np.ndarray"), "X"_p.ann("np.ndarray") = none, "missing_values_reference_list"_p = none},
                   [](py::handle y, py::handle /*X*/, py::handle markers) {
                       return fcplus().attr("is_column_categorical")(
                           y, py::arg("missing_values_reference_list") = markers);
                   })
        .returns("bool");
    c.staticmethod("is_dataset_preprocessed", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::preprocessed); })
        .returns("bool");
    c.staticmethod("is_dataset_missing", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::missing); })
        .returns("bool");
    c.staticmethod("get_dataset_missing_columns", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_list(X, markers, Test::missing); });
    c.staticmethod("is_dataset_numeric", {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_all(X, markers, Test::non_numeric); })
        .returns("bool");
    c.staticmethod("get_dataset_non_numeric_columns",
                   {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = none},
                   [](py::handle X, py::handle markers) { return scan_list(X, markers, Test::non_numeric); });
}

// Plausibility of a column as a quantity, by its statistics or its values.
void def_semantic_checks(ClassBuilder &c) {
    const py::object none = py::none();
    c.staticmethod("check_statistics",
                   {"dfc", "mean_value", "std_value", "min_value", "max_value", "num_stds", "unit_factors_list"},
                   check_statistics);
    c.staticmethod("is_column_missing", {"column", "missing_values_reference_list"_p = none},
                   [](py::handle column, py::handle markers_arg) {
                       py::object markers = resolve(markers_arg);
                       return py::bool_(truthy(whatis_pair(column, markers).first));
                   })
        .returns("bool");
    c.staticmethod("is_column_sex", {"dfc"}, is_column_sex);
    c.staticmethod("is_column_height", {"dfc"}, [](py::handle dfc) {
        double std_height = (2.9 * 2.9 + 2.7 * 2.7) / 4;  // 3.9250000000000003
        return human_check(dfc, py::float_(66.4), py::float_(std_height), py::float_(21.49), py::float_(107.08),
                           py::int_(3), list_of(1, 2.54));
    });
    c.staticmethod("is_column_weight", {"dfc"}, [](py::handle dfc) {
        return human_check(dfc, py::float_(177.9), py::float_(40.9), py::int_(102), py::int_(300), py::int_(3),
                           list_of(1, 0.453592));
    });
    c.staticmethod("is_column_age", {"dfc", "missing_values_reference_list"_p = none},
                   [](py::handle dfc, py::handle markers_arg) -> py::object {
                       py::object markers = resolve(markers_arg);
                       auto [missing, dtype] = whatis_pair(dfc.attr("values")[py::int_(0)], markers);
                       (void)missing;
                       if (first_value_is_str(dfc)) return py::bool_(false);
                       int ne = PyObject_RichCompareBool(dtype.ptr(), py::str("int_num").ptr(), Py_NE);
                       if (ne < 0) throw py::error_already_set();
                       if (ne == 1) return py::bool_(false);
                       return fcplus().attr("check_statistics")(dfc, 40, 20, 0, 100, 2, list_of(1));
                   });
    c.staticmethod("is_column_timestamp", {"series"}, [](py::handle series) -> py::object {
        if (first_value_is_str(series)) return py::bool_(false);
        // The dtype tests answer False for a whole frame: ask about its first column.
        py::object dtype =
            series.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr("dtype");
        py::module_ common = py::module_::import("pandas.core.dtypes.common");
        py::object ns = common.attr("is_datetime64_ns_dtype")(dtype);
        py::object td = common.attr("is_timedelta64_ns_dtype")(dtype);
        return steal(PyNumber_Or(ns.ptr(), td.ptr()));
    });
}

// Checks handed to the gadrim predicates, some guarded against text columns.
void def_delegating_checks(ClassBuilder &c) {
    auto guarded = [&](const char *name, const char *delegate) {
        std::string d = delegate;
        return c.staticmethod(name, {"dfc"}, [d](py::handle dfc) -> py::object {
            if (first_value_is_str(dfc)) return py::bool_(false);
            return FC(d.c_str())(dfc);
        });
    };
    auto passing = [&](const char *name, const char *param, const char *delegate) {
        std::string d = delegate;
        return c.staticmethod(name, {param}, [d](py::handle x) { return FC(d.c_str())(x); });
    };
    const py::object none = py::none();
    guarded("is_column_positive", "is_positive").returns("bool");
    guarded("is_column_non_negative", "is_non_negative");
    guarded("is_column_not_all_non_negative", "is_not_all_non_negative");
    guarded("is_column_lt80pc_unique_int", "is_lt80pc_unique_int");
    passing("is_column_constant", "dfc", "is_constant");
    c.staticmethod("is_column_categorical_mult_cats", {"dfc", "missing_values_reference_list"_p = none},
                   [](py::handle dfc, py::handle markers) -> py::object {
                       py::object r = fcplus().attr("is_column_categorical")(
                           dfc, py::arg("missing_values_reference_list") = markers);
                       if (!truthy(r)) return r;
                       return py::bool_(logged_distinct_count(dfc, 3) > 2);
                   });
    c.staticmethod("is_column_not_categorical", {"dfc", "missing_values_reference_list"_p = none}, not_categorical);
    c.staticmethod("is_column_string", {"column", "missing_values_reference_list"_p = none},
                   [](py::handle column, py::handle markers_arg) {
                       py::object markers = resolve(markers_arg);
                       return py::bool_(equals(whatis_pair(column, markers).second, "char_str"));
                   });
    passing("is_column_string_in_datetime_format", "column", "is_string_in_datetime_format");
    passing("is_column_epoch", "column", "is_epoch");
    c.staticmethod("is_column_longitude", {"column", "name"_p = none},
                   [](py::handle column, py::handle name) { return FC("is_longitude")(column, name); });
    c.staticmethod("is_column_latitude", {"column", "name"_p = none},
                   [](py::handle column, py::handle name) { return FC("is_latitude")(column, name); });
    passing("is_column_distance", "column", "is_distance");
    c.staticmethod(
        "getClasses",
        {"y"_p.ann("np.ndarray"), "exclude_missing_class_flag"_p = true, "missing_values_reference_list"_p = none},
        get_classes);
}

}  // namespace

void def_FCplus(py::module_ &m) {
    // Every kernel type inference leans on is bound by now.
    capture_kernels(m);

    ClassBuilder c(m, "FCplus");
    def_type_checks(c);
    def_semantic_checks(c);
    def_delegating_checks(c);
    c.finish();
}

}  // namespace kx::drimosa
