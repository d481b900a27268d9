// est.fit(X, y) for the scikit-learn estimators the wrappers hold, without
// validating again parameters that passed before (see kx/transformer.hpp).
#include <algorithm>
#include <cstring>
#include <deque>

#include "kx/objects.hpp"
#include "kx/transformer.hpp"

namespace kx::transformer {

namespace {

Road g_validated("parameters validated before");

// One estimator class whose fit runs its parameter check first (the check
// scikit-learn's fit wrapper makes), and the parameter values that passed it.
struct Checked {
    py::object cls;
    AttrSnapshot methods;            // what decides the check and the fit
    std::vector<py::object> names;   // its parameters, interned
    std::deque<std::vector<py::object>> passed;
    bool usable = false;
};

// The wrapper around a fit method skips the check of the calls inside it
// (prefer_skip_nested_validation): under a config that skips the check the
// fit then runs exactly as it would after a check that passes.
bool skips_nested_checks(py::handle wrapper) {
    if (!PyFunction_Check(wrapper.ptr())) return false;
    py::tuple free = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(wrapper.ptr())).attr("co_freevars"_id);
    PyObject *cells = PyFunction_GET_CLOSURE(wrapper.ptr());
    if (!cells) return false;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(free.size()); ++i)
        if (PyUnicode_CompareWithASCIIString(free[i].ptr(), "prefer_skip_nested_validation") == 0)
            return PyCell_GET(PyTuple_GET_ITEM(cells, i)) == Py_True;
    return false;
}

Checked *make_checked(py::handle cls, const char *wrapped) {
    auto *c = new Checked;
    c->cls = py::reinterpret_borrow<py::object>(cls);
    // The parameter names come from __init__'s signature (_get_param_names is
    // a classmethod: a new bound object at each lookup, kept by its source).
    for (const char *name : {"fit", "partial_fit", "_validate_params", "get_params", "__init__",
                             "_parameter_constraints"})
        if (py::hasattr(cls, name)) c->methods.keep(cls, name);
    bool ok = skips_nested_checks(py::getattr(cls, wrapped, py::none()));
    for (py::handle n : cls.attr("_get_param_names"_id)()) {
        if (!PyUnicode_CheckExact(n.ptr())) {
            ok = false;
            continue;
        }
        PyObject *name = n.ptr();
        Py_INCREF(name);
        PyUnicode_InternInPlace(&name);
        c->names.push_back(py::reinterpret_steal<py::object>(name));
    }
    c->usable = ok;
    return c;
}

// The classes, each with the method whose wrapper checks its parameters;
// each is looked up once an instance of a class of that name turns up (its
// module is imported then).
struct Row {
    const char *module, *name, *wrapped;
    Checked *checked = nullptr;
};

Checked *checked_of(py::handle est) {
    static Row rows[] = {{"sklearn.impute", "SimpleImputer", "fit"},
                         {"sklearn.preprocessing", "StandardScaler", "partial_fit"},
                         {"sklearn.preprocessing", "OneHotEncoder", "fit"}};
    PyTypeObject *type = Py_TYPE(est.ptr());
    for (Row &row : rows) {
        if (std::strcmp(type->tp_name, row.name) != 0) continue;
        if (!row.checked) row.checked = make_checked(import_kept(row.module).attr(row.name), row.wrapped);
        return reinterpret_cast<PyObject *>(type) == row.checked->cls.ptr() ? row.checked : nullptr;
    }
    return nullptr;
}

// A value whose check cannot depend on anything but its type and value.
bool settled(PyObject *v) {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           v == Py_None || PyType_CheckExact(v);
}

// Two settled values of the same type and value (bits, for floats): the
// check passes or fails them alike.
bool same_settled(PyObject *a, PyObject *b) {
    if (a == b) return settled(a);
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyUnicode_CheckExact(a)) return PyUnicode_Compare(a, b) == 0;
    if (PyLong_CheckExact(a)) return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
    if (PyFloat_CheckExact(a)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return false;
}

// The instance's parameter values, read from its own dict as get_params
// reads them; empty where one is missing or the instance holds its own
// version of a method the check calls.
std::vector<py::object> parameters_of(const Checked &c, py::handle est) {
    PyObject **slot = _PyObject_GetDictPtr(est.ptr());
    if (!slot || !*slot || !PyDict_CheckExact(*slot)) return {};
    PyObject *dict = *slot;
    for (py::handle own : {"_validate_params"_id, "get_params"_id, "_get_param_names"_id, "_parameter_constraints"_id,
                           "fit"_id, "partial_fit"_id})
        if (PyDict_GetItem(dict, own.ptr())) return {};
    std::vector<py::object> values;
    values.reserve(c.names.size());
    for (const py::object &name : c.names) {
        PyObject *v = PyDict_GetItem(dict, name.ptr());
        if (!v) return {};
        values.push_back(py::reinterpret_borrow<py::object>(v));
    }
    return values;
}

bool passed_before(const Checked &c, const std::vector<py::object> &values) {
    for (const auto &seen : c.passed) {
        bool same = true;
        for (size_t i = 0; same && i < values.size(); ++i) same = same_settled(seen[i].ptr(), values[i].ptr());
        if (same) return true;
    }
    return false;
}

// skip_parameter_validation set in this thread's config for the call, and
// put back as it was however the call ends.
class SkipChecks {
  public:
    explicit SkipChecks(py::object config) : config_(std::move(config)) {
        PyObject *old = PyDict_GetItemWithError(config_.ptr(), "skip_parameter_validation"_id.ptr());
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        old_ = py::reinterpret_borrow<py::object>(old);
        if (PyDict_SetItem(config_.ptr(), "skip_parameter_validation"_id.ptr(), Py_True) < 0)
            throw py::error_already_set();
    }
    ~SkipChecks() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyDict_SetItem(config_.ptr(), "skip_parameter_validation"_id.ptr(), old_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }

  private:
    py::object config_, old_;
};

}  // namespace

py::object inner_fit(py::handle est, py::handle X, py::handle y) {
    Checked *c = checked_of(est);
    if (!c || !c->usable || !c->methods.intact()) return est.attr("fit"_id)(X, y);
    py::object config = kept<"sklearn._config", "_get_threadlocal_config">()();
    if (!PyDict_CheckExact(config.ptr())) return est.attr("fit"_id)(X, y);
    PyObject *skip = PyDict_GetItemWithError(config.ptr(), "skip_parameter_validation"_id.ptr());
    if (!skip || skip != Py_False) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return est.attr("fit"_id)(X, y);
    }
    std::vector<py::object> values = parameters_of(*c, est);
    if (!values.empty() && passed_before(*c, values)) {
        g_validated.taken();
        SkipChecks skipping(config);
        return est.attr("fit"_id)(X, y);
    }
    py::object fitted = est.attr("fit"_id)(X, y);
    // The fit returned: its wrapper's check passed these values.
    if (!values.empty()) {
        if (std::all_of(values.begin(), values.end(), [](const py::object &v) { return settled(v.ptr()); })) {
            c->passed.push_front(std::move(values));
            if (c->passed.size() > 16) c->passed.pop_back();
        }
    }
    return fitted;
}

}  // namespace kx::transformer
