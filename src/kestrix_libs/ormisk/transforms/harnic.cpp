// OrmiskTransformer: the base of every feature-engineering transform
// (parameters, one-line representation, seeded generator, candidate
// reduction, column assembly).
#include "kx/core.hpp"
#include "kx/entries.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"

#include <algorithm>
#include <vector>

namespace kx::harnic {

namespace {

// Compares the class name to "int" exactly, so None, bool (class name "bool") and numpy integers
// (for example "int64") are all rejected, and so is any subclass of int with another class name.
bool limit_is_int(py::handle limit) {
    return str(limit.attr("__class__"_id).attr("__name__"_id)) == "int";
}

// Python's own <= through the C API, so a numpy integer compares with a plain int. A result of -1
// means the comparison raised, and that error is rethrown.
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// k distinct indices of [0, n) from the instance generator, ascending. The
// population is handed over as the count itself: numpy then draws the same
// indices as from range(n) without building an array of n integers. An empty
// population goes as range(0) so numpy's refusal keeps its usual wording.
py::object draw_sorted(py::handle self, py::handle n, py::handle k) {
    py::object population = py::reinterpret_borrow<py::object>(n);
    // Compared with Python ==, so a numpy zero also counts as empty.
    int empty = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ);
    if (empty < 0) throw py::error_already_set();
    if (empty) population = builtin("range")(0);
    // With replace=False, choice returns k distinct values and raises when k exceeds the
    // population. For example, n=10 and k=3 may draw [7, 2, 5].
    py::object idx = self.attr("rng"_id).attr("choice"_id)(population, k, py::arg("replace") = false);
    // Sorts the drawn array in place, so the example above is returned as [2, 5, 7].
    idx.attr("sort"_id)();
    return idx;
}

// o.name() by the interned name ("name"_id), with no argument tuple built.
py::object call_no_args(py::handle o, py::handle name) {
    // PyObject_CallMethodNoArgs returns a new reference, and steal takes it over without adding
    // another.
    return steal(PyObject_CallMethodNoArgs(o.ptr(), name.ptr()));
}

// The unsorted draw of draw_sorted, the generator's choice reached by one vectorcall.
py::object draw_vectorcall(py::handle self, py::handle n, py::handle k) {
    int empty = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_EQ);
    if (empty < 0) throw py::error_already_set();
    // The empty case goes through draw_sorted, so it raises the same error as the sorted path. A
    // sorted result does no harm here because sorted_positions sorts again.
    if (empty) return draw_sorted(self, n, k);
    py::object rng = steal(PyObject_GetAttr(self.ptr(), "rng"_id.ptr()));
    // The keyword-name tuple is built once, under the GIL, and reused on every call.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> kwnames;
    PyObject *names = kwnames.call_once_and_store_result([] { return py::object(py::make_tuple(py::str("replace"))); })
                          .get_stored()
                          .ptr();
    // The generator comes first as the method's receiver, then n and k as positionals, then the
    // value of each keyword in the order of `names`: Py_False for replace.
    PyObject *args[] = {rng.ptr(), n.ptr(), k.ptr(), Py_False};
    // The count 3 covers the receiver plus n and k. The single keyword is counted from the length
    // of `names`. The result is unsorted; sorted_positions orders it.
    return steal(PyObject_VectorcallMethod("choice"_id.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// numpy's public layout of an int64 scalar: the object header, then the value.
struct Int64Scalar {
    PyObject_HEAD int64_t value;
};

// The np.int64 type when its scalars have that layout (checked once on a
// scalar numpy made), else null.
PyTypeObject *int64_scalar_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    py::object &t = store.call_once_and_store_result([] {
        py::object type = import_module("numpy").attr("int64"_id);
        // The probe's value is read back through Int64Scalar below, so a different field offset or
        // a truncated field fails the check.
        py::object probe = type(py::int_(0x123456789abcLL));
        auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
        // Three checks must all pass: the probe's exact type is np.int64, the type's basic size
        // equals the struct's size, and the value read at the struct's offset matches.
        bool same = Py_TYPE(probe.ptr()) == tp && tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Int64Scalar)) &&
                    reinterpret_cast<Int64Scalar *>(probe.ptr())->value == 0x123456789abcLL;
        // Storing None records a mismatch once, so later calls take the fallback path without
        // probing again.
        return same ? type : py::object(py::none());
    }).get_stored();
    return t.is_none() ? nullptr : reinterpret_cast<PyTypeObject *>(t.ptr());
}

