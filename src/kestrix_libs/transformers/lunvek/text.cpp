// Module functions: distinct counts, missing-text blanking, batch arithmetic,
// ASCII filtering, and the native cleaning of a block of text columns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "kx/numpy.hpp"
#include "kx/utf8.hpp"
#include "lunvek.hpp"

namespace kx::lunvek {

py::object column_of(py::handle X, py::handle col) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col)];
}

void append_utf8(std::string &out, const Text &t, Py_ssize_t from, Py_ssize_t to) {
    if (t.kind == PyUnicode_1BYTE_KIND) {
        const auto *p = static_cast<const unsigned char *>(t.data);
        bool ascii = true;
        for (Py_ssize_t i = from; i < to && ascii; ++i) ascii = p[i] < 0x80;
        if (ascii) {
            out.append(reinterpret_cast<const char *>(p + from), static_cast<size_t>(to - from));
            return;
        }
    }
    for (Py_ssize_t i = from; i < to; ++i) utf8::append(out, t[i]);
}

namespace {

PyTypeObject *numpy_str_type() {
    return reinterpret_cast<PyTypeObject *>(kept<"numpy", "str_">().ptr());
}

}  // namespace

PyTypeObject *numpy_float64_type() {
    return reinterpret_cast<PyTypeObject *>(kept<"numpy", "float64">().ptr());
}

namespace {

// Slot i of a one-dimensional strided object array (a packed record's
// field may sit at any address: loads and stores go through memcpy).
struct ObjectSlots {
    char *base;
    Py_ssize_t stride;
    PyObject *operator[](Py_ssize_t i) const { return np::load<PyObject *>(base + i * stride); }
    void set(Py_ssize_t i, PyObject *v) const { np::store(base + i * stride, v); }
};

// --- custom_unique ---------------------------------------------------------

// Stable in-place sort of an object array of str, by code point order (which
// UTF-8 byte order preserves), then the lengths of the runs of equal texts.
std::optional<py::object> unique_counts_of_strings(py::handle aux) {
    auto gated = np::gate<np::Objects>(aux, 1);
    if (!gated || !gated->writeable()) return std::nullopt;
    py::array arr = *gated;
    const Py_ssize_t n = arr.shape(0);
    ObjectSlots slots{static_cast<char *>(arr.mutable_data()), arr.strides(0)};
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!slots[i] || !PyUnicode_CheckExact(slots[i])) return std::nullopt;

    std::string arena;
    std::vector<size_t> offsets(static_cast<size_t>(n) + 1, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Text t(slots[i]);
        append_utf8(arena, t, 0, t.length);
        offsets[i + 1] = arena.size();
    }
    auto text = [&](size_t i) { return std::string_view(arena).substr(offsets[i], offsets[i + 1] - offsets[i]); };
    std::vector<size_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return text(a) < text(b); });

    std::vector<PyObject *> sorted(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) sorted[i] = slots[order[i]];
    for (Py_ssize_t i = 0; i < n; ++i) slots.set(i, sorted[i]);  // a permutation: references unchanged

    std::vector<int64_t> counts;
    Py_ssize_t run = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0 && text(order[i]) != text(order[i - 1])) {
            counts.push_back(run);
            run = 0;
        }
        ++run;
    }
    if (n > 0) counts.push_back(run);
    py::array_t<int64_t> out(static_cast<py::ssize_t>(counts.size()));
    std::copy(counts.begin(), counts.end(), out.mutable_data());
    return py::object(std::move(out));
}

py::object custom_unique_numpy(py::handle aux) {
    py::object numpy = module_global("np"_id);
    aux.attr("sort"_id)(py::arg("kind") = "stable");
    py::object mask = numpy.attr("empty"_id)(aux.attr("shape"_id), py::arg("dtype") = numpy.attr("bool_"_id));
    mask[py::slice(py::none(), py::int_(1), py::none())] = py::bool_(true);
    py::object tail = aux[py::slice(py::int_(1), py::none(), py::none())];
    py::object head = aux[py::slice(py::none(), py::int_(-1), py::none())];
    mask[py::slice(py::int_(1), py::none(), py::none())] = rich_compare(tail, head, Py_NE);
    py::tuple positions = numpy.attr("nonzero"_id)(mask);
    py::list size;
    size.append(mask.attr("size"_id));
    py::object idx = numpy.attr("concatenate"_id)(positions + py::make_tuple(size));
    return numpy.attr("diff"_id)(idx);
}

// --- replace_nan and batches --------------------------------------------------

// column.astype(str) with the texts "nan" blanked.
py::object texts_of(py::handle column) {
    py::object t = column.attr("astype"_id)(builtin("str"));
    t[rich_compare(t, py::str("nan"), Py_EQ)] = py::str("");
    return t;
}

