// The names and lineage a ZAV or QIR transform records, made once per fitted
// state and reused by the calls after it: a wide frame or a one-row call
// otherwise spends most of its time naming columns.
#include <algorithm>
#include <unordered_map>

#include "appliers.hpp"
#include "kx/cpython.hpp"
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
    py::object inputs;                 // the same as a list, made when first left pending
    std::array<py::object, 4> tokens;  // the three lineage keys and the type value
    std::vector<py::object> made;      // the new names
    py::object shape;  // {name key: name, type key: type value, parameter key: None}, copied per column
};

std::unordered_map<PyObject *, Record> *g_records = nullptr;
Road g_recorded("recorded names");

bool exact_str(py::handle o) {
    return PyUnicode_CheckExact(o.ptr());
}

// The module's tokens now, exact str all (named by literal: no lookup of
// the name's text at each call).
bool read_tokens(std::array<py::object, 4> &out) {
    auto read = [&](size_t i, py::handle name) {
        out[i] = module_global(name);
        return exact_str(out[i]);
    };
    return read(0, "JSON_FUNCTION_NAME_TOKEN"_id) && read(1, "JSON_TYPE_TOKEN"_id) &&
           read(2, "JSON_PARAMETER_TOKEN"_id) && read(3, "JSON_TYPE_FUNCTION_VALUE"_id);
}

// Every item of the exact list `now` is the record's.
bool same_objects(const std::vector<py::object> &kept, PyObject *now) {
    const auto n = static_cast<size_t>(PyList_GET_SIZE(now));
    if (kept.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (kept[i].ptr() != PyList_GET_ITEM(now, static_cast<py::ssize_t>(i))) return false;
    return true;
}

bool still_valid(const Record &r, py::handle name, py::handle names, py::handle jsons,
                 const std::array<py::object, 4> &tokens, const std::vector<int64_t> &a,
                 const std::vector<int64_t> &b) {
    if (r.name.ptr() != name.ptr() || r.a != a || r.b != b) return false;
    for (size_t i = 0; i < 4; ++i)
        if (r.tokens[i].ptr() != tokens[i].ptr()) return false;
    if (!same_objects(r.input_names, names.ptr())) return false;
    PyObject *j = jsons.ptr();
    const size_t arity = b.empty() ? 1 : 2;
    for (size_t k = 0; k < a.size(); ++k) {
        if (r.jsons[k * arity].ptr() != PyList_GET_ITEM(j, a[k])) return false;
        if (arity == 2 && r.jsons[k * arity + 1].ptr() != PyList_GET_ITEM(j, b[k])) return false;
    }
    return true;
}

// The texts joined, in one allocation: what chained + makes.
py::object joined(std::initializer_list<PyObject *> parts) {
    py::ssize_t len = 0;
    Py_UCS4 maxchar = 0;
    for (PyObject *p : parts) {
        len += PyUnicode_GET_LENGTH(p);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(p));
    }
    py::object out = steal(PyUnicode_New(len, maxchar));
    py::ssize_t at = 0;
    for (PyObject *p : parts) {
        if (PyUnicode_CopyCharacters(out.ptr(), at, p, 0, PyUnicode_GET_LENGTH(p)) < 0) throw py::error_already_set();
        at += PyUnicode_GET_LENGTH(p);
    }
    return out;
}

