// Vortane (dtype-name lists, NaN/inf cleaning, unique names, lineage
// descriptors) and resolve_basic_datatypes.
#include "kx/objects.hpp"
#include "kx/shared_classes.hpp"
#include "appliers.hpp"

namespace kx::velkari {

namespace {

// numpy's own element tests and masked assignment, for every other object.
void replace_with_numpy(py::handle col) {
    // NaN elements are zeroed first, then infinite ones, each through numpy's boolean-mask
    // assignment and only when the mask has a set element; a dtype numpy cannot test raises from
    // isnan or isinf.
    py::object np = module_global("np"_id);
    py::object mask = np.attr("isnan"_id)(col);
    if (truthy(mask.attr("any"_id)())) col[np.attr("isnan"_id)(col)] = py::int_(0);
    mask = np.attr("isinf"_id)(col);
    if (truthy(mask.attr("any"_id)())) col[np.attr("isinf"_id)(col)] = py::int_(0);
}

// The module's Vortane and its replace_nan_and_inf, kept once the class is made.
AttrSnapshot *g_own_replace = nullptr;
// Vortane's get_json_for_name as made.
enum class Json { get_json_for_name, count };
Snapshot<Json> *g_own_json = nullptr;
Road g_input_lineage("input lineage");

}  // namespace

py::object input_lineage(py::handle get_json, py::handle names) {
    // Returns an empty object, so the caller calls get_json_for_name per name, unless get_json is
    // the kept function, names is an exact list and each name an exact str; for an exact str,
    // str(name) is the name itself and runs no code.
    if (!g_own_json || get_json.ptr() != g_own_json->kept(Json::get_json_for_name).ptr() || !PyList_CheckExact(names.ptr())) return {};
    const py::ssize_t n = PyList_GET_SIZE(names.ptr());
    for (py::ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(names.ptr(), i))) return {};  // str(name) may run its code
    // What get_json_for_name makes, keys in its order, from one shape copied
    // per name (nothing runs between the calls that could change the keys).
    py::str feature("featureName");
    // featureName is inserted first with None, so each copy keeps get_json_for_name's key order
    // once the name replaces it.
    py::dict shape;
    shape[feature] = py::none();
    shape[module_global("JSON_TYPE_TOKEN"_id)] = module_global("JSON_TYPE_FEATURE_VALUE"_id);
    py::list out(n);
    CollectorDeferred gc;
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object d = steal(PyDict_Copy(shape.ptr()));
        if (PyDict_SetItem(d.ptr(), feature.ptr(), PyList_GET_ITEM(names.ptr(), i)) < 0) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, d.release().ptr());
    }
    // Marked each time the lineage list is built without calling get_json_for_name.
    g_input_lineage.taken();
    return out;
}

bool own_replace() {
    // True only after def_Vortane has run and while the kept class and function still report
    // intact.
    return g_own_replace && g_own_replace->intact();
}

void def_resolve_basic_datatypes(py::module_ &m) {
    def(m, "resolve_basic_datatypes", {"datatypes"}, [](py::handle datatypes) {
        py::list out;
        py::iterator it = py::iter(datatypes);
        for (; it != py::iterator::sentinel(); ++it) {
            // Vortane is looked up in the module on each tag, so a replaced class is the one used;
            // extend accepts any iterable it returns.
            py::object basic = module_global("Vortane"_id).attr("get_basic_types"_id)(*it);
            out.attr("extend"_id)(basic);
        }
        return out;
    }).doc(R"(Expand datatype tags into dtype names.

Parameters
----------
datatypes : iterable
    Tags such as "numeric", "float", "int"; any other value stands for
    itself.

Returns
-------
list of str
    ``Vortane.get_basic_types(tag)`` of each tag, concatenated in order.)");
}

