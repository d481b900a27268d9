// Fintrask: the column transformer that applies one function to each column
// reference and appends its output at the right of the array.
#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/core.hpp"
#include "kx/entries.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"

namespace kx::fintrask {

namespace {

// The columns of a tuple reference, each range-checked against X.
py::tuple slice_into_tuple(py::handle X, py::handle refs) {
    py::list out;
    py::int_ zero(0);
    for (py::handle column : refs) {
        py::object ncols = X.attr("shape"_id)[py::int_(1)];
        if (!(compare(zero, column, Py_LE) && compare(column, ncols, Py_LT)))
            raise(PyExc_AssertionError, "Column out of range: " + str(column) + ", X has " + str(ncols) + " columns.");
        out.append(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column)]);
    }
    return py::tuple(out);
}

// np.column_stack((X, transformed)). Where numpy finds no common type (a
// datetime64 array beside numbers) both parts go over to object first, the
// way numpy itself puts datetime64 values into an object array.
py::object stack(py::handle X, py::handle transformed) {
    py::object numpy = module_global("np"_id);
    try {
        return numpy.attr("column_stack"_id)(py::make_tuple(X, transformed));
    } catch (py::error_already_set &e) {
        if (!e.matches(numpy.attr("exceptions"_id).attr("DTypePromotionError"_id))) throw;
    }
    auto as_object = [&](py::handle a) { return numpy.attr("asarray"_id)(a).attr("astype"_id)(numpy.attr("object_"_id)); };
    return numpy.attr("column_stack"_id)(py::make_tuple(as_object(X), as_object(transformed)));
}


// --- Appending every reference's column in one copy -------------------------
// Drostel.transform hands a genuine Fintrask over object rows to this path
// (kx::entries::AppendAll, since drostel cannot import this module). Each function call and its argument are those
// of the reference-by-reference loop; only the intermediate arrays, which
// nobody else sees, are skipped.
// The class's own perform_transformation, kept at import: the path runs only
// for a class that still resolves the method to it.
enum class Own { perform_transformation, count };
Snapshot<Own> *g_own = nullptr;
Road g_append_road("append all");

// Python objects of the values, as numpy's cast to object makes them. Ints of a
// narrow range share one object per value.
template <class T>
class Boxer {
 public:
    explicit Boxer(const np::View1D<T> &v) {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (v.size() == 0) return;
            T lo = v[0], hi = v[0];
            for (py::ssize_t i = 1; i < v.size(); ++i) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
            if (static_cast<double>(hi) - static_cast<double>(lo) < 65536.0) {
                lo_ = lo;
                table_.resize(static_cast<size_t>(hi - lo) + 1);
            }
        }
    }
    PyObject *operator()(T value) {
        if constexpr (std::is_same_v<T, bool>) {
            return Py_NewRef(value ? Py_True : Py_False);
        } else if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(value));
        } else {
            if (table_.empty()) return fresh(value);
            py::object &slot = table_[static_cast<size_t>(value - lo_)];
            if (!slot) slot = steal(fresh(value));
            return Py_NewRef(slot.ptr());
        }
    }

 private:
    static PyObject *fresh(T value) {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(static_cast<long long>(value));
        else
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    }
    T lo_{};
    std::vector<py::object> table_;
};

template <class T>
void box_column(const py::array &column, PyObject **dst, py::ssize_t rows, py::ssize_t row_width) {
    np::View1D<T> values(column);
    Boxer<T> box(values);
    for (py::ssize_t r = 0; r < rows; ++r) {
        PyObject *boxed = box(values[r]);
        if (!boxed) throw py::error_already_set();
        Py_XSETREF(dst[r * row_width], boxed);
    }
}

// A column of a numeric kind (np::Numeric) boxed into the object rows.
void box_any(const py::array &c, PyObject **dst, py::ssize_t rows, py::ssize_t width) {
    np::dispatch(c, [&]<class T>(std::type_identity<T>) { box_column<T>(c, dst, rows, width); });
}

// X's object rows followed by the pending numeric columns: what stacking them
// one by one gives, in one C-ordered copy.
py::object append_columns(const py::array &X, const std::vector<py::array> &pending) {
    if (pending.empty()) return X;
    py::ssize_t rows = X.shape(0), width = X.shape(1), out_width = width + static_cast<py::ssize_t>(pending.size());
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{rows, out_width});
    auto *src = static_cast<PyObject *const *>(X.data());
    auto *dst = static_cast<PyObject **>(out.mutable_data());
    // A fresh object array may hold None or NULL: either is released on overwrite.
    for (py::ssize_t r = 0; r < rows; ++r) {
        PyObject *const *s = src + r * width;
        PyObject **d = dst + r * out_width;
        for (py::ssize_t c = 0; c < width; ++c) {
            Py_XINCREF(s[c]);
            Py_XSETREF(d[c], s[c]);
        }
    }
    for (size_t k = 0; k < pending.size(); ++k)
        box_any(pending[k], dst + width + static_cast<py::ssize_t>(k), rows, out_width);
    return out;
}

bool made_by_extractor(py::handle func) {
    if (PyFunction_Check(func.ptr()) || PyMethod_Check(func.ptr())) return false;
    py::object module = getattr(func, "__module__"_id, py::none());
    py::object qualname = getattr(func, "__qualname__"_id, py::none());
    return PyUnicode_Check(module.ptr()) && PyUnicode_Check(qualname.ptr()) &&
           str(module) == "kestrix_libs.transformers.date_time.ostrevin" &&
           str(qualname).ends_with(".__init__.<locals>.<lambda>");
}

