// Plumvey: categorical encoder (one-hot, sparse or dense, or ordinal) holding
// one scikit-learn encoder, with a warned retry on unknown categories.
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/imports.hpp"
#include "kx/sklearn_release.hpp"
#include "kx/transformer.hpp"

namespace kx::plumvey {

using transformer::Frame;

namespace {


// An error raised while `handled` is being handled carries it as __context__,
// as it would in an except block.
void chain(py::error_already_set &err, py::handle handled) {
    PyObject *ctx = PyException_GetContext(err.value().ptr());
    if (ctx) {
        Py_DECREF(ctx);
        return;
    }
    if (err.value().ptr() != handled.ptr()) PyException_SetContext(err.value().ptr(), Py_NewRef(handled.ptr()));
}

// Only scikit-learn 1.x, or 0.x from 0.24 on, words the error as expected.
bool version_accepted() {
    py::object versions = module_global("sklearn_version_list"_id);
    if (equals(versions[py::int_(0)], "1")) return true;
    if (!equals(versions[py::int_(0)], "0")) return false;
    py::object minor = builtin("int")(versions[py::int_(1)]);
    return truthy(py::reinterpret_steal<py::object>(PyObject_RichCompare(minor.ptr(), py::int_(23).ptr(), Py_GT)));
}

// The message without its bracketed list of values. Categories may hold
// brackets themselves, so the list runs from the first "[" to the last "]";
// a message without such a pair is kept whole.
py::object without_value_list(py::object text) {
    Py_ssize_t open = text.attr("find"_id)("[").cast<Py_ssize_t>();
    Py_ssize_t close = text.attr("rfind"_id)("]").cast<Py_ssize_t>();
    if (open < 0 || close < open) return text;
    py::object head = text[py::slice(0, open, 1)];
    py::object tail = text.attr("__getitem__"_id)(py::slice(py::int_(close + 1), py::none(), py::none()));
    PyObject *r = PyUnicode_Concat(head.ptr(), tail.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// One lock per held encoder: the retry below sets and restores its
// handle_unknown, so concurrent transforms through one instance take turns
// (each sees the setting it would see alone). Encoders that cannot be weakly
// referenced share one lock.
py::object table_lock_for(py::handle encoder);

// The last encoder's lock is found again without the table while that very
// encoder lives (its weak reference still answers it).
py::object lock_for(py::handle encoder) {
    static PyObject *last_ref = nullptr, *last_lock = nullptr;
    if (last_ref && weakly_refers_to(last_ref, encoder.ptr())) return py::reinterpret_borrow<py::object>(last_lock);
    py::object lock = table_lock_for(encoder);
    PyObject *ref = PyWeakref_NewRef(encoder.ptr(), nullptr);
    if (!ref) {  // not weakly referenceable: the shared lock, not kept here
        PyErr_Clear();
        return lock;
    }
    PyObject *old_ref = last_ref, *old_lock = last_lock;
    last_ref = ref;
    last_lock = Py_NewRef(lock.ptr());
    Py_XDECREF(old_ref);
    Py_XDECREF(old_lock);
    return lock;
}

py::object table_lock_for(py::handle encoder) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::pair<py::object, py::object>> store;
    auto &[table, shared] = store
                                .call_once_and_store_result([] {
                                    return std::make_pair(import_kept("weakref").attr("WeakKeyDictionary"_id)(),
                                                          import_kept("threading").attr("RLock"_id)());
                                })
                                .get_stored();
    try {
        // A lock is made only for an encoder not seen before.
        py::object held = table.attr("get"_id)(encoder);
        if (!held.is_none()) return held;
        return table.attr("setdefault"_id)(encoder, import_kept("threading").attr("RLock"_id)());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return shared;
    }
}

// Holds a threading lock; acquire() waits without the GIL.
struct Held {
    py::object lock;
    explicit Held(py::object l) : lock(std::move(l)) { lock.attr("acquire"_id)(); }
    ~Held() {
        py::error_scope keep;  // an exception in flight stays as it is
        PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock.ptr());
    }
};

py::object encode_alone(py::handle self, py::handle X);

py::object encode(py::handle self, py::handle X) {
    Held held(lock_for(self.attr("encoder"_id)));
    return encode_alone(self, X);
}

py::object encode_alone(py::handle self, py::handle X) {
    try {
        return transformer::inner_transform(self.attr("encoder"_id), X);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object handled = e.value();
        py::object text = py::str(handled);
        if (!truthy(text.attr("startswith"_id)("Found unknown categories"))) throw;
        try {
            if (!version_accepted()) throw;
            module_global("warnings"_id).attr("warn"_id)(without_value_list(text), py::handle(PyExc_Warning));
        } catch (py::error_already_set &inner) {
            if (inner.value().ptr() != handled.ptr()) chain(inner, handled);
            throw;
        }
        // The held encoder gets its settings back whatever the retry does.
        py::object encoder = self.attr("encoder"_id);
        std::vector<std::pair<py::handle, py::object>> saved;
        auto set = [&](py::handle name, py::object value) {
            saved.emplace_back(name, encoder.attr(name));
            encoder.attr(name) = std::move(value);
        };
        auto restore = [&] {
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) encoder.attr(it->first) = it->second;
        };
        py::object Y;
        try {
            // An ordinal encoder whose release leaves an unknown category
            // uncoded (-1) under "ignore" is asked for the 0 others give.
            if (isinstance_of(encoder, module_global("OrdinalEncoder"_id)) &&
                !sklearn_release::ordinal_codes_unknown_as_first()) {
                set("handle_unknown"_id, py::str("use_encoded_value"));
                set("unknown_value"_id, py::int_(0));
            } else {
                set("handle_unknown"_id, py::str("ignore"));
            }
            Y = transformer::inner_transform(encoder, X);
        } catch (py::error_already_set &retry) {
            restore();
            chain(retry, handled);
            throw;
        }
        restore();
        return Y;
    }
}

// One-hot for "onehot" (sparse) and "onehot-dense"; ordinal for any other
// encoding, which keeps scikit-learn's own handle_unknown.
transformer::Inner encoder_of(py::handle self) {
    py::object encoding = self.attr("encoding"_id);
    py::dict kw;
    kw["categories"] = self.attr("categories"_id);
    kw["dtype"] = self.attr("dtype"_id);
    if (!equals(encoding, "onehot") && !equals(encoding, "onehot-dense")) return {module_global("OrdinalEncoder"_id), kw};
    kw["sparse_output"] = rich_compare(encoding, py::str("onehot"), Py_EQ);
    kw["handle_unknown"] = self.attr("handle_unknown"_id);
    return {module_global("OneHotEncoder"_id), kw};
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import warnings", "from typing import Literal");
    transformer::bind_common_names(
        m, {.sklearn = {{"sklearn.preprocessing", "OneHotEncoder"}, {"sklearn.preprocessing", "OrdinalEncoder"}},
            .settings = {"global_sklearn_version_family", "sklearn_version_list"}});

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Plumvey", .switch_attr = "activate_flag", .assert_in_fit = true});

    ClassBuilder c(m, "Plumvey", transformer::bases(m));
    c.doc(shared_doc(R"(
    This is a template for classes

    Encodes categorical columns as ordinal codes or one-hot columns, with scikit-learn's
    ``OrdinalEncoder`` or ``OneHotEncoder``.

    Parameters
    ----------
    encoding : {"ordinal", "onehot", "onehot-dense"}
        "onehot" gives a sparse matrix, "onehot-dense" a dense array; any other value
        encodes ordinal (with a UserWarning at ``fit`` unless it is "ordinal").
    categories : "auto" or list of array-like
        The categories of each column, as the inner encoder takes them.
    dtype : number type
        The type of the encoded output.
    handle_unknown : {"error", "ignore", "infrequent_if_exist"}
        What one-hot encoding does with a category unseen at ``fit``.
    sklearn_version_family : str, default=global_sklearn_version_family
        The scikit-learn release family the encoder is built for.
    activate_flag : bool, default=True
        When false, ``fit`` only records the feature count and ``transform`` returns
        ``X`` unchanged.

    Attributes
    ----------
    encoder : OrdinalEncoder or OneHotEncoder
        The inner encoder, built by the constructor and fitted by ``fit``.
    categories_found : list of ndarray
        The categories of each column found by ``fit``.
    %(fitted_width_notes)s
    )"));
    def_storing_init(
        c,
        {"encoding"_p.ann("Literal['ordinal', 'onehot', 'onehot-dense']"), "categories", "dtype", "handle_unknown",
         "sklearn_version_family"_p = py::object(m.attr("global_sklearn_version_family"_id)), "activate_flag"_p = true},
        [](py::handle self) { transformer::build_inner(self, "encoder"_id, encoder_of(self)); });
    transformer::def_fit_transform(
        c, frame,
        [](py::handle self, py::handle X, py::handle y) {
            args::warn_unless_one_of(self.attr("encoding"_id), {"ordinal", "onehot", "onehot-dense"},
                                     {"Plumvey.fit", "encoding"}, "encoding as 'ordinal'");
            py::object encoder = transformer::refit_inner(self, "encoder"_id, encoder_of(self), X, y);
            self.attr("categories_found"_id) = encoder.attr("categories_"_id);
        },
        encode)
        .doc(R"(Fit the inner encoder on ``X`` with the current parameters; returns self.

Its categories are kept in ``categories_found``. Does nothing but record the feature
count while ``activate_flag`` is false.)",
             shared_doc(R"(Encode ``X`` with the fitted encoder.

Returns ``X`` unchanged while ``activate_flag`` is false.

%(feature_count_raises)s)"));
    transformer::def_direct_fit_transform(c.finish());
}

}  // namespace kx::plumvey

KX_MODULE(plumvey, m) {
    kx::plumvey::init(m);
}
