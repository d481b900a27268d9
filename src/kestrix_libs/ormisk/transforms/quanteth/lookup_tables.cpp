// Frequency and the group-by statistics: a table learnt at fit, looked up by
// label at transform. Fit is one pandas group-by, transform one vectorised
// label lookup of all rows.
#include "kx/objects.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

py::object frame_of(py::handle X) {
    return mod("pd").attr("DataFrame")(X);
}

// pandas reads a boolean key list as a mask, not as labels: such keys are
// matched against the table's index explicitly.
bool is_mask_like(py::handle keys) {
    return truthy(import_module("pandas.core.common").attr("is_bool_indexer")(keys));
}

[[noreturn]] void raise_key_error(const py::object &text) {
    raise(PyExc_KeyError, text);
}

py::object take_by_label(py::handle table, py::handle keys) {
    py::object np = mod("np");
    py::object wanted = mod("pd").attr("Index")(keys);
    py::object pos = table.attr("index").attr("get_indexer")(wanted);
    py::object missing = steal(PyObject_RichCompare(pos.ptr(), py::int_(-1).ptr(), Py_EQ));
    if (truthy(missing.attr("any")())) {
        // The wording pandas gives for labels it cannot find.
        if (truthy(missing.attr("all")()))
            raise_key_error(py::str("None of [{}] are in the [index]").format(py::repr(wanted)));
        py::list absent(wanted[missing].attr("unique")());
        raise_key_error(py::str("{} not in index").format(absent));
    }
    return table.attr("iloc")[pos];
}

py::object lookup(py::handle table, py::handle keys) {
    if (is_mask_like(keys)) return take_by_label(table, keys);
    return table[keys];
}

// transform looks the first column up through the getter, which reads the
// table fit learnt. On the class itself (a subclass may override the getter)
// a plain numeric array is looked up natively, with the same series.
void def_lookup(ClassBuilder &c, const char *getter, const char *table) {
    auto cls = c.ref();
    c.method("transform", {"self", "X"}, [getter, table, cls](py::handle self, py::handle X) {
        if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls->ptr())) {
            if (auto out = native_lookup(optional_attr(self, table), X)) return std::move(*out);
        }
        py::object keys = frame_of(X).attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        return self.attr(getter)(keys);
    }).doc(R"(Replace each value of column 0 of ``X`` by the value learnt for it at fit.

Parameters
----------
X : array-like of shape (n_samples, n_columns)
    Only column 0 is read.

Returns
-------
pandas.Series
    One value per row.

Raises
------
KeyError
    For a key not seen at fit, a missing key included.)");
    c.method(getter, {"self", "x"}, [table](py::handle self, py::handle x) { return lookup(self.attr(table), x); })
        .doc(R"(Look keys up in the table learnt at fit.

Parameters
----------
x : pandas.Series or array-like
    The keys, or a boolean mask over the table.

Returns
-------
pandas.Series
    The learnt value of each key.

Raises
------
KeyError
    For a key the table does not hold.)");
}

enum class Stat { mean, std, median, min, max };

py::object grouped_stat(py::handle grouped, Stat stat) {
    switch (stat) {
        case Stat::mean:
            return grouped.attr("mean")();
        case Stat::std:
            return grouped.attr("std")(py::arg("numeric_only") = true);
        case Stat::median:
            return grouped.attr("median")(py::arg("numeric_only") = true);
        case Stat::min:
            return grouped.attr("min")();
        case Stat::max:
            return grouped.attr("max")();
    }
    return py::none();
}

// The statistics computed natively for plain numeric arrays.
std::optional<NativeStat> native_stat(Stat stat) {
    switch (stat) {
        case Stat::mean:
            return NativeStat::mean;
        case Stat::std:
            return NativeStat::std;
        case Stat::median:
            return NativeStat::median;
        default:
            return std::nullopt;
    }
}

const char *group_by_doc(Stat stat) {
    switch (stat) {
        case Stat::mean:
            return "Encode a key column by the mean of a value column over the rows of each key.";
        case Stat::std:
            return "Encode a key column by the sample standard deviation of a value column over the rows of each key.";
        case Stat::median:
            return "Encode a key column by the median of a value column over the rows of each key.";
        case Stat::min:
            return "Encode a key column by the minimum of a value column over the rows of each key.";
        case Stat::max:
            return "Encode a key column by the maximum of a value column over the rows of each key.";
    }
    return "";
}

void def_group_by(py::module_ &m, const char *name, Stat stat) {
    ClassBuilder c(m, name);
    c.doc(group_by_doc(stat));
    c.method("fit", {"self", "X", "y"_p = py::none()}, [stat](py::object self, py::handle X, py::handle) {
        if (auto native = native_stat(stat)) {
            if (auto table = native_table(X, *native)) {
                self.attr("aggs") = *table;
                return self;
            }
        }
        py::object df = frame_of(X);
        py::object cols = df.attr("columns");
        try {
            py::object grouped = df.attr("groupby")(cols[py::int_(0)]);
            py::object table = grouped_stat(grouped, stat);
            self.attr("aggs") = table[cols[py::int_(1)]];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            mod("logger").attr("debug")(cols);
            throw;
        }
        return self;
    }).doc(R"(Learn, per distinct value of column 0, the statistic of column 1 over its rows.

Missing keys take no part; missing values of column 1 are left out of
each statistic. The table is kept in ``aggs``.

Parameters
----------
X : array-like or pandas.DataFrame of shape (n_samples, 2)
    Key column first, value column second.
y : ignored

Returns
-------
self)");
    def_lookup(c, "get_val", "aggs");
    c.finish();
}

void def_Frequency(py::module_ &m) {
    ClassBuilder c(m, "Frequency");
    c.doc("Encode a column by how often each of its values occurs at fit.");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        if (auto table = native_table(X, NativeStat::count)) {
            self.attr("hsh_") = *table;
            return self;
        }
        py::object df = frame_of(X);
        py::object key = df.attr("columns")[py::int_(0)];
        py::list by;
        by.append(key);
        self.attr("hsh_") = df.attr("groupby")(by)[key].attr("count")();
        return self;
    }).doc(R"(Count, per distinct value of column 0 of ``X``, the rows that hold it.

The counts are kept in ``hsh_``.

Parameters
----------
X : array-like or pandas.DataFrame
    Only column 0 is read.
y : ignored

Returns
-------
self)");
    def_lookup(c, "get_hsh", "hsh_");
    c.finish();
}

}  // namespace

void def_lookup_tables(py::module_ &m) {
    def_Frequency(m);
    def_group_by(m, "GroupByMean", Stat::mean);
    def_group_by(m, "GroupByStd", Stat::std);
    def_group_by(m, "GroupByMedian", Stat::median);
    def_group_by(m, "GroupByMin", Stat::min);
    def_group_by(m, "GroupByMax", Stat::max);
}

}  // namespace kx::quanteth