// X after every reference's transformation, or null (no error set) when the
// references must go through perform_transformation one by one.
PyObject *append_all(PyObject *self_ptr, PyObject *X_ptr, PyObject *refs_ptr) {
    try {
        py::handle self(self_ptr), X_in(X_ptr), refs(refs_ptr);
        constexpr Own own = Own::perform_transformation;
        if (!g_own || !still_is(py::type::handle_of(self), g_own->name(own), g_own->kept(own))) return nullptr;
        auto gated = np::gate<np::Objects, np::Order::c>(X_in, 2);
        if (!gated || !(PyList_CheckExact(refs.ptr()) || PyTuple_CheckExact(refs.ptr()))) return nullptr;
        py::array X = std::move(*gated);
        if (X.shape(0) == 0) return nullptr;
        py::ssize_t width = X.shape(1);
        py::tuple all = py::tuple(py::reinterpret_borrow<py::object>(refs));
        for (py::handle ref : all) {
            if (!PyLong_CheckExact(ref.ptr())) return nullptr;
            long long j = PyLong_AsLongLong(ref.ptr());
            if (j == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (j < 0 || j >= width) return nullptr;
        }
        if (truthy(self.attr("pass_x_and_col_ref_only"_id)) || !made_by_extractor(self.attr("func"_id))) return nullptr;
        g_append_road.taken();

        py::object numpy = module_global("np"_id);
        py::object current = X;
        std::vector<py::array> pending;
        size_t i = 0;
        for (; i < py::len(all); ++i) {
            py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), all[i])];
            py::object transformed = self.attr("func"_id)(column);
            py::object arr = numpy.attr("asanyarray"_id)(transformed);
            if (auto a = np::gate<np::Numeric>(arr, 1); a && a->shape(0) == X.shape(0)) {
                pending.push_back(std::move(*a));
                continue;
            }
            // Anything else is stacked as the loop would, and the loop takes over.
            current = stack(append_columns(X, pending), transformed);
            ++i;
            break;
        }
        if (i == py::len(all) && current.is(X)) return append_columns(X, pending).release().ptr();
        for (; i < py::len(all); ++i) current = self.attr("perform_transformation"_id)(current, all[i]);
        return current.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import abc, logging", "import numpy as np", "from kestrix_libs.transformers.drostel import Drostel",
                "from kestrix_libs.transformers.crandel import Crandel");
    bind_logger(m);

    ClassBuilder c(m, "Fintrask", py::make_tuple(m.attr("Drostel"_id), m.attr("Crandel"_id)));
    c.doc("Column transformer that appends ``func`` of each column reference; other arguments as for Drostel.");
    auto cls = c.ref();
    py::object super = builtin("super");

    c.method("__init__", {"self", "func", "*args", "**kwargs"},
             [cls, super](py::handle self, py::handle func, py::tuple args, py::dict kwargs) {
                 self.attr("func"_id) = func;
                 super(*cls, self).attr("__init__"_id)(*args, **kwargs);
             })
        .attr("__isabstractmethod__", py::bool_(true));

    c.method("is_colref_valid", {"self", "X", "column_ref"}, [](py::handle self, py::handle X, py::handle ref) {
        try {
            self.attr("perform_transformation"_id)(X, ref);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object text = py::str("Error accessing column reference {0}, X has type: {1}, error='{2}'")
                                  .attr("format"_id)(ref, py::type::handle_of(X).attr("__name__"_id), e.value());
            module_global("logger"_id).attr("warning"_id)(text, py::arg("exc_info") = e.value());
            return false;
        }
        return true;
    }).doc("Whether ``perform_transformation`` succeeds for the reference; a failure is logged as a warning.");

    c.method("perform_transformation", {"self", "X", "column_ref"},
             [](py::handle self, py::handle X, py::handle ref) {
                 py::object transformed;
                 if (truthy(self.attr("pass_x_and_col_ref_only"_id))) {
                     transformed = self.attr("func"_id)(X, ref);
                 } else if (PyTuple_Check(ref.ptr())) {
                     py::tuple cols = self.attr("slice_into_tuple"_id)(X, ref);
                     transformed = self.attr("func"_id)(*cols);
                 } else {
                     transformed = self.attr("func"_id)(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), ref)]);
                 }
                 return stack(X, transformed);
             }).doc(R"(``X`` with the result of ``func`` appended as new columns.

``func`` gets ``(X, column_ref)`` when ``pass_x_and_col_ref_only`` is true, one column per
index for a tuple reference, else the one column.)");

    c.method("perform_delete", {"self", "X", "column_ref"}, [](py::handle, py::handle X, py::handle ref) {
        return module_global("np"_id).attr("delete"_id)(X, ref, 1);
    }).doc("``X`` without the columns at ``column_ref`` (``numpy.delete`` along axis 1).");

    c.method("slice_into_tuple", {"self", "X", "column_ref_tuple"},
             [](py::handle, py::handle X, py::handle refs) { return slice_into_tuple(X, refs); })
        .doc("A tuple of the columns of ``X`` at the indices of ``column_ref_tuple``.");

    c.finish();

    g_own = new Snapshot<Own>({{Own::perform_transformation, *c.ref(), "perform_transformation"}});
    entries::publish<entries::AppendAll>(&append_all);
}

}  // namespace kx::fintrask

KX_MODULE(fintrask, m) {
    kx::fintrask::init(m);
}
