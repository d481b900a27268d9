// Scalar tests and column conversions: strings or booleans to floats, floats
// to strings, float64 to float32.
#include "fused.hpp"
#include "text.hpp"

#include "kx/hash.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/releases.hpp"
#include "kx/text_codes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace kx::drimosa {

namespace {

Road g_thornel_road("fused thornel");

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// float(x): its value, or nullopt where float() raises ValueError or TypeError.
std::optional<double> as_float(PyObject *x) {
    PyObject *r = PyNumber_Float(x);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    double v = PyFloat_AS_DOUBLE(r);
    Py_DECREF(r);
    return v;
}

// A marker list that no numeric numpy scalar can equal (str, bytes, None only).
bool never_matches_numbers(py::handle markers) {
    PyObject *c = markers.ptr();
    if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c)) return false;
    for (py::handle item : markers) {
        PyObject *o = item.ptr();
        if (!(PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || o == Py_None)) return false;
    }
    return true;
}

py::array new_float64(Py_ssize_t n) {
    return py::array(py::dtype("float64"), std::vector<py::ssize_t>{n});
}

// Numbers and booleans: numpy's own cast, NaN where an entry is listed.
py::object trumvel_numbers(const py::array &X, py::handle markers) {
    py::array res = py::reinterpret_steal<py::array>(X.attr("astype"_id)("float64").release());
    if (never_matches_numbers(markers)) return res;
    auto out = static_cast<double *>(res.mutable_data());
    for (Py_ssize_t i = 0, n = X.shape(0); i < n; ++i) {
        py::object x = steal(PySequence_GetItem(X.ptr(), i));  // the numpy scalar the test sees
        if (contains(markers, x)) out[i] = nan_value;
    }
    return res;
}

// A marker container whose `in` test runs no Python code for a str, int,
// float, bool or None entry: a list, tuple or set of such plain values.
bool plain_marker_container(py::handle markers) {
    PyObject *c = markers.ptr();
    if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c) && !PyAnySet_CheckExact(c)) return false;
    for (py::handle item : markers) {
        PyObject *o = item.ptr();
        if (!(PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
              PyBool_Check(o) || o == Py_None))
            return false;
    }
    return true;
}

// Cells whose marker test and float() run no Python code.
bool plain_cell(PyObject *x) {
    return PyUnicode_CheckExact(x) || PyFloat_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) ||
           x == Py_None;
}

double trumvel_cell(PyObject *x, py::handle markers) {
    if (contains(markers, x)) return nan_value;
    auto v = as_float(x);
    return v ? *v : nan_value;
}

py::object trumvel_objects(const py::array &X, py::handle markers) {
    Py_ssize_t n = X.shape(0);
    py::array res = new_float64(n);
    auto out = static_cast<double *>(res.mutable_data());
    // A poll that runs a handler reads on from a copy of the cells.
    np::HeldCells cells(X, "numpy_trumvel");
    np::View1D<PyObject *> v(cells.array());
    // With plain markers an exact str cell's answer depends on its text alone:
    // each text is converted once, and later cells with that text (the same
    // object or an equal one) take the stored answer. Only while no Python
    // code has run: a cell of any other type may change the markers.
    Py_ssize_t i = 0;
    // Ctrl-C stops the conversion (the GIL kept)
    SignalPoll poll([&] { cells.hold(); }, [&] { v = np::View1D<PyObject *>(cells.array()); });
    if (plain_marker_container(markers)) {
        TextCodes seen;  // the answer's bits per text
        polled_rows(0, n, [&](Py_ssize_t from, Py_ssize_t to) {
            for (i = from; i < to; ++i) {
                if (i + prefetch_distance < n) prefetch(v[i + prefetch_distance]);
                PyObject *x = v[i];
                if (!x || !plain_cell(x)) return false;
                if (!PyUnicode_CheckExact(x)) {
                    out[i] = trumvel_cell(x, markers);
                    continue;
                }
                const TextCodes::Found found = seen.find(x);
                if (found.code) {
                    std::memcpy(&out[i], found.code, sizeof(double));
                    continue;
                }
                const double d = trumvel_cell(x, markers);
                int64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                seen.add(x, found.hash, bits);
                out[i] = d;
            }
            return true;
        });
    }
    polled_rows(i, n, [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t k = from; k < to; ++k) {
            // Own the entry: the marker test may run code that rewrites X.
            const py::object x = v.object(k);
            out[k] = trumvel_cell(x.ptr(), markers);
            cells.check();
        }
    });
    return res;
}

