// StringLabeler: text columns become label codes or epoch values.
#include <cstdint>
#include <optional>
#include <vector>

#include "kx/numpy.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

bool is_plain_ndarray(py::handle o) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(mod("np").attr("ndarray").ptr());
}

bool is_object_vector(py::handle o) {
    if (!is_plain_ndarray(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == 1 && a.dtype().kind() == 'O' && a.itemsize() == static_cast<py::ssize_t>(sizeof(PyObject *));
}

// Calls f(PyObject*) for every element of a one-dimensional object array, in
// order, holding a reference to each element while f runs (dict lookups may
// run arbitrary __eq__/__hash__ code).
template <class F>
void for_each_object(const py::array &a, F &&f) {
    const char *data = static_cast<const char *>(a.data());
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = np::load<PyObject *>(data + i * stride);
        if (!o) o = Py_None;  // numpy reads an unset slot as None
        auto held = py::reinterpret_borrow<py::object>(o);
        f(held.ptr());
    }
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

// Code already found for an object, by identity. A column repeats the same
// few objects many times; a dict lookup of an object always ends on the same
// entry, so remembering it by address skips the dict. Each remembered object
// is held until the table goes, so no address can be reused meanwhile.
class SeenObjects {
 public:
    SeenObjects() : slots_(1024), mask_(1023) {}
    SeenObjects(const SeenObjects &) = delete;
    SeenObjects &operator=(const SeenObjects &) = delete;
    ~SeenObjects() {
        for (auto &s : slots_) Py_XDECREF(s.key);
    }
    const int64_t *find(PyObject *o) const {
        for (size_t i = slot(o);; i = (i + 1) & mask_) {
            if (slots_[i].key == o) return &slots_[i].code;
            if (!slots_[i].key) return nullptr;
        }
    }
    void add(PyObject *o, int64_t code) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        place(o, code);
        Py_INCREF(o);
        ++size_;
    }

 private:
    struct Slot {
        PyObject *key = nullptr;
        int64_t code = 0;
    };
    size_t slot(PyObject *o) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask_;
    }
    void place(PyObject *o, int64_t code) {
        size_t i = slot(o);
        while (slots_[i].key) i = (i + 1) & mask_;
        slots_[i] = {o, code};
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (auto &s : old)
            if (s.key) place(s.key, s.code);
    }
    std::vector<Slot> slots_;
    size_t mask_;
    size_t size_ = 0;
};

