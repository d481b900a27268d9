// FCplus: the helpers its topic files share, the checks it hands to gadrim,
// the class itself; and the date-time column functions.
#include "kx/arg_checks.hpp"
#include "fcplus.hpp"

#include <iterator>
#include <utility>

#include "kx/distinct.hpp"
#include "kx/pandas_dates.hpp"

namespace kx::drimosa {

namespace fcplus {

using namespace whatis;

// FC is looked up among the module globals on every call, so rebinding FC at module level changes
// what the next check delegates to.
py::object FC(const char *name) {
    return module_global("FC"_id).attr(name);
}

// Hands the markers and the module's global_missing_values_reference_list to setValueOrDefault;
// the docstrings below describe None as yielding the package's default list.
py::object resolve(py::handle markers) {
    return module_global("setValueOrDefault"_id)(markers, module_global("global_missing_values_reference_list"_id));
}

Py_ssize_t first_extent(py::handle X) {
    return args::shape_entry(X, 0, {"FCplus", "y"});
}

// values[0, 0] of a frame is a str (subclasses count).
bool first_value_is_str(py::handle frame) {
    py::object v = frame.attr("values"_id)[py::make_tuple(0, 0)];
    return PyUnicode_Check(v.ptr());
}

bool one_dimensional(py::handle X) {
    // ndim is compared with Python equality rather than read as a C int, so any ndim object equal
    // to 1 counts; a failing comparison returns -1 and is raised as the pending Python error.
    int r = PyObject_RichCompareBool(X.attr("ndim"_id).ptr(), py::int_(1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object column_of(py::handle X, Py_ssize_t j) {
    // Builds X[:, j], every row of column j.
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

std::optional<py::array> counted_values(py::handle column) {
    // The type must be exactly pandas Series; a subclass of Series gets nothing.
    if (Py_TYPE(column.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "Series">().ptr()))
        return std::nullopt;
    py::object values = column.attr("values"_id);
    // Extension dtypes stay out; any numeric width and byte order goes on.
    auto a = np::gate<np::Any>(values, 1);
    if (!a) return std::nullopt;
    const char k = np::kind(*a);
    // Only bool, signed, unsigned and float kinds go on; an object or datetime array, for example,
    // gets nothing.
    if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return std::nullopt;
    return a;
}

std::optional<py::array> series_values(py::handle column) {
    auto values = counted_values(column);
    // An empty array gets nothing.
    if (!values || values->shape(0) == 0) return std::nullopt;
    py::object index = column.attr("index"_id);
    // Only an exact RangeIndex with start 0 and step 1 qualifies, so position i of the values
    // array is also label i.
    if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "RangeIndex">().ptr()))
        return std::nullopt;
    auto is = [&](const char *attr, long v) {
        py::object a = index.attr(attr);
        return PyLong_CheckExact(a.ptr()) && PyLong_AsLong(a.ptr()) == v;
    };
    if (!is("start", 0) || !is("step", 1)) return std::nullopt;
    return values;
}

std::optional<py::array> whatis_values(py::handle column) {
    // The RangeIndex road is tried first. Failing it, an integer-kind numpy index is accepted when
    // column[0] resolves to something other than an ndarray.
    if (auto values = series_values(column)) return values;
    auto values = counted_values(column);
    if (!values || values->shape(0) == 0) return std::nullopt;
    // With an integer index column[0] is a label lookup: no warning, and a
    // missing label raises on both roads.
    py::object dtype = column.attr("index"_id).attr("dtype"_id);
    if (!py::isinstance(dtype, kept<"numpy", "dtype">())) return std::nullopt;
    py::object kind = dtype.attr("kind"_id);
    if (!equals(kind, "i") && !equals(kind, "u")) return std::nullopt;
    // Any error from column[0] is cleared and turned into nothing rather than raised.
    PyObject *first = PyObject_GetItem(column.ptr(), py::int_(0).ptr());
    if (!first) {
        PyErr_Clear();
        return std::nullopt;
    }
    const bool array = PyObject_TypeCheck(first, np::ndarray_type());
    Py_DECREF(first);
    if (array) return std::nullopt;
    return values;
}

namespace {

// g_own is created once by keep_own_functions and never freed. Until that call it stays null, and
// own then reports false for every entry.
Snapshot<Own> *g_own = nullptr;  // kept for the process

}  // namespace

// Each entry names an owner object and an attribute on it. The entries are module functions,
// FCplus and FC methods, pd and pd.isnull. own later asks this snapshot whether an entry is still
// intact.
void keep_own_functions(py::module_ &m) {
    py::object FCplus = m.attr("FCplus"_id), FC = m.attr("FC"_id), pd = m.attr("pd"_id);
    g_own = new Snapshot<Own>({
        {Own::isint, m, "isint"},
        {Own::isfloat, m, "isfloat"},
        {Own::missing_indicator, m, "numpy_compute_missing_indicator"},
        {Own::unique_values, m, "get_unique_values"},
        {Own::whatis, m, "numpy_whatis"},
        {Own::flatten_column, m, "numpy_flatten_column"},
        {Own::FCplus, m, "FCplus"},
        {Own::date_check, FCplus, "is_column_string_in_datetime_format"},
        {Own::FC, m, "FC"},
        {Own::date_delegate, FC, "is_string_in_datetime_format"},
        {Own::num_categorical, FCplus, "is_num_column_categorical"},
        {Own::pd, m, "pd"},
        {Own::isnull, pd, "isnull"},
    });
}

bool whatis_untouched() {
    // The Series fast path needs numpy_whatis, the missing indicator, get_unique_values and the
    // whole date-time check chain to be intact.
    return own(Own::whatis, Own::missing_indicator, Own::unique_values) && datetime_check_untouched();
}

std::pair<py::object, py::object> whatis_pair(py::handle column, py::handle markers) {
    py::object X = py::reinterpret_borrow<py::object>(column);
    // A Series types as its values, which numpy_whatis reads natively.
    const bool series = Py_TYPE(column.ptr()) == reinterpret_cast<PyTypeObject *>(kept<"pandas", "Series">().ptr());
    // A Series is replaced by its numeric values array only while these functions are intact and
    // whatis_values accepts it; otherwise the column is passed as it is.
    if (series && whatis_untouched())
        if (auto values = whatis_values(column)) X = *values;
    // With numpy_whatis intact, whatis_call is used directly; otherwise whatever numpy_whatis the
    // module holds now is called.
    py::object r = own(Own::whatis) ? whatis_call(X, py::reinterpret_borrow<py::object>(markers))
                                    : module_global("numpy_whatis"_id)(X, markers);
    // The result is unpacked like a Python two-target assignment with the same messages: three
    // items give "too many values to unpack (expected 2)", and one gives "... (expected 2, got
    // 1)".
    py::object seq = steal(PySequence_Tuple(r.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n > 2) raise_value_error("too many values to unpack (expected 2)");
        raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    return {seq[py::int_(0)], seq[py::int_(1)]};
}

namespace {

// Checks handed to the gadrim predicates, some guarded against text columns.
void def_delegating_checks(ClassBuilder &c) {
    // The delegate name is copied into a std::string so the stored lambda still owns it after this
    // call returns. When values[0, 0] is a str, the method returns False without calling FC.
    auto guarded = [&](const char *name, const char *delegate) {
        std::string d = delegate;
        return c.staticmethod(name, {"dfc"}, [d](py::handle dfc) -> py::object {
            if (first_value_is_str(dfc)) return py::bool_(false);
            return FC(d.c_str())(dfc);
        });
    };
    // These methods forward their one argument unchanged to the FC method named by delegate.
    auto passing = [&](const char *name, const char *param, const char *delegate) {
        std::string d = delegate;
        return c.staticmethod(name, {param}, [d](py::handle x) { return FC(d.c_str())(x); });
    };
    const py::object none = py::none();
    guarded("is_column_positive", "is_positive")
        .doc("``gadrim.is_positive`` of the column; False when its first value is a string.").returns("bool");
    guarded("is_column_non_negative", "is_non_negative")
        .doc("``gadrim.is_non_negative`` of the column; False when its first value is a string.");
    guarded("is_column_not_all_non_negative", "is_not_all_non_negative")
        .doc("``gadrim.is_not_all_non_negative`` of the column; False when its first value is a string.");
    guarded("is_column_lt80pc_unique_int", "is_lt80pc_unique_int")
        .doc("``gadrim.is_lt80pc_unique_int`` of the column; False when its first value is a string.");
    passing("is_column_constant", "dfc", "is_constant")
        .doc("``gadrim.is_constant`` of the column.");
    c.staticmethod("is_column_categorical_mult_cats", {"dfc", "missing_values_reference_list"_p = none},
                   categorical_mult_cats)
        .doc(R"(Whether the column is categorical with more than two distinct values.

Parameters
----------
dfc : array-like
    One column.
missing_values_reference_list : list, optional
    Markers of missing values; the package's default list when None.)");
    c.staticmethod("is_column_not_categorical", {"dfc", "missing_values_reference_list"_p = none}, not_categorical)
        .doc("The negation of ``is_column_categorical``.");
    c.staticmethod("is_column_string", {"column", "missing_values_reference_list"_p = none},
                   [](py::handle column, py::handle markers_arg) {
                       // The markers are resolved first, and the method tests whether the second
                       // item of numpy_whatis's pair equals "char_str".
                       py::object markers = resolve(markers_arg);
                       return py::bool_(equals(whatis_pair(column, markers).second, "char_str"));
                   }).doc(R"(Whether ``numpy_whatis`` infers the column to hold plain text ("char_str").

Parameters
----------
column : array-like
missing_values_reference_list : list, optional
    Markers of missing values; the package's default list when None.)");
    passing("is_column_string_in_datetime_format", "column", "is_string_in_datetime_format")
        .doc("``gadrim.is_string_in_datetime_format`` of the column.");
    passing("is_column_epoch", "column", "is_epoch")
        .doc("``gadrim.is_epoch`` of the column.");
    // The optional name is forwarded as the second argument, None by default.
    c.staticmethod("is_column_longitude", {"column", "name"_p = none},
                   [](py::handle column, py::handle name) { return FC("is_longitude")(column, name); })
        .doc("``gadrim.is_longitude(column, name)``.");
    c.staticmethod("is_column_latitude", {"column", "name"_p = none},
                   [](py::handle column, py::handle name) { return FC("is_latitude")(column, name); })
        .doc("``gadrim.is_latitude(column, name)``.");
    passing("is_column_distance", "column", "is_distance")
        .doc("``gadrim.is_distance`` of the column.");
    c.staticmethod(
        "getClasses",
        {"y"_p.ann("np.ndarray"), "exclude_missing_class_flag"_p = true, "missing_values_reference_list"_p = none},
        get_classes)
        .doc(R"(The classes of a target and how often each occurs.

Parameters
----------
y : numpy.ndarray
    The target.
exclude_missing_class_flag : bool, default True
    Leave out entries that are missing-value markers.
missing_values_reference_list : list, optional
    Markers of missing values; the package's default list when None.

Returns
-------
list of tuple
    (label, count) pairs, count a float, in order of first occurrence.)");
}

// pd.to_datetime(column) in nanoseconds, with ordinary failures as nothing.
std::optional<py::object> to_datetime(py::handle column) {
    try {
        // pd is read from the module globals on each call, and its to_datetime is handed to
        // pandas_dates::parse.
        return pandas_dates::parse(module_global("pd"_id).attr("to_datetime"_id), column);
    } catch (py::error_already_set &e) {
        // Only Exception subclasses count as "not a date". Anything else derived from
        // BaseException, such as KeyboardInterrupt, propagates.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Returns False when the column cannot be converted, and also when reading the monotonic attribute
// raises an Exception.
py::object monotonic(py::handle column, const char *attr) {
    auto converted = to_datetime(column);
    if (!converted) return py::bool_(false);
    try {
        return converted->attr(attr);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

}  // namespace

}  // namespace fcplus

// Returns false until keep_own_functions has run, because g_own is null before then.
bool whatis::own(Own which) {
    return fcplus::g_own && fcplus::g_own->intact(which);
}

bool whatis::datetime_check_untouched() {
    // The chain covers FCplus, its is_column_string_in_datetime_format, FC and FC's
    // is_string_in_datetime_format; all four must be intact.
    return own(Own::FCplus, Own::date_check, Own::FC, Own::date_delegate);
}

using namespace fcplus;

void def_numpy_is_column_monotonic_increasing(py::module_ &m) {
    def(m, "numpy_is_column_monotonic_increasing", {"column"},
        [](py::handle column) { return monotonic(column, "is_monotonic_increasing"); })
        .doc("Whether the column, read by ``pd.to_datetime``, is monotonic increasing; False if it cannot be read.");
}

void def_numpy_is_column_monotonic_decreasing(py::module_ &m) {
    def(m, "numpy_is_column_monotonic_decreasing", {"column"},
        [](py::handle column) { return monotonic(column, "is_monotonic_decreasing"); })
        .doc("Whether the column, read by ``pd.to_datetime``, is monotonic decreasing; False if it cannot be read.");
}

void def_numpy_is_column_datetime(py::module_ &m) {
    // Returns True whenever to_datetime parses the column without raising an Exception; the parsed
    // values are thrown away.
    def(m, "numpy_is_column_datetime", {"column"},
        [](py::handle column) { return py::bool_(to_datetime(column).has_value()); })
        .doc("Whether ``pd.to_datetime`` accepts the column.");
}

// keep_own_functions reads FCplus from the module, so it is called after the class has been built
// and finished.
void def_FCplus(py::module_ &m) {
    ClassBuilder c(m, "FCplus");
    c.doc("Static checks of columns and data sets: type inference, semantic checks and the gadrim predicates.");
    def_type_checks(c);
    def_semantic_checks(c);
    def_delegating_checks(c);
    c.finish();
    keep_own_functions(m);
}

}  // namespace kx::drimosa