// Answers per distinct text of a fixed-width str buffer, keyed by the code
// units in the buffer itself (which nothing can change while no Python code
// runs), hashed by the first round's text hash. A memo: a text that finds no
// free slot within the bound is left out (and converted again when met
// again) rather than have the memo hashed again under the next round: its
// answer stays right, each probe stays bounded, and only the first round's
// keys, which no one outside the process knows, could pile texts up.
class UnitsMemo {
 public:
    static uint64_t hash_of(const hash::Text &t) { return hash::text_hash(t, hash::round(0).text); }
    const double *find(const hash::Text &t, uint64_t h) const {
        const auto f = slots_.find(h, [&](const hash::IdSlot &s) {
            return s.tagged(h) && hash::same_text(entries_[s.id()].text, t);
        });
        return f.same ? &entries_[f.slot->id()].value : nullptr;
    }
    void add(const hash::Text &t, uint64_t h, double value) {
        if (slots_.crowded(entries_.size() + 1)) {
            slots_.clear(slots_.size() * 2);
            for (size_t e = 0; e < entries_.size(); ++e) slots_.place(entries_[e].hash, hash::IdSlot(entries_[e].hash, e));
        }
        if (slots_.place(h, hash::IdSlot(h, entries_.size()))) entries_.push_back({t, h, value});
    }

 private:
    struct Entry {
        hash::Text text;
        uint64_t hash;
        double value;
    };
    hash::Slots<hash::IdSlot> slots_;
    std::vector<Entry> entries_;
};

py::object trumvel_unicode(const py::array &X, py::handle markers) {
    Py_ssize_t n = X.shape(0), stride = X.strides(0);
    size_t width = static_cast<size_t>(X.itemsize()) / 4;
    // With plain markers a str answers the `in` test as numpy's str_ would.
    bool plain = text::string_markers(markers).has_value();
    py::array res = new_float64(n);
    auto out = static_cast<double *>(res.mutable_data());
    auto base = static_cast<const char *>(X.data());
    // Markers whose test runs no Python code: equal texts get equal answers,
    // so each distinct text is converted once.
    if (plain_marker_container(markers)) {
        UnitsMemo seen;
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto p = reinterpret_cast<const uint32_t *>(base + i * stride);
            const size_t len = text::ucs4_length(p, width);
            const hash::Text t{reinterpret_cast<const char *>(p), len * 4, 4};
            const uint64_t h = UnitsMemo::hash_of(t);
            if (const double *v = seen.find(t, h)) {
                out[i] = *v;
                continue;
            }
            py::object s = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, p, static_cast<Py_ssize_t>(len)));
            out[i] = trumvel_cell(s.ptr(), markers);
            seen.add(t, h, out[i]);
        }
        return res;
    }
    // The markers' own == may run Python code.
    const np::Unmoved unmoved(X, "numpy_trumvel");
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto p = reinterpret_cast<const uint32_t *>(base + i * stride);
        py::object s = steal(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, p, static_cast<Py_ssize_t>(text::ucs4_length(p, width))));
        bool listed = plain ? contains(markers, s) : contains(markers, steal(PySequence_GetItem(X.ptr(), i)));
        unmoved.check();
        if (listed) {
            out[i] = nan_value;
            continue;
        }
        auto v = as_float(s.ptr());
        out[i] = v ? *v : nan_value;
    }
    return res;
}

// float(x) as numpy 1 answers it for an entry of X: a row of a 2-D X is an
// array, which numpy 1 converts through its one element (with a
// DeprecationWarning) and numpy 2 refuses. Nullopt where float() refuses.
std::optional<double> as_float_of_entry(PyObject *x) {
    auto v = as_float(x);
    if (v || !py::isinstance<py::array>(x) || !releases::numpy_2()) return v;
    auto a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() == 0 || a.size() != 1) return v;
    return as_float_of_entry(a.attr("item"_id)().ptr());
}

