// The column scan of fit in one pass: where the per-column road would run
// only this module's own code, the same for every column (no constraint to
// call, the tags resolved by the module's own functions), the dtype test is
// all that decides, and wide frames need no call per column.
#include <algorithm>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// The module's resolve_basic_datatypes and Vortane, and the Vortane methods
// the resolution calls, as they were at import.
enum class Resolution { resolve, vortane, get_basic_types, numeric, floats, ints, count };
Snapshot<Resolution> *g_resolution = nullptr;
Road g_one_pass("one pass scan");

// Exact list or tuple of exact str.
bool plain_texts(py::handle o) {
    if (!PyList_CheckExact(o.ptr()) && !PyTuple_CheckExact(o.ptr())) return false;
    py::object items = steal(PySequence_Fast(o.ptr(), ""));
    PyObject **at = PySequence_Fast_ITEMS(items.ptr());
    for (py::ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        if (!PyUnicode_CheckExact(at[i])) return false;
    return true;
}

}  // namespace

void keep_resolution(py::module_ &m) {
    py::object vortane = m.attr("Vortane"_id);
    g_resolution = new Snapshot<Resolution>({{Resolution::resolve, m, "resolve_basic_datatypes"},
                                             {Resolution::vortane, m, "Vortane"},
                                             {Resolution::get_basic_types, vortane, "get_basic_types"},
                                             {Resolution::numeric, vortane, "NumericDataTypes"},
                                             {Resolution::floats, vortane, "FloatDataTypes"},
                                             {Resolution::ints, vortane, "IntDataTypes"}});
}

std::optional<std::vector<bool>> plain_admission(py::handle self, const PlainScan &scan, py::handle df,
                                                 py::handle col_names, py::handle col_dtypes) {
    if (!g_resolution || !g_resolution->intact()) return {};
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(scan.cls->ptr())) return {};
    using Kept = PlainScan::Kept;
    if (!scan.check || !scan.check->intact() || !bound_method_is(self, scan.check_name, scan.check->kept(Kept::check)))
        return {};
    py::object fcs = attr_of(self, scan.fcs_attr);
    if (!PyList_CheckExact(fcs.ptr()) || PyList_GET_SIZE(fcs.ptr()) != 0) return {};
    auto arr = np::gate<np::Any>(df, 2);  // any dtype: only the width is read
    if (!arr) return {};
    const py::ssize_t n = arr->shape(1);
    if (!PyList_CheckExact(col_names.ptr()) || PyList_GET_SIZE(col_names.ptr()) < n) return {};
    if (!PyList_CheckExact(col_dtypes.ptr()) || PyList_GET_SIZE(col_dtypes.ptr()) < n) return {};
    py::object tags = attr_of(self, scan.tags_attr);
    if (!plain_texts(tags)) return {};
    py::object resolved = g_resolution->kept(Resolution::resolve)(tags);
    if (!PyList_CheckExact(resolved.ptr()) || !plain_texts(resolved)) return {};
    py::set names(resolved);
    py::handle dtype_type = kept<"numpy", "dtype">();
    std::vector<bool> out(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::handle d = PyList_GET_ITEM(col_dtypes.ptr(), i);
        py::object text;
        if (PyUnicode_CheckExact(d.ptr()))
            text = py::reinterpret_borrow<py::object>(d);
        else if (isinstance_of(d, dtype_type))
            text = py::str(d);  // numpy's own text, no code of the caller's
        else
            return {};
        int in = PySet_Contains(names.ptr(), text.ptr());
        if (in < 0) throw py::error_already_set();
        out[static_cast<size_t>(i)] = in == 1;
    }
    g_one_pass.taken();
    return out;
}

py::list admitted_positions(const std::vector<bool> &admitted) {
    const auto count = static_cast<py::ssize_t>(std::count(admitted.begin(), admitted.end(), true));
    py::list out(count);
    py::ssize_t at = 0;
    for (size_t i = 0; i < admitted.size(); ++i) {
        if (!admitted[i]) continue;
        PyObject *v = PyLong_FromSize_t(i);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), at++, v);
    }
    return out;
}

}  // namespace kx::velkari
