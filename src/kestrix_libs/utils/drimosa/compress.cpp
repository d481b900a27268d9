// String compression: whitespace removal or an MD5 integer, of one string or a column.
#include "text.hpp"

#include "kx/numpy.hpp"

namespace kx::drimosa {

namespace {

// "".join(s.split()) of a str.
py::object whitespace_free(py::handle s) {
    Py_ssize_t n;
    // UTF-8 fails only for text holding lone surrogates; that case takes the interpreter path
    // below, which gives the same result.
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) {
        // Surrogates: let the interpreter split and join.
        PyErr_Clear();
        py::object pieces = steal(PyUnicode_Split(s.ptr(), nullptr, -1));
        return steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
    }
    std::string out;
    // For an exact str that remove_whitespace reports false on, s itself is returned; any other
    // input gets a new str decoded from the packed bytes.
    if (!text::remove_whitespace({u, static_cast<size_t>(n)}, out) && PyUnicode_CheckExact(s.ptr()))
        return py::reinterpret_borrow<py::object>(s);  // split keeps an exact str whole
    return steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr));
}

// int(hashlib.md5(s.encode(), usedforsecurity=False).hexdigest(), 16) of a str.
py::object md5_of_str(py::handle s) {
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) {
        // Strict encoding fails here; encode() raises the interpreter's own error.
        PyErr_Clear();
        py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), nullptr, nullptr));
        return text::md5_int({PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))});
    }
    return text::md5_int({u, static_cast<size_t>(n)});
}

// compress_string of any object, the mode already decided.
py::object compress_one(py::handle s, bool string_mode) {
    // Exact str input takes the native paths; any other object uses its own split() and encode(),
    // so its type decides what these return or raise.
    bool plain_str = text::is_str_type(s.ptr());
    if (string_mode) {
        if (plain_str) return whitespace_free(s);
        py::object pieces = s.attr("split"_id)();
        return py::str("").attr("join"_id)(pieces);
    }
    if (plain_str) return md5_of_str(s);
    py::object b = s.attr("encode"_id)();
    py::object digest = import_module("hashlib").attr("md5"_id)(b, py::arg("usedforsecurity") = false);
    // Parsing the hex digest in base 16 gives an int from 0 to 2**128-1, the same value md5_of_str
    // computes natively.
    return steal(PyLong_FromUnicodeObject(digest.attr("hexdigest"_id)().ptr(), 16));
}

// The whole algorithm through the interpreter: any column, any marker container.
py::object compress_column_generic(py::handle X, py::handle misslist, bool string_mode) {
    py::object np = module_global("np"_id);
    // Markers are compared with each entry's astype(str) text, so a None entry is tested as the
    // text "None".
    py::object T = X.attr("astype"_id)(builtin("str"));
    Py_ssize_t n = py::cast<Py_ssize_t>(T.attr("shape"_id)[py::int_(0)]);
    if (string_mode) {
        // String mode writes into a copy of X, which keeps X's dtype; hash mode instead builds a
        // list of NaN or ints and lets np.array choose the dtype.
        py::object C = np.attr("copy"_id)(X);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object t = T[py::int_(i)];
            if (contains(misslist, t) || truthy(steal(PyObject_CallMethod(t.ptr(), "isalnum", nullptr)))) continue;
            C[py::int_(i)] = compress_one(t, true);
        }
        return C;
    }
    py::list out;
    py::object nan = np.attr("nan"_id);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object t = T[py::int_(i)];
        out.append(contains(misslist, t) ? nan : compress_one(t, false));
    }
    return np.attr("array"_id)(out);
}

