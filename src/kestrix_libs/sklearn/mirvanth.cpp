// Mirvanth: OrdinalEncoder whose per-column encoding looks object values up in
// tables built once at fit, with the column-level encoding functions it uses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/objects.hpp"
#include "kx/sklearn_release.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/text_codes.hpp"

namespace kx::mirvanth {

namespace {

const char *unseen_prefix = "y contains previously unseen labels: ";

bool is_object_dtype(py::handle values) {
    return truthy(rich_compare(values.attr("dtype"_id), py::dtype("O"), Py_EQ));
}

// A one-dimensional object ndarray whose PyObject* slots can be walked directly.
bool object_slots(py::handle values) {
    return np::gate<np::Objects>(values, 1).has_value();
}

// Calls f(item) for each element of an iterable that is no 1-D object
// ndarray, in order (the iterator holds each item meanwhile).
template <class F>
void for_each_value(py::handle values, F &&f) {
    for (py::handle item : values) f(item);
}

// Raise `type(msg)` as if inside `except` of the exception held by `handled`.
[[noreturn]] void raise_while_handling(PyObject *type, py::handle msg, py::error_already_set &handled) {
    PyObject *exc = PyObject_CallOneArg(type, msg.ptr());
    if (!exc) throw py::error_already_set();
    PyException_SetContext(exc, Py_NewRef(handled.value().ptr()));
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// True when every element of a set or every key of a dict compares plainly.
bool all_compare_plainly(py::handle container) {
    for (py::handle k : container)
        if (!compares_plainly(k.ptr())) return false;
    return true;
}

// Results of lookups keyed by object identity, for cells that compare
// plainly against keys that all do. A column usually repeats a few objects
// many times, and this skips their hashing. The cells are not held: a cache
// is read only while no Python code has run since it was filled (the array
// keeps them alive meanwhile), as Python code may replace cells of the array
// and a freed cell's address come back as a new object of another value.
class IdentityCache {
 public:
    const int64_t *find(PyObject *v) const {
        const Slot &s = slots_[index(v)];
        return s.key == v ? &s.value : nullptr;
    }
    void put(PyObject *v, int64_t value) { slots_[index(v)] = {v, value}; }

 private:
    struct Slot {
        PyObject *key = nullptr;
        int64_t value = 0;
    };
    static size_t index(PyObject *v) { return (reinterpret_cast<uintptr_t>(v) >> 4) & (size - 1); }
    static constexpr size_t size = 1024;
    std::vector<Slot> slots_ = std::vector<Slot>(size);
};

// Set membership of every element: mask[i] is 1 when values[i] is in `known`;
// the absent distinct values are added to `absent`. While every member of
// `known` compares plainly, str cells are found by their text and the other
// cells of the interpreter's own types by identity, until a cell of another
// type, whose test may run Python code; `known` is the caller's own set, so
// no lookup can change it.
void membership(py::handle values, py::handle known, py::handle absent, std::vector<char> &mask) {
    auto test = [&](PyObject *v) {
        int r = PySet_Contains(known.ptr(), v);
        if (r < 0) throw py::error_already_set();
        if (!r && PySet_Add(absent.ptr(), v) < 0) throw py::error_already_set();
        return static_cast<char>(r);
    };
    if (!object_slots(values)) {
        for_each_value(values, [&](py::handle v) { mask.push_back(test(v.ptr())); });
        return;
    }
    const auto array = py::reinterpret_borrow<py::array>(values);
    // A poll that runs a handler reads on from a copy of the cells: the
    // cache keys on their addresses.
    np::HeldCells cells(array, "_original_encode_check_unknown");
    np::View1D<PyObject *> view(cells.array());
    mask.resize(static_cast<size_t>(view.size()));
    const bool plain = all_compare_plainly(known);
    TextCodes texts;
    if (plain) {
        for (py::handle m : known) {
            if (!PyUnicode_CheckExact(m.ptr())) continue;
            texts.add(m.ptr(), texts.find(m.ptr()).hash, 1);
        }
    }
    IdentityCache cache;
    bool reuse = plain;  // no Python code has run: the cells the cache keys on are the array's
    // Ctrl-C stops the test (the GIL kept)
    SignalPoll poll([&] { cells.hold(); }, [&] { view = np::View1D<PyObject *>(cells.array()); });
    polled_rows(0, view.size(), [&](py::ssize_t from, py::ssize_t to) {
        for (py::ssize_t i = from; i < to; ++i) {
            if (i + prefetch_distance < view.size()) prefetch(view[i + prefetch_distance]);
            PyObject *v = view[i];
            if (!v) v = Py_None;  // numpy reads an unset slot as None
            if (plain && PyUnicode_CheckExact(v)) {
                mask[i] = texts.find(v).code != nullptr;
                // `absent` may hold cells that compare in Python code: v is held meanwhile.
                if (!mask[i] && PySet_Add(absent.ptr(), py::reinterpret_borrow<py::object>(v).ptr()) < 0)
                    throw py::error_already_set();
                cells.check();
                continue;
            }
            if (const int64_t *hit = reuse ? cache.find(v) : nullptr) {
                mask[i] = static_cast<char>(*hit);
                continue;
            }
            if (reuse && compares_plainly(v)) {  // its test runs no Python code
                mask[i] = test(v);
                cache.put(v, mask[i]);
                continue;
            }
            reuse = false;
            // Held across its test, which may run Python code that replaces it in the array.
            const auto held = py::reinterpret_borrow<py::object>(v);
            mask[i] = test(v);
            cells.check();
        }
    });
}

py::object bool_array(const std::vector<char> &mask) {
    py::array_t<bool> out(static_cast<py::ssize_t>(mask.size()));
    bool *p = out.mutable_data();
    for (size_t i = 0; i < mask.size(); ++i) p[i] = mask[i];
    return out;
}

py::object all_true(py::handle values) {
    return module_global("np"_id).attr("ones"_id)(py::len(values), py::arg("dtype") = builtin("bool"));
}

py::object check_unknown(py::handle values, py::handle uniques, py::handle return_mask) {
    py::object numpy = module_global("np"_id);
    if (is_object_dtype(values)) {
        py::object uniques_set = py::reinterpret_steal<py::object>(PySet_New(uniques.ptr()));
        if (!uniques_set) throw py::error_already_set();
        // One pass gives what set(values) - uniques_set gives, and the mask.
        py::object absent = py::reinterpret_steal<py::object>(PySet_New(nullptr));
        if (!absent) throw py::error_already_set();
        std::vector<char> mask;
        membership(values, uniques_set, absent, mask);
        py::list diff(absent);
        if (!truthy(return_mask)) return diff;
        return py::make_tuple(diff, diff.empty() ? all_true(values) : bool_array(mask));
    }
    py::object unique_values = numpy.attr("unique"_id)(values);
    py::list diff(numpy.attr("setdiff1d"_id)(unique_values, uniques, py::arg("assume_unique") = true));
    if (!truthy(return_mask)) return diff;
    py::object mask = diff.empty() ? all_true(values) : numpy.attr("isin"_id)(values, uniques);
    return py::make_tuple(diff, mask);
}

// A category of an object array that can equal a text value of that kind
// (1), one that never does (0: NaN, None), or one whose comparison could be
// anything (-1).
int text_category(PyObject *o, char kind, py::handle scalar) {
    if (kind == 'U' ? PyUnicode_CheckExact(o) : PyBytes_CheckExact(o)) return 1;
    if (PyFloat_CheckExact(o) || o == Py_None) return 0;
    return reinterpret_cast<PyObject *>(Py_TYPE(o)) == scalar.ptr() ? 1 : -1;
}

// Codes of a column of fixed-width texts against categories in the caller's
// order: the categories a caller gives for a text column keep that order, so
// a binary search in them would be wrong. Searches a sorted copy of the text
// categories and maps each hit back through the sort order to its position;
// a value absent from them gets len(uniques). Empty (the plain binary
// search) when the categories are sorted texts, or of a kind it does not take.
std::optional<py::object> caller_order_codes(py::handle values, py::handle uniques) {
    // Any array of either: the kinds of both decide below.
    const auto gated_v = np::gate<np::Any>(values, np::any_ndim), gated_u = np::gate<np::Any>(uniques, 1);
    if (!gated_v || !gated_u) return std::nullopt;
    const py::array &v = *gated_v, &u = *gated_u;
    const char kind = np::kind(v);
    if ((kind != 'U' && kind != 'S') || u.shape(0) < 2) return std::nullopt;
    const py::ssize_t k = u.shape(0);
    py::object numpy = module_global("np"_id);
    py::object texts = u, positions = py::none();  // positions: of the texts among the categories
    if (np::kind(u) == 'O') {
        std::vector<int64_t> at;
        // numpy's scalar type, looked up before any cell is read: the lookup may run Python code.
        py::object scalar = numpy.attr(kind == 'U' ? "str_" : "bytes_");
        np::View1D<PyObject *> cells(u);
        for (py::ssize_t i = 0; i < k; ++i) {
            PyObject *c = cells[i];
            const int is_text = c ? text_category(c, kind, scalar) : 0;
            if (is_text < 0) return std::nullopt;
            if (is_text) at.push_back(i);
        }
        if (at.empty()) return std::nullopt;
        py::array_t<int64_t> where(static_cast<py::ssize_t>(at.size()));
        std::copy(at.begin(), at.end(), where.mutable_data());
        texts = u.attr("take"_id)(where).attr("astype"_id)(py::str(std::string(1, kind)));
        if (static_cast<py::ssize_t>(at.size()) != k) positions = where;
    } else if (np::kind(u) != kind) {
        return std::nullopt;
    }
    py::object order = numpy.attr("argsort"_id)(texts, py::arg("kind") = "stable");
    if (positions.is_none()) {
        auto o = py::reinterpret_borrow<py::array>(order);
        if (np::elem(o) == np::Elem::i8) {
            np::View1D<int64_t> ov(o);
            bool sorted = true;
            for (py::ssize_t i = 0; sorted && i < ov.size(); ++i) sorted = ov[i] == i;
            if (sorted) return std::nullopt;
        }
    }
    const py::ssize_t m = py::len(texts);
    py::object at = numpy.attr("searchsorted"_id)(texts, values, py::arg("sorter") = order);
    py::object nearest = order.attr("take"_id)(numpy.attr("minimum"_id)(at, m - 1));
    py::object hit = rich_compare(texts.attr("take"_id)(nearest), values, Py_EQ);
    py::object codes = positions.is_none() ? nearest : positions.attr("take"_id)(nearest);
    return numpy.attr("where"_id)(hit, codes, py::int_(k));
}

py::object encode_numpy(py::handle values, py::handle uniques, py::handle encode, py::handle check_unknown) {
    py::object numpy = module_global("np"_id);
    if (uniques.is_none()) {
        if (truthy(encode)) {
            py::tuple r = numpy.attr("unique"_id)(values, py::arg("return_inverse") = true);
            return py::make_tuple(r[0], r[1]);
        }
        return numpy.attr("unique"_id)(values);
    }
    if (!truthy(encode)) return py::reinterpret_borrow<py::object>(uniques);
    if (truthy(check_unknown)) {
        py::object diff = module_global("_original_encode_check_unknown"_id)(values, uniques);
        if (truthy(diff)) raise_value_error(unseen_prefix + str(plain_str(diff)));
    }
    if (auto codes = caller_order_codes(values, uniques)) return py::make_tuple(uniques, *codes);
    return py::make_tuple(uniques, numpy.attr("searchsorted"_id)(uniques, values));
}

py::dict positions_of(py::handle uniques) {
    py::dict table;
    Py_ssize_t i = 0;
    for (py::handle v : uniques) table[v] = py::int_(i++);
    return table;
}

// table[v], read straight from an exact dict.
py::object code_in(py::handle table, bool exact_dict, PyObject *v) {
    if (!exact_dict) return table[py::handle(v)];
    PyObject *c = PyDict_GetItemWithError(table.ptr(), v);
    if (!c) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_KeyError, py::handle(v));
    }
    return py::reinterpret_borrow<py::object>(c);
}

// Whether the code is an exact int that fits int64 (then in `out`).
bool as_int64(PyObject *c, int64_t &out) {
    if (!PyLong_CheckExact(c)) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(c, &overflow);
    out = n;
    return overflow == 0;
}

// table[v] for every element, in order, as numpy's array of the codes.
// Plain int codes go straight into an int64 array; once another kind of code
// turns up, the codes are collected in a list for np.array instead. While
// every key compares plainly, codes already found are reused: str cells by
// their text, other cells of the interpreter's own types by identity. A cell
// of another type may run Python code that changes the table, so after one
// every cell is looked up.
py::object lookup_codes(py::handle values, py::handle table) {
    bool exact_dict = PyDict_CheckExact(table.ptr());
    auto lookup = [&](PyObject *v) { return code_in(table, exact_dict, v); };

    py::list slow;
    auto finish_slow = [&](auto &&rest) {
        rest();
        return module_global("np"_id).attr("array"_id)(slow);
    };
    if (!object_slots(values)) {
        return finish_slow([&] { for_each_value(values, [&](py::handle v) { slow.append(lookup(v.ptr())); }); });
    }
    const auto array = py::reinterpret_borrow<py::array>(values);
    np::HeldCells cells(array, "_fast_encode_python");
    np::View1D<PyObject *> view(cells.array());
    py::ssize_t n = view.size();
    if (n == 0) return module_global("np"_id).attr("array"_id)(slow);
    py::array_t<int64_t> out(n);
    int64_t *p = out.mutable_data();
    bool reuse = exact_dict && all_compare_plainly(table);
    TextCodes texts;
    IdentityCache cache;
    // Ctrl-C stops the lookups (the GIL kept); the cache keys on the cells' addresses.
    SignalPoll poll([&] { cells.hold(); }, [&] { view = np::View1D<PyObject *>(cells.array()); });
    py::ssize_t stop = n;  // the first row whose code is no int64
    py::object odd;        // its code
    polled_rows(0, n, [&](py::ssize_t from, py::ssize_t to) {
        for (py::ssize_t i = from; i < to; ++i) {
            if (i + prefetch_distance < n) prefetch(view[i + prefetch_distance]);
            PyObject *v = view[i];
            const bool text = reuse && PyUnicode_CheckExact(v);
            TextCodes::Found found{nullptr, 0};
            if (text) {
                found = texts.find(v);
                if (found.code) {
                    p[i] = *found.code;
                    continue;
                }
            } else if (const int64_t *hit = reuse ? cache.find(v) : nullptr) {
                p[i] = *hit;
                continue;
            }
            auto held = py::reinterpret_borrow<py::object>(v);  // the lookup may run Python code
            py::object code = lookup(v);
            cells.check();
            const bool plain = compares_plainly(v);
            if (!plain) reuse = false;
            int64_t c;
            if (as_int64(code.ptr(), c)) {
                p[i] = c;
                if (text)
                    texts.add(v, found.hash, c);
                else if (reuse && plain)
                    cache.put(v, c);
                continue;
            }
            stop = i;
            odd = std::move(code);
            return false;
        }
        return true;
    });
    if (stop == n) return out;
    return finish_slow([&] {
        for (py::ssize_t k = 0; k < stop; ++k) slow.append(py::int_(p[k]));
        slow.append(odd);
        polled_rows(stop + 1, n, [&](py::ssize_t from, py::ssize_t to) {
            for (py::ssize_t k = from; k < to; ++k) {
                const py::object cell = view.object(k);  // held while the lookup may run Python code
                slow.append(lookup(cell.ptr()));
                cells.check();
            }
        });
    });
}

py::object encode_python(py::handle values, py::object uniques, py::handle encode, py::object table) {
    if (uniques.is_none()) {
        py::object builtins = import_module("builtins");
        py::object distinct = builtins.attr("sorted"_id)(builtins.attr("set"_id)(values));
        uniques = module_global("np"_id).attr("array"_id)(distinct, py::arg("dtype") = values.attr("dtype"_id));
    }
    if (!truthy(encode)) return uniques;
    if (!truthy(table)) table = positions_of(uniques);
    py::object encoded;
    try {
        encoded = lookup_codes(values, table);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_while_handling(PyExc_ValueError, py::str("{}{}").format(unseen_prefix, plain_str(e.value())), e);
    }
    return py::make_tuple(uniques, encoded);
}

py::object fast_encode(py::handle values, py::handle uniques, py::handle encode, py::handle check_unknown,
                       py::handle table) {
    if (is_object_dtype(values)) {
        try {
            return module_global("_fast_encode_python"_id)(values, uniques, encode, py::arg("table") = table);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            raise_while_handling(PyExc_TypeError, py::str("argument must be a string or number"), e);
        }
    }
    return module_global("_original_encode_numpy"_id)(values, uniques, encode, py::arg("check_unknown") = check_unknown);
}

// The column of OrdinalEncoder's "Found unknown categories ... in column i
// during fit", or -1 for any other message.
Py_ssize_t unknown_at_fit_column(const std::string &text) {
    const std::string head = "Found unknown categories ", column = " in column ", tail = " during fit";
    if (!text.starts_with(head) || !text.ends_with(tail)) return -1;
    const size_t at = text.rfind(column);
    if (at == std::string::npos) return -1;
    const std::string digits = text.substr(at + column.size(), text.size() - tail.size() - at - column.size());
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), digit)) return -1;
    return std::stol(digits);
}