// The drawn positions, sorted ascending, as np.int64 scalars.
std::vector<py::object> sorted_positions(py::object idx) {
    std::vector<py::object> out;
    PyTypeObject *scalar = int64_scalar_type();
    // The native path runs only when the layout check passed and the gate yields a one-dimensional
    // int64 array.
    if (auto gated = scalar ? np::gate<np::Types<int64_t>>(idx, 1) : std::nullopt) {
        py::array a = *gated;
        // Sorting in place needs writable, aligned memory; any other array takes the slower path
        // at the end.
        if (a.writeable() && np::is_aligned(a)) {
            // sorted in place, as idx.sort() would
            auto *p = static_cast<int64_t *>(a.mutable_data());
            // The stride is converted from bytes to elements: a stride of 16 gives a step of 2,
            // which reads every other int64.
            py::ssize_t n = a.shape(0), step = a.strides(0) / 8;
            if (a.strides(0) == 8) {
                std::sort(p, p + n);
            } else {
                // For a strided array the values are gathered, sorted, then written back, so idx
                // ends up sorted just as idx.sort() would leave it.
                std::vector<int64_t> v(static_cast<size_t>(n));
                for (py::ssize_t i = 0; i < n; ++i) v[i] = p[i * step];
                std::sort(v.begin(), v.end());
                for (py::ssize_t i = 0; i < n; ++i) p[i * step] = v[i];
            }
            out.reserve(static_cast<size_t>(n));
            for (py::ssize_t i = 0; i < n; ++i) {
                // Each scalar is allocated from the np.int64 type and its value written directly
                // into the checked layout, with no call into numpy per element.
                PyObject *o = scalar->tp_alloc(scalar, 0);
                if (!o) throw py::error_already_set();
                reinterpret_cast<Int64Scalar *>(o)->value = p[i * step];
                out.push_back(steal(o));
            }
            return out;
        }
    }
    // The fallback sorts through the array's own method, then collects whatever element objects
    // iteration yields.
    call_no_args(idx, "sort"_id);
    py::object it = steal(PyObject_GetIter(idx.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) out.push_back(steal(raw));
    // PyIter_Next returns null both at the end and on error, and only the pending error tells the
    // two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object join_blocks(py::handle new_cols) {
    // All blocks must have the same row count for numpy to join them along axis 1.
    return module_global("numpy"_id).attr("concatenate"_id)(py::tuple(py::reinterpret_borrow<py::object>(new_cols)),
                                            py::arg("axis") = 1);
}

py::object empty_block(py::handle X) {
    py::object numpy = module_global("numpy"_id);
    py::object rows = X.attr("shape"_id)[py::int_(0)];
    // Only the row count of X is used: an X of shape (5, 3) gives a float32 array of shape (5, 0).
    return numpy.attr("empty"_id)(py::make_tuple(rows, 0), numpy.attr("float32"_id));
}

py::object get_repr(py::handle cls, py::handle instance) {
    py::object numpy = module_global("numpy"_id);
    py::str apostrophe("'");
    // str of a class reads "<class 'pkg.mod.Name'>", and the piece between the first two
    // apostrophes is the dotted path.
    py::object path = py::str(instance.attr("__class__"_id)).attr("split"_id)(apostrophe)[py::int_(1)];
    py::list parts;  // joined once at the end
    bool first = true;
    py::object params = instance.attr("get_params"_id)();
    for (py::handle item : params.attr("items"_id)()) {
        py::object k = item[py::int_(0)], v = item[py::int_(1)];
        if (!first) parts.append(py::str(", "));
        first = false;
        // Only exact str values are quoted; a str subclass prints bare.
        bool exact_str = Py_IS_TYPE(v.ptr(), &PyUnicode_Type);
        py::str quote(exact_str ? "'" : "");
        // The test is for the exact numpy ufunc type: numpy.log prints as "<ufunc 'log'>", so the
        // entry reads "k = numpy.log".
        if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(numpy.attr("ufunc"_id).ptr())) {
            parts.append(k);
            parts.append(py::str(" = numpy."));
            parts.append(py::str(v).attr("split"_id)(apostrophe)[py::int_(1)]);
        } else if (optional_attr(v, "get_params"_id) && !PyType_Check(v.ptr())) {
            // A class (an estimator class given as a template) has get_params
            // too, but only an instance can report parameters: classes fall
            // through to their plain string form below.
            parts.append(k);
            parts.append(py::str("="));
            // Nested estimators recurse through the class's _get_repr, so a subclass override
            // applies at every level. This case has no spaces around "=".
            parts.append(cls.attr("_get_repr"_id)(v));
        } else {
            parts.append(k);
            parts.append(py::str(" = "));
            parts.append(quote);
            // Any other value uses its str form, for example "name = 'a'" for a str, or "depth =
            // 3" for an int.
            parts.append(py::str(v));
            parts.append(quote);
        }
    }
    // Every piece is a str, and the pieces are joined with no separator in a single pass.
    py::object text = steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    py::list all;
    all.append(path);
    all.append(py::str("("));
    all.append(text);
    all.append(py::str(")"));
    return steal(PyUnicode_Join(py::str("").ptr(), all.ptr()));
}

