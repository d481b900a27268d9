// Element-wise `in` over numpy buffers.
//
// numpy's vectorize hands every element to the test as a fresh interpreter
// object (float64 -> float, int64 -> int, <U -> str). A fresh object can only
// be found in a set through hash and equality, never identity, so when the
// set holds nothing but plain str/int/float/bool/None/bytes values the answer
// depends on the element's value alone and is computed on the raw buffer.
// Any other container or element type takes the exact per-object road.
#include "membership.hpp"

#include "fused.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kx/numpy.hpp"

namespace kx::drimosa {

bool contains(PyObject *container, PyObject *value) {
    int r = (PySet_CheckExact(container) || PyFrozenSet_CheckExact(container)) ? PySet_Contains(container, value)
                                                                               : PySequence_Contains(container, value);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool rich_truth(PyObject *a, PyObject *b, int op) {
    PyObject *r = PyObject_RichCompare(a, b, op);
    if (!r) throw py::error_already_set();
    int t = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

namespace {

// The values a set of plain objects can equal, per element kind.
struct PlainSet {
    std::vector<double> doubles;  // no NaN, -0.0 folded into 0.0
    std::vector<int64_t> ints;
    std::vector<uint64_t> uints;
    std::deque<std::u32string> text_store;
    std::unordered_set<std::u32string_view> texts;

    bool has_double(double d) const {
        if (std::isnan(d)) return false;  // a fresh NaN equals nothing
        if (d == 0) d = 0;
        return std::binary_search(doubles.begin(), doubles.end(), d);
    }
    bool has_int(int64_t v) const { return std::binary_search(ints.begin(), ints.end(), v); }
    bool has_uint(uint64_t v) const { return std::binary_search(uints.begin(), uints.end(), v); }
    bool has_text(std::u32string_view s) const { return !texts.empty() && texts.count(s); }

    void add_integral(PyObject *as_int) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) ints.push_back(v);
        if (overflow > 0 || (!overflow && v >= 0)) {
            unsigned long long u = PyLong_AsUnsignedLongLong(as_int);
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                PyErr_Clear();  // beyond 64 bits: no column value equals it
            else
                uints.push_back(u);
        }
    }

    void add_int(PyObject *item) {
        add_integral(item);
        double d = PyLong_AsDouble(item);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond the float range: no float equals it
            return;
        }
        py::object f = py::reinterpret_steal<py::object>(PyFloat_FromDouble(d));
        if (rich_truth(f.ptr(), item, Py_EQ)) doubles.push_back(d == 0 ? 0.0 : d);
    }

    void add_float(double d) {
        if (std::isnan(d)) return;  // a fresh NaN equals nothing
        doubles.push_back(d == 0 ? 0.0 : d);
        if (std::isfinite(d) && std::floor(d) == d) {
            py::object i = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
            if (!i) throw py::error_already_set();
            add_integral(i.ptr());
        }
    }

    void add_text(PyObject *item) {
        Py_UCS4 *buf = PyUnicode_AsUCS4Copy(item);
        if (!buf) throw py::error_already_set();
        text_store.emplace_back(reinterpret_cast<char32_t *>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(item)));
        PyMem_Free(buf);
        texts.insert(text_store.back());
    }

    // False when the set holds something whose equality we don't model.
    bool build(PyObject *set) {
        py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(set));
        if (!it) throw py::error_already_set();
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(raw);
            PyObject *p = item.ptr();
            if (p == Py_None || PyBytes_CheckExact(p)) continue;
            if (PyBool_Check(p)) {
                add_float(p == Py_True ? 1.0 : 0.0);
            } else if (PyLong_CheckExact(p)) {
                add_int(p);
            } else if (PyFloat_CheckExact(p)) {
                add_float(PyFloat_AS_DOUBLE(p));
            } else if (PyUnicode_CheckExact(p)) {
                add_text(p);
            } else {
                return false;
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        std::sort(doubles.begin(), doubles.end());
        std::sort(ints.begin(), ints.end());
        std::sort(uints.begin(), uints.end());
        return true;
    }
};

// A 1-D buffer, read once under the GIL so loops can run without it.
struct Buffer {
    const char *data;
    py::ssize_t n, stride, itemsize;
    char kind;
    np::Elem elem;
    explicit Buffer(const py::array &a)
        : data(static_cast<const char *>(a.data())),
          n(a.shape(0)),
          stride(a.strides(0)),
          itemsize(a.itemsize()),
          kind(np::kind(a)),
          elem(np::elem(a)) {}
};

// Visit the elements of a 1-D numeric buffer in their own C type.
template <class F>
bool visit_numeric(const Buffer &b, F &&f) {
    return np::dispatch<np::NonBool>(b.elem, [&]<class T>(std::type_identity<T>) {
        const char *data = b.data;
        const py::ssize_t n = b.n, st = b.stride;
        for (py::ssize_t i = 0; i < n; ++i) f(i, np::load<T>(data + i * st));
    });
}

// The element at i of a <U array as the interpreter's str would hold it:
// numpy drops the trailing NULs.
std::u32string_view text_at(const char *data, py::ssize_t i, py::ssize_t stride, size_t width, std::u32string &buf) {
    buf.resize(width);
    std::memcpy(buf.data(), data + i * stride, width * sizeof(char32_t));
    size_t len = width;
    while (len && buf[len - 1] == 0) --len;
    return std::u32string_view(buf.data(), len);
}

