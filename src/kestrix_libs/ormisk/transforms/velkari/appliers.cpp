// Shared steps of the appliers: identities, fit arguments, the worker pool,
// unique names, lineage and the cleaning of a computed column.
#include "appliers.hpp"

namespace kx::velkari {

void base_init(const std::shared_ptr<py::object> &cls, py::handle self) {
    py::module_::import("builtins").attr("super")(*cls, self).attr("__init__")();
}

void set_identity(py::handle self, const char *prefix, py::handle name) {
    py::str uid(std::string(prefix) + "-" + str(name) + "_" + str(module_global("uuid").attr("uuid4")()));
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

std::pair<py::object, py::object> record_fit_columns(py::handle self, py::handle col_names, py::handle col_dtypes,
                                                     py::handle col_as_json_objects) {
    py::object names =
        col_names.is_none() ? py::object(self.attr("col_names")) : py::reinterpret_borrow<py::object>(col_names);
    py::object dtypes =
        col_dtypes.is_none() ? py::object(self.attr("col_dtypes")) : py::reinterpret_borrow<py::object>(col_dtypes);
    py::object jsons = py::reinterpret_borrow<py::object>(col_as_json_objects);
    if (jsons.is_none()) {
        py::object own = self.attr("col_as_json_objects");
        if (own.is_none() && !names.is_none()) {
            py::object get_json = module_global("Vortane").attr("get_json_for_name");
            py::list made;
            for (py::handle n : names) made.append(get_json(n));
            jsons = made;
        } else {
            jsons = own;
        }
    }
    self.attr("col_names") = names;
    self.attr("col_dtypes") = dtypes;
    self.attr("col_names_") = names;
    self.attr("col_dtypes_") = dtypes;
    self.attr("col_as_json_objects_") = jsons;
    return {names, dtypes};
}

py::object column(py::handle df, py::handle i) {
    return df[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}

py::object column(py::handle df, py::ssize_t i) {
    return column(df, py::int_(i));
}

py::ssize_t column_count(py::handle df) {
    return py::cast<py::ssize_t>(py::object(df.attr("shape"))[py::int_(1)]);
}

bool read_index(py::handle o, int64_t &v) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    int over = 0;
    long long x = PyLong_AsLongLongAndOverflow(o.ptr(), &over);
    if (over || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    v = x;
    return true;
}

bool pool_mode(py::handle self) {
    py::object tgraph = self.attr("tgraph");
    return !tgraph.is_none() && truthy(tgraph.attr("multiprocessing"));
}

py::object run_in_pool(py::handle self, py::handle n_jobs, py::handle tasks) {
    py::object pool = module_global("multiprocessing").attr("Pool")(n_jobs);
    py::object entered = pool.attr("__enter__")();
    py::object result;
    try {
        result = entered.attr("starmap")(self.attr("exec_tr"), tasks);
    } catch (py::error_already_set &e) {
        // Shut the workers down before the task's own error goes on.
        pool.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    pool.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

void UniqueNames::load() {
    loaded_ = true;
    // list(input): a None or other non-iterable list fails as the join would.
    py::object names = steal(PySequence_List(input_.ptr()));
    for (py::handle n : names) add(n);
}

void UniqueNames::add(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr()))
        strs_.add(name);
    else
        others_.append(name);
}

bool UniqueNames::taken(py::handle name) const {
    if (PyUnicode_CheckExact(name.ptr())) {
        int r = PySet_Contains(strs_.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    } else {
        // A non-text proposal is compared with everything, as `in` would.
        for (py::handle s : strs_)
            if (compare(s, name, Py_EQ)) return true;
    }
    for (py::handle o : others_) {
        int r = PyObject_RichCompareBool(o.ptr(), name.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

py::object UniqueNames::make(py::object proposed) {
    if (!loaded_) load();
    py::str dash("-");
    while (taken(proposed)) {
        py::object digit = module_global("random").attr("randint")(0, 9);
        proposed = kx::add(kx::add(proposed, dash), py::str(digit));
    }
    add(proposed);
    return proposed;
}

py::dict function_lineage(py::handle name, py::handle parameter) {
    py::dict d;
    d[module_global("JSON_FUNCTION_NAME_TOKEN")] = name;
    d[module_global("JSON_TYPE_TOKEN")] = module_global("JSON_TYPE_FUNCTION_VALUE");
    d[module_global("JSON_PARAMETER_TOKEN")] = parameter;
    return d;
}

py::object clean_column(py::object result, py::handle input, bool add_axis) {
    py::object np = module_global("np");
    py::object col = add_axis ? result[py::make_tuple(py::ellipsis(), py::none())] : result;
    // Cleaning works in place: never on memory the caller's input owns.
    if (truthy(np.attr("may_share_memory")(col, input))) col = col.attr("copy")();
    return module_global("Vortane").attr("replace_nan_and_inf")(col);
}

}  // namespace kx::velkari