// Any other input, entry by entry through the interpreter. The result is
// built as float64 directly: NaN stored into a copy of X's own dtype would be
// truncated by a narrow string dtype or refused by an integer one.
py::object trumvel_generic(py::handle X, py::handle markers) {
    py::object np = module_global("np"_id);
    py::object copy = np.attr("copy"_id)(X);
    Py_ssize_t n = PyNumber_AsSsize_t(py::object(X.attr("shape"_id)[py::int_(0)]).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list missing;
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x = X[py::int_(i)];
        bool m = contains(markers, x) || !as_float_of_entry(x.ptr());
        any_missing |= m;
        missing.append(py::bool_(m));
    }
    py::object to_float = builtin("float");
    if (!any_missing) return copy.attr("astype"_id)(to_float);
    py::object mask = np.attr("array"_id)(missing, py::arg("dtype") = builtin("bool"));
    py::object keep = steal(PyNumber_Invert(mask.ptr()));
    py::object res = np.attr("full"_id)(copy.attr("shape"_id), np.attr("nan"_id), py::arg("dtype") = "float64");
    res[keep] = copy[keep].attr("astype"_id)(to_float);
    return res;
}

// Slow-mode text of one entry, or null when it stays as it is.
py::object float2str_generic(py::handle x, py::handle isnull, py::handle question) {
    if (PyUnicode_Check(x.ptr())) return py::object();
    if (truthy(steal(PyObject_CallOneArg(isnull.ptr(), x.ptr())))) return py::reinterpret_borrow<py::object>(question);
    if (PyFloat_Check(x.ptr())) {
        if (truthy(steal(PyObject_CallMethod(x.ptr(), "is_integer", nullptr))))
            return steal(PyObject_Str(steal(PyNumber_Long(x.ptr())).ptr()));
    }
    return steal(PyObject_Str(x.ptr()));
}

// The same for the common interpreter types, without calling pandas.
py::object float2str_simple(PyObject *x, py::handle isnull, py::handle question) {
    if (x == Py_None) return py::reinterpret_borrow<py::object>(question);
    if (PyFloat_CheckExact(x)) {
        double d = PyFloat_AS_DOUBLE(x);
        if (std::isnan(d)) return py::reinterpret_borrow<py::object>(question);
        if (std::isfinite(d) && std::floor(d) == d) return steal(PyObject_Str(steal(PyLong_FromDouble(d)).ptr()));
        return steal(PyObject_Str(x));
    }
    if (PyLong_CheckExact(x) || PyBool_Check(x)) return steal(PyObject_Str(x));
    return float2str_generic(py::handle(x), isnull, question);
}

// Slow-mode texts of exact floats and ints, each distinct number converted
// once: the text is a function of the value alone (str of an exact int or
// float runs no Python code), so cells of equal numbers share one str.
// `kept` says the text was one already made, or needed none (the "?" of a
// NaN or None, a str left as it is): nothing that could run Python code ran.
class NumberTexts {
 public:
    py::object text(PyObject *x, py::handle isnull, py::handle question, bool &kept) {
        kept = false;
        uint64_t key;
        Table *table;
        if (PyFloat_CheckExact(x)) {
            const double d = PyFloat_AS_DOUBLE(x);
            if (std::isnan(d)) {
                kept = true;
                return py::reinterpret_borrow<py::object>(question);
            }
            std::memcpy(&key, &d, sizeof key);  // by bits: -0.0 and 0.0 both read "0", apart
            table = &floats_;
        } else if (PyLong_CheckExact(x)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow) return float2str_simple(x, isnull, question);
            key = static_cast<uint64_t>(v);
            table = &ints_;
        } else if (PyUnicode_CheckExact(x) || x == Py_None) {
            kept = true;  // a str stays, None reads "?"
            return x == Py_None ? py::reinterpret_borrow<py::object>(question) : py::object();
        } else {
            return float2str_simple(x, isnull, question);
        }
        if (const py::object *t = table->find(key)) {
            kept = true;
            return *t;
        }
        py::object t = float2str_simple(x, isnull, question);
        table->add(key, t);
        return t;
    }

 private:
    struct Slot {
        uint64_t key = 0;
        py::object text;  // null: empty slot
        bool empty() const { return !text; }
    };
    // A memo, as UnitsMemo: a key that finds no free slot within the bound
    // is left out, and converted again when met again.
    struct Table {
        hash::Slots<Slot> slots;
        size_t count = 0;
        static uint64_t hash_of(uint64_t key) { return hash::mix()(key); }
        const py::object *find(uint64_t key) const {
            const auto f = slots.find(hash_of(key), [&](const Slot &s) { return s.key == key; });
            return f.same ? &f.slot->text : nullptr;
        }
        void add(uint64_t key, py::object text) {
            if (slots.crowded(++count)) {
                std::vector<Slot> old = slots.take();
                slots.clear(old.size() * 2);
                for (Slot &s : old)
                    if (s.text) slots.place(hash_of(s.key), std::move(s));
            }
            slots.place(hash_of(key), Slot{key, std::move(text)});
        }
    };
    Table floats_, ints_;
};

}  // namespace

