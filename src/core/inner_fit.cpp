// est.fit(X, y) for the scikit-learn estimators the wrappers hold, without
// validating again parameters that passed before (see kx/transformer.hpp).
#include <algorithm>
#include <cstring>
#include <deque>

#include "kx/cpython.hpp"
#include "kx/objects.hpp"
#include "kx/sklearn_config.hpp"
#include "kx/transformer.hpp"

namespace kx::transformer {

namespace {

Road g_validated("parameters validated before");

// The objects a class's constraints are made of, walked in one order: each
// object's identity, and each container's size. Two walks that give the same
// sequence saw the same constraints, unchanged in place (the objects are held,
// so no identity is reused meanwhile). Constraint objects are walked through
// their instance dict; anything the walk cannot see into (an object without
// one, a dict subclass, nesting too deep) leaves the print unusable.
class ConstraintsPrint {
 public:
    // The print of root as it is now; false when it cannot be taken.
    bool take(py::handle root) {
        seq_.clear();
        held_.clear();
        return walk(root.ptr(), 0, [this](PyObject *o, uintptr_t v) {
            if (o) held_.push_back(py::reinterpret_borrow<py::object>(o));
            seq_.push_back(v);
            return seq_.size() <= kMaxItems;
        });
    }
    // root still gives this print (false for one never taken).
    bool matches(py::handle root) const {
        if (seq_.empty()) return false;
        size_t at = 0;
        return walk(root.ptr(), 0, [&](PyObject *, uintptr_t v) { return at < seq_.size() && seq_[at++] == v; }) &&
               at == seq_.size();
    }

 private:
    static constexpr size_t kMaxItems = 4096;
    static constexpr int kMaxDepth = 12;
    std::vector<uintptr_t> seq_;
    std::vector<py::object> held_;

    // Sizes are odd, identities even (objects are aligned).
    static uintptr_t size_mark(Py_ssize_t n) { return (static_cast<uintptr_t>(n) << 1) | 1; }

    template <class Emit>
    static bool walk(PyObject *o, int depth, const Emit &emit) {
        if (depth > kMaxDepth || !emit(o, reinterpret_cast<uintptr_t>(o))) return false;
        if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
            o == Py_None || PyType_Check(o) || PyCFunction_Check(o) || PyFunction_Check(o))
            return true;  // immutable, or taken as the very object the check names
        if (PyDict_CheckExact(o)) {
            if (!emit(nullptr, size_mark(PyDict_GET_SIZE(o)))) return false;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(o, &pos, &key, &value))
                if (!walk(key, depth + 1, emit) || !walk(value, depth + 1, emit)) return false;
            return true;
        }
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            if (!emit(nullptr, size_mark(n))) return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!walk(PySequence_Fast_GET_ITEM(o, i), depth + 1, emit)) return false;
            return true;
        }
        if (PyAnySet_CheckExact(o)) {
            if (!emit(nullptr, size_mark(PySet_GET_SIZE(o)))) return false;
            py::object items = steal(PyObject_GetIter(o));
            while (PyObject *item = PyIter_Next(items.ptr())) {
                const bool same = walk(item, depth + 1, emit);
                Py_DECREF(item);  // the set holds it
                if (!same) return false;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        PyObject **dict = cpython::instance_dict_slot(o);
        if (!dict || !*dict || !PyDict_CheckExact(*dict)) return false;
        return emit(nullptr, reinterpret_cast<uintptr_t>(Py_TYPE(o))) && walk(*dict, depth + 1, emit);
    }
};

