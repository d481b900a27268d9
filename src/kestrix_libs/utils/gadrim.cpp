// Feature-constraint predicates: one column in, a truth value out.
#include <cmath>

#include "kx/core.hpp"
#include "kx/distinct.hpp"

namespace kx::gadrim {

namespace {

// Predicates look their siblings up among the module globals at each call.
py::object np() {
    return module_global("np");
}

// np.unique reads a Series through np.asanyarray: for a Series of a plain
// numeric numpy dtype that is its values array, which the native count reads.
py::object countable(py::handle dfc) {
    py::object series = module_global("pd").attr("Series");
    if (Py_TYPE(dfc.ptr()) != reinterpret_cast<PyTypeObject *>(series.ptr()))
        return py::reinterpret_borrow<py::object>(dfc);
    py::object dtype = dfc.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::object>(dfc);
    const char k = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return py::reinterpret_borrow<py::object>(dfc);
    return np().attr("asanyarray")(dfc);
}

[[noreturn]] void zero_division() {
    raise(PyExc_ZeroDivisionError, "float division by zero");
}

bool categorical(py::handle dfc) {
    // Only counts up to 20 matter: more than 19 values is never categorical.
    size_t u = logged_distinct_count(countable(dfc), 20);
    size_t n = py::len(dfc);
    if (n == 0) zero_division();
    double r = static_cast<double>(u) / static_cast<double>(n);
    if (u <= 19 && r < 0.1) return true;
    return u == 2;
}

py::object compare_with_zero(py::handle dfc, int op) {
    return rich_compare(np().attr("min")(dfc), py::int_(0), op);
}

std::string dtype_text(py::handle column) {
    return str(column.attr("dtype"));
}

std::string before_paren(const std::string &name) {
    return name.substr(0, name.find('('));
}

// Latitude and longitude share one algorithm; only the words and bounds differ.
py::object geo_test(py::handle column, py::handle name, const char *long_word, const char *short_word,
                    py::handle range_fun) {
    py::object nm =
        name.is_none() ? py::object(py::str(column.attr("name"))) : py::reinterpret_borrow<py::object>(name);
    py::object first = column[py::int_(0)];
    bool floaty = PyFloat_Check(first.ptr());
    if (!floaty) {
        py::object floats = module_global("Vortane").attr("FloatDataTypes")();
        floaty = contains(floats, py::str(column.attr("dtype")));
    }
    if (!floaty) return py::bool_(false);
    py::object head = nm.attr("split")("(")[py::int_(0)];
    if (!contains(head, py::str(long_word)) && !contains(head, py::str(short_word))) return py::bool_(false);
    py::object sample = column.attr("sample")(py::arg("n") = 1000, py::arg("replace") = true);
    return py::bool_(truthy(sample.attr("apply")(range_fun).attr("all")()));
}

// x <= upper, and when that holds, x >= lower; each comparison's own result.
py::object range_check(py::handle x, int lower, int upper) {
    py::object r = rich_compare(x, py::int_(upper), Py_LE);
    if (!truthy(r)) return r;
    return rich_compare(x, py::int_(lower), Py_GE);
}

py::object range_function(const char *name, const char *module, int lower, int upper) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = name;
    spec.module = module;
    spec.params = {"x"};
    spec.body = detail::typed_body(name, 1, [lower, upper](py::handle x) { return range_check(x, lower, upper); });
    return make_function(std::move(spec));
}

}  // namespace

void init(py::module_ &m) {
    bind_import(m, "logging", "logging");
    bind_import(m, "numpy", "np");
    bind_import(m, "pandas", "pd");
    bind_from(m, "kestrix_libs.utils.vortane", "Vortane");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");

    def(m, "is_positive", {"dfc"}, [](py::handle dfc) { return compare_with_zero(dfc, Py_GT); });
    def(m, "is_non_negative", {"dfc"}, [](py::handle dfc) { return compare_with_zero(dfc, Py_GE); });
    def(m, "is_not_all_non_negative", {"dfc"},
        [](py::handle dfc) { return py::bool_(!truthy(module_global("is_non_negative")(dfc))); });
    def(m, "is_categorical", {"dfc"}, [](py::handle dfc) { return py::bool_(categorical(dfc)); });
    def(m, "is_lt80pc_unique_int", {"dfc"}, [](py::handle dfc) {
        // Once u / n reaches 0.8 it can only grow: stop counting there.
        size_t n = py::len(dfc);
        size_t stop_at = n ? static_cast<size_t>(std::ceil(0.8 * static_cast<double>(n))) + 1 : SIZE_MAX;
        size_t u = logged_distinct_count(countable(dfc), stop_at);
        if (n == 0) zero_division();
        return py::bool_(static_cast<double>(u) / static_cast<double>(n) < 0.8);
    });
    def(m, "is_constant", {"dfc"}, [](py::handle dfc) { return py::bool_(distinct_count(countable(dfc), 2) == 1); });
    def(m, "is_categorical_mult_cats", {"dfc"}, [](py::handle dfc) -> py::object {
        py::object cat = module_global("is_categorical")(dfc);
        if (!truthy(cat)) return cat;
        return py::bool_(distinct_count(countable(dfc), 3) > 2);
    });
    def(m, "is_not_categorical", {"dfc"},
        [](py::handle dfc) { return py::bool_(!truthy(module_global("is_categorical")(dfc))); });

    def(m, "is_string_in_datetime_format", {"column"}, [](py::handle column) {
        std::string dt = dtype_text(column);
        if (dt != "object" && dt != "datetime64[ns]") return py::bool_(false);
        try {
            module_global("pd").attr("to_datetime")(column);
        } catch (py::error_already_set &) {
            return py::bool_(false);
        }
        return py::bool_(true);
    });
    def(m, "is_epoch", {"column"}, [](py::handle column) {
        if (dtype_text(column) != "int64") return py::bool_(false);
        std::string name = str(column.attr("name"));
        if (name.ends_with("__dt")) return py::bool_(true);
        std::string lower = py::str(py::str(column.attr("name")).attr("lower")());
        for (const char *w : {"date", "time", "epoch"})
            if (lower.find(w) != std::string::npos) return py::bool_(true);
        return py::bool_(false);
    });

    const std::string modname = py::str(m.attr("__name__"));
    py::handle lon_fun = range_function("lon_range_fun", modname.c_str(), -180, 180).release();
    py::handle lat_fun = range_function("lat_range_fun", modname.c_str(), -90, 90).release();
    def(m, "is_longitude", {"column", "name"_p = py::none()},
        [lon_fun](py::handle column, py::handle name) { return geo_test(column, name, "longitude", "long", lon_fun); });
    def(m, "is_latitude", {"column", "name"_p = py::none()},
        [lat_fun](py::handle column, py::handle name) { return geo_test(column, name, "latitude", "lat", lat_fun); });

    def(m, "is_distance", {"column"}, [](py::handle column) {
        py::object numeric = module_global("Vortane").attr("NumericDataTypes")();
        if (!contains(numeric, py::str(column.attr("dtype")))) return py::bool_(false);
        std::string head = before_paren(str(column.attr("name")));
        return py::bool_(head.find("distance") != std::string::npos);
    });
}

}  // namespace kx::gadrim

KX_MODULE(gadrim, m) {
    kx::gadrim::init(m);
}
