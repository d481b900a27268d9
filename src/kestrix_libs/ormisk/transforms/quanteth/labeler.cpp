// StringLabeler: text columns become label codes or epoch values.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/numpy.hpp"
#include "kx/pandas_dates.hpp"
#include "kx/text_codes.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

bool is_object_vector(py::handle o) {
    return np::gate<np::Objects>(o, 1).has_value();
}

// Calls f(PyObject*) for every raw cell of a one-dimensional object array, in
// order (an unset cell is null), with the objects ahead prefetched; Ctrl-C
// stops it (the GIL kept). A poll that runs a handler reads on from a copy of
// the cells; f checks `cells` after each call that can run Python code.
template <class F>
void for_each_cell(np::HeldCells &cells, F &&f) {
    np::View1D<PyObject *> v(cells.array());
    const py::ssize_t n = v.size();
    SignalPoll poll([&] { cells.hold(); }, [&] { v = np::View1D<PyObject *>(cells.array()); });
    polled_rows(0, n, [&](py::ssize_t from, py::ssize_t to) {
        for (py::ssize_t i = from; i < to; ++i) {
            if (i + prefetch_distance < n) __builtin_prefetch(v[i + prefetch_distance]);
            f(v[i]);
        }
    });
}

// As for_each_cell, holding a reference to each element while f runs (dict
// lookups may run arbitrary __eq__/__hash__ code).
template <class F>
void for_each_object(np::HeldCells &cells, F &&f) {
    for_each_cell(cells, [&](PyObject *o) {
        if (!o) o = Py_None;  // numpy reads an unset slot as None
        auto held = py::reinterpret_borrow<py::object>(o);
        f(held.ptr());
    });
}