// An object whose text form numpy's astype(str) gives by str(): no sequence, no bytes.
bool simple_object(PyObject *o) {
    return text::is_str_type(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None;
}

// One entry's text, decoded once to UTF-8; `ok` is false when the text holds a
// surrogate (or an invalid code point) and must be handled as a str object.
struct Entry {
    std::string utf8;
    py::object holder;  // keeps the str whose UTF-8 buffer a view points into
    std::string_view view;
    bool ok = true;
};

// Reads each entry's text either straight from the object slots, when every object is simple, or
// from a fixed-width UCS4 buffer, which is X itself for 'U' or numpy's astype(str) of an object
// column.
class ColumnTexts {
 public:
    ColumnTexts(const py::array &X, char kind) {
        n_ = X.shape(0);
        if (kind == 'O') {
            const char *base = static_cast<const char *>(X.data());
            bool simple = true;
            slots_.resize(n_);
            for (Py_ssize_t i = 0; i < n_; ++i) {
                // Held: the walk calls into Python (membership tests, isalnum).
                slots_[i] = py::reinterpret_borrow<py::object>(np::load<PyObject *>(base + i * X.strides(0)));
                if (!simple_object(slots_[i].ptr())) simple = false;
            }
            if (simple) {
                from_objects_ = true;
                return;
            }
            // Anything else takes numpy's own text form (and its errors).
            arr_ = py::reinterpret_steal<py::array>(
                X.attr("astype"_id)(builtin("str")).release());
        } else {
            arr_ = X;
        }
        // UCS4 stores four bytes per code point: a '<U5' entry has itemsize 20, so width_ is 5.
        width_ = static_cast<size_t>(arr_.itemsize()) / 4;
        stride_ = arr_.ndim() ? arr_.strides(0) : 0;
        data_ = static_cast<const char *>(arr_.data());
    }

    Py_ssize_t size() const { return n_; }

    void get(Py_ssize_t i, Entry &e) const {
        e.ok = true;
        e.holder = py::object();
        if (from_objects_) {
            PyObject *o = slots_[i].ptr();
            if (text::is_str_type(o)) {
                e.holder = py::reinterpret_borrow<py::object>(o);
            } else {
                e.holder = steal(PyObject_Str(o));
            }
            Py_ssize_t n;
            const char *u = PyUnicode_AsUTF8AndSize(e.holder.ptr(), &n);
            if (!u) {
                PyErr_Clear();
                e.ok = false;
                return;
            }
            size_t len = static_cast<size_t>(n);
            while (len > 0 && u[len - 1] == 0) --len;  // a fixed-width text drops trailing NULs
            e.view = std::string_view(u, len);
            return;
        }
        // The buffer path fails (ok false) only on code points that UTF-8 cannot encode, such as
        // surrogates.
        auto p = reinterpret_cast<const uint32_t *>(data_ + i * stride_);
        e.utf8.clear();
        e.ok = text::ucs4_to_utf8(p, text::ucs4_length(p, width_), e.utf8);
        e.view = e.utf8;
    }

    // The entry as a str object (for texts the native walk can't handle).
    py::object object(Py_ssize_t i) const {
        if (from_objects_) {
            PyObject *o = slots_[i].ptr();
            py::object s = steal(PyObject_Str(o));
            Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
            Py_ssize_t end = len;
            while (end > 0 && PyUnicode_READ_CHAR(s.ptr(), end - 1) == 0) --end;
            return end == len ? s : steal(PyUnicode_Substring(s.ptr(), 0, end));
        }
        auto p = reinterpret_cast<const uint32_t *>(data_ + i * stride_);
        // The str is built from the code units themselves, with no UTF-8 step, so surrogates
        // survive.
        return steal(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, p, static_cast<Py_ssize_t>(text::ucs4_length(p, width_))));
    }

 private:
    Py_ssize_t n_ = 0;
    bool from_objects_ = false;
    std::vector<py::object> slots_;
    py::array arr_;
    size_t width_ = 0;
    Py_ssize_t stride_ = 0;
    const char *data_ = nullptr;
};

// markers is the string form of misslist, used for the native test; misslist itself is still
// needed for entries that fall back to the interpreter.
py::object compress_column_string(const py::array &X, char kind, const std::vector<std::string> &markers,
                                  py::handle misslist) {
    // The copy first (a rebound np.copy runs Python code), checked against
    // the column it copies; the texts are read after it.
    py::array C = np::checked_buffer(module_global("np"_id).attr("copy"_id)(X), np::dims(X), X.dtype(), "compress_str_column");
    ColumnTexts texts(X, kind);
    // The texts are read from X after the copy, so if the copy ran code that resized X the two
    // would disagree; that mismatch raises instead of writing past C.
    if (texts.size() != C.shape(0)) raise_value_error("compress_str_column: the column changed length");
    char *out = static_cast<char *>(C.mutable_data());
    Py_ssize_t stride = C.strides(0);
    size_t width = static_cast<size_t>(C.itemsize()) / 4;
    Entry e;
    std::string packed;
    for (Py_ssize_t i = 0; i < texts.size(); ++i) {
        texts.get(i, e);
        if (!e.ok) {
            py::object t = texts.object(i);
            // The same skip test as compress_column_generic, run by the interpreter for texts the
            // UTF-8 path refused.
            if (contains(misslist, t) || truthy(steal(PyObject_CallMethod(t.ptr(), "isalnum", nullptr)))) continue;
            C[py::int_(i)] = whitespace_free(t);
            continue;
        }
        // Skipped entries need no write, since C already holds the copied value.
        if (text::contains(markers, e.view) || text::is_alnum(e.view)) continue;
        packed.clear();
        text::remove_whitespace(e.view, packed);
        if (kind == 'O') {
            auto slot = reinterpret_cast<PyObject **>(out + i * stride);
            PyObject *s = PyUnicode_DecodeUTF8(packed.data(), static_cast<Py_ssize_t>(packed.size()), nullptr);
            if (!s) throw py::error_already_set();
            // The new str is stored before the old reference is released, so if that release runs
            // Python code the slot already holds a live object.
            PyObject *old = *slot;
            *slot = s;
            Py_XDECREF(old);
        } else {
            // Removing whitespace never adds code points, so the packed text fits the entry width
            // that C shares with X.
            text::utf8_to_ucs4(packed, reinterpret_cast<uint32_t *>(out + i * stride), width);
        }
    }
    return C;
}