void def_isint(py::module_ &m) {
    def(m, "isint", {"value"}, [](py::handle value) -> py::object {
        PyObject *v = value.ptr();
        if (PyLong_CheckExact(v)) return py::bool_(true);
        PyObject *r = PyNumber_Long(v);
        if (r) {
            Py_DECREF(r);
            return py::bool_(true);
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::bool_(false);
    }).doc("Whether ``int(value)`` succeeds (False when it raises ValueError).");
}

void def_isfloat(py::module_ &m) {
    def(m, "isfloat", {"value"},
        [](py::handle value) -> py::object { return py::bool_(as_float(value.ptr()).has_value()); })
        .doc("Whether ``float(value)`` succeeds (False when it raises ValueError or TypeError).");
}

void def_setValueOrDefault(py::module_ &m) {
    def(m, "setValueOrDefault", {"variable", "def_value"}, [](py::object variable, py::object def_value) -> py::object {
        return variable.is_none() ? def_value : variable;
    }).doc("``def_value`` when ``variable`` is None, else ``variable`` itself.");
}

void def_numpy_trumvel(py::module_ &m) {
    def(m, "numpy_trumvel", {"X", "missing_values_reference_list"_p = py::none()},
        [](py::handle column, py::object missing_values_reference_list) -> py::object {
            py::object markers =
                missing_values_reference_list.is_none() ? py::object(py::list()) : missing_values_reference_list;
            if (const auto gated = np::gate<np::Any>(column, 1)) {  // any dtype: numbers and objects each have a walk
                const py::array &X = *gated;
                char k = X.dtype().kind();
                if (np::is_aligned(X)) {
                    if (k == 'f' || k == 'i' || k == 'u' || k == 'b') return trumvel_numbers(X, markers);
                    if (k == 'O') return trumvel_objects(X, markers);
                    if (k == 'U' && np::is_native_byte_order(X)) return trumvel_unicode(X, markers);
                }
            }
            return trumvel_generic(column, markers);
        }).doc(R"(Convert a column to a new one-dimensional float64 array.

Entries that are a missing-value marker, or that ``isfloat`` refuses, become NaN;
``X`` itself is not changed.

Parameters
----------
X : numpy.ndarray
    One column.
missing_values_reference_list : list, optional
    Markers of missing values; None means none.

Returns
-------
numpy.ndarray
    float64, one dimension.)");
}

// res[mask] = nan for a fresh float64 array and a bool mask of its shape,
// both plain contiguous ndarrays: one native pass instead of numpy's boolean
// indexing. False when the arrays are of any other kind.
bool nan_where_flagged(py::handle res, py::handle mask) {
    auto gated_res = np::gate<np::Types<double>>(res, np::any_ndim);
    auto gated_mask = np::gate<np::Types<bool>>(mask, np::any_ndim);
    if (!gated_res || !gated_mask) return false;
    py::array r = *gated_res, k = *gated_mask;
    if (r.ndim() != k.ndim() || !r.writeable()) return false;
    for (py::ssize_t d = 0; d < r.ndim(); ++d)
        if (r.shape(d) != k.shape(d)) return false;
    // Same element order in both buffers: C order.
    if (!(r.flags() & py::array::c_style) || !(k.flags() & py::array::c_style)) return false;
    const auto *flags = static_cast<const uint8_t *>(k.data());
    auto *out = static_cast<char *>(r.mutable_data());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // numpy booleans are 0 or 1: memchr finds the first flag (or none) at memory speed.
    const size_t n = static_cast<size_t>(r.size());
    const void *first = std::memchr(flags, 1, n);
    if (!first) return true;
    // A select, not a branch: random flags would mispredict every other cell.
    for (size_t i = static_cast<size_t>(static_cast<const uint8_t *>(first) - flags); i < n; ++i) {
        double v;
        std::memcpy(&v, out + i * 8, 8);
        v = flags[i] ? nan : v;
        std::memcpy(out + i * 8, &v, 8);
    }
    return true;
}

void def_numpy_thornel(py::module_ &m) {
    def(m, "numpy_thornel", {"X"_p.ann("np.array"), "missing_values_reference_list"_p.ann("list") = py::none()},
        [](py::object X, py::handle missing_values_reference_list) -> py::object {
            if (auto fused = g_thornel_road.if_taken(fused_thornel(X, missing_values_reference_list)))
                return std::move(*fused);
            if (!equals(X.attr("dtype"_id), "bool")) return X;
            py::object mask;
            if (!missing_values_reference_list.is_none()) mask = module_global("numpy_isin"_id)(X, missing_values_reference_list);
            // A new float64 array: the caller's booleans stay as they are.
            py::object res = X.attr("astype"_id)(builtin("float"));
            if (mask && !nan_where_flagged(res, mask)) res[mask] = module_global("np"_id).attr("nan"_id);
            return res;
        }).doc(R"(Convert a boolean array to float64 (False 0.0, True 1.0); any other array is returned as given.

Entries of a boolean ``X`` that match ``missing_values_reference_list`` become NaN in the
result; ``X`` itself is not changed.)");
}

void def_convert_float32(py::module_ &m) {
    def(m, "convert_float32", {"X", "force_flag"_p = false}, [](py::object X, py::handle force_flag) -> py::object {
        if (equals(X.attr("dtype"_id), "float64") || truthy(force_flag)) return X.attr("astype"_id)("float32");
        return X;
    }).doc(R"(Convert a float64 array to float32.

Parameters
----------
X : numpy.ndarray
force_flag : bool, default False
    Convert whatever the dtype.

Returns
-------
numpy.ndarray
    A new float32 array, or ``X`` itself when nothing is converted.)");
}

void def_numpy_column_float2str(py::module_ &m) {
    def(m, "numpy_column_float2str", {"X", "fast_conversion_flag"_p = true},
        [](py::object X, py::handle fast_conversion_flag) -> py::object {
            if (truthy(fast_conversion_flag)) return X.attr("astype"_id)(builtin("str"));
            py::object isnull = module_global("pd"_id).attr("isnull"_id);
            py::str question("?");
            if (auto gated = np::gate<np::Objects>(X, 1)) {
                py::array arr = *gated;
                if (arr.writeable() && np::is_aligned(arr)) {
                    auto base = static_cast<char *>(arr.mutable_data());
                    Py_ssize_t stride = arr.strides(0);
                    NumberTexts texts;
                    // The text of a cell and the release of a replaced one may run
                    // Python code, which may move the array: it is checked after
                    // each, unless nothing that could run any ran (a text already
                    // made; the release of an exact float, int or str).
                    const np::Unmoved unmoved(arr, "numpy_column_float2str");
                    bool quiet = true;
                    for (Py_ssize_t i = 0, n = arr.shape(0); i < n; ++i) {
                        if (!quiet) unmoved.check();
                        auto slot = reinterpret_cast<PyObject **>(base + i * stride);
                        if (i + prefetch_distance < n)
                            prefetch(*reinterpret_cast<PyObject **>(base + (i + prefetch_distance) * stride));
                        auto x = py::reinterpret_borrow<py::object>(*slot);
                        bool kept;
                        py::object text = texts.text(x.ptr(), isnull, question, kept);
                        if (!kept) unmoved.check();
                        PyObject *o = x.ptr();
                        quiet = kept && (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
                                         o == Py_None);
                        if (!text) continue;
                        PyObject *old = *slot;
                        *slot = text.release().ptr();
                        Py_XDECREF(old);
                    }
                    return X;
                }
            }
            Py_ssize_t n = PyNumber_AsSsize_t(py::object(X.attr("shape"_id)[py::int_(0)]).ptr(), PyExc_OverflowError);
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            // The texts go into X itself; a read-only X (pandas' copy-on-write
            // hands them out) cannot take them, so a copy of it does, made at
            // the first text to write.
            const bool read_only = py::isinstance<py::array>(X) && !py::reinterpret_borrow<py::array>(X).writeable();
            py::object target = X;
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object text = float2str_generic(X[py::int_(i)], isnull, question);
                if (!text) continue;
                if (read_only && target.is(X)) target = X.attr("copy"_id)();
                target[py::int_(i)] = text;
            }
            return target;
        }).doc(R"(Turn the numbers of a column into their text.

Parameters
----------
X : numpy.ndarray
fast_conversion_flag : bool, default True
    True: numpy's text of each entry, in a new array. False: ``X`` itself, changed in
    place (a copy, for a read-only ``X`` that needs a text written): strings stay,
    missing values become "?", whole floats their integer text.

Returns
-------
numpy.ndarray)");
}

}  // namespace kx::drimosa
