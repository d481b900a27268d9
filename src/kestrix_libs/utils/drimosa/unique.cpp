// Unique values with exclusions, and the constant-column search built on it.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "drimosa.hpp"
#include "kx/numpy.hpp"
#include "membership.hpp"

namespace kx::drimosa {

namespace {

struct StrHash {
    size_t operator()(PyObject *s) const { return static_cast<size_t>(PyObject_Hash(s)); }
};
struct StrEq {
    bool operator()(PyObject *a, PyObject *b) const { return a == b || PyUnicode_Compare(a, b) == 0; }
};

// numpy's unique over an object array made only of exact str values, by
// hashing instead of sorting a million interpreter objects. Returns a null
// object when the array holds anything else.
py::object unique_of_strings(py::handle y, bool want_index, bool want_inverse, bool want_counts) {
    py::object ndarray = global("np").attr("ndarray");
    if (!py::type::handle_of(y).is(ndarray)) return {};
    py::array arr = py::reinterpret_borrow<py::array>(y);
    if (arr.dtype().kind() != 'O' || arr.size() == 0) return {};
    py::array flat = arr.attr("ravel")();
    const char *data = static_cast<const char *>(flat.data());
    const py::ssize_t n = flat.shape(0), st = flat.strides(0);
    auto at = [&](py::ssize_t i) { return np::load<PyObject *>(data + i * st); };
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = at(i);
        if (!v || !PyUnicode_CheckExact(v)) return {};
    }

    std::unordered_map<PyObject *, py::ssize_t, StrHash, StrEq> ids;
    std::vector<py::ssize_t> id_of(n), first, count;
    for (py::ssize_t i = 0; i < n; ++i) {
        auto [it, added] = ids.try_emplace(at(i), static_cast<py::ssize_t>(first.size()));
        if (added) {
            first.push_back(i);
            count.push_back(0);
        }
        id_of[i] = it->second;
        ++count[it->second];
    }
    const size_t k = first.size();
    std::vector<py::ssize_t> order(k), rank(k);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](py::ssize_t a, py::ssize_t b) { return PyUnicode_Compare(at(first[a]), at(first[b])) < 0; });
    for (size_t r = 0; r < k; ++r) rank[order[r]] = static_cast<py::ssize_t>(r);

    py::object builtins_object = py::module_::import("builtins").attr("object");
    py::array values = global("np").attr("empty")(k, py::arg("dtype") = builtins_object);
    auto **slots = static_cast<PyObject **>(values.mutable_data());
    for (size_t r = 0; r < k; ++r) {
        PyObject *v = at(first[order[r]]);
        Py_INCREF(v);
        Py_XSETREF(slots[r], v);
    }
    if (!want_index && !want_inverse && !want_counts) return std::move(values);

    py::list out;
    out.append(values);
    if (want_index) {
        py::array_t<py::ssize_t> index(static_cast<py::ssize_t>(k));
        auto *p = index.mutable_data();
        for (size_t r = 0; r < k; ++r) p[r] = first[order[r]];
        out.append(index);
    }
    if (want_inverse) {
        py::array_t<py::ssize_t> inverse(n);
        auto *p = inverse.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) p[i] = rank[id_of[i]];
        out.append(inverse);
    }
    if (want_counts) {
        py::array_t<py::ssize_t> counts(static_cast<py::ssize_t>(k));
        auto *p = counts.mutable_data();
        for (size_t r = 0; r < k; ++r) p[r] = count[order[r]];
        out.append(counts);
    }
    return py::tuple(out);
}

py::object numpy_unique(py::handle y, py::handle index, py::handle inverse, py::handle counts) {
    if (py::object fast = unique_of_strings(y, truthy(index), truthy(inverse), truthy(counts))) return fast;
    return global("np").attr("unique")(y, index, inverse, counts);
}

// What the interpreter does to an exception raised inside an except block.
void chain(py::error_already_set &raised, py::handle handled) {
    if (!raised.value().is(handled))
        PyException_SetContext(raised.value().ptr(), py::reinterpret_borrow<py::object>(handled).release().ptr());
}

}  // namespace

void def_get_unique_values(py::module_ &m) {
    def(m, "get_unique_values",
        {"y"_p.ann("np.ndarray"), "exclusion_list"_p = py::none(), "return_index"_p = false, "return_inverse"_p = false,
         "return_counts"_p = false, "fast_str_conversion_flag"_p = true},
        [](py::object y, py::object exclusion, py::handle return_index, py::handle return_inverse,
           py::handle return_counts, py::handle fast_str_conversion_flag) -> py::object {
            if (!exclusion.is_none() && truthy(exclusion)) {
                py::object mask = global("numpy_isin")(y, exclusion);
                PyObject *keep = PyNumber_Invert(mask.ptr());
                if (!keep) throw py::error_already_set();
                y = y[py::reinterpret_steal<py::object>(keep)];
            }
            try {
                return numpy_unique(y, return_index, return_inverse, return_counts);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object exc = e.value();
                if (e.trace() && !e.trace().is_none()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
                py::str message(exc);
                if (contains(message.ptr(), py::str("not supported between instances of").ptr()) &&
                    contains(message.ptr(), py::str("'str'").ptr())) {
                    try {
                        PyObject *warning =
                            PyUnicode_Concat(message.ptr(), py::str(", Converting to string column").ptr());
                        if (!warning) throw py::error_already_set();
                        global("logger").attr("warning")(py::reinterpret_steal<py::object>(warning));
                        y = global("numpy_column_float2str")(
                            py::arg("X") = y, py::arg("fast_conversion_flag") = fast_str_conversion_flag);
                        return numpy_unique(y, return_index, return_inverse, return_counts);
                    } catch (py::error_already_set &again) {
                        chain(again, exc);
                        throw;
                    }
                }
                try {
                    global("VRX_raise_exception")(py::arg("exception_obj") = exc,
                                                  py::arg("exception_trace_flag") = true);
                } catch (py::error_already_set &raised) {
                    chain(raised, exc);
                    throw;
                }
                return py::none();
            }
        });
}

void def_get_constant_column_indices_missingvalues(py::module_ &m) {
    def(m, "get_constant_column_indices_missingvalues",
        {"X", "missing_values_reference_list"_p = py::none(), "reverse_flag"_p = false},
        [](py::object X, py::handle missing_values_reference_list, py::handle reverse_flag) -> py::object {
            py::list const_indices;
            py::int_ one(1);
            const bool one_dim = py::object(X.attr("ndim")).equal(one);
            const py::ssize_t num_cols = one_dim ? 1 : py::cast<py::ssize_t>(X.attr("shape")[py::int_(1)]);
            py::object slice_all = py::slice(py::none(), py::none(), py::none());
            for (py::ssize_t j = 0; j < num_cols; ++j) {
                py::object column = num_cols == 1 ? X : X[py::make_tuple(slice_all, j)];
                py::object values =
                    global("get_unique_values")(column, py::arg("exclusion_list") = missing_values_reference_list);
                if (py::len(values) == 1) const_indices.append(j);
            }
            if (!truthy(reverse_flag)) return std::move(const_indices);
            py::list rest;
            for (py::ssize_t j = 0; j < num_cols; ++j)
                if (!contains(const_indices.ptr(), py::int_(j).ptr())) rest.append(j);
            return std::move(rest);
        })
        .doc(
            "Returns the constant column indices of a numpy array and the non-constant ones if reverse_flag=True\n"
            ":param X: input array\n"
            ":param missing_values_reference_list: missing values in input array\n"
            ":param reverse_flag: if True, the non-constant column indices are returned\n"
            ":return:");
}

}  // namespace kx::drimosa
