// Fintrask: the column transformer that applies one function to each column
// reference and appends its output at the right of the array.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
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

// --- datetime64 and timedelta64 of two units ------------------------------
// numpy stacks them at the finer unit. A value past that unit's range wraps
// into another date (or NaT) before numpy 2.5, and from 2.5 too for months and
// years; 2.5 raises OverflowError for the other units. The values are checked
// here by exact arithmetic, so that every release refuses the same ones (a
// round trip through numpy's casts would not do: the cast back to the coarser
// unit wraps or raises near the start of the range).
using Wide = __int128;

// A unit: a span in attoseconds, or a number of months; neither for generic.
struct TimeUnit {
    Wide atto = 0;
    Wide months = 0;
};

TimeUnit time_unit(py::handle numpy, py::handle dtype) {
    py::tuple data = numpy.attr("datetime_data"_id)(dtype);
    const std::string name = str(data[0]);
    const Wide count = py::cast<long long>(data[1]);
    constexpr Wide kSecond = 1'000'000'000'000'000'000;
    static const std::pair<const char *, Wide> kSpans[] = {
        {"as", 1},
        {"fs", 1'000},
        {"ps", 1'000'000},
        {"ns", 1'000'000'000},
        {"us", kSecond / 1'000'000},
        {"ms", kSecond / 1'000},
        {"s", kSecond},
        {"m", 60 * kSecond},
        {"h", 3600 * kSecond},
        {"D", 86400 * kSecond},
        {"W", 7 * 86400 * kSecond},
    };
    if (name == "Y") return {0, 12 * count};
    if (name == "M") return {0, count};
    for (auto [unit, atto] : kSpans)
        if (name == unit) return {atto * count, 0};
    return {};
}

Wide floor_div(Wide a, Wide b) {
    const Wide q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Wide gcd(Wide a, Wide b) {
    while (b != 0) a = std::exchange(b, a % b);
    return a < 0 ? -a : a;
}

// Days from 1970-01-01 to the first day of the month `months` after January 1970.
Wide month_start(Wide months) {
    Wide y = 1970 + floor_div(months, 12);
    const int m = static_cast<int>(months - (y - 1970) * 12) + 1;
    y -= m <= 2;
    const Wide era = floor_div(y, 400), yoe = y - era * 400;
    const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    return era * 146097 + doe - 719468;
}

// Value `v` of unit `from` cast to `to` (floored, as numpy casts) lies in
// int64's range, NaT left out.
bool fits(int64_t v, const TimeUnit &from, const TimeUnit &to) {
    Wide value = v, span = from.atto;
    if (from.months) {
        if (__builtin_mul_overflow(value, from.months, &value)) return false;
        if (to.months) {
            value = floor_div(value, to.months);
            return value > std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
        }
        value = month_start(value);
        span = 86400 * Wide{1'000'000'000'000'000'000};
    }
    const Wide g = gcd(span, to.atto);
    if (__builtin_mul_overflow(value, span / g, &value)) return false;
    value = floor_div(value, to.atto / g);
    return value > std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

// Every value of `part` (of `dtype`) is in the range of `target`.
bool fits_unit(py::handle numpy, py::handle part, py::handle dtype, py::handle target) {
    const TimeUnit from = time_unit(numpy, dtype), to = time_unit(numpy, target);
    if (!(from.atto || from.months) || !(to.atto || to.months)) return true;  // unitless: only NaT
    py::array values = np::native(numpy.attr("asarray"_id)(part));
    using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    auto i8 = Int64s::ensure(values.attr("view"_id)(numpy.attr("int64"_id)).attr("ravel"_id)());
    if (!i8) throw py::error_already_set();
    for (py::ssize_t i = 0; i < i8.size(); ++i) {
        const int64_t v = i8.data()[i];
        if (v != std::numeric_limits<int64_t>::min() && !fits(v, from, to)) return false;
    }
    return true;
}

// The numpy dtype of a part to stack, or null.
py::object numpy_dtype(py::handle part) {
    py::object dtype = getattr(part, "dtype"_id, py::none());
    return isinstance_of(dtype, kept<"numpy", "dtype">()) ? dtype : py::object();
}

void refuse_unit_overflow(py::handle numpy, py::handle who, py::handle X, py::handle transformed) {
    py::object dx = numpy_dtype(X), dt = numpy_dtype(transformed);
    if (!dx || !dt) return;
    const std::string kind = str(dx.attr("kind"_id));
    if ((kind != "M" && kind != "m") || str(dt.attr("kind"_id)) != kind || compare(dx, dt, Py_EQ)) return;
    py::object target;
    try {
        target = numpy.attr("result_type"_id)(dx, dt);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;  // units numpy cannot stack together: its own error follows
    }
    for (auto [part, dtype, whose] : {std::tuple{X, dx, "X's"}, std::tuple{transformed, dt, "the new column's"}}) {
        if (compare(dtype, target, Py_EQ) || fits_unit(numpy, part, dtype, target)) continue;
        raise(PyExc_OverflowError,
              str(who) + ".perform_transformation: " + whose + " " + str(dtype) + " values lie past the range of " +
                  str(target) + ", the unit numpy stacks both at; pass X.astype(object) to keep them as they are");
    }
}

// np.column_stack((X, transformed)). Where numpy finds no common type (a
// datetime64 array beside numbers) both parts go over to object first, the
// way numpy itself puts datetime64 values into an object array.
py::object stack(py::handle who, py::handle X, py::handle transformed) {
    py::object numpy = module_global("np"_id);
    refuse_unit_overflow(numpy, who, X, transformed);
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
            current = stack(py::type::handle_of(self).attr("__name__"_id), append_columns(X, pending), transformed);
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
                 return stack(py::type::handle_of(self).attr("__name__"_id), X, transformed);
             }).doc(R"(``X`` with the result of ``func`` appended as new columns.

``func`` gets ``(X, column_ref)`` when ``pass_x_and_col_ref_only`` is true, one column per
index for a tuple reference, else the one column. Datetime64 (or timedelta64) values of two
units are stacked at the finer one; a value past its range raises OverflowError.)");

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
