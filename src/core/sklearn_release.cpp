// scikit-learn's calls as the installed release spells them (see
// kx/sklearn_release.hpp and DEVELOPING, Other libraries' private parts).
#include "kx/sklearn_release.hpp"

#include <string>

#include "kx/cpython.hpp"
#include "kx/objects.hpp"
#include "kx/releases.hpp"
#include "kx/sklearn_config.hpp"

namespace kx::sklearn_release {

namespace {

struct ReleaseForms {
    py::object count_method;    // BaseEstimator._check_n_features, or null
    py::object count_function;  // sklearn.utils.validation._check_n_features, or null
    py::object finite;          // check_array's keyword
    bool keep_empty = false;    // SimpleImputer's constant strategy keeps empty columns only when asked
};

const ReleaseForms &forms() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ReleaseForms *> store;
    return *store
                .call_once_and_store_result([] {
                    auto *f = new ReleaseForms;
                    py::handle validation = import_kept("sklearn.utils.validation");
                    f->count_method = optional_attr(kept<"sklearn.base", "BaseEstimator">(), "_check_n_features");
                    f->count_function = optional_attr(validation, "_check_n_features");
                    py::object check_array = validation.attr("check_array"_id);
                    py::object params = import_kept("inspect").attr("signature"_id)(check_array).attr("parameters"_id);
                    f->finite = py::str(params.contains("ensure_all_finite") ? "ensure_all_finite" : "force_all_finite");
                    f->keep_empty = releases::at_least("sklearn", {1, 6});
                    return f;
                })
                .get_stored();
}

// self.<name> is the bound method of `base`, or, where the release has no
// such method (null), self has no attribute of that name.
bool bound_check_is(py::handle self, py::handle name, py::handle base) {
    if (base) return bound_method_is(self, name, base);
    return !optional_attr(self, name);
}

}  // namespace

py::handle finite_keyword() {
    return forms().finite;
}

bool count_check_is_own(py::handle self) {
    py::handle name = "_check_n_features"_id;
    py::handle base = forms().count_method;
    PyTypeObject *type = Py_TYPE(self.ptr());
    // Where the class takes the generic attribute lookup, the class's method
    // and self's own dict answer without making the bound method.
    if (type->tp_getattro != PyObject_GenericGetAttr) return bound_check_is(self, name, base);
    if (cpython::class_lookup(type, name.ptr()) != base.ptr()) return false;
    if (type->tp_dictoffset == 0) return true;
    py::object own = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!PyDict_Check(own.ptr())) return bound_check_is(self, name, base);
    PyObject *hit = PyDict_GetItemWithError(own.ptr(), name.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    return hit == nullptr;
}

void check_n_features(py::handle self, py::handle X, bool reset) {
    const ReleaseForms &f = forms();
    if (f.count_function && count_check_is_own(self))
        f.count_function(self, X, py::arg("reset") = reset);
    else
        self.attr("_check_n_features"_id)(X, py::arg("reset") = reset);
}

void keep_empty_as_before(py::dict &kw) {
    if (!forms().keep_empty || kw.contains("keep_empty_features"_id)) return;
    py::object strategy = kw.contains("strategy"_id) ? py::object(kw["strategy"_id]) : py::object(py::str("mean"));
    kw["keep_empty_features"_id] = py::bool_(truthy(rich_compare(strategy, py::str("constant"), Py_EQ)));
}

bool ordinal_codes_unknown_as_first() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> store;
    return store
        .call_once_and_store_result([] {
            py::object encoder = kept<"sklearn.preprocessing", "OrdinalEncoder">()();
            encoder.attr("fit"_id)(py::make_tuple(py::make_tuple("a")));
            encoder.attr("handle_unknown"_id) = "ignore";
            py::object codes = sklearn_config::default_transform(encoder, py::make_tuple(py::make_tuple("b")));
            return py::cast<double>(codes[py::make_tuple(0, 0)]) == 0.0;
        })
        .get_stored();
}

void explain_skl2onnx_import(py::handle importer, std::string_view module, py::error_already_set &e) {
    if (module.substr(0, module.find('.')) != "skl2onnx" || !e.matches(PyExc_ImportError)) return;
    // The error's name is the scikit-learn module that lacks the name skl2onnx
    // asked for, or the module itself where scikit-learn lacks it.
    py::object from = py::getattr(e.value(), "name"_id, py::none());
    if (!PyUnicode_Check(from.ptr())) return;
    const std::string in = str(from);
    const bool inside = in.rfind("sklearn.", 0) == 0;
    if (!inside && (in != "sklearn" || e.matches(PyExc_ModuleNotFoundError))) return;  // or no scikit-learn at all
    py::object version = import_kept("sklearn").attr("__version__"_id);
    std::string text = str(importer.attr("__name__"_id)) +
                       " converts with skl2onnx, which cannot be imported beside the installed scikit-learn " +
                       str(version) + " (" + str(e.value()) +
                       "). Install a scikit-learn release skl2onnx imports beside, one of the package's range: "
                       "pip install \"" + kRange + "\"";
    py::object error = py::handle(PyExc_ImportError)(text, py::arg("name") = "skl2onnx");
    PyException_SetCause(error.ptr(), Py_NewRef(e.value().ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(e.value().ptr()));
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

}  // namespace kx::sklearn_release