// The parent's fit words the categories of column i absent from the given
// ones as its release and numpy write them (np.int64(7) in a list on numpy 2,
// an array's [7 8] from 1.10). The message is reworded on the exception itself
// with the floor's list, found as the floor's fit finds it (the column as
// _check_X gives it, the given categories as that column's dtype, text as
// objects), written as numpy 1 writes it. Where finding it fails, the
// parent's error stands as it was.
void reword_unknown_at_fit(py::handle self, py::handle X, py::error_already_set &e) try {
    const Py_ssize_t i = unknown_at_fit_column(str(e.value()));
    if (i < 0) return;
    py::dict kw;
    kw[sklearn_release::finite_keyword()] = "allow-nan";
    // The parent's own column check: see DEVELOPING, Other libraries' private parts.
    py::object Xi = unpack(self.attr("_check_X"_id)(X, **kw), 3)[0][py::int_(i)];
    py::object numpy = module_global("np"_id);
    py::object dtype = Xi.attr("dtype"_id);
    if (compare(dtype.attr("kind"_id), py::str("U"), Py_EQ)) dtype = builtin("object");
    py::object cats = numpy.attr("array"_id)(self.attr("categories"_id)[py::int_(i)], py::arg("dtype") = dtype);
    py::object diff = module_global("_original_encode_check_unknown"_id)(Xi, cats);
    if (!truthy(diff)) return;
    e.value().attr("args"_id) = py::make_tuple(
        py::str("Found unknown categories {0} in column {1} during fit").format(plain_str(diff), i));
} catch (py::error_already_set &) {
}

