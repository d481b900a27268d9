// Frequency and the group-by statistics: a table learnt at fit, looked up by
// label at transform. Fit is one pandas group-by, transform one vectorised
// label lookup of all rows.
#include <cmath>

#include "kx/arg_checks.hpp"
#include "kx/objects.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

Road g_lookup_road("native lookup");

py::object frame_of(py::handle X) {
    return with_object_columns(module_global("pd"_id).attr("DataFrame"_id)(X), X);
}

// pandas reads a boolean key list as a mask, not as labels: such keys are
// matched against the table's index explicitly.
bool is_mask_like(py::handle keys) {
    return truthy(import_module("pandas.core.common").attr("is_bool_indexer"_id)(keys));
}

[[noreturn]] void raise_key_error(const py::object &text) {
    raise(PyExc_KeyError, text);
}

py::object take_by_label(py::handle table, py::handle keys) {
    py::object np = module_global("np"_id);
    py::object wanted = module_global("pd"_id).attr("Index"_id)(keys);
    py::object pos = table.attr("index"_id).attr("get_indexer"_id)(wanted);
    py::object missing = steal(PyObject_RichCompare(pos.ptr(), py::int_(-1).ptr(), Py_EQ));
    if (truthy(missing.attr("any"_id)())) {
        // The wording pandas gives for labels it cannot find.
        if (truthy(missing.attr("all"_id)()))
            raise_key_error(py::str("None of [{}] are in the [index]").format(py::repr(wanted)));
        py::list absent(wanted[missing].attr("unique"_id)());
        raise_key_error(py::str("{} not in index").format(absent));
    }
    return table.attr("iloc"_id)[pos];
}

py::object lookup(py::handle table, py::handle keys) {
    if (is_mask_like(keys)) return with_object_index(take_by_label(table, keys));
    return with_object_index(table[keys]);
}

// transform looks the first column up through the getter, which reads the
// table fit learnt. On the class itself (a subclass may override the getter)
// a plain numeric array is looked up natively, with the same series.
void def_lookup(ClassBuilder &c, const char *getter, const char *table) {
    auto cls = c.ref();
    c.method("transform", {"self", "X"}, [getter, table, cls](py::handle self, py::handle X) {
        if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls->ptr())) {
            py::object learnt = optional_attr(self, table);
            if (!learnt) args::not_fitted(str(py::type::handle_of(self).attr("__name__"_id)).c_str());
            if (auto out = g_lookup_road.if_taken(native_lookup(learnt, X))) return std::move(*out);
        }
        py::object keys = frame_of(X).attr("iloc"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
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
            return grouped.attr("mean"_id)();
        case Stat::std:
            return grouped.attr("std"_id)(py::arg("numeric_only") = true);
        case Stat::median:
            return grouped.attr("median"_id)(py::arg("numeric_only") = true);
        case Stat::min:
            return grouped.attr("min"_id)();
        case Stat::max:
            return grouped.attr("max"_id)();
    }
    return py::none();
}