py::object replace_nan(py::handle column_in) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(column_in));
    if (n < clean_batch) return texts_of(column_in);
    // Long columns are blanked in place; a read-only one in a copy of it.
    py::object column = py::reinterpret_borrow<py::object>(column_in);
    if (py::isinstance<py::array>(column) && !py::reinterpret_borrow<py::array>(column).writeable())
        column = column.attr("copy"_id)();
    const Py_ssize_t num_batches = (n + clean_batch - 1) / clean_batch;
    for (Py_ssize_t index = 0; index < num_batches; ++index) {
        Py_ssize_t start = index * clean_batch;
        Py_ssize_t end = index == num_batches - 1 ? n : (index + 1) * clean_batch;
        py::slice rows{py::int_(start), py::int_(end), py::none()};
        column[rows] = texts_of(column[rows]);
    }
    return column;
}

py::object compute_num_batches(py::handle column, py::handle batch_size) {
    py::object ratio = steal(PyNumber_TrueDivide(py::int_(py::len(column)).ptr(), batch_size.ptr()));
    return py::int_(module_global("np"_id).attr("ceil"_id)(ratio));
}

py::object compute_end_index(py::handle column, py::handle index, py::handle num_batches, py::handle batch_size) {
    py::object last = steal(PyNumber_Subtract(num_batches.ptr(), py::int_(1).ptr()));
    if (compare(index, last, Py_EQ)) return py::int_(py::len(column));
    py::object next = steal(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    return steal(PyNumber_Multiply(next.ptr(), batch_size.ptr()));
}

// --- ASCII filtering --------------------------------------------------------------

// The code points of an exact str below 128, as a str; `strip_nul` also drops
// trailing NULs, which numpy's fixed-width text storage never keeps.
py::object ascii_only(PyObject *s, bool strip_nul) {
    Text t(s);
    if (PyUnicode_IS_ASCII(s)) {
        Py_ssize_t k = t.length;
        if (strip_nul)
            while (k > 0 && t[k - 1] == 0) --k;
        if (k == t.length) return py::reinterpret_borrow<py::object>(s);
        return steal(PyUnicode_Substring(s, 0, k));
    }
    std::string kept;
    kept.reserve(static_cast<size_t>(t.length));
    for (Py_ssize_t i = 0; i < t.length; ++i)
        if (Py_UCS4 c = t[i]; c < 0x80) kept.push_back(static_cast<char>(c));
    if (strip_nul)
        while (!kept.empty() && kept.back() == '\0') kept.pop_back();
    return steal(PyUnicode_DecodeASCII(kept.data(), static_cast<Py_ssize_t>(kept.size()), nullptr));
}

py::object replace_unicode(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) return ascii_only(text.ptr(), false);
    return text.attr("encode"_id)("ascii", "ignore").attr("decode"_id)("utf-8");
}

// --- cleaning a block of text columns ---------------------------------------------

// Cells whose text numpy's str conversion takes from str() without running
// Python code of ours or the caller's, and bytes.
bool convertible_cell(PyObject *c) {
    return c == Py_None || PyUnicode_CheckExact(c) || PyFloat_CheckExact(c) || PyLong_CheckExact(c) ||
           PyBool_Check(c) || Py_TYPE(c) == numpy_float64_type() || PyBytes_CheckExact(c);
}

// numpy reads bytes as ASCII and fails on any other byte; the cleaning drops
// non-ASCII characters anyway, so those bytes are dropped instead.
py::object text_of_bytes(PyObject *c) {
    return steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(c), PyBytes_GET_SIZE(c), "ignore"));
}

// The cell as numpy's fixed-width text holds it (trailing NULs dropped), with
// the text "nan" (a NaN float among others) blanked.
py::object stored_text(PyObject *c) {
    py::object s = PyUnicode_CheckExact(c) ? py::reinterpret_borrow<py::object>(c)
                   : PyBytes_CheckExact(c) ? text_of_bytes(c)
                                           : steal(PyObject_Str(c));
    Text t(s.ptr());
    Py_ssize_t k = t.length;
    while (k > 0 && t[k - 1] == 0) --k;
    if (k == 3 && t[0] == 'n' && t[1] == 'a' && t[2] == 'n') return py::str("");
    if (k == t.length) return s;
    return steal(PyUnicode_Substring(s.ptr(), 0, k));
}

void store(const ObjectSlots &slots, Py_ssize_t i, py::object value) {
    PyObject *old = slots[i];
    slots.set(i, value.release().ptr());
    Py_XDECREF(old);
}

// Column j of the object block X cleaned into column j of `out`. Long
// columns get their blanked texts written back, as the batch conversion does.
// False (nothing done) when a cell needs numpy's own conversion.
bool clean_column_natively(const py::array &X, Py_ssize_t j, py::array &out) {
    const Py_ssize_t n = X.shape(0);
    ObjectSlots in{const_cast<char *>(static_cast<const char *>(X.data())) + j * X.strides(1), X.strides(0)};
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!in[i] || !convertible_cell(in[i])) return false;
    // A read-only X keeps its texts: only what it holds is read.
    const bool write_back = n >= clean_batch && X.writeable();
    ObjectSlots dst{static_cast<char *>(out.mutable_data()) + j * out.strides(1), out.strides(0)};
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object text = stored_text(in[i]);
        if (write_back && text.ptr() != in[i]) store(in, i, text);
        store(dst, i, ascii_only(text.ptr(), true));
    }
    return true;
}