py::object fit(py::handle self, py::handle X) {
    sklearn_release::check_n_features(self, X, true);
    try {
        module_global("OrdinalEncoder"_id).attr("fit"_id)(self, X);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) reword_unknown_at_fit(self, X, e);
        throw;
    }
    py::dict tables;
    self.attr("ordinalEncodingTables_"_id) = tables;
    py::object categories = self.attr("categories_"_id);
    Py_ssize_t n = py::len(categories);
    for (Py_ssize_t i = 0; i < n; ++i) tables[py::int_(i)] = positions_of(categories[py::int_(i)]);
    return py::reinterpret_borrow<py::object>(self);
}

// X_int[:, i] = encoded for int64 code columns, written row by row once all
// are known: one pass over X_int instead of one strided pass per column. No
// one sees X_int before it is returned, so the result is the same.
class CodeColumns {
 public:
    explicit CodeColumns(py::handle X_int) {
        auto a = np::gate<np::Types<int64_t>>(X_int, 2);
        if (a && a->writeable()) out_ = *a, usable_ = true;
    }
    // Holds `encoded` for column i when it is an int64 vector of X_int's height.
    bool take(py::handle encoded, py::ssize_t i) {
        if (!usable_) return false;
        auto a = np::gate<np::Types<int64_t>>(encoded, 1);
        if (!a || a->shape(0) != out_.shape(0) || i >= out_.shape(1)) return false;
        columns_.emplace_back(i, *a);
        return true;
    }
    void write() {
        if (columns_.empty()) return;
        char *base = static_cast<char *>(out_.mutable_data());
        const py::ssize_t rows = out_.shape(0), rs = out_.strides(0), cs = out_.strides(1);
        std::vector<std::pair<char *, np::View1D<int64_t>>> cols;
        for (auto &[i, a] : columns_) cols.emplace_back(base + i * cs, np::View1D<int64_t>(a));
        for (py::ssize_t r = 0; r < rows; ++r)
            for (auto &[dst, src] : cols) np::store(dst + r * rs, src[r]);
    }