// Hashes each unlisted entry's text, with NaN for listed markers, then builds the result array in
// the way np.array would choose for that list.
py::object compress_column_hash(const py::array &X, char kind, const std::vector<std::string> &markers,
                                py::handle misslist) {
    ColumnTexts texts(X, kind);
    py::object np = module_global("np"_id);
    py::object nan = np.attr("nan"_id);
    Py_ssize_t n = texts.size();
    std::vector<py::object> values(static_cast<size_t>(n));
    bool any_hash = false, small_hash = false;
    // UINT64_MAX is 2**64-1, the largest digest that numpy might still store as a number.
    const py::object above_64_bits = steal(PyLong_FromUnsignedLongLong(UINT64_MAX));
    Entry e;
    for (Py_ssize_t i = 0; i < n; ++i) {
        texts.get(i, e);
        if (!e.ok) {
            py::object t = texts.object(i);
            values[i] = contains(misslist, t) ? nan : md5_of_str(t);
        } else if (text::contains(markers, e.view)) {
            values[i] = nan;
        } else {
            values[i] = text::md5_int(e.view);
        }
        // Missing entries hold the very nan object, so an identity check tells them apart from
        // digests.
        if (values[i].ptr() != nan.ptr()) {
            any_hash = true;
            // Below 2**64 numpy may pick an integer or float dtype: let it choose.
            if (!small_hash && compare(values[i], above_64_bits, Py_LE)) small_hash = true;
        }
    }
    // With only NaNs, or with any digest at most 2**64-1 (say 12345), np.array decides the dtype
    // from the list exactly as the generic path would.
    if (!any_hash || small_hash) {
        py::list lst(n);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(lst.ptr(), i, values[i].release().ptr());
        return np.attr("array"_id)(lst);
    }
    // Integers beyond 64 bits among the entries: numpy makes an object array.
    py::array out = np::new_buffer(np.attr("empty"_id), {n}, builtin("object"), "compress_str_column");
    auto slots = static_cast<PyObject **>(out.mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *old = slots[i];
        slots[i] = values[i].release().ptr();
        Py_XDECREF(old);
    }
    return out;
}

}  // namespace

void def_compress_string(py::module_ &m) {
    def(m, "compress_string", {"s", "compress_type"_p = "string"},
        [](py::handle s, py::handle compress_type) -> py::object {
            // Any compress_type other than exactly "string" selects hashing.
            return compress_one(s, equals(compress_type, "string"));
        }).doc(R"(Compress one string.

Parameters
----------
s : str
compress_type : str, default "string"
    "string" removes all whitespace; any other value hashes.

Returns
-------
str or int
    ``s`` without whitespace, or the MD5 digest of its UTF-8 bytes as an integer.)");
}

void def_compress_str_column(py::module_ &m) {
    def(m, "compress_str_column", {"X", "misslist", "compress_type"_p = "string"},
        [](py::object X, py::handle misslist, py::handle compress_type) -> py::object {
            // Only a list is converted; any other input must itself have a dtype attribute.
            if (PyList_Check(X.ptr())) X = module_global("np"_id).attr("asarray"_id)(X);
            py::object kind = X.attr("dtype"_id).attr("kind"_id);
            // Columns whose dtype kind is not one of O, S, U or V are returned as the same object,
            // unchanged.
            if (!contains(py::str("OSUV"), kind)) return X;
            bool string_mode = equals(compress_type, "string");

            if (const auto gated = np::gate<np::Any>(X, 1)) {  // objects or text of any width
                const py::array &arr = *gated;
                char k = arr.dtype().kind();
                // Only 1-D object columns and native-order, aligned unicode columns whose markers
                // are all strings take the native walks; bytes, void, byte-swapped,
                // multi-dimensional or misaligned columns, and non-string markers, all use the
                // generic path.
                bool native_text = k == 'O' || (k == 'U' && np::is_native_byte_order(arr));
                if (native_text && np::is_aligned(arr)) {
                    if (auto markers = text::string_markers(misslist)) {
                        return string_mode ? compress_column_string(arr, k, *markers, misslist)
                                           : compress_column_hash(arr, k, *markers, misslist);
                    }
                }
            }
            return compress_column_generic(X, misslist, string_mode);
        })
        .doc(R"(Compress each text entry of a column.

Missing-value markers and alphanumeric entries are left as they are.

Parameters
----------
X : numpy.ndarray or list
    One column; a list is turned into an array.
misslist : container
    Missing-value markers, compared with the entries' text.
compress_type : str, default "string"
    "string" removes whitespace; any other value hashes (see ``compress_string``).

Returns
-------
numpy.ndarray
    A new array for text columns (object, bytes, unicode or void dtype); other columns unchanged.)");
}

}  // namespace kx::drimosa