template <class F>
void for_each_item(py::handle iterable, F &&f) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *o = PyIter_Next(it.ptr())) {
        auto held = py::reinterpret_steal<py::object>(o);
        f(held.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

bool int64_code(PyObject *code, long long &out) {
    if (!PyLong_CheckExact(code)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(code, &overflow);
    return overflow == 0;
}

struct MapKinds {
    bool int_codes = true;   // every value an exact int that fits int64
    bool plain_keys = true;  // every key compares plainly
};

// What a dict holds. get_label_map's maps have exact int values that fit
// int64; other maps take numpy's vectorize path.
std::optional<MapKinds> dict_kinds(py::handle map) {
    if (!PyDict_CheckExact(map.ptr())) return std::nullopt;
    MapKinds kinds;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
        long long ignored;
        kinds.plain_keys = kinds.plain_keys && compares_plainly(k);
        kinds.int_codes = kinds.int_codes && int64_code(v, ignored);
    }
    return kinds;
}

// Codes of a one-dimensional object array; nothing when the map stops being a
// plain int map half-way (a key's __eq__ may change it), so the caller can
// start over on the general path.
std::optional<py::array> codes_of_objects(const py::array &values, py::handle map, bool plain_keys) {
    py::array_t<int64_t> out(values.shape(0));
    int64_t *dst = out.mutable_data();
    py::ssize_t i = 0;
    bool plain = true;
    TextCodes texts;  // codes of the texts met before
    bool by_text = plain_keys;
    np::HeldCells cells(values, "StringLabeler.get_labels");
    for_each_object(cells, [&](PyObject *o) {
        if (!plain) return;
        const bool text = by_text && PyUnicode_CheckExact(o);
        TextCodes::Found found{nullptr, 0};
        if (text) {
            found = texts.find(o);
            if (found.code) {
                dst[i++] = *found.code;
                return;
            }
        }
        PyObject *code = PyDict_GetItemWithError(map.ptr(), o);  // borrowed
        if (!code && PyErr_Occurred()) throw py::error_already_set();
        // Another kind of object may have run Python code that changed the map or the array.
        if (!compares_plainly(o)) by_text = false;
        if (!by_text || !plain_keys) cells.check();
        long long c = -1;
        if (code && !int64_code(code, c)) {
            plain = false;
            return;
        }
        if (text) texts.add(o, found.hash, c);
        dst[i++] = c;
    });
    if (!plain) return std::nullopt;
    return out;
}

// numpy's vectorize of `label_map[v] if v in label_map else -1`.
py::object vectorized_codes(py::handle column, py::handle map) {
    FunctionSpec spec;
    spec.name = "label_of";
    spec.qualname = "StringLabeler.get_labels.<locals>.label_of";
    spec.module = py::str(module_global("__name__"_id));
    spec.params = {"v"};
    auto held = py::reinterpret_borrow<py::object>(map);
    spec.body = detail::typed_body(spec.name.c_str(), 1, [held](py::handle v) -> py::object {
        if (contains(held, v)) return held[v];
        return py::int_(-1);
    });
    return module_global("np"_id).attr("vectorize"_id)(make_function(std::move(spec)))(column);
}

// First-seen codes 0, 1, 2, ... in a dict; setdefault inserts only values not
// yet present, so each value costs one lookup.
class LabelMap {
 public:
    // True when o became a new key.
    bool add(PyObject *o) {
        if (!PyDict_SetDefault(map_.ptr(), o, code_.ptr())) throw py::error_already_set();
        if (PyDict_GET_SIZE(map_.ptr()) == next_) return false;
        code_ = py::int_(++next_);
        return true;
    }
    py::object take() { return std::move(map_); }

 private:
    py::dict map_;
    py::object code_ = py::int_(0);
    Py_ssize_t next_ = 0;
};

// Exact str cells whose text was met before are already keys; the dict sees
// only the others. That holds while every key compares plainly; after a key
// of another kind every cell goes to the dict.
void label_objects(const py::array &values, LabelMap &map) {
    TextCodes seen;
    bool by_text = true;
    np::HeldCells cells(values, "StringLabeler.get_label_map");
    for_each_cell(cells, [&](PyObject *o) {
        // No Python code runs on this path, so the array keeps the cell alive.
        if (by_text && o && PyUnicode_CheckExact(o)) {
            const auto found = seen.find(o);
            if (found.code) return;
            map.add(o);
            seen.add(o, found.hash, 0);
            return;
        }
        auto held = py::reinterpret_borrow<py::object>(o ? o : Py_None);  // numpy reads an unset slot as None
        if (map.add(held.ptr()) && !compares_plainly(held.ptr())) by_text = false;
        if (!by_text) cells.check();  // the key's __eq__ or __hash__ may have run
    });
}

}  // namespace

py::object label_map(py::handle dfc) {
    LabelMap map;
    if (is_object_vector(dfc))
        label_objects(py::reinterpret_borrow<py::array>(dfc), map);
    else
        for_each_item(dfc, [&](PyObject *o) { map.add(o); });
    return map.take();
}

py::object labels(py::handle column, py::handle map) {
    py::object np = module_global("np"_id);
    // numpy's own conversion first, so columns it refuses fail as they would.
    py::object plain = np.attr("asarray"_id)(column);
    // A column without rows has no labels: an empty code array.
    if (py::int_(plain.attr("size"_id)).cast<py::ssize_t>() == 0)
        return np.attr("empty"_id)(plain.attr("shape"_id), py::arg("dtype") = np.attr("int64"_id));
    py::object values = np.attr("asanyarray"_id)(column, py::arg("dtype") = np.attr("object_"_id));
    if (is_object_vector(values)) {
        auto kinds = dict_kinds(map);
        if (kinds && kinds->int_codes) {
            if (auto codes = codes_of_objects(py::reinterpret_borrow<py::array>(values), map, kinds->plain_keys))
                return *codes;
        }
    }
    return vectorized_codes(column, map);
}

namespace {

// What fit fills, already set on the object, and what it reads per column.
struct FitState {
    py::object dtypes, FC;
    py::list strings, categorical, datetimes;
    py::dict maps;
};

// The sequences in use (the arguments, or the constructor's where None) and
// fresh fitted attributes, set in their documented order.
FitState start_fit(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes) {
    FitState st;
    py::object names = col_names.is_none() ? self.attr("col_names"_id) : py::reinterpret_borrow<py::object>(col_names);
    st.dtypes = col_dtypes.is_none() ? self.attr("col_dtypes"_id) : py::reinterpret_borrow<py::object>(col_dtypes);
    self.attr("col_names_"_id) = names;
    self.attr("col_dtypes_"_id) = st.dtypes;
    self.attr("col_count_"_id) = py::int_(args::shape_entry(X, 1, {"StringLabeler.fit"}));
    self.attr("string_feats_"_id) = st.strings;
    self.attr("string_categorical_feats_"_id) = st.categorical;
    self.attr("label_maps_"_id) = st.maps;
    self.attr("string_datetime_feats_"_id) = st.datetimes;
    st.FC = module_global("FC"_id);
    return st;
}

// Text column `pos` is a date column (only while datetime_to_epoch is True
// itself), else a categorical one with its label map, else plain text.
void sort_text_column(py::handle self, py::handle X, const py::int_ &pos, FitState &st) {
    st.strings.append(pos);
    if (py::object(self.attr("datetime_to_epoch"_id)).ptr() == Py_True &&
        truthy(st.FC.attr("is_string_in_datetime_format"_id)(column_at(X, pos)))) {
        st.datetimes.append(pos);
        return;
    }
    if (truthy(st.FC.attr("is_categorical"_id)(column_at(X, pos)))) {
        st.categorical.append(pos);
        st.maps[pos] = self.attr("get_label_map"_id)(column_at(X, pos));
    }
}

// Fit sorts the columns of dtype object: date-time texts (turned into epochs),
// categorical texts (given a label map) and the other texts (dropped).
py::object fit_labeler(py::object self, py::handle X, py::handle col_names, py::handle col_dtypes) {
    FitState st = start_fit(self, X, col_names, col_dtypes);
    py::ssize_t count = self.attr("col_count_"_id).cast<py::ssize_t>();
    py::str object_text("object");
    for (py::ssize_t i = 0; i < count; ++i) {
        py::int_ pos(i);
        if (truthy(rich_compare(st.dtypes[pos], object_text, Py_EQ))) sort_text_column(self, X, pos, st);
    }
    return self;
}

struct Piece {
    py::object values, name, dtype;
};

// Column `pos` of the output: labels, epochs or the column cast to its fit
// dtype; nothing for a dropped text column.
std::optional<Piece> transformed_column(py::handle self, py::handle X, py::int_ pos) {
    py::object np = module_global("np"_id);
    if (contains(self.attr("string_categorical_feats_"_id), pos))
        return Piece{self.attr("get_labels"_id)(column_at(X, pos), self.attr("label_maps_"_id)[pos]),
                     py::str(self.attr("col_names_"_id)[pos]) + py::str("__catlist"), np.attr("dtype"_id)("int16")};
    if (contains(self.attr("string_datetime_feats_"_id), pos))
        return Piece{self.attr("get_epochs_from_datetime"_id)(column_at(X, pos)),
                     py::str(self.attr("col_names_"_id)[pos]) + py::str("__dt"), np.attr("dtype"_id)("int64")};
    if (contains(self.attr("string_feats_"_id), pos)) return std::nullopt;
    py::object dtype = self.attr("col_dtypes_"_id)[pos];
    return Piece{column_at(X, pos).attr("astype"_id)(dtype), self.attr("col_names_"_id)[pos], dtype};
}

py::object transform_labeled(py::handle self, py::handle X) {
    py::object tr_count = py::int_(args::shape_entry(X, 1, {"StringLabeler.transform"}));
    py::list pieces, names, dtypes;
    self.attr("new_column_names_"_id) = names;
    self.attr("new_column_dtypes_"_id) = dtypes;
    if (!py::hasattr(self, "col_count_"_id)) args::not_fitted("StringLabeler");
    py::object fit_count = self.attr("col_count_"_id);
    if (!truthy(rich_compare(tr_count, fit_count, Py_EQ)))
        raise(args::column_count_error(),
              py::str("Input dimensions not the same as in fit ({}) and predict ({})").format(fit_count, tr_count));
    py::ssize_t count = tr_count.cast<py::ssize_t>();
    for (py::ssize_t i = 0; i < count; ++i) {
        auto piece = transformed_column(self, X, py::int_(i));
        if (!piece) continue;
        pieces.append(as_column(piece->values));
        names.append(piece->name);
        dtypes.append(piece->dtype);
    }
    py::object Xtr = module_global("np"_id).attr("concatenate"_id)(pieces, py::arg("axis") = 1);
    py::ssize_t expected = count - py::len(self.attr("string_feats_"_id)) +
                           py::len(self.attr("string_categorical_feats_"_id)) +
                           py::len(self.attr("string_datetime_feats_"_id));
    py_assert(Xtr.attr("shape"_id)[py::int_(1)].cast<py::ssize_t>() == expected);
    return Xtr;
}

}  // namespace

void def_StringLabeler(py::module_ &m) {
    ClassBuilder c(m, "StringLabeler");
    c.doc(R"(Make the text columns of a two-dimensional array numeric.

At fit the text columns are sorted into date columns, categorical
columns and the rest. At transform a date column becomes int64 epoch
values, a categorical column integer label codes (-1 for a value not
seen at fit), other text columns are dropped, and every other column
passes through cast to its declared dtype.

Parameters
----------
drop_string_cols : bool, default True
datetime_to_epoch : bool, default True
col_names : sequence or None
    Column names by position, used when ``fit`` gets none.
col_dtypes : sequence or None
    Column dtypes by position, used when ``fit`` gets none.)");
    c.method("__init__",
             {"self", "drop_string_cols"_p = true, "datetime_to_epoch"_p = true, "col_names"_p = py::none(),
              "col_dtypes"_p = py::none()},
             [](py::handle self, py::handle drop_string_cols, py::handle datetime_to_epoch, py::handle col_names,
                py::handle col_dtypes) {
                 self.attr("drop_string_cols"_id) = drop_string_cols;
                 self.attr("datetime_to_epoch"_id) = datetime_to_epoch;
                 self.attr("name"_id) = py::str("StringLabeler");
                 self.attr("uid"_id) = random_uid("QIR-", self.attr("name"_id));
                 self.attr("long_name"_id) = self.attr("uid"_id);
                 self.attr("col_names"_id) = col_names;
                 self.attr("col_dtypes"_id) = col_dtypes;
             });
    c.method("fit", {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none()},
             keeping_state([](py::object self, py::handle X, py::handle, py::handle col_names, py::handle col_dtypes) {
                 return fit_labeler(self, X, col_names, col_dtypes);
             })).doc(R"(Find the date, categorical and other text columns of ``X`` and learn the label maps.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
    Columns addressed by position.
y : ignored
col_names : sequence or None
    Column names by position; None takes the constructor's.
col_dtypes : sequence or None
    Column dtypes by position; None takes the constructor's.

Returns
-------
self)");
    c.method("transform", {"self", "X"}, transform_labeled).doc(R"(Encode the text columns of ``X`` as learnt at fit.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
    The same number of columns as at fit.

Returns
-------
ndarray
    The encoded array; ``new_column_names_`` and ``new_column_dtypes_``
    describe its columns.

Raises
------
ValueError
    When ``X`` has another number of columns than at fit.)");
    c.method("get_epochs_from_datetime", {"self", "column"}, [](py::handle, py::handle column) -> py::object {
        py::object stamps = pandas_dates::parse(module_global("pd"_id).attr("to_datetime"_id), column);
        return stamps.attr("astype"_id)(module_global("np"_id).attr("int64"_id)).attr("values"_id);
    }).doc(R"(Parse a column of date texts into nanoseconds since 1970-01-01.

Parameters
----------
column : array-like of shape (n_samples,)

Returns
-------
ndarray of int64, shape (n_samples,))");
    c.staticmethod("get_labels", {"column", "label_map"}, labels)
        .doc(R"(Codes of the values of ``column`` from a label map; -1 for a value it does not hold.

Parameters
----------
column : array-like of shape (n_samples,)
label_map : dict
    Value to integer code, as ``get_label_map`` builds it.

Returns
-------
ndarray of int, shape (n_samples,))");
    c.staticmethod("get_label_map", {"dfc"}, label_map)
        .doc(R"(Number the distinct values of ``dfc`` 0, 1, 2, ... in order of first appearance.

Parameters
----------
dfc : iterable

Returns
-------
dict
    Value to integer code.)");
    c.finish();
}

}  // namespace kx::quanteth