// pandas 3's group-by reduces the numbers of a group whose rows come in key
// order (and hold no NaN) with numpy's reduceat, in float64: a mean then
// sums pairwise (and widens float32) and a float min or max may take the
// other zero, where pandas 2's kernels, the ones pandas 3 still runs when a
// value is missing, sum with compensation in the values' own type and keep
// the first of equal values. For those, one row is added to the first row's
// group whose value is missing: each statistic leaves it out, and pandas
// runs those kernels. See DEVELOPING, Other libraries' private parts.
py::object with_missing_value(py::handle df, Stat stat) {
    if (!pandas_infers_str() || (stat != Stat::mean && stat != Stat::min && stat != Stat::max) ||
        !isinstance_of(df, kept<"pandas", "DataFrame">()))
        return py::reinterpret_borrow<py::object>(df);
    if (py::len(df.attr("columns"_id)) < 2 || py::len(df.attr("index"_id)) == 0) return py::reinterpret_borrow<py::object>(df);
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object dtype = df.attr("iloc"_id)[py::make_tuple(all, py::int_(1))].attr("dtype"_id);
    if (!py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::object>(df);
    // pandas refuses swapped bytes (so must this road)
    if (!truthy(dtype.attr("isnative"_id))) return py::reinterpret_borrow<py::object>(df);
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    const bool floats = kind == 'f' && py::reinterpret_borrow<py::dtype>(dtype).itemsize() >= 4;
    if (!floats && !(stat == Stat::mean && (kind == 'i' || kind == 'u' || kind == 'b')))
        return py::reinterpret_borrow<py::object>(df);
    py::object np = module_global("np"_id), pd = module_global("pd"_id);
    py::object frame = py::reinterpret_borrow<py::object>(df);
    if (!floats) {
        // integers and bools: the float64 numbers a mean reads them as
        frame = frame.attr("copy"_id)(py::arg("deep") = false);
        frame.attr("isetitem"_id)(py::int_(1), frame.attr("iloc"_id)[py::make_tuple(all, py::int_(1))].attr("astype"_id)("float64"));
        dtype = py::dtype("float64");
    }
    py::list first;
    first.append(py::int_(0));
    py::object row = frame.attr("iloc"_id)[first].attr("copy"_id)();
    py::object missing = np.attr("full"_id)(1, np.attr("nan"_id), py::arg("dtype") = dtype);
    row.attr("isetitem"_id)(py::int_(1), pd.attr("Series"_id)(missing, py::arg("index") = row.attr("index"_id)));
    return pd.attr("concat"_id)(py::make_tuple(frame, row), py::arg("ignore_index") = true);
}

// pandas 3 reads a column of objects as the float64 array of its numbers and
// sums them pairwise; pandas 2 added the objects in row order (a missing
// one as 0) and divided by their count. The table's values of a mean over
// objects, made as pandas 2 makes them, once pandas 3 gave its own (or its
// error); every cell a float or an int, else pandas 3's stand.
py::object objects_in_row_order(py::object table, py::handle df, py::handle grouped, Stat stat) {
    if (!pandas_infers_str() || stat != Stat::mean || !isinstance_of(df, kept<"pandas", "DataFrame">()) ||
        !isinstance_of(table, kept<"pandas", "Series">()))
        return table;
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object column = df.attr("iloc"_id)[py::make_tuple(all, py::int_(1))];
    if (!py::isinstance<py::dtype>(column.attr("dtype"_id)) || py::reinterpret_borrow<py::dtype>(column.attr("dtype"_id)).kind() != 'O')
        return table;
    py::list cells(column.attr("to_list"_id)());
    py::object isna = module_global("pd"_id).attr("isna"_id);
    std::vector<char> missing(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        PyObject *c = cells[i].ptr();
        if (!PyFloat_CheckExact(c) && !PyLong_CheckExact(c)) {
            if (!truthy(isna(cells[i])) ) return table;
            missing[i] = 1;
        } else {
            missing[i] = PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c));
        }
    }
    py::dict indices = grouped.attr("indices"_id);
    py::list values;
    for (py::handle key : table.attr("index"_id)) {
        py::object sum;
        size_t count = 0;
        for (py::handle at : indices[key]) {
            const size_t i = py::cast<size_t>(at);
            py::object cell = missing[i] ? py::object(py::int_(0)) : py::object(cells[i]);
            count += !missing[i];
            sum = sum ? add(sum, cell) : cell;
        }
        const double total = PyFloat_AsDouble(sum.ptr());
        if (total == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        values.append(py::float_(count ? total / static_cast<double>(count) : std::nan("")));
    }
    return module_global("pd"_id).attr("Series"_id)(values, py::arg("index") = table.attr("index"_id), py::arg("name") = table.attr("name"_id),
                                                    py::arg("dtype") = "object");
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
        case Stat::min:
            return NativeStat::min;
        case Stat::max:
            return NativeStat::max;
    }
    return std::nullopt;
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

// The group-by classes as built, with their fit and transform kept: the
// n-ary applier's batch of candidate pairs runs natively only on exact
// instances whose methods are still these.
enum class Method { fit, transform, count };
struct PairClass {
    py::handle cls;
    std::optional<NativeStat> stat;
    Snapshot<Method> *methods;
};
Road g_table_road("native table"), g_pair_tables_road("pair tables"), g_pair_columns_road("pair columns");