 private:
    py::array out_ = py::array(py::dtype("int64"), {0, 0});
    bool usable_ = false;
    std::vector<std::pair<py::ssize_t, py::array>> columns_;
};

// The module's own column functions, numpy and the class, kept at import: the
// fused pass below stands in for them, for exact instances of the class, only
// while the module still holds them.
enum class Own { check_unknown, encode, encode_python, np, Mirvanth, count };
Snapshot<Own> *g_own = nullptr;
Road g_fused_road("fused codes");

// Codes of every column of object cells at once, row by row, for the call
// in which every cell is an exact str among its column's categories: then
// _original_encode_check_unknown finds nothing absent and _fast_encode gives
// each cell its table's code, so calling them would only walk each column
// twice more. Each column's texts come from its table (an exact dict whose
// keys all compare plainly, each key a member of set(categories) with an int64
// code). Writes X_int and returns true, or returns false at the first cell
// of any other kind, having called nothing: the caller then takes the
// per-column road, which writes every column of X_int again.
bool fused_codes(py::handle self, py::handle X_list, py::handle categories, py::ssize_t n_features,
                 py::handle X_int) {
    if (!g_own || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(g_own->kept(Own::Mirvanth).ptr()))
        return false;
    if (!g_own->intact()) return false;
    if (!PyList_CheckExact(X_list.ptr()) || !PyList_CheckExact(categories.ptr())) return false;
    if (PyList_GET_SIZE(X_list.ptr()) != n_features || PyList_GET_SIZE(categories.ptr()) != n_features) return false;
    auto gated = np::gate<np::Types<int64_t>>(X_int, 2);
    if (!gated || !gated->writeable() || gated->shape(1) != n_features) return false;
    py::array out = *gated;
    py::object tables = py::getattr(self, "ordinalEncodingTables_"_id, py::none());
    if (!PyDict_CheckExact(tables.ptr())) return false;

    const py::ssize_t rows = out.shape(0);
    std::vector<np::View1D<PyObject *>> views;
    std::vector<std::unique_ptr<np::HeldCells>> held;
    std::vector<std::unique_ptr<TextCodes>> texts;
    for (py::ssize_t i = 0; i < n_features; ++i) {
        py::handle Xi = PyList_GET_ITEM(X_list.ptr(), i), cats = PyList_GET_ITEM(categories.ptr(), i);
        const auto col = np::gate_view<PyObject *, 1>(Xi);
        if (!col || col->size() != rows || !np::gate<np::Objects>(cats, np::any_ndim)) return false;
        PyObject *table = PyDict_GetItemWithError(tables.ptr(), py::int_(i).ptr());
        if (!table) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        if (!PyDict_CheckExact(table) || PyDict_GET_SIZE(table) == 0) return false;
        py::object known = py::reinterpret_steal<py::object>(PySet_New(cats.ptr()));
        if (!known) {
            PyErr_Clear();  // the per-column road raises it in its own place
            return false;
        }
        if (!all_compare_plainly(known) || !all_compare_plainly(table)) return false;
        auto codes = std::make_unique<TextCodes>();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(table, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) continue;
            int overflow = 0;
            const long long code = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow) continue;
            const int in = PySet_Contains(known.ptr(), key);
            if (in < 0) throw py::error_already_set();
            if (!in) continue;
            codes->add(key, codes->find(key).hash, code);
        }
        views.push_back(*col);
        held.push_back(std::make_unique<np::HeldCells>(py::reinterpret_borrow<py::array>(Xi), "Mirvanth.transform"));
        texts.push_back(std::move(codes));
    }

    char *base = static_cast<char *>(out.mutable_data());
    const py::ssize_t rs = out.strides(0), cs = out.strides(1);
    // Ctrl-C stops the coding (the GIL kept). A poll that runs a handler
    // reads on from copies of the columns; X_int is written in place, so a
    // handler that moved it fails the call.
    const np::Unmoved written(out, "Mirvanth.transform");
    SignalPoll poll([&] { for (auto &h : held) h->hold(); },
                    [&] {
                        written.check();
                        for (size_t i = 0; i < held.size(); ++i) views[i] = np::View1D<PyObject *>(held[i]->array());
                    });
    return polled_rows(0, rows, [&](py::ssize_t from, py::ssize_t to) {
        for (py::ssize_t r = from; r < to; ++r) {
            const bool ahead = r + prefetch_distance < rows;
            for (py::ssize_t i = 0; i < n_features; ++i) {
                const np::View1D<PyObject *> &v = views[static_cast<size_t>(i)];
                if (ahead) prefetch(v[r + prefetch_distance]);
                PyObject *cell = v[r];
                if (!cell || !PyUnicode_CheckExact(cell)) return false;
                const TextCodes::Found found = texts[static_cast<size_t>(i)]->find(cell);
                if (!found.code) return false;
                np::store(base + r * rs + i * cs, *found.code);
            }
        }
        return true;
    });
}