bool known_kind(const py::array &a) {
    char k = np::kind(a);
    if (k == 'b' || k == 'O') return true;
    if (k == 'U') return true;
    if (k == 'f') return a.itemsize() == 8 || a.itemsize() == 4;
    if (k == 'i' || k == 'u') return a.itemsize() <= 8;
    return false;
}

// `unmoved` watches the caller's array while `flat` reads its buffer: the
// tests of the slow roads run Python code.
void fill_mask(PyObject *container, const py::array &flat, bool *out, const np::Unmoved &unmoved) {
    const Buffer buf(flat);
    const py::ssize_t n = buf.n, st = buf.stride;
    const char k = buf.kind;
    const char *data = buf.data;
    const size_t width = static_cast<size_t>(buf.itemsize) / sizeof(char32_t);

    if (k == 'O') {
        if (fill_object_mask_by_text(container, data, n, st, out, unmoved)) return;
        for (py::ssize_t i = 0; i < n; ++i) {
            // Held: __hash__/__eq__ may rebind the slot while they run.
            PyObject *v = np::load<PyObject *>(data + i * st);
            py::object held = py::reinterpret_borrow<py::object>(v ? v : Py_None);
            out[i] = contains(container, held.ptr());
            unmoved.check();
        }
        return;
    }
    if (k == 'b') {
        const bool t = contains(container, Py_True), f = contains(container, Py_False);
        unmoved.check();
        for (py::ssize_t i = 0; i < n; ++i) out[i] = data[i * st] ? t : f;
        return;
    }

    PlainSet plain;
    const bool exact_set = PySet_CheckExact(container) || PyFrozenSet_CheckExact(container);
    if (exact_set && plain.build(container)) {
        py::gil_scoped_release nogil;
        if (k == 'U') {
            std::u32string text;
            if (plain.texts.empty())
                std::fill(out, out + n, false);
            else
                for (py::ssize_t i = 0; i < n; ++i) out[i] = plain.has_text(text_at(data, i, st, width, text));
        } else if (k == 'f') {
            visit_numeric(buf, [&](py::ssize_t i, auto v) { out[i] = plain.has_double(static_cast<double>(v)); });
        } else if (k == 'i') {
            visit_numeric(buf, [&](py::ssize_t i, auto v) { out[i] = plain.has_int(static_cast<int64_t>(v)); });
        } else {
            visit_numeric(buf, [&](py::ssize_t i, auto v) { out[i] = plain.has_uint(static_cast<uint64_t>(v)); });
        }
        return;
    }

    // Any other container: one fresh object per element, as vectorize makes it.
    if (k == 'U') {
        std::u32string text;
        for (py::ssize_t i = 0; i < n; ++i) {
            auto s = text_at(data, i, st, width, text);
            py::object v = py::reinterpret_steal<py::object>(
                PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<py::ssize_t>(s.size())));
            if (!v) throw py::error_already_set();
            out[i] = contains(container, v.ptr());
            unmoved.check();
        }
        return;
    }
    visit_numeric(buf, [&](py::ssize_t i, auto v) {
        using T = decltype(v);
        PyObject *o;
        if constexpr (std::is_floating_point_v<T>)
            o = PyFloat_FromDouble(v);
        else if constexpr (std::is_signed_v<T>)
            o = PyLong_FromLongLong(v);
        else
            o = PyLong_FromUnsignedLongLong(v);
        py::object obj = py::reinterpret_steal<py::object>(o);
        if (!obj) throw py::error_already_set();
        out[i] = contains(container, o);
        unmoved.check();
    });
}

}  // namespace

py::object contains_each(py::handle container, py::handle values) {
    py::object np_mod = module_global("np"_id);
    py::object arr_obj = np_mod.attr("asanyarray"_id)(values);
    if (!py::type::handle_of(arr_obj).is(np_mod.attr("ndarray"_id))) {
        // ndarray subclasses keep their own type through vectorize: let numpy drive.
        py::object c = py::reinterpret_borrow<py::object>(container);
        py::cpp_function test([c](py::handle v) { return contains(c.ptr(), v.ptr()); });
        py::list otypes;
        otypes.append(builtin("bool"));
        return np_mod.attr("vectorize"_id)(test, py::arg("otypes") = otypes)(arr_obj);
    }
    py::array a = py::reinterpret_borrow<py::array>(arr_obj);
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array_t<bool> out(shape);
    if (a.size() == 0) return out;

    py::array flat = np::native(a).attr("ravel"_id)();
    if (np::kind(flat) == 'f' && flat.itemsize() == 2) flat = flat.attr("astype"_id)("float64");
    if (!known_kind(flat)) flat = flat.attr("astype"_id)(builtin("object"));
    // A copy (another address) is the call's own; a view of X's buffer is watched.
    const np::Unmoved unmoved =
        flat.data() == a.data() ? np::Unmoved(a, "contains_each") : np::Unmoved();
    fill_mask(container.ptr(), flat, out.mutable_data(), unmoved);
    return out;
}

}  // namespace kx::drimosa