// One estimator class whose fit runs its parameter check first (the check
// scikit-learn's fit wrapper makes), and the parameter values that passed it
// while its constraints gave the print `constraints`.
struct Checked {
    py::object cls;
    AttrSnapshot methods;            // what decides the check and the fit
    py::object constraints;          // the class's _parameter_constraints
    ConstraintsPrint print;          // of the constraints when `passed` was filled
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

// The functions the class's _validate_params runs: the module global it
// calls, and scikit-learn's own validate_parameter_constraints and
// make_constraint, which the check is made of.
bool keep_the_check(Checked &c) {
    py::object validate = py::getattr(c.cls, "_validate_params"_id, py::none());
    py::object constraints = py::getattr(c.cls, "_parameter_constraints"_id, py::none());
    if (!PyFunction_Check(validate.ptr()) || !PyDict_CheckExact(constraints.ptr())) return false;
    c.constraints = constraints;
    PyObject *home = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(validate.ptr()), "__name__"_id.ptr());
    if (!home) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object owner = import_module(py::handle(home));
    if (py::getattr(owner, "__dict__"_id, py::none()).ptr() != PyFunction_GET_GLOBALS(validate.ptr()) ||
        !py::hasattr(owner, "validate_parameter_constraints"_id))
        return false;
    c.methods.keep(owner, "validate_parameter_constraints"_id);
    // see DEVELOPING, Other libraries' private parts
    py::handle checks = import_kept("sklearn.utils._param_validation");
    c.methods.keep(checks, "validate_parameter_constraints"_id);
    c.methods.keep(checks, "make_constraint"_id);
    return true;
}

Checked *make_checked(py::handle cls, const char *wrapped) {
    auto *c = new Checked;
    c->cls = py::reinterpret_borrow<py::object>(cls);
    // The parameter names come from __init__'s signature (_get_param_names is
    // a classmethod: a new bound object at each lookup, kept by its source).
    for (const char *name : {"fit", "partial_fit", "_validate_params", "get_params", "__init__",
                             "_parameter_constraints"})
        if (py::hasattr(cls, name)) c->methods.keep(cls, name);
    bool ok = skips_nested_checks(py::getattr(cls, wrapped, py::none())) && keep_the_check(*c);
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
    PyObject **slot = cpython::instance_dict_slot(est.ptr());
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
    py::object config = sklearn_config::thread_config();
    if (!PyDict_CheckExact(config.ptr())) return est.attr("fit"_id)(X, y);
    PyObject *skip = PyDict_GetItemWithError(config.ptr(), "skip_parameter_validation"_id.ptr());
    if (!skip || skip != Py_False) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return est.attr("fit"_id)(X, y);
    }
    std::vector<py::object> values = parameters_of(*c, est);
    const auto is_settled = [](const py::object &v) { return settled(v.ptr()); };
    if (values.empty() || !std::all_of(values.begin(), values.end(), is_settled)) return est.attr("fit"_id)(X, y);
    // What the record lets go of is released once the record is whole again
    // (a release may run Python code, and another thread then reads it).
    std::deque<std::vector<py::object>> dropped;
    ConstraintsPrint dropped_print;
    if (passed_before(*c, values)) {
        if (c->print.matches(c->constraints)) {
            g_validated.taken();
            SkipChecks skipping(config);
            return est.attr("fit"_id)(X, y);
        }
        dropped.swap(c->passed);  // the constraints changed: what passed them says nothing now
    }
    // The fit does not always check (scikit-learn's partial_fit skips the
    // check of a fitted estimator), so the values are checked here, once: the
    // check the fit's wrapper makes, then the fit as the wrapper runs it
    // after a check that passes. Values the check refuses take the plain fit,
    // which refuses them or not as scikit-learn does.
    ConstraintsPrint now;
    if (!now.take(c->constraints)) return est.attr("fit"_id)(X, y);
    try {
        est.attr("_validate_params"_id)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return est.attr("fit"_id)(X, y);
    }
    // Recorded against the constraints the check read (unchanged while it ran).
    if (!now.matches(c->constraints)) return est.attr("fit"_id)(X, y);
    if (c->passed.empty() || !c->print.matches(c->constraints)) {
        for (auto &seen : c->passed) dropped.push_back(std::move(seen));
        c->passed.clear();
        dropped_print = std::move(c->print);
        c->print = std::move(now);
    }
    c->passed.push_front(std::move(values));
    if (c->passed.size() > 16) {
        dropped.push_back(std::move(c->passed.back()));
        c->passed.pop_back();
    }
    SkipChecks skipping(config);
    return est.attr("fit"_id)(X, y);
}

}  // namespace kx::transformer