// s starts with prefix and ends with ")".
bool framed(PyObject *s, PyObject *prefix) {
    const py::ssize_t n = PyUnicode_GET_LENGTH(s), p = PyUnicode_GET_LENGTH(prefix);
    if (n <= p || PyUnicode_READ_CHAR(s, n - 1) != ')') return false;
    const int hit = PyUnicode_Tailmatch(s, prefix, 0, p, -1);
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

// The names the per-column road makes, when no proposal is taken (no random
// digit drawn): false otherwise, and the road makes them. A proposal is
// name(inner): it can only be an input name framed so, and two proposals are
// equal exactly when their inners are.
bool make_names(Record &r) {
    py::str open("("), close(")"), sep("__");
    py::object prefix = joined({r.name.ptr(), open.ptr()});
    py::set framed_inputs, inners;
    for (const py::object &n : r.input_names)
        if (framed(n.ptr(), prefix.ptr())) framed_inputs.add(n);
    r.made.reserve(r.a.size());
    for (size_t k = 0; k < r.a.size(); ++k) {
        py::object inner = r.input_names[r.a[k]];
        if (!r.b.empty()) inner = joined({inner.ptr(), sep.ptr(), r.input_names[r.b[k]].ptr()});
        const py::ssize_t before = PySet_GET_SIZE(inners.ptr());
        if (PySet_Add(inners.ptr(), inner.ptr()) < 0) throw py::error_already_set();
        if (PySet_GET_SIZE(inners.ptr()) == before) return false;  // an earlier proposal's
        py::object proposed = joined({prefix.ptr(), inner.ptr(), close.ptr()});
        if (PySet_GET_SIZE(framed_inputs.ptr())) {
            const int hit = PySet_Contains(framed_inputs.ptr(), proposed.ptr());
            if (hit < 0) throw py::error_already_set();
            if (hit) return false;
        }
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
Record *record_of(py::handle self, py::handle name, py::handle names, py::handle jsons,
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

void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object attr_of(py::handle o, py::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return steal(r);
}

py::object attr_of(py::handle o, const char *name) {
    return attr_of(o, interned(name));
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

namespace {

// The class descriptors that make new_column_as_json_objects_ when first
// read, one per class that has one.
std::vector<PyObject *> *g_lazy_descriptors = nullptr;
Road g_lazy("lazy lineage");

PyObject *pending_key() {
    return "_pending_lineage"_id.ptr();
}

// The instance dict, when self keeps its attributes in a plain one that the
// lazy lineage may be left in: the generic setattr, and the class's
// new_column_as_json_objects_ one of ours.
py::object lazy_dict_of(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (!g_lazy_descriptors || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return {};
    PyObject *descr = cpython::class_lookup(type, "new_column_as_json_objects_"_id.ptr());
    if (!descr || std::find(g_lazy_descriptors->begin(), g_lazy_descriptors->end(), descr) == g_lazy_descriptors->end())
        return {};
    PyObject **slot = cpython::instance_dict_slot(self.ptr());
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return {};
    return py::reinterpret_borrow<py::object>(*slot);
}

void drop_key(py::handle dict, PyObject *key) {
    int has = PyDict_Contains(dict.ptr(), key);
    if (has < 0 || (has && PyDict_DelItem(dict.ptr(), key) < 0)) throw py::error_already_set();
}

// What the lineage of the recorded columns is made from when it is read:
// (name, name key, type key, parameter key, type value, arity, inputs), the
// inputs being each column's input lineage objects, `arity` per column.
// The inputs list is the record's own, shared by the calls it serves: it is
// only read, and a wide frame would otherwise touch every input's object at
// every call.
py::object pending_lineage(Record &r, size_t arity) {
    if (!r.inputs) {
        const size_t n = r.jsons.size();
        py::object inputs = steal(PyList_New(static_cast<py::ssize_t>(n)));
        for (size_t i = 0; i < n; ++i) {
            PyObject *j = r.jsons[i].ptr();
            Py_INCREF(j);
            PyList_SET_ITEM(inputs.ptr(), static_cast<py::ssize_t>(i), j);
        }
        r.inputs = std::move(inputs);
    }
    return py::make_tuple(r.name, r.tokens[0], r.tokens[1], r.tokens[2], r.tokens[3], py::int_(arity), r.inputs);
}

[[noreturn]] void no_lineage(py::handle self) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'new_column_as_json_objects_'",
                 Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

// The lineage list left pending by the last transform, made now.
py::object make_pending_lineage(py::handle self) {
    PyObject **slot = cpython::instance_dict_slot(self.ptr());
    if (!slot || !*slot) no_lineage(self);
    py::object dict = py::reinterpret_borrow<py::object>(*slot);
    PyObject *p = PyDict_GetItemWithError(dict.ptr(), pending_key());
    if (!p && PyErr_Occurred()) throw py::error_already_set();
    if (!p || !PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 7) no_lineage(self);
    py::object pending = py::reinterpret_borrow<py::object>(p);
    auto item = [&](py::ssize_t i) { return PyTuple_GET_ITEM(pending.ptr(), i); };
    // The texts are exact str as the road leaves them: no hash or compare
    // below can run code that changes the inputs list mid-loop.
    for (py::ssize_t i = 0; i < 5; ++i)
        if (!PyUnicode_CheckExact(item(i))) no_lineage(self);
    const long arity = PyLong_CheckExact(item(5)) ? PyLong_AsLong(item(5)) : 0;
    PyObject *inputs = item(6);
    if ((arity != 1 && arity != 2) || !PyList_CheckExact(inputs) || PyList_GET_SIZE(inputs) % arity != 0)
        no_lineage(self);
    const py::ssize_t m = PyList_GET_SIZE(inputs) / arity;
    py::object out = steal(PyList_New(m));
    {
        CollectorDeferred gc;
        for (py::ssize_t k = 0; k < m; ++k) {
            py::object param = steal(PyList_New(arity));
            for (long i = 0; i < arity; ++i) {
                PyObject *j = PyList_GET_ITEM(inputs, k * arity + i);
                Py_INCREF(j);
                PyList_SET_ITEM(param.ptr(), i, j);
            }
            py::object d = steal(PyDict_New());
            if (PyDict_SetItem(d.ptr(), item(1), item(0)) < 0 || PyDict_SetItem(d.ptr(), item(2), item(4)) < 0 ||
                PyDict_SetItem(d.ptr(), item(3), param.ptr()) < 0)
                throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), k, d.release().ptr());
        }
    }
    drop_key(dict, pending_key());
    return out;
}

}  // namespace

void def_lazy_lineage(ClassBuilder &c) {
    FunctionSpec spec;
    spec.name = "new_column_as_json_objects_";
    spec.qualname = c.qualname() + "." + spec.name;
    spec.module = py::str(this_module().attr("__name__"_id));
    spec.params = {"self"};
    spec.body = kx::detail::typed_body(spec.name.c_str(), 1, [](py::handle self) { return make_pending_lineage(self); });
    spec.doc = py::str("The lineage dictionary of each column appended by the last transform, in order.");
    py::object getter = make_function(std::move(spec));
    py::object descr = kept<"functools", "cached_property">()(getter);
    if (!g_lazy_descriptors) g_lazy_descriptors = new std::vector<PyObject *>;
    g_lazy_descriptors->push_back(descr.inc_ref().ptr());  // lives as long as the class
    c.attr("new_column_as_json_objects_", descr);
}

void drop_pending_lineage(py::handle self) {
    PyObject **slot = cpython::instance_dict_slot(self.ptr());
    if (slot && *slot && PyDict_Check(*slot)) drop_key(py::handle(*slot), pending_key());
}

bool record_new_columns(py::handle self, py::handle name, py::handle names, py::handle jsons,
                        const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::handle dtype,
                        const py::list *results) {
    // One result per candidate, or the per-column naming reports what is wrong.
    if (results && results->size() != a.size()) return false;
    if (results)
        for (py::handle res : *results)
            if (!np::is_exact_ndarray(res)) return false;  // its dtype is read as the road reads it
    Record *r = record_of(self, name, names, jsons, a, b);
    if (!r) return false;
    g_recorded.taken();
    const size_t m = a.size(), arity = b.empty() ? 1 : 2;
    const auto len = static_cast<py::ssize_t>(m);
    // The lineage waits in the instance dict until read, where the class
    // lets it (see def_lazy_lineage).
    py::object lazy = lazy_dict_of(self);
    py::object out_names = steal(PyList_New(len)), out_dtypes = steal(PyList_New(len)),
               out_jsons = lazy ? pending_lineage(*r, arity) : steal(PyList_New(len));
    {
        // The collector's young-generation passes wait until the lineage is
        // made: one pass over it then, not one every few hundred objects.
        CollectorDeferred gc;
        for (size_t k = 0; k < m; ++k) {
            const auto at = static_cast<py::ssize_t>(k);
            PyList_SET_ITEM(out_names.ptr(), at, py::object(r->made[k]).release().ptr());
            py::object dt =
                results ? py::object((*results)[k].attr("dtype"_id)) : py::reinterpret_borrow<py::object>(dtype);
            PyList_SET_ITEM(out_dtypes.ptr(), at, dt.release().ptr());
            if (!lazy) PyList_SET_ITEM(out_jsons.ptr(), at, lineage(*r, k, arity).release().ptr());
        }
    }
    set_attr(self, "new_column_names_"_id, out_names);
    set_attr(self, "new_column_dtypes_"_id, out_dtypes);
    if (!lazy) {
        set_attr(self, "new_column_as_json_objects_"_id, out_jsons);
        return true;
    }
    drop_key(lazy, "new_column_as_json_objects_"_id.ptr());
    if (PyDict_SetItem(lazy.ptr(), pending_key(), out_jsons.ptr()) < 0) throw py::error_already_set();
    g_lazy.taken();
    return true;
}

}  // namespace kx::velkari
