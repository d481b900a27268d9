// Date features: the date function of crispel over every column, column by
// column when the whole call fails.
#include "splenvar.hpp"

#include "kx/entries.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/pandas_dates.hpp"

#include <utility>

namespace kx::splenvar {

namespace {

const char *const supported_options[] = {
    "Datetime",  "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year",  "Month", "Week",
    "DayOfYear", "DayOfMonth",           "DayOfWeek",       "Hour",      "Minute",         "Second"};

// How many feature kinds the date function selects from `options`.
// The options as a list of their texts, when membership in the list answers
// as membership in `options` does (a flat array of str); else `options`.
py::object membership_view(py::handle options) {
    const auto v = np::gate_view<PyObject *, 1>(options);
    if (!v) return py::reinterpret_borrow<py::object>(options);
    py::list out;
    for (py::ssize_t i = 0; i < v->size(); ++i) {
        PyObject *o = (*v)[i];
        if (!o || !PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(options);
        out.append(py::handle(o));
    }
    return out;
}

py::ssize_t selected_option_count(py::handle options_in, bool one_timestamp) {
    py::object options = membership_view(options_in);
    if (contains(options, py::str("all"))) return one_timestamp ? 10 : 14;
    py::ssize_t n = 0;
    for (const char *o : supported_options) n += contains(options, py::str(o)) ? 1 : 0;
    return n;
}

// Null entries become NaN, then each column is read as float64; a column
// that does not read as numbers becomes NaN rather than failing the whole node.
py::object features_as_doubles(py::handle y, py::ssize_t rows, py::ssize_t cols) {
    py::object arr = as_array(y);
    py::object pd = module_global("pd"_id);
    py::object out = nan_array(py::make_tuple(rows, cols), py::str("float64"));
    if (cols == 0) return out;
    if (py::cast<py::ssize_t>(arr.attr("ndim"_id)) == 1) arr = arr.attr("reshape"_id)(rows, -1);
    // Numbers and NaN only: one cast does it.
    try {
        return arr.attr("astype"_id)("float64");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    for (py::ssize_t j = 0; j < cols; ++j) {
        py::object col = column(arr, j);
        try {
            py::object nulls = pd.attr("isnull"_id)(col);
            py::object values = module_global("np"_id).attr("where"_id)(nulls, module_global("np"_id).attr("nan"_id), col);
            set_column(out, j, values.attr("astype"_id)("float64"));
        } catch (py::error_already_set &e) {
            log_failure("op_apply_date_aggregations", e);
        }
    }
    return out;
}

struct DateCall {
    py::ssize_t rows = 0, columns = 0, kinds = 0;  // kinds: selected feature kinds per column
    py::object options;
    bool one_timestamp = true, float32_processing = true;
};

// The date function on `X` (every column a date column); its features as
// float64 [rows, width], or an error when its result has another shape.
py::object date_features(const DateCall &call, py::handle X, py::ssize_t width) {
    py::list indices;
    for (py::ssize_t j = 0; j < columns_of(X); ++j) indices.append(j);
    py::object res = module_global("apply_date_aggregations"_id)(py::arg("X") = X, py::arg("date_column_indices") = indices,
                                     py::arg("options") = call.options, py::arg("delete_source_columns") = true,
                                     py::arg("one_timestamp_type_flag") = call.one_timestamp,
                                     py::arg("float32_processing_flag") = call.float32_processing);
    py::tuple pair = py::tuple(res);
    if (pair.size() != 2) raise_value_error("the date function did not return a pair");
    py::object y = as_array(pair[0]);
    py::tuple ys = py::tuple(y.attr("shape"_id));
    py::ssize_t got = ys.size() >= 2 ? py::cast<py::ssize_t>(ys[1]) : (ys.size() == 1 ? 1 : 0);
    if (ys.size() < 1 || py::cast<py::ssize_t>(ys[0]) != call.rows || got != width)
        raise_value_error("the date features have shape " + kx::repr(ys) + ", expected (" + std::to_string(call.rows) +
                          ", " + std::to_string(width) + ")");
    return features_as_doubles(y, call.rows, width);
}

// One column whose texts the date function refused (a text that is no date,
// formats mixed in one column): each text is parsed on its own, and what
// does not parse is missing.
py::object parsed_one_by_one(py::handle X, py::ssize_t j) {
    py::object pd = module_global("pd"_id);
    py::dict how;  // what lies past the nanosecond range missing too, on every pandas release
    how["errors"] = py::str("coerce");
    how["format"] = py::str("mixed");
    py::object parsed = pandas_dates::parse(pd.attr("to_datetime"_id), pd.attr("Series"_id)(column(X, j)), how);
    py::object values = parsed.attr("astype"_id)("object").attr("where"_id)(parsed.attr("notna"_id)(), py::none());
    return values.attr("to_numpy"_id)().attr("reshape"_id)(-1, 1);
}

// Column by column, after the whole call failed: a column that still fails
// keeps NaN features, the others get theirs.
py::object date_features_by_column(const DateCall &call, py::handle X) {
    py::object out = nan_array(py::make_tuple(call.rows, call.columns * call.kinds), py::str("float64"));
    for (py::ssize_t j = 0; j < call.columns; ++j) {
        py::object y;
        py::list one;
        one.append(j);
        py::object single = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), one)];
        try {
            y = date_features(call, single, call.kinds);
        } catch (py::error_already_set &) {
            try {
                y = date_features(call, parsed_one_by_one(X, j), call.kinds);
            } catch (py::error_already_set &e) {
                log_failure("op_apply_date_aggregations", e);
                continue;
            }
        }
        for (py::ssize_t k = 0; k < call.kinds; ++k) set_column(out, k * call.columns + j, column(y, k));
    }
    return out;
}

AttrSnapshot *g_date_function = nullptr;  // the date function as imported
Road g_date_road("native date features");

// The date function's features straight as float64, when the function is the
// one imported and its own module finds the call plain enough (see crispel).
py::object native_date_features(const DateCall &call, py::handle X) {
    if (!g_date_function || !g_date_function->intact()) return py::object();
    py::object out = entries::call<entries::DateFeatures>(X.ptr(), call.options.ptr(), call.one_timestamp ? 1 : 0,
                                                          call.float32_processing ? 1 : 0);
    return g_date_road.if_taken(std::move(out));
}

// X with every cell equal to one of the markers set to None, as the date
// transformer's own transform does before it reads the dates.
py::object without_markers(py::handle X, py::handle markers) {
    py::list listed = as_list(markers);
    if (listed.empty()) return py::reinterpret_borrow<py::object>(X);
    py::object arr = module_global("np"_id).attr("array"_id)(X, py::arg("dtype") = builtin("object"));
    arr[module_global("np"_id).attr("isin"_id)(arr, module_global("np"_id).attr("array"_id)(listed, py::arg("dtype") = builtin("object")))] = py::none();
    return arr;
}

}  // namespace