void def_Vortane(py::module_ &m) {
    ClassBuilder c(m, "Vortane");
    c.doc("Dtype-name lists, column-name and lineage helpers of the feature-engineering transforms.");
    auto cls = c.ref();

    def_dtype_lists(c);

    c.staticmethod("replace_nan_and_inf", {"col"}, [](py::object col) {
        // Columns the native routine handles are zeroed there; everything else goes through numpy.
        // Either way the same object is returned, changed in place.
        if (zero_non_finite_native(col)) return col;
        try {
            replace_with_numpy(col);
        } catch (py::error_already_set &e) {
            // The change in place is the function's answer: a read-only array
            // (pandas' copy-on-write hands them out) is refused by name.
            if (e.matches(PyExc_ValueError) && py::isinstance<py::array>(col) &&
                !py::reinterpret_borrow<py::array>(col).writeable())
                args::raise_from(e, "Vortane.replace_nan_and_inf: col is a read-only array, but this function sets "
                                    "its NaN and infinite elements to 0 in place and returns col itself; pass a "
                                    "writeable array, e.g. col.copy()");
            throw;
        }
        return col;
    }).doc(R"(Set the NaN and infinite elements of ``col`` to 0, in place.

A read-only ``col`` that holds such elements is refused with a ValueError.

Parameters
----------
col : ndarray

Returns
-------
ndarray
    ``col`` itself.)");

    c.staticmethod("all_feats_numeric", {"df"}, [cls](py::handle df) {
        // Column i is taken as df[:, i], and NumericDataTypes is called afresh for each; the first
        // column whose dtype is not in it answers False.
        py::ssize_t ncols = args::shape_entry(df, 1, {"Vortane.all_feats_numeric", "df"});
        py::object all = py::slice(py::none(), py::none(), py::none());
        for (py::ssize_t i = 0; i < ncols; ++i) {
            py::tuple key = py::make_tuple(all, i);
            try {
                py::object col = df[key];
                py::object numeric = cls->attr("NumericDataTypes")();
                if (!contains(numeric, col.attr("dtype"_id))) return py::bool_(false);
            } catch (py::error_already_set &) {
                // The column itself is the message; taking it may fail again.
                py::object col = df[key];
                // The column is taken again to log it at debug level. If that second take fails,
                // its error propagates instead of the first.
                module_global("logger"_id).attr("debug"_id)(col);
                throw;
            }
        }
        return py::bool_(true);
    }).doc(R"(Whether every column of ``df`` has a numeric numpy dtype.

Parameters
----------
df : ndarray of shape (n_samples, n_columns)

Returns
-------
bool)");

    c.staticmethod("get_unique_column_name", {"proposed_name", "existing_name_list"},
                   [](py::object name, py::handle existing_name_list) {
                       py::str dash("-");
                       // Each pass appends "-" and a digit from 0 to 9 to the already extended
                       // name, e.g. "f" → "f-3" → "f-3-7", until the container no longer holds it.
                       while (contains(existing_name_list, name)) {
                           py::object digit = module_global("random"_id).attr("randint"_id)(0, 9);
                           name = add(add(name, dash), py::str(digit));
                       }
                       return name;
                   })
        .doc(R"(``proposed_name``, with "-" and a random digit appended until it is not in ``existing_name_list``.

Parameters
----------
proposed_name : str
existing_name_list : container

Returns
-------
str)");

    c.staticmethod("get_json_for_name", {"name"}, [](py::handle name) {
        py::dict d;
        // Any name is converted with str(), which may run the object's own __str__.
        d["featureName"] = py::str(name);
        d[module_global("JSON_TYPE_TOKEN"_id)] = module_global("JSON_TYPE_FEATURE_VALUE"_id);
        return d;
    }).doc(R"(The input-form lineage descriptor of a column name.

Parameters
----------
name : object

Returns
-------
dict
    ``{"featureName": str(name), "type": "feature"}``.)");

    c.staticmethod("build_json_objects", {"names", "name_to_json_map"},
                   [cls](py::handle names, py::handle name_to_json_map) {
                       py::list out;
                       py::iterator it = py::iter(names);
                       for (; it != py::iterator::sentinel(); ++it) {
                           // The fallback descriptor is built for every name, even one the map
                           // already holds; the map needs only a get method.
                           py::object fallback = cls->attr("get_json_for_name")(*it);
                           out.append(name_to_json_map.attr("get"_id)(*it, fallback));
                       }
                       return out;
                   }).doc(R"(A lineage descriptor per name: the one ``name_to_json_map`` holds, else its input form.

Parameters
----------
names : iterable
name_to_json_map : dict

Returns
-------
list of dict)");

    py::object vortane = c.finish();
    // Keeps get_json_for_name for input_lineage's identity check, and the module's Vortane with
    // its replace_nan_and_inf for own_replace.
    g_own_json = new Snapshot<Json>({{Json::get_json_for_name, vortane, "get_json_for_name"}});
    auto *own = new AttrSnapshot;
    own->keep(m, "Vortane"_id);
    own->keep(vortane, "replace_nan_and_inf"_id);
    g_own_replace = own;
}

}  // namespace kx::velkari