// The walk over a block numpy cannot hand column by column (one dimension,
// or no columns), kept as numpy's apply_along_axis does it.
py::object clean_degenerate(py::handle X) {
    py::object numpy = module_global("np"_id);
    py::object cleaned = numpy.attr("apply_along_axis"_id)(module_global("replace_nan"_id), 0, X);
    py::object vectorized = numpy.attr("vectorize"_id)(module_global("replace_unicode"_id));
    Py_ssize_t cols = cleaned.attr("shape"_id)[py::int_(1)].cast<Py_ssize_t>();
    for (Py_ssize_t j = 0; j < cols; ++j) {
        py::object column = column_of(cleaned, py::int_(j));
        Py_ssize_t n = static_cast<Py_ssize_t>(py::len(column));
        for (Py_ssize_t start = 0; start < n; start += clean_batch) {
            py::tuple at = py::make_tuple(
                py::slice(py::int_(start), py::int_(std::min(n, start + clean_batch)), py::none()), py::int_(j));
            cleaned[at] = vectorized(cleaned[at]);
        }
    }
    return cleaned;
}

}  // namespace

py::object custom_unique(py::handle aux) {
    // Sorted in place; a read-only array in a copy of it (the counts are the same).
    if (py::isinstance<py::array>(aux) && !py::reinterpret_borrow<py::array>(aux).writeable())
        return custom_unique(py::object(aux.attr("copy"_id)()));
    if (auto counts = unique_counts_of_strings(aux)) return *counts;
    return custom_unique_numpy(aux);
}

py::object replace_unicode_of(py::handle text) {
    return replace_unicode(text);
}

bool is_plain_str(PyObject *o) {
    return PyUnicode_CheckExact(o) || Py_TYPE(o) == numpy_str_type();
}

// Every cell of X as text, missing values blanked and non-ASCII characters
// dropped, in a new object block (texts of every length stay whole).
py::object clean_block(py::handle X_in) {
    py::object numpy = module_global("np"_id);
    py::object X = numpy.attr("asanyarray"_id)(X_in);
    // A rebound asanyarray may give anything: anything but an array takes the
    // degenerate road; a subclass goes column by column through numpy.
    if (!PyObject_TypeCheck(X.ptr(), np::ndarray_type())) return clean_degenerate(X);
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 2 || arr.shape(1) == 0) return clean_degenerate(X);
    // Shaped as the buffer read (a subclass's shape attribute may differ) and checked.
    py::array out = np::new_buffer(numpy.attr("empty"_id), np::dims(arr), builtin("object"), "replace_special_chars");
    if (arr.ndim() != 2) raise_value_error("replace_special_chars: the input changed shape");
    const Py_ssize_t cols = arr.shape(1);
    if (out.shape(1) != cols || out.shape(0) != arr.shape(0)) raise_value_error("replace_special_chars: the input changed shape");
    std::vector<char> done(static_cast<size_t>(cols), 0);
    if (np::gate<np::Objects>(X, 2))
        for (Py_ssize_t j = 0; j < cols; ++j) done[j] = clean_column_natively(arr, j, out);
    py::object replace = module_global("replace_nan"_id);
    for (Py_ssize_t j = 0; j < cols; ++j)
        if (!done[j])
            out[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)] = replace(column_of(X, py::int_(j)));
    py::object vectorized;
    const Py_ssize_t n = arr.shape(0);
    for (Py_ssize_t j = 0; j < cols; ++j) {
        if (done[j]) continue;
        if (!vectorized) vectorized = numpy.attr("vectorize"_id)(module_global("replace_unicode"_id));
        for (Py_ssize_t start = 0; start < n; start += clean_batch) {
            py::tuple at = py::make_tuple(
                py::slice(py::int_(start), py::int_(std::min(n, start + clean_batch)), py::none()), py::int_(j));
            out[at] = vectorized(out[at]);
        }
    }
    return out;
}

void def_functions(py::module_ &m) {
    def(m, "custom_unique", {"aux"}, [](py::handle aux) { return custom_unique(aux); })
        .doc(R"(How often each distinct value of a one-dimensional array occurs.

Sorts ``aux`` in place (one stable sort) rather than copying it, so long text
columns fit in memory; a read-only ``aux`` is left as it is and a copy sorted.

Returns
-------
numpy.ndarray
    Integer counts, in ascending order of the values.)");
    def(m, "replace_nan", {"column"}, [](py::handle column) { return replace_nan(column); })
        .doc(R"(Turn a column of text into strings with the missing values blanked.

Columns of 10000 rows or more are converted in batches of 10000 and written
back into ``column``, which is then returned (a read-only one into a copy of it);
shorter ones give a new array.)");
    def(m, "_compute_num_batches", {"column", "batch_size"}, compute_num_batches);
    def(m, "_compute_end_index", {"column", "index", "num_batches", "batch_size"}, compute_end_index);
    def(m, "replace_unicode", {"text"}, [](py::handle text) { return replace_unicode(text); })
        .doc("The string without its non-ASCII characters.");
}

}  // namespace kx::lunvek
