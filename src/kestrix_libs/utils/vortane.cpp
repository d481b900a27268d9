// Dtype-name lists and small pandas column helpers.
#include "kx/core.hpp"

namespace kx::vortane {

namespace {

const char *const kNumeric[] = {"intc",  "intp",  "int_",  "uint8", "uint16",   "uint32",  "uint64",  "int8",   "int16",
                                "int32", "int64", "short", "long",  "longlong", "float16", "float32", "float64"};
constexpr size_t kIntCount = 14;

py::list names(size_t from, size_t to) {
    py::list out(to - from);
    for (size_t i = from; i < to; ++i) PyList_SET_ITEM(out.ptr(), i - from, py::str(kNumeric[i]).release().ptr());
    return out;
}

}  // namespace

void init(py::module_ &m) {
    bind_import(m, "logging", "logging");
    bind_import(m, "random", "random");
    bind_import(m, "numpy", "np");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");

    ClassBuilder c(m, "Vortane");
    auto cls = c.ref();

    c.staticmethod("NumericDataTypes", {}, [](Args &) { return names(0, std::size(kNumeric)); });
    c.staticmethod("IntDataTypes", {}, [](Args &) { return names(0, kIntCount); });
    c.staticmethod("FloatDataTypes", {}, [](Args &) { return names(std::size(kNumeric) - 3, std::size(kNumeric)); });

    c.staticmethod("get_basic_types", {"cat"}, [cls](Args &a) -> py::object {
        py::handle cat = a[0];
        if (equals(cat, "numeric")) return cls->attr("NumericDataTypes")();
        if (equals(cat, "float")) return cls->attr("FloatDataTypes")();
        if (equals(cat, "int") || equals(cat, "integer")) return cls->attr("IntDataTypes")();
        py::list out;
        out.append(cat);
        return out;
    });

    c.staticmethod("replace_nan_and_inf", {"col"}, [](Args &a) -> py::object {
        py::object np = module_global("np");
        py::object col = a[0];
        py::object inf = np.attr("inf");
        py::object neg_inf = inf.attr("__neg__")();
        if (truthy(np.attr("isnan")(col).attr("any")())) {
            return col.attr("replace")(np.attr("nan"), 0).attr("replace")(inf, 0).attr("replace")(neg_inf, 0);
        }
        if (truthy(np.attr("isinf")(col).attr("any")())) {
            return col.attr("replace")(inf, 0).attr("replace")(neg_inf, 0);
        }
        return col;
    });

    c.staticmethod("all_feats_numeric", {"df"}, [cls](Args &a) -> py::object {
        py::object df = a[0];
        py::object columns = df.attr("columns");
        for (py::handle col : columns) {
            try {
                py::object dtype = df[col].attr("dtype");
                py::object numeric = cls->attr("NumericDataTypes")();
                if (!contains(numeric, dtype)) return py::bool_(false);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                Logger log;
                log.error(py::str(""), e.value());
                log.debug(df.attr("columns"));
                log.debug(df[col]);
                throw;
            }
        }
        return py::bool_(true);
    });

    c.staticmethod("get_unique_column_name", {"proposed_name", "existing_name_list"}, [](Args &a) -> py::object {
        py::object name = a[0];
        py::object existing = a[1];
        py::str dash("-");
        while (true) {
            if (!contains(existing, name)) return name;
            py::object digit = module_global("random").attr("randint")(0, 9);
            name = add(add(name, dash), py::str(digit));
        }
    });

    c.finish();
}

}  // namespace kx::vortane

KX_MODULE(vortane, m) {
    kx::vortane::init(m);
}
