// Abstract roots, and the state a failed fit puts back.
#include "kx/class_helpers.hpp"

#include <algorithm>

namespace kx {

ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases) {
    py::dict kwds;
    // ABCMeta as metaclass makes any method marked abstract in the namespace block instantiation
    // of the class and of subclasses that leave it undefined.
    kwds["metaclass"] = import_kept("abc").attr("ABCMeta"_id);
    ClassBuilder c(m, name, std::move(bases), std::move(kwds));
    c.doc(doc);
    return c;
}

Fn def_fit_learning_nothing(ClassBuilder &c) {
    // y defaults to None so that fit(X) alone is accepted; both data arguments are ignored.
    Fn fit = c.method("fit", {"self", "X", "y"_p = py::none()},
                      [](py::handle self, py::handle, py::handle) { return py::reinterpret_borrow<py::object>(self); });
    fit.doc("Learn nothing; returns self.");
    return fit;
}

KeptState::KeptState(const std::vector<py::handle> &objects) {
    for (py::handle o : objects) {
        if (!o || o.is_none()) continue;
        // An object without an instance dict has nothing a fit could half-write here.
        PyObject *dict = PyObject_GenericGetDict(o.ptr(), nullptr);
        if (!dict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        py::object d = steal(dict);
        if (std::any_of(dicts_.begin(), dicts_.end(), [&](const auto &kept) { return kept.first.is(d); })) continue;
        // The copy is shallow: restore puts back which objects the attributes refer to, not what
        // those objects held.
        dicts_.emplace_back(d, steal(PyDict_Copy(dict)));
    }
}

void KeptState::restore() noexcept {
    PyObject *type, *value, *trace;
    // The pending exception is set aside so the dict calls run with none set, then put back
    // untouched; failures inside are cleared to keep noexcept.
    PyErr_Fetch(&type, &value, &trace);
    for (auto &[dict, copy] : dicts_) {
        // Clearing first drops attributes the failed fit added, not only those it changed.
        PyDict_Clear(dict.ptr());
        if (PyDict_Update(dict.ptr(), copy.ptr()) < 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace kx