void keep_date_function(py::module_ &m) {
    auto *kept = new AttrSnapshot;
    kept->keep(m, "apply_date_aggregations"_id);
    g_date_function = kept;
}

// markers: none (the node without a marker input) or the texts that stand
// for a missing date.
py::object apply_dates(py::handle X_in, py::handle options, const py::dict &kw, py::handle markers) {
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    DateCall call;
    call.one_timestamp = flag_attribute(kw, "one_timestamp_type_flag", true);
    call.float32_processing = flag_attribute(kw, "float32_processing_flag", true);
    auto layout = [&] {
        py::tuple s = shape_of(X);
        call.rows = s.size() >= 1 ? py::cast<py::ssize_t>(s[0]) : 0;
        call.columns = s.size() >= 2 ? py::cast<py::ssize_t>(s[1]) : 1;
        call.kinds = selected_option_count(options, call.one_timestamp);
    };
    return guarded(
        "op_apply_date_aggregations",
        [&] {
            columns_of(X);  // a one-dimensional X is refused here
            layout();
            if (markers) X = without_markers(X, markers);
            call.options = as_list(options);
            py::ssize_t width = call.columns * call.kinds;
            if (width == 0) return nan_array(py::make_tuple(call.rows, 0), py::str("float64"));
            try {
                if (py::object fast = native_date_features(call, X)) return fast;
                return date_features(call, X, width);
            } catch (py::error_already_set &e) {
                if (call.columns == 0) throw;
                Logger log;
                log.warning(py::str("op_apply_date_aggregations: {!r}; parsing column by column").format(e.value()));
                return date_features_by_column(call, X);
            }
        },
        [&] {
            layout();
            return nan_array(py::make_tuple(call.rows, call.columns * call.kinds), py::str("float64"));
        });
}

}  // namespace kx::splenvar