// reduce_count_of_candidates: a seeded sample of at most `limit` candidates, in their order.
py::object reduce_candidates(py::handle self, py::handle candidates, py::handle limit) {
    // When the limit is not an int, the input object itself is returned, not a copy.
    if (!limit_is_int(limit)) return py::reinterpret_borrow<py::object>(candidates);
    py::int_ n(py::len(candidates));
    // With 5 candidates and a limit of 5 nothing is cut. A limit of 3 draws three sorted indices,
    // for example [0, 2, 4], and builds a new list from them.
    if (less_equal(n, limit)) return py::reinterpret_borrow<py::object>(candidates);
    py::list out;
    // The candidates are indexed with the drawn array's elements, so the sequence must accept
    // numpy integers as indices.
    for (py::handle i : draw_sorted(self, n, limit)) out.append(candidates[i]);
    return out;
}

// reduce_count_of_candidates_from_search_space_descriptor: only the drawn
// candidates are decoded; None when nothing is cut.
py::object reduce_from_descriptor(py::handle self, py::handle desc, py::handle limit) {
    // Called once per applier fit: straight C-API calls keep the
    // per-candidate cost at that of a plain Python loop.
    if (!PyLong_CheckExact(limit.ptr()) && !limit_is_int(limit)) return py::none();
    // None tells the caller to enumerate every candidate itself, which it does whenever the size
    // is at most the limit.
    if (less_equal(call_no_args(desc, "get_size"_id), limit)) return py::none();
    py::object n = call_no_args(desc, "get_size"_id);
    // The bound method is fetched once and reused for every drawn position.
    py::object get_candidate = steal(PyObject_GetAttr(desc.ptr(), "get_candidate"_id.ptr()));
    // The draw advances the instance's rng, so repeated calls on one instance give different
    // samples.
    std::vector<py::object> positions = sorted_positions(draw_vectorcall(self, n, limit));
    // velkari's own descriptor decodes them all from one build of its tree.
    py::list drawn(static_cast<py::ssize_t>(positions.size()));
    for (size_t j = 0; j < positions.size(); ++j)
        PyList_SET_ITEM(drawn.ptr(), static_cast<py::ssize_t>(j), py::object(positions[j]).release().ptr());
    // A non-null result is returned as is. Otherwise each position is decoded one by one below.
    py::object all = entries::call<entries::CandidatesAt>(desc.ptr(), get_candidate.ptr(), drawn.ptr());
    if (all) return all;
    py::list out(static_cast<py::ssize_t>(positions.size()));
    // get_candidate receives numpy int64 scalars, as iterating the index array gives.
    for (size_t j = 0; j < positions.size(); ++j) {
        // The leading null slot is the spare that PY_VECTORCALL_ARGUMENTS_OFFSET allows, and the
        // call passes the array from its second element with one argument.
        PyObject *args[] = {nullptr, positions[j].ptr()};
        PyObject *candidate =
            PyObject_Vectorcall(get_candidate.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!candidate) throw py::error_already_set();
        // The new reference returned by the call is stolen into the slot.
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(j), candidate);
    }
    return out;
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import copy, inspect, numpy", "from sklearn.base import TransformerMixin");
    py::object mixin = m.attr("TransformerMixin"_id);
    // SEED is read at each __init__, so every new instance starts from the same state and repeats
    // the same draws.
    m.attr("SEED"_id) = py::int_(33);

    ClassBuilder c(m, "OrmiskTransformer", py::make_tuple(mixin));
    c.doc(R"(Base of the package's feature-engineering transforms.

Gives every subclass estimator-style parameter access, a one-line
representation, a seeded random generator ``rng`` and the candidate
reduction and column assembly helpers. A subclass calls this initialiser
first and stores each constructor argument under an attribute of the
same name.)");
    auto cls = c.ref();

    c.method("__init__", {"self"}, [cls](py::handle self) {
        // The parent initialiser runs first, and rng is set only after it.
        super_init(*cls, self);
        py::object numpy = module_global("numpy"_id);
        self.attr("rng"_id) =
            numpy.attr("random"_id).attr("default_rng"_id)(py::arg("seed") = module_global("SEED"_id));
    });

    c.method("get_params", {"self", "deep"_p = true}, [](py::handle self, py::handle /*deep*/) {
        py::object sig = module_global("inspect"_id).attr("signature"_id)(self.attr("__init__"_id));
        py::object attrs = self.attr("__dict__"_id);
        py::dict out;
        // inspect.signature of the bound __init__ leaves out self. A parameter with no attribute
        // of the same name raises KeyError here.
        for (py::handle name : sig.attr("parameters"_id)) out[name] = attrs[name];
        return out;
    }).doc(R"(Parameters of this transform, read from its constructor signature.

Parameters
----------
deep : bool, default True
    Accepted for compatibility; nested transforms are not expanded.

Returns
-------
dict
    Parameter name to the attribute of that name, in constructor order.

Raises
------
KeyError
    When a constructor parameter has no attribute of the same name.)");

    c.method("set_params", {"self", "**params"},
             [](py::handle self, py::dict params) {
                 // The message is the class's own; a note says which class and what was asked,
                 // which a grid search over a Pipeline otherwise hides.
                 const std::string cls = type_name(self);
                 std::string asked;
                 // The keys asked for are comma-joined: set_params(a=1, b=2) gives "a, b".
                 for (auto item : params) asked += (asked.empty() ? "" : ", ") + str(item.first);
                 py::object error = py::handle(PyExc_NotImplementedError)("set_params not implemented yet");
                 error.attr("add_note"_id)(py::str(
                     cls + ".set_params(" + asked + "): the parameters of " + cls +
                     " are fixed at construction; build a new " + cls + " with the settings instead (in a "
                     "Pipeline, a step of its own for each setting)"));
                 // The exception is built first so that the note can be attached, then raised as
                 // the pending error.
                 PyErr_SetObject(PyExc_NotImplementedError, error.ptr());
                 throw py::error_already_set();
             })
        .doc(R"(Not supported: parameters are fixed at construction.

Raises
------
NotImplementedError
    On every call.)");

    // Representation goes through the class method, so a subclass's _get_repr is used.
    c.method("__repr__", {"self"}, [cls](py::handle self) { return cls->attr("_get_repr")(self); });

    c.classmethod("_get_repr", {"cls", "instance"}, get_repr);

    c.method("reduce_count_of_candidates", {"self", "candidates", "max_feature_generate_one_node"},
             reduce_candidates).doc(R"(Keep a seeded random sample of at most ``max_feature_generate_one_node`` candidates.

Parameters
----------
candidates : sequence
    The candidates, already enumerated.
max_feature_generate_one_node : int
    The limit; a value whose class is not ``int`` (None, bool, numpy
    integers) disables the reduction.

Returns
-------
sequence
    ``candidates`` itself when nothing is cut, otherwise a new list of the
    drawn candidates in their original order. Drawing advances ``rng``.)");

    c.method("reduce_count_of_candidates_from_search_space_descriptor",
             {"self", "tree_desc", "max_feature_generate_one_node"},
             reduce_from_descriptor).doc(R"(Draw at most ``max_feature_generate_one_node`` candidates from a candidate-space descriptor.

Only the drawn candidates are decoded.

Parameters
----------
tree_desc : AbstractCandidatesSpaceDescriptor
    Any object with ``get_size()`` and ``get_candidate(index)``.
max_feature_generate_one_node : int
    The limit; a value whose class is not ``int`` disables the reduction.

Returns
-------
list or None
    None when nothing is cut (the caller enumerates every candidate),
    otherwise a new list of the drawn candidates in index order.)");

    c.method("get_obj_clone_or_new_class_obj", {"self", "class_or_obj"}, [](py::handle, py::handle class_or_obj) {
        // A class is instantiated with no arguments; anything else is deep-copied.
        if (truthy(module_global("inspect"_id).attr("isclass"_id)(class_or_obj))) return class_or_obj();
        return module_global("copy"_id).attr("deepcopy"_id)(class_or_obj);
    }).doc(R"(A fresh object from an estimator template.

Parameters
----------
class_or_obj : type or object
    A class, instantiated with no arguments, or an object, deep-copied.

Returns
-------
object
    The new instance or the copy; the template is left unchanged.)");

    c.classmethod("safe_concat_columns", {"cls", "new_cols", "X"}, [](py::handle, py::handle new_cols, py::handle X) {
        // An empty list of blocks is falsy, so it yields the empty (rows, 0) block.
        if (truthy(new_cols)) return join_blocks(new_cols);
        return empty_block(X);
    }).doc(R"(Join new column blocks side by side.

Parameters
----------
new_cols : list of ndarray
    Two-dimensional blocks with the rows of ``X``.
X : ndarray
    The input; only its row count is read.

Returns
-------
ndarray
    The blocks joined along axis 1, or an empty float32 array of shape
    ``(len(X), 0)`` when there are none.)");

    c.classmethod("safe_computed_columns", {"cls", "new_cols", "X", "return_only_new"},
                  [](py::handle, py::handle new_cols, py::handle X, py::handle return_only_new) {
                      if (truthy(new_cols)) {
                          py::object joined = join_blocks(new_cols);
                          if (truthy(return_only_new)) return joined;
                          return module_global("numpy"_id)
                              .attr("concatenate"_id)(py::make_tuple(X, joined), py::arg("axis") = 1);
                      }
                      // When there are no new blocks, X itself is returned, or an empty block if
                      // only new columns are asked for.
                      if (truthy(return_only_new)) return empty_block(X);
                      return py::reinterpret_borrow<py::object>(X);
                  }).doc(R"(Append new column blocks to the input, or return them alone.

Parameters
----------
new_cols : list of ndarray
    Two-dimensional blocks with the rows of ``X``.
X : ndarray
    The two-dimensional input.
return_only_new : bool
    Return the new columns only, without ``X``.

Returns
-------
ndarray
    ``X`` followed by the new columns, or the new columns alone. With no
    new blocks: ``X`` itself, or an empty float32 array of shape
    ``(len(X), 0)`` when only new columns are asked for.)");

    // The class is completed only after every method is attached.
    c.finish();
}

}  // namespace kx::harnic

KX_MODULE(harnic, m) {
    kx::harnic::init(m);
}