std::vector<PairClass> &pair_classes() {
    static auto *classes = new std::vector<PairClass>;
    return *classes;
}

// The class of `obj` when it is exactly one of them with `method` in place,
// on the class and on the instance.
const PairClass *pair_class(py::handle obj, Method method) {
    for (const PairClass &pc : pair_classes()) {
        if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(pc.cls.ptr())) continue;
        if (!pc.methods->intact(method)) return nullptr;
        const char *name = method == Method::transform ? "transform" : "fit";
        if (!bound_method_is(obj, name, pc.methods->kept(method))) return nullptr;
        return &pc;
    }
    return nullptr;
}

// Candidates as (key, value) column positions: tuples of two exact ints.
std::optional<std::vector<ColumnPair>> column_pairs(py::handle candidates, size_t count) {
    py::list cands = steal(PySequence_List(candidates.ptr()));
    if (cands.size() != count) return std::nullopt;
    std::vector<ColumnPair> pairs;
    for (py::handle c : cands) {
        if (!PyTuple_CheckExact(c.ptr()) || PyTuple_GET_SIZE(c.ptr()) != 2) return std::nullopt;
        py::ssize_t at[2];
        for (int k = 0; k < 2; ++k) {
            PyObject *i = PyTuple_GET_ITEM(c.ptr(), k);
            if (!PyLong_CheckExact(i)) return std::nullopt;
            at[k] = PyLong_AsSsize_t(i);
            if (at[k] == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
        }
        pairs.push_back({at[0], at[1]});
    }
    return pairs;
}

std::vector<py::object> as_objects(py::handle objects) {
    py::list list = steal(PySequence_List(objects.ptr()));
    std::vector<py::object> out;
    for (py::handle o : list) out.push_back(py::reinterpret_borrow<py::object>(o));
    return out;
}

// Fits fresh objects of one group-by class on X[:, [key, value]] of each
// candidate, as their own fit would, the key columns grouped once; false
// (nothing fitted) for anything else.
bool fit_pair_tables(py::handle objects, py::handle X, py::handle candidates) {
    std::vector<py::object> objs = as_objects(objects);
    if (objs.empty()) return false;
    const PairClass *pc = pair_class(objs[0], Method::fit);
    if (!pc || !pc->stat) return false;
    for (const py::object &o : objs)
        if (pair_class(o, Method::fit) != pc) return false;
    auto pairs = column_pairs(candidates, objs.size());
    if (!pairs) return false;
    auto tables = g_pair_tables_road.if_taken(native_pair_tables(X, *pc->stat, *pairs));
    if (!tables) return false;
    for (size_t j = 0; j < objs.size(); ++j) objs[j].attr("aggs"_id) = (*tables)[j];
    return true;
}

// X with each fitted object's lookup of its candidate appended (or those
// alone), cleaned of NaN and infinities; None for anything the objects'
// own transform would not give that way.
py::object pair_table_columns(py::handle objects, py::handle X, py::handle candidates, bool new_only) {
    std::vector<py::object> objs = as_objects(objects);
    if (objs.empty()) return py::none();
    std::vector<py::object> tables;
    for (const py::object &o : objs) {
        if (!pair_class(o, Method::transform)) return py::none();
        py::object t = optional_attr(o, "aggs"_id);
        if (!t) return py::none();
        tables.push_back(t);
    }
    auto pairs = column_pairs(candidates, objs.size());
    if (!pairs) return py::none();
    auto out = g_pair_columns_road.if_taken(native_pair_columns(tables, X, *pairs, new_only));
    return out ? *out : py::none();
}

// The statistics of numeric columns only leave a value column of text or
// of general objects out of the table: its lookup's KeyError says why.
void explain_numeric_only(py::error_already_set &e, const char *name, Stat stat, py::handle df, py::handle cols) {
    if (stat != Stat::std && stat != Stat::median) return;
    py::object label = cols[py::int_(1)];
    py::object dtype = df[label].attr("dtype"_id);
    if (truthy(module_global("pd"_id).attr("api"_id).attr("types"_id).attr("is_numeric_dtype"_id)(dtype))) return;
    const char *what = stat == Stat::std ? "standard deviation" : "median";
    py::raise_from(e, PyExc_KeyError,
                   (std::string(name) + ".fit: the value column (column 1) has dtype " + str(dtype) + ", and the " +
                    what + " takes numeric columns only, so the grouped table has no column " + args::shown(label) +
                    "; cast numbers held as objects with X.astype(float) (text has no " + what + ")")
                       .c_str());
    throw py::error_already_set();
}

void def_group_by(py::module_ &m, const char *name, Stat stat) {
    ClassBuilder c(m, name);
    c.doc(group_by_doc(stat));
    c.method("fit", {"self", "X", "y"_p = py::none()}, [stat, name](py::object self, py::handle X, py::handle) {
        if (auto native = native_stat(stat)) {
            if (auto table = g_table_road.if_taken(native_table(X, *native))) {
                self.attr("aggs"_id) = *table;
                return self;
            }
        }
        py::object df = frame_of(X);
        py::object cols = df.attr("columns"_id);
        py::object table;
        try {
            // Still the IndexError of a missing column 1, in words a caller can act on.
            if (py::len(cols) < 2)
                raise(PyExc_IndexError, std::string(name) + ".fit: X must hold 2 columns, the keys then the values "
                                        "(an (n, 2) array), got " + std::to_string(py::len(cols)) +
                                        "; e.g. np.column_stack([keys, values])");
            py::object grouped = with_missing_value(df, stat).attr("groupby"_id)(cols[py::int_(0)]);
            table = grouped_stat(grouped, stat);
            self.attr("aggs"_id) = objects_in_row_order(with_object_index(table[cols[py::int_(1)]]), df, grouped, stat);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            module_global("logger"_id).attr("debug"_id)(cols);
            if (e.matches(PyExc_KeyError) && table) explain_numeric_only(e, name, stat, df, cols);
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
    py::object cls = c.finish();
    auto *methods = new Snapshot<Method>({{Method::fit, cls, "fit"}, {Method::transform, cls, "transform"}});
    pair_classes().push_back({cls.release(), native_stat(stat), methods});
}

void def_Frequency(py::module_ &m) {
    ClassBuilder c(m, "Frequency");
    c.doc("Encode a column by how often each of its values occurs at fit.");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        if (auto table = g_table_road.if_taken(native_table(X, NativeStat::count))) {
            self.attr("hsh_"_id) = *table;
            return self;
        }
        py::object df = frame_of(X);
        py::object key = df.attr("columns"_id)[py::int_(0)];
        py::list by;
        by.append(key);
        self.attr("hsh_"_id) = with_object_index(df.attr("groupby"_id)(by)[key].attr("count"_id)());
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
    keep_pandas(m);
    def_Frequency(m);
    def_group_by(m, "GroupByMean", Stat::mean);
    def_group_by(m, "GroupByStd", Stat::std);
    def_group_by(m, "GroupByMedian", Stat::median);
    def_group_by(m, "GroupByMin", Stat::min);
    def_group_by(m, "GroupByMax", Stat::max);
    def(m, "_fit_pair_tables", {"objects", "X", "candidates"}, [](py::handle objects, py::handle X, py::handle cands) {
        return py::bool_(fit_pair_tables(objects, X, cands));
    }).doc(R"(Fit fresh group-by objects on the (key, value) column pairs of ``X`` at once.

Returns
-------
bool
    False, with nothing fitted, when the objects or the input are not ones
    this path takes: the caller then fits each object itself.)");
    def(m, "_pair_table_columns", {"objects", "X", "candidates", "return_new_cols_only"},
        [](py::handle objects, py::handle X, py::handle cands, py::handle new_only) {
            return pair_table_columns(objects, X, cands, truthy(new_only));
        }).doc(R"(``X`` followed by each fitted group-by object's column of its pair, NaN and infinities set to 0.

Returns
-------
ndarray or None
    None when the objects or the input are not ones this path takes, or a
    key is missing from its table: the caller then transforms each pair itself.)");
}

}  // namespace kx::quanteth
