// Dtype-name lists and DatasetS, shared by the modules that expose them.
#include "kx/shared_classes.hpp"

namespace kx {

namespace {

// The order matters: names() slices this table by index, so the first kIntCount entries must be
// the integer dtypes and the rest the floats (14 integers, then float16, float32 and float64).
const char *const kNumeric[] = {"intc",  "intp",  "int_",  "uint8", "uint16",   "uint32",  "uint64",  "int8",   "int16",
                                "int32", "int64", "short", "long",  "longlong", "float16", "float32", "float64"};
constexpr size_t kNumericCount = std::size(kNumeric);
// If this count does not match the leading integer names, the int and float lists would trade
// entries.
constexpr size_t kIntCount = 14;

// Fills a preallocated list with the names in [from, to); PyList_SET_ITEM takes over each released
// str. For example, names(14, 17) gives ["float16", "float32", "float64"].
py::list names(size_t from, size_t to) {
    py::list out(to - from);
    for (size_t i = from; i < to; ++i) PyList_SET_ITEM(out.ptr(), i - from, py::str(kNumeric[i]).release().ptr());
    return out;
}

}  // namespace

py::list numeric_dtype_names() {
    return names(0, kNumericCount);
}

py::list int_dtype_names() {
    return names(0, kIntCount);
}

py::list float_dtype_names() {
    return names(kIntCount, kNumericCount);
}

void def_dtype_lists(ClassBuilder &c) {
    // The lists are fetched from the class attributes at call time, so rebinding NumericDataTypes
    // and the others on the class changes what get_basic_types returns.
    auto cls = c.ref();
    c.staticmethod("NumericDataTypes", {}, numeric_dtype_names)
        .doc("A new list of the numpy names of the integer and float dtypes, integers first.");
    c.staticmethod("IntDataTypes", {}, int_dtype_names).doc("A new list of the numpy names of the integer dtypes.");
    c.staticmethod("FloatDataTypes", {}, float_dtype_names).doc("A new list of the numpy names of the float dtypes.");
    c.staticmethod("get_basic_types", {"cat"}, [cls](py::handle cat) -> py::object {
        if (equals(cat, "numeric")) return cls->attr("NumericDataTypes")();
        if (equals(cat, "float")) return cls->attr("FloatDataTypes")();
        if (equals(cat, "int") || equals(cat, "integer")) return cls->attr("IntDataTypes")();
        // Any other tag, including a non-str value, comes back wrapped in a one-item list.
        py::list out;
        out.append(cat);
        return out;
    }).doc(R"(The dtype names a type tag stands for.

Parameters
----------
cat : str
    "numeric", "float", "int" or "integer", matched exactly.

Returns
-------
list
    The matching dtype-name list, or ``[cat]`` for any other tag.)");
}

void def_DatasetS(py::module_ &m) {
    ClassBuilder c(m, "DatasetS");
    c.doc("Holder of one data frame, ``df``, to which derived columns are appended.");
    c.method("__init__", {"self", "dataframe"},
             [](py::handle self, py::handle dataframe) { self.attr("df"_id) = dataframe; });
    c.method("AddNewColumns", {"self", "fun"}, [](py::handle self, py::handle fun) {
        // The labels are copied before the loop, so the appended columns are not visited again.
        // The df is read again on each pass because withColumn's result replaces it.
        py::list labels(self.attr("df"_id).attr("columns"_id));
        py::str prefix("log");
        for (py::handle label : labels) {
            py::object df = self.attr("df"_id);
            // The new name is "log" + label, so "age" gives "logage"; a label that cannot be added
            // to a str raises here.
            py::object name = add(prefix, label);
            py::object column = fun(df[label]);
            self.attr("df"_id) = df.attr("withColumn"_id)(name, column);
        }
    }).doc(R"(Append ``fun`` of each column as a new column named "log" + its label.

Parameters
----------
fun : callable
    Takes one column of ``df`` and returns the derived column.)");
    c.staticmethod("GetTargetType", {"y"}, [](py::handle y) {
        // FC is read from the module's globals on each call.
        bool regression = truthy(module_global("FC"_id).attr("is_not_categorical"_id)(y));
        return py::str(regression ? "regression" : "classification");
    }).doc(R"(The learning type a target calls for.

Parameters
----------
y : column
    The target values.

Returns
-------
str
    "regression" when ``FC.is_not_categorical(y)`` holds, else "classification".)");
    c.finish();
}

}  // namespace kx
