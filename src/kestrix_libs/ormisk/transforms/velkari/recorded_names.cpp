// The names and lineage a ZAV or QIR transform records, made once per fitted
// state and reused by the calls after it: a wide frame or a one-row call
// otherwise spends most of its time naming columns.
#include <string_view>
#include <unordered_map>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// What one object's names were made from, held strongly so that a pointer
// compared later is still the object compared (no address is reused while
// the record lives), and the names made.
struct Record {
    py::object self_ref;  // weak reference whose callback drops the record
    py::object name;
    std::vector<py::object> input_names;  // all of col_names_, in order
    std::vector<int64_t> a, b;
    std::vector<py::object> jsons;     // col_as_json_objects_[a[k]] (and [b[k]]), per column
    std::array<py::object, 4> tokens;  // the three lineage keys and the type value
    std::vector<py::object> made;      // the new names
    py::object shape;  // {name key: name, type key: type value, parameter key: None}, copied per column
};

std::unordered_map<PyObject *, Record> *g_records = nullptr;
Road g_recorded("recorded names");

const char *const kTokens[] = {"JSON_FUNCTION_NAME_TOKEN", "JSON_TYPE_TOKEN", "JSON_PARAMETER_TOKEN",
                               "JSON_TYPE_FUNCTION_VALUE"};

bool exact_str(py::handle o) {
    return PyUnicode_CheckExact(o.ptr());
}

// The module's tokens now, exact str all.
bool read_tokens(std::array<py::object, 4> &out) {
    for (size_t i = 0; i < 4; ++i) {
        out[i] = module_attr(kTokens[i]);
        if (!exact_str(out[i])) return false;
    }
    return true;
}

// Every pointer of `now` is the record's.
bool same_objects(const std::vector<py::object> &kept, PyObject *const *now, size_t n) {
    if (kept.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (kept[i].ptr() != now[i]) return false;
    return true;
}

bool still_valid(const Record &r, py::handle name, py::handle names, py::handle jsons,
                 const std::array<py::object, 4> &tokens, const std::vector<int64_t> &a,
                 const std::vector<int64_t> &b) {
    if (r.name.ptr() != name.ptr() || r.a != a || r.b != b) return false;
    for (size_t i = 0; i < 4; ++i)
        if (r.tokens[i].ptr() != tokens[i].ptr()) return false;
    auto *list = reinterpret_cast<PyListObject *>(names.ptr());
    if (!same_objects(r.input_names, list->ob_item, static_cast<size_t>(PyList_GET_SIZE(names.ptr())))) return false;
    PyObject *const *j = reinterpret_cast<PyListObject *>(jsons.ptr())->ob_item;
    const size_t arity = b.empty() ? 1 : 2;
    for (size_t k = 0; k < a.size(); ++k) {
        if (r.jsons[k * arity].ptr() != j[a[k]]) return false;
        if (arity == 2 && r.jsons[k * arity + 1].ptr() != j[b[k]]) return false;
    }
    return true;
}

py::object concat(py::handle x, py::handle y) {
    return steal(PyUnicode_Concat(x.ptr(), y.ptr()));
}

// The names the per-column road makes, when no proposal is taken (no random
// digit drawn): false otherwise, and the road makes them.
bool make_names(Record &r) {
    py::set taken;
    for (const py::object &n : r.input_names) taken.add(n);
    py::str open("("), close(")"), sep("__");
    r.made.reserve(r.a.size());
    for (size_t k = 0; k < r.a.size(); ++k) {
        py::object inner = r.input_names[r.a[k]];
        if (!r.b.empty()) inner = concat(concat(inner, sep), r.input_names[r.b[k]]);
        py::object proposed = concat(concat(concat(r.name, open), inner), close);
        int hit = PySet_Contains(taken.ptr(), proposed.ptr());
        if (hit < 0) throw py::error_already_set();
        if (hit) return false;
        taken.add(proposed);
        r.made.push_back(std::move(proposed));
    }
    return true;
}

// A new record of what the road would make now, or nothing (the road makes it).
std::optional<Record> build(py::handle name, py::handle names, py::handle jsons, std::array<py::object, 4> tokens,
                            const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
    Record r;
    r.name = py::reinterpret_borrow<py::object>(name);
    const py::ssize_t n = PyList_GET_SIZE(names.ptr());
    r.input_names.reserve(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle s = PyList_GET_ITEM(names.ptr(), i);
        if (!exact_str(s)) return {};
        r.input_names.push_back(py::reinterpret_borrow<py::object>(s));
    }
    r.a = a;
    r.b = b;
    for (size_t k = 0; k < a.size(); ++k) {
        r.jsons.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(jsons.ptr(), a[k])));
        if (!b.empty()) r.jsons.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(jsons.ptr(), b[k])));
    }
    r.tokens = std::move(tokens);
    if (!make_names(r)) return {};
    r.shape = steal(PyDict_New());
    if (PyDict_SetItem(r.shape.ptr(), r.tokens[0].ptr(), r.name.ptr()) < 0 ||
        PyDict_SetItem(r.shape.ptr(), r.tokens[1].ptr(), r.tokens[3].ptr()) < 0 ||
        PyDict_SetItem(r.shape.ptr(), r.tokens[2].ptr(), Py_None) < 0)
        throw py::error_already_set();
    return r;
}

// Every position indexes both lists from the front.
bool within(const std::vector<int64_t> &p, py::ssize_t names, py::ssize_t jsons) {
    for (int64_t v : p)
        if (v < 0 || v >= names || v >= jsons) return false;
    return true;
}