// A dict whose values are all exact ints that fit in int64: the label maps
// get_label_map builds. Other maps take numpy's vectorize path.
bool is_int_code_map(py::handle map) {
    if (!PyDict_CheckExact(map.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(map.ptr(), &pos, &k, &v)) {
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
    }
    return true;
}

// Codes of a one-dimensional object array; nothing when the map stops being a
// plain int map half-way (a key's __eq__ may change it), so the caller can
// start over on the general path.
std::optional<py::array> codes_of_objects(const py::array &values, py::handle map) {
    py::array_t<int64_t> out(values.shape(0));
    int64_t *dst = out.mutable_data();
    py::ssize_t i = 0;
    bool plain = true;
    SeenObjects seen;
    for_each_object(values, [&](PyObject *o) {
        if (!plain) return;
        if (const int64_t *known = seen.find(o)) {
            dst[i++] = *known;
            return;
        }
        PyObject *code = PyDict_GetItemWithError(map.ptr(), o);  // borrowed
        if (!code) {
            if (PyErr_Occurred()) throw py::error_already_set();
            seen.add(o, -1);
            dst[i++] = -1;
            return;
        }
        if (!PyLong_CheckExact(code)) {
            plain = false;
            return;
        }
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (overflow) {
            plain = false;
            return;
        }
        seen.add(o, c);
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
    spec.module = py::str(module_global("__name__"));
    spec.params = {"v"};
    auto held = py::reinterpret_borrow<py::object>(map);
    spec.body = detail::typed_body(spec.name.c_str(), 1, [held](py::handle v) -> py::object {
        if (contains(held, v)) return held[v];
        return py::int_(-1);
    });
    return mod("np").attr("vectorize")(make_function(std::move(spec)))(column);
}

}  // namespace

py::object label_map(py::handle dfc) {
    py::dict map;
    Py_ssize_t next = 0;
    py::object code = py::int_(0);
    // One lookup per value: setdefault inserts only values not yet present.
    auto add = [&](PyObject *o) {
        if (!PyDict_SetDefault(map.ptr(), o, code.ptr())) throw py::error_already_set();
        if (PyDict_GET_SIZE(map.ptr()) > next) code = py::int_(++next);
    };
    if (is_object_vector(dfc)) {
        // Objects met before need no dict lookup at all (the code is unused here).
        SeenObjects seen;
        for_each_object(py::reinterpret_borrow<py::array>(dfc), [&](PyObject *o) {
            if (seen.find(o)) return;
            add(o);
            seen.add(o, 0);
        });
    } else {
        for_each_item(dfc, add);
    }
    return std::move(map);
}

py::object labels(py::handle column, py::handle map) {
    py::object np = mod("np");
    // numpy's own conversion first, so columns it refuses fail as they would.
    py::object plain = np.attr("asarray")(column);
    // A column without rows has no labels: an empty code array.
    if (py::int_(plain.attr("size")).cast<py::ssize_t>() == 0)
        return np.attr("empty")(plain.attr("shape"), py::arg("dtype") = np.attr("int64"));
    py::object values = np.attr("asanyarray")(column, py::arg("dtype") = np.attr("object_"));
    if (is_object_vector(values) && is_int_code_map(map)) {
        if (auto codes = codes_of_objects(py::reinterpret_borrow<py::array>(values), map)) return *codes;
    }
    return vectorized_codes(column, map);
}

namespace {

// Fit sorts the columns of dtype object: date-time texts (turned into epochs),
// categorical texts (given a label map) and the other texts (dropped).
py::object fit_labeler(py::object self, py::handle X, py::handle col_names, py::handle col_dtypes) {
    py::object names = col_names.is_none() ? self.attr("col_names") : py::reinterpret_borrow<py::object>(col_names);
    py::object dtypes = col_dtypes.is_none() ? self.attr("col_dtypes") : py::reinterpret_borrow<py::object>(col_dtypes);
    self.attr("col_names_") = names;
    self.attr("col_dtypes_") = dtypes;
    self.attr("col_count_") = X.attr("shape")[py::int_(1)];
    py::list strings, categorical, datetimes;
    py::dict maps;
    self.attr("string_feats_") = strings;
    self.attr("string_categorical_feats_") = categorical;
    self.attr("label_maps_") = maps;
    self.attr("string_datetime_feats_") = datetimes;
    py::object FC = mod("FC");
    py::ssize_t count = self.attr("col_count_").cast<py::ssize_t>();
    py::str object_text("object");
    for (py::ssize_t i = 0; i < count; ++i) {
        py::int_ pos(i);
        if (!truthy(rich_compare(dtypes[pos], object_text, Py_EQ))) continue;
        strings.append(pos);
        if (py::object(self.attr("datetime_to_epoch")).ptr() == Py_True &&
            truthy(FC.attr("is_string_in_datetime_format")(column_at(X, pos)))) {
            datetimes.append(pos);
            continue;
        }
        if (truthy(FC.attr("is_categorical")(column_at(X, pos)))) {
            categorical.append(pos);
            maps[pos] = self.attr("get_label_map")(column_at(X, pos));
        }
    }
    return self;
}

struct Piece {
    py::object values, name, dtype;
};

// Column `pos` of the output: labels, epochs or the column cast to its fit
// dtype; nothing for a dropped text column.
std::optional<Piece> transformed_column(py::handle self, py::handle X, py::int_ pos) {
    py::object np = mod("np");
    if (contains(self.attr("string_categorical_feats_"), pos))
        return Piece{self.attr("get_labels")(column_at(X, pos), self.attr("label_maps_")[pos]),
                     py::str(self.attr("col_names_")[pos]) + py::str("__catlist"), np.attr("dtype")("int16")};
    if (contains(self.attr("string_datetime_feats_"), pos))
        return Piece{self.attr("get_epochs_from_datetime")(column_at(X, pos)),
                     py::str(self.attr("col_names_")[pos]) + py::str("__dt"), np.attr("dtype")("int64")};
    if (contains(self.attr("string_feats_"), pos)) return std::nullopt;
    py::object dtype = self.attr("col_dtypes_")[pos];
    return Piece{column_at(X, pos).attr("astype")(dtype), self.attr("col_names_")[pos], dtype};
}

py::object transform_labeled(py::handle self, py::handle X) {
    py::object tr_count = X.attr("shape")[py::int_(1)];
    py::list pieces, names, dtypes;
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    py::object fit_count = self.attr("col_count_");
    if (!truthy(rich_compare(tr_count, fit_count, Py_EQ)))
        raise(PyExc_ValueError,
              py::str("Input dimensions not the same as in fit ({}) and predict ({})").format(fit_count, tr_count));
    py::ssize_t count = tr_count.cast<py::ssize_t>();
    for (py::ssize_t i = 0; i < count; ++i) {
        auto piece = transformed_column(self, X, py::int_(i));
        if (!piece) continue;
        pieces.append(as_column(piece->values));
        names.append(piece->name);
        dtypes.append(piece->dtype);
    }
    py::object Xtr = mod("np").attr("concatenate")(pieces, py::arg("axis") = 1);
    py::ssize_t expected = count - py::len(self.attr("string_feats_")) +
                           py::len(self.attr("string_categorical_feats_")) +
                           py::len(self.attr("string_datetime_feats_"));
    py_assert(Xtr.attr("shape")[py::int_(1)].cast<py::ssize_t>() == expected);
    return Xtr;
}

}  // namespace

void def_StringLabeler(py::module_ &m) {
    ClassBuilder c(m, "StringLabeler");
    c.method("__init__",
             {"self", "drop_string_cols"_p = true, "datetime_to_epoch"_p = true, "col_names"_p = py::none(),
              "col_dtypes"_p = py::none()},
             [](py::handle self, py::handle drop_string_cols, py::handle datetime_to_epoch, py::handle col_names,
                py::handle col_dtypes) {
                 self.attr("drop_string_cols") = drop_string_cols;
                 self.attr("datetime_to_epoch") = datetime_to_epoch;
                 self.attr("name") = py::str("StringLabeler");
                 self.attr("uid") = random_uid("QIR-", self.attr("name"));
                 self.attr("long_name") = self.attr("uid");
                 self.attr("col_names") = col_names;
                 self.attr("col_dtypes") = col_dtypes;
             });
    c.method("fit", {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none()},
             [](py::object self, py::handle X, py::handle, py::handle col_names, py::handle col_dtypes) {
                 return fit_labeler(self, X, col_names, col_dtypes);
             });
    c.method("transform", {"self", "X"}, transform_labeled);
    c.method("get_epochs_from_datetime", {"self", "column"}, [](py::handle, py::handle column) -> py::object {
        return mod("pd").attr("to_datetime")(column).attr("astype")(mod("np").attr("int64")).attr("values");
    });
    c.staticmethod("get_labels", {"column", "label_map"}, labels);
    c.staticmethod("get_label_map", {"dfc"}, label_map);
    c.finish();
}

}  // namespace kx::quanteth