py::object transform_columns(py::handle self, py::handle X) {
    py::object numpy = module_global("np"_id);
    if (py::hasattr(self, "n_features_in_"_id)) args::require_fitted_columns(self, X);
    // The parent's own column check: see DEVELOPING, Other libraries' private parts.
    auto checked = unpack(self.attr("_check_X"_id)(X), 3);
    py::object X_list = checked[0], n_samples = checked[1], n_features = checked[2];
    py::object builtins = import_module("builtins");
    py::tuple shape = py::make_tuple(n_samples, n_features);
    py::object X_int = numpy.attr("zeros"_id)(shape, py::arg("dtype") = builtins.attr("int"_id));
    py::object X_mask = numpy.attr("ones"_id)(shape, py::arg("dtype") = builtins.attr("bool"_id));
    CodeColumns codes(X_int);
    py::object categories = self.attr("categories_"_id);
    py::int_ n_fitted(py::len(categories));
    if (compare(n_features, n_fitted, Py_NE))
        raise(PyExc_ValueError,
              py::str("The number of features in X is different to the number of features of the fitted data. "
                      "The fitted data had {} features and the X has {} features.")
                  .format(n_fitted, n_features));

    if (fused_codes(self, X_list, categories, n_features.cast<py::ssize_t>(), X_int)) {
        g_fused_road.taken();
        return py::make_tuple(X_int, X_mask);
    }

    py::object check = module_global("_original_encode_check_unknown"_id);
    py::object encode = module_global("_fast_encode"_id);
    py::slice all_rows{py::none(), py::none(), py::none()};
    Py_ssize_t n = n_features.cast<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ col(i);
        py::object Xi = X_list[col];
        py::object cats = categories[col];
        auto checked_col = unpack(check(Xi, cats, py::arg("return_mask") = true), 2);
        py::object diff = checked_col[0], valid_mask = checked_col[1];
        if (!truthy(numpy.attr("all"_id)(valid_mask))) {
            if (compare(self.attr("handle_unknown"_id), py::str("error"), Py_EQ))
                raise(PyExc_ValueError,
                      py::str("Found unknown categories {0} in column {1} during transform")
                          .format(plain_str(diff), col));
            X_mask[py::make_tuple(all_rows, col)] = valid_mask;
            py::object cat_dtype = cats.attr("dtype"_id);
            py::object kind = cat_dtype.attr("kind"_id);
            bool text_kind = compare(kind, py::str("U"), Py_EQ) || compare(kind, py::str("S"), Py_EQ);
            if (text_kind && compare(cats.attr("itemsize"_id), Xi.attr("itemsize"_id), Py_GT))
                Xi = Xi.attr("astype"_id)(cat_dtype);
            else
                Xi = Xi.attr("copy"_id)();
            PyObject *unknown = PyNumber_Invert(valid_mask.ptr());
            if (!unknown) throw py::error_already_set();
            Xi[py::reinterpret_steal<py::object>(unknown)] = cats[py::int_(0)];
        }
        py::object tables = self.attr("ordinalEncodingTables_"_id);
        py::object result = tables.is_none()
                                ? encode(Xi, cats, py::arg("encode") = true, py::arg("check_unknown") = false)
                                : encode(Xi, cats, py::arg("encode") = true, py::arg("check_unknown") = false,
                                         py::arg("table") = tables[col]);
        py::object encoded = unpack(result, 2)[1];
        if (codes.take(encoded, i)) continue;
        X_int[py::make_tuple(all_rows, col)] = encoded;
    }
    codes.write();
    return py::make_tuple(X_int, X_mask);
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import numpy as np", "from sklearn.preprocessing import OrdinalEncoder");

    def(m, "_original_encode_check_unknown", {"values", "uniques", "return_mask"_p = false}, check_unknown);
    def(m, "_original_encode_numpy", {"values", "uniques"_p = py::none(), "encode"_p = false, "check_unknown"_p = true},
        encode_numpy);
    def(m, "_fast_encode_python", {"values", "uniques"_p = py::none(), "encode"_p = false, "table"_p = py::none()},
        encode_python);
    def(m, "_fast_encode",
        {"values", "uniques"_p = py::none(), "encode"_p = false, "check_unknown"_p = true, "table"_p = py::none()},
        fast_encode);

    // The scikit-learn releases the package reads, for the tests to hold the installed one
    // against: their OrdinalEncoder.transform calls the _transform Mirvanth overrides as it takes it.
    def(m, "_sklearn_releases", {}, [] {
        using sklearn_release::kFirstRead, sklearn_release::kLastRead;
        return py::make_tuple(py::make_tuple(kFirstRead.major, kFirstRead.minor),
                              py::make_tuple(kLastRead.major, kLastRead.minor));
    });

    ClassBuilder c(m, "Mirvanth", py::make_tuple(m.attr("OrdinalEncoder"_id)));
    c.doc(R"(OrdinalEncoder that keeps one category-to-code table per column and encodes object columns through it.

    Parameters
    ----------
    categories : "auto" or list of array-like, default="auto"
        The categories of each column, as ``OrdinalEncoder`` takes them.
    dtype : number type, default=np.float64
        The type of the codes.
    handle_unknown : str, default="error"
        What ``transform`` does with a category unseen at ``fit``, as ``OrdinalEncoder``
        takes it.

    Attributes
    ----------
    categories_ : list of ndarray
        The categories of each column found by ``fit``, in code order.
    ordinalEncodingTables_ : dict of int to dict
        Per column position, each category's code.
    n_features_in_ : int
        The number of columns seen by ``fit``.
    )");
    c.method("__init__",
             {"self", "categories"_p = "auto", "dtype"_p = py::object(m.attr("np"_id).attr("float64"_id)),
              "handle_unknown"_p = "error"},
             [](py::handle self, py::handle categories, py::handle dtype, py::handle handle_unknown) {
                 self.attr("categories"_id) = categories;
                 self.attr("dtype"_id) = dtype;
                 self.attr("handle_unknown"_id) = handle_unknown;
                 if (compare(self.attr("handle_unknown"_id), py::str("error"), Py_EQ))
                     self.attr("unknown_value"_id) = py::none();
                 // The parent's fit reads these; its own defaults, outside get_params.
                 if (!py::hasattr(self, "unknown_value"_id)) self.attr("unknown_value"_id) = py::none();
                 self.attr("encoded_missing_value"_id) = module_global("np"_id).attr("nan"_id);
             });
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [](py::handle self, py::handle X, py::handle) { return fit(self, X); })
        .doc(R"(Fit the categories as OrdinalEncoder does and build one category-to-code table per column.

The tables are kept in ``ordinalEncodingTables_``, keyed by column position. Returns self.)");
    // OrdinalEncoder's own step, overridden: see DEVELOPING, Other libraries' private parts.
    c.method("_transform",
             // The parent passes ensure_all_finite from 1.6, force_all_finite before.
             {"self", "X", "handle_unknown"_p = "error", "force_all_finite"_p = true, "warn_on_unknown"_p = false,
              "ignore_category_indices"_p = py::none(), "*", "ensure_all_finite"_p = true},
             [](py::handle self, py::handle X, py::handle, py::handle, py::handle, py::handle, py::handle) {
                 return transform_columns(self, X);
             });
    c.finish();
    g_own = new Snapshot<Own>({{Own::check_unknown, m, "_original_encode_check_unknown"},
                               {Own::encode, m, "_fast_encode"},
                               {Own::encode_python, m, "_fast_encode_python"},
                               {Own::np, m, "np"},
                               {Own::Mirvanth, m, "Mirvanth"}});
}

}  // namespace kx::mirvanth

KX_MODULE(mirvanth, m) {
    kx::mirvanth::init(m);
}