// The record of self, made or checked now; null when the road names.
const Record *record_of(py::handle self, py::handle name, py::handle names, py::handle jsons,
                        const std::vector<int64_t> &a, const std::vector<int64_t> &b) {
    if (!exact_str(name) || !PyList_CheckExact(names.ptr()) || !PyList_CheckExact(jsons.ptr())) return nullptr;
    if (!within(a, PyList_GET_SIZE(names.ptr()), PyList_GET_SIZE(jsons.ptr())) ||
        !within(b, PyList_GET_SIZE(names.ptr()), PyList_GET_SIZE(jsons.ptr())))
        return nullptr;
    std::array<py::object, 4> tokens;
    if (!read_tokens(tokens)) return nullptr;
    if (!g_records) g_records = new std::unordered_map<PyObject *, Record>;
    auto it = g_records->find(self.ptr());
    if (it != g_records->end() && still_valid(it->second, name, names, jsons, tokens, a, b)) return &it->second;
    std::optional<Record> made = build(name, names, jsons, std::move(tokens), a, b);
    if (it != g_records->end()) {
        // Kept so the weak reference's callback finds the entry it drops.
        if (!made) return nullptr;
        made->self_ref = std::move(it->second.self_ref);
        it->second = std::move(*made);
        return &it->second;
    }
    if (!made) return nullptr;
    PyObject *key = self.ptr();
    py::cpp_function drop([key](py::handle) {
        if (g_records) g_records->erase(key);
    });
    PyObject *ref = PyWeakref_NewRef(self.ptr(), drop.ptr());
    if (!ref) {
        PyErr_Clear();  // no weak references to this object: no record either
        return nullptr;
    }
    made->self_ref = steal(ref);
    return &g_records->emplace(key, std::move(*made)).first->second;
}

// {functionName: name, type: "function", parameter: [inputs]}, new each call.
py::object lineage(const Record &r, size_t k, size_t arity) {
    py::object param = steal(PyList_New(static_cast<py::ssize_t>(arity)));
    for (size_t i = 0; i < arity; ++i) {
        PyObject *j = r.jsons[k * arity + i].ptr();
        Py_INCREF(j);
        PyList_SET_ITEM(param.ptr(), static_cast<py::ssize_t>(i), j);
    }
    // A copy keeps the keys' order; the parameter's value is replaced in place.
    py::object d = steal(PyDict_Copy(r.shape.ptr()));
    if (PyDict_SetItem(d.ptr(), r.tokens[2].ptr(), param.ptr()) < 0) throw py::error_already_set();
    return d;
}

}  // namespace

namespace {

PyObject *interned_name(const char *name) {
    static auto *names = new std::unordered_map<std::string_view, PyObject *>;
    auto it = names->find(name);
    if (it == names->end()) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (!key) throw py::error_already_set();
        it = names->emplace(PyUnicode_AsUTF8(key), key).first;  // kept for the life of the process
    }
    return it->second;
}

void set_attr(py::handle o, const char *name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), interned_name(name), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object attr_of(py::handle o, const char *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), interned_name(name));
    if (!r) throw py::error_already_set();
    return steal(r);
}

py::object module_attr(const char *name) {
    // A plain module's attribute is its dict's entry (no descriptor of the
    // module type has these names): read there, else as an attribute.
    py::handle m = this_module();
    if (PyModule_CheckExact(m.ptr())) {
        PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), interned_name(name));
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v && name[0] != '_') return py::reinterpret_borrow<py::object>(v);
    }
    return attr_of(m, name);
}

bool candidate_positions(const py::list &candidates, std::vector<int64_t> &a, std::vector<int64_t> *b) {
    a.clear();
    a.reserve(candidates.size());
    for (py::handle c : candidates) {
        int64_t x, y;
        if (!b) {
            if (!read_index(c, x)) return false;
            a.push_back(x);
            continue;
        }
        if (!PyTuple_CheckExact(c.ptr()) || PyTuple_GET_SIZE(c.ptr()) != 2) return false;
        if (!read_index(PyTuple_GET_ITEM(c.ptr(), 0), x) || !read_index(PyTuple_GET_ITEM(c.ptr(), 1), y)) return false;
        a.push_back(x);
        b->push_back(y);
    }
    return true;
}

bool record_new_columns(py::handle self, py::handle name, py::handle names, py::handle jsons,
                        const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::handle dtype,
                        const py::list *results) {
    // One result per candidate, or the per-column naming reports what is wrong.
    if (results && results->size() != a.size()) return false;
    if (results)
        for (py::handle res : *results)
            if (!np::is_exact_ndarray(res)) return false;  // its dtype is read as the road reads it
    const Record *r = record_of(self, name, names, jsons, a, b);
    if (!r) return false;
    g_recorded.taken();
    const size_t m = a.size(), arity = b.empty() ? 1 : 2;
    const auto len = static_cast<py::ssize_t>(m);
    py::object out_names = steal(PyList_New(len)), out_dtypes = steal(PyList_New(len)),
               out_jsons = steal(PyList_New(len));
    {
        // The collector's young-generation passes wait until the lineage is
        // made: one pass over it then, not one every few hundred objects.
        CollectorDeferred gc;
        for (size_t k = 0; k < m; ++k) {
            const auto at = static_cast<py::ssize_t>(k);
            PyList_SET_ITEM(out_names.ptr(), at, py::object(r->made[k]).release().ptr());
            py::object dt =
                results ? py::object((*results)[k].attr("dtype")) : py::reinterpret_borrow<py::object>(dtype);
            PyList_SET_ITEM(out_dtypes.ptr(), at, dt.release().ptr());
            PyList_SET_ITEM(out_jsons.ptr(), at, lineage(*r, k, arity).release().ptr());
        }
    }
    set_attr(self, "new_column_names_", out_names);
    set_attr(self, "new_column_dtypes_", out_dtypes);
    set_attr(self, "new_column_as_json_objects_", out_jsons);
    return true;
}

}  // namespace kx::velkari
