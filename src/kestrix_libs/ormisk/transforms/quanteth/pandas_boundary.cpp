// The pandas boundary of the native tables: the plain inputs they take (the
// arrays, the series of a fitted table) and the series they return.
#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include "kx/cpython.hpp"
#include "kx/objects.hpp"
#include "kx/releases.hpp"
#include "native_tables.hpp"

namespace kx::quanteth {

namespace tables {

bool plain_bools(const py::array &a) {
    const auto *p = static_cast<const uint8_t *>(a.data());
    Ssize rs = a.strides(0), cs = a.ndim() == 2 ? a.strides(1) : 0;
    Ssize cols = a.ndim() == 2 ? std::min<Ssize>(a.shape(1), 2) : 1;
    uint8_t any = 0;
    for (Ssize c = 0; c < cols; ++c)
        for (Ssize i = 0; i < a.shape(0); ++i) any |= p[i * rs + c * cs];
    return any <= 1;
}

std::optional<py::array> plain_matrix(py::handle X, Ssize min_cols) {
    auto a = np::gate<np::Numeric>(X, 2);
    if (!a || a->shape(0) == 0 || a->shape(0) >= INT32_MAX || a->shape(1) < min_cols) return std::nullopt;
    np::Elem e = np::elem(*a);
    if (!with_key_type(e, [](auto, auto) {})) return std::nullopt;
    if (e == np::Elem::b1 && !plain_bools(*a)) return std::nullopt;
    return a;
}

namespace {
AttrSnapshot *g_pandas = nullptr;
}  // namespace

bool pandas_bound() {
    return g_pandas && g_pandas->intact();
}

namespace {

// pandas' public constructors check and convert what they are given, most
// of a small table's cost; fresh one-dimensional arrays of a numeric dtype
// need none of it. On the pandas releases whose constructors were read for
// this (2.2 to 3.1, with the block manager in force where another can be
// chosen), the internal steps they end in build the very same objects: the
// index's _simple_new, the manager made from the array, the series from it,
// and the name as its public setter sets it. Kept where each step takes the
// parameters read and makes what was read. See DEVELOPING, Other libraries'
// private parts.
struct DirectSeries {
    py::object simple_index, from_manager;
    // What from_array runs for a fresh numpy array that is neither a date
    // nor a str array: a NumpyBlock over the rows' placement, in the manager.
    py::object block_cls, placement_cls, manager_cls;
    py::object placement;  // the last rows' placement (pandas' blocks share theirs)
    Ssize placed = -1;     // and its row count
    py::dict mode;    // pandas' "mode" options
    py::dict future;  // and its "future" ones
    bool manager_option = false;  // "mode.data_manager" names the manager (2.x); else there is one
    // The steps as their classes held them at import, which the
    // constructors look up at each call: the index's, the manager's, the
    // series' and the frame's __init__ that the series' runs, and the
    // index's identity and the flags' __init__ that those run.
    struct Step {
        py::object cls, name, held;
    };
    std::array<Step, 6> steps;
    // The attributes that __init__ sets on a new series, in its order, when
    // a series it made at import had just these: set here in one step each.
    enum class Value { none, manager, dict, flags };
    std::vector<std::pair<py::object, Value>> frame;
    py::object flags_cls, flags_kwnames;
    // The flags' attributes, set here when flags made at import held just
    // these: (allows_duplicate_labels, a weak reference to the series).
    std::array<py::object, 2> flag_names;
    bool flags_direct = false;
    // _simple_new's attributes of an index, in its order, and the class of
    // its references, set here when an index it made at import held just
    // these: (_data, _name, _cache, _id, _references).
    std::array<py::object, 5> index_names;
    py::object refs_cls, add_reference;
    bool index_direct = false;
};
DirectSeries *g_direct = nullptr;
Road g_direct_road("direct series"), g_frame_road("direct frame"), g_index_road("direct index"),
    g_flags_road("direct flags");

// The parameters of a pandas function as read for this road.
bool takes(py::handle function, std::initializer_list<const char *> names) {
    py::object code = optional_attr(function, "__code__"_id);
    if (!code) return false;
    const auto argc = py::cast<size_t>(code.attr("co_argcount"_id));
    py::tuple vars = code.attr("co_varnames"_id);
    if (argc != names.size() || vars.size() < argc) return false;
    size_t i = 0;
    for (const char *n : names)
        if (!equals(vars[i++], n)) return false;
    return true;
}

// The manager from_array makes of the values and the index, without its
// calls between.
py::object direct_manager(const py::array &values, const py::object &index) {
    DirectSeries &d = *g_direct;
    const Ssize n = values.shape(0);
    if (d.placed != n) {
        py::object rows = steal(PySlice_New(py::int_(0).ptr(), py::int_(n).ptr(), nullptr));
        d.placement = d.placement_cls(rows);
        d.placed = n;
    }
    py::object block = d.block_cls(values, d.placement, 1);
    return d.manager_cls(block, index);
}

// The frame's __init__ as read: each attribute set past the frame's own
// hook, the flags made by their class; on 2.2 and 2.3 also _is_copy and
// _item_cache, which 3.0 dropped. Kept only when a series _from_mgr makes
// holds exactly those of one of the two.
void keep_direct_frame(DirectSeries &d, py::handle series_cls, py::handle frame_cls) {
    using V = DirectSeries::Value;
    using Names = std::vector<std::pair<const char *, V>>;
    const Names layouts[] = {
        {{"_is_copy", V::none},
         {"_mgr", V::manager},
         {"_item_cache", V::dict},
         {"_attrs", V::dict},
         {"_flags", V::flags}},
        {{"_mgr", V::manager}, {"_attrs", V::dict}, {"_flags", V::flags}}};
    py::object flags_cls = py::reinterpret_borrow<py::object>(kept<"pandas.core.flags", "Flags">());
    if (!takes(frame_cls.attr("__init__"_id), {"self", "data"}) ||
        !takes(flags_cls.attr("__init__"_id), {"self", "obj"}))
        return;
    py::array_t<int64_t> values(1), keys(1);
    py::object manager = direct_manager(values, d.simple_index(keys, py::none()));
    py::object probe = d.from_manager(manager, manager.attr("axes"_id));
    py::dict held = probe.attr("__dict__"_id);
    const Names *layout = nullptr;
    for (const Names &l : layouts)
        if (l.size() == held.size() && equals((*held.begin()).first, l.front().first)) layout = &l;
    if (!layout) return;
    const Names &names = *layout;
    size_t i = 0;
    for (auto [key, value] : held) {
        const auto [name, kind] = names[i++];
        if (!equals(key, name)) return;
        const bool as_read = kind == V::none      ? value.is_none()
                             : kind == V::manager ? value.is(manager)
                             : kind == V::dict    ? PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) == 0
                                                  : Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(flags_cls.ptr());
        if (!as_read) return;
    }
    for (const auto &[name, kind] : names)
        d.frame.emplace_back(py::reinterpret_borrow<py::object>(interned(name)), kind);
    d.flags_kwnames = py::make_tuple(py::reinterpret_borrow<py::object>("allows_duplicate_labels"_id));
    // The flags' __init__ as read: the two attributes, the series held weakly.
    const auto flags_type = reinterpret_cast<PyTypeObject *>(flags_cls.ptr());
    py::dict flags_held = probe.attr("_flags"_id).attr("__dict__"_id);
    const char *flag_names[] = {"_allows_duplicate_labels", "_obj"};
    bool flags_as_read = flags_held.size() == 2 && flags_type->tp_new == PyBaseObject_Type.tp_new;
    size_t j = 0;
    for (auto [key, value] : flags_held) {
        if (!flags_as_read) break;
        flags_as_read = equals(key, flag_names[j]) &&
                        (j == 0 ? value.is(py::bool_(true))
                                : PyWeakref_CheckRefExact(value.ptr()) && weakly_refers_to(value.ptr(), probe.ptr()));
        ++j;
    }
    if (flags_as_read) {
        for (size_t k = 0; k < 2; ++k) d.flag_names[k] = py::reinterpret_borrow<py::object>(interned(flag_names[k]));
        d.flags_direct = true;
    }
    d.flags_cls = std::move(flags_cls);
}

// Index._simple_new as read on pandas 2.2 to 3.1: the index allocated by
// object.__new__, its attributes set in this order, and a new reference
// list registering it. Kept only when an index it made at import held
// exactly those.
void keep_direct_index(DirectSeries &d, py::handle index_cls) {
    py::handle refs_cls = kept<"pandas._libs.internals", "BlockValuesRefs">();
    const char *names[] = {"_data", "_name", "_cache", "_id", "_references"};
    py::array_t<int64_t> keys(1);
    py::object probe = d.simple_index(keys, py::none());
    py::dict held = probe.attr("__dict__"_id);
    if (held.size() != 5) return;
    size_t i = 0;
    for (auto [key, value] : held) {
        if (!equals(key, names[i])) return;
        const bool as_read = i == 0   ? value.is(keys)
                             : i == 1 ? value.is_none()
                             : i == 2 ? PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) == 0
                             : i == 3 ? Py_TYPE(value.ptr()) == &PyBaseObject_Type
                                      : Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(refs_cls.ptr());
        if (!as_read) return;
        ++i;
    }
    // The new list registers the index alone, weakly.
    py::list registered = held["_references"].attr("referenced_blocks"_id);
    if (registered.size() != 1 || !PyWeakref_CheckRefExact(registered[0].ptr()) ||
        !weakly_refers_to(registered[0].ptr(), probe.ptr()))
        return;
    for (size_t k = 0; k < 5; ++k) d.index_names[k] = py::reinterpret_borrow<py::object>(interned(names[k]));
    d.refs_cls = py::reinterpret_borrow<py::object>(refs_cls);
    d.add_reference = py::reinterpret_borrow<py::object>("add_index_reference"_id);
    d.index_direct = reinterpret_cast<PyTypeObject *>(index_cls.ptr())->tp_setattro == PyObject_GenericSetAttr;
}

void keep_direct_series() {
    if (!releases::pandas_read()) return;
    auto *d = new DirectSeries;
    py::handle index_cls = kept<"pandas", "Index">(), manager_cls = kept<"pandas.core.internals", "SingleBlockManager">(),
               series_cls = kept<"pandas", "Series">();
    d->simple_index = index_cls.attr("_simple_new"_id);
    d->from_manager = series_cls.attr("_from_mgr"_id);
    d->block_cls = py::reinterpret_borrow<py::object>(kept<"pandas.core.internals.blocks", "NumpyBlock">());
    d->placement_cls = py::reinterpret_borrow<py::object>(kept<"pandas._libs.internals", "BlockPlacement">());
    d->manager_cls = py::reinterpret_borrow<py::object>(manager_cls);
    py::object options = import_kept("pandas._config.config").attr("_global_config"_id);
    d->mode = options["mode"];
    d->future = options["future"];
    // pandas 3 has one manager and no option naming it; on every release,
    // each step takes what it took when its constructor was read.
    d->manager_option = d->mode.contains("data_manager"_id);
    if (!takes(d->simple_index, {"cls", "values", "name", "refs"}) ||
        !takes(manager_cls.attr("from_array"_id), {"cls", "array", "index", "refs"}) ||
        !takes(d->from_manager, {"cls", "mgr", "axes"})) {
        delete d;
        return;
    }
    py::handle frame_cls = kept<"pandas.core.generic", "NDFrame">();
    const std::pair<py::handle, const char *> steps[] = {{index_cls, "_simple_new"},
                                                         {manager_cls, "from_array"},
                                                         {series_cls, "_from_mgr"},
                                                         {frame_cls, "__init__"},
                                                         {index_cls, "_reset_identity"},
                                                         {kept<"pandas.core.flags", "Flags">(), "__init__"}};
    for (size_t i = 0; i < d->steps.size(); ++i) {
        py::object name = py::reinterpret_borrow<py::object>(interned(steps[i].second));
        PyObject *held = cpython::class_lookup(reinterpret_cast<PyTypeObject *>(steps[i].first.ptr()), name.ptr());
        if (!held) {
            delete d;
            return;
        }
        d->steps[i] = {py::reinterpret_borrow<py::object>(steps[i].first), name,
                       py::reinterpret_borrow<py::object>(held)};
    }
    g_direct = d;
    keep_direct_frame(*d, series_cls, frame_cls);
    keep_direct_index(*d, index_cls);
}

// The steps the constructors take are still the ones kept.
bool steps_as_kept() {
    for (const auto &step : g_direct->steps)
        if (cpython::class_lookup(reinterpret_cast<PyTypeObject *>(step.cls.ptr()), step.name.ptr()) != step.held.ptr())
            return false;
    return true;
}

// Object arrays qualify when the caller knows their cells (exact str keys,
// exact float values: nothing for the constructors to infer) and str is not
// inferred as pandas' own string dtype (pandas 3's constructors are told
// "object" below; pandas 2 infers it under future.infer_string).
bool direct_series(const py::array &values, const py::array &keys, bool exact_texts) {
    if (!g_direct) return false;
    const auto plain = [&](const py::array &a) {
        if (np::elem(a) != np::Elem::none) return true;
        if (!exact_texts || np::kind(a) != 'O') return false;
        if (pandas_infers_str()) return true;
        PyObject *infer = PyDict_GetItem(g_direct->future.ptr(), "infer_string"_id.ptr());
        return infer == Py_False;
    };
    if (!plain(values) || !plain(keys) || !steps_as_kept()) return false;
    if (!g_direct->manager_option) return true;
    PyObject *manager = PyDict_GetItem(g_direct->mode.ptr(), "data_manager"_id.ptr());
    return manager && PyUnicode_Check(manager) && PyUnicode_CompareWithASCIIString(manager, "block") == 0;
}


// The series _from_mgr makes of the manager, its __init__'s attributes
// set here where they were read at import.
py::object direct_frame(const py::object &manager) {
    const DirectSeries &d = *g_direct;
    const auto type = reinterpret_cast<PyTypeObject *>(d.steps[2].cls.ptr());
    if (!g_frame_road.if_taken(!d.frame.empty() && type->tp_new == PyBaseObject_Type.tp_new))
        return d.from_manager(manager, manager.attr("axes"_id));
    py::tuple none;
    py::object series = steal(type->tp_new(type, none.ptr(), nullptr));
    using V = DirectSeries::Value;
    for (const auto &[name, kind] : d.frame) {
        py::object value;
        switch (kind) {
            case V::none: value = py::none(); break;
            case V::manager: value = manager; break;
            case V::dict: value = py::dict(); break;
            case V::flags: {
                const auto flags_type = reinterpret_cast<PyTypeObject *>(d.flags_cls.ptr());
                if (g_flags_road.if_taken(d.flags_direct && flags_type->tp_new == PyBaseObject_Type.tp_new)) {
                    value = steal(flags_type->tp_new(flags_type, none.ptr(), nullptr));
                    py::object weak = steal(PyWeakref_NewRef(series.ptr(), nullptr));
                    if (PyObject_SetAttr(value.ptr(), d.flag_names[0].ptr(), Py_True) < 0 ||
                        PyObject_SetAttr(value.ptr(), d.flag_names[1].ptr(), weak.ptr()) < 0)
                        throw py::error_already_set();
                    break;
                }
                PyObject *args[] = {series.ptr(), Py_True};
                value = steal(PyObject_Vectorcall(d.flags_cls.ptr(), args, 1, d.flags_kwnames.ptr()));
                break;
            }
        }
        if (PyObject_GenericSetAttr(series.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return series;
}

}  // namespace

// The index _simple_new makes of the keys, its attributes set here where
// they were read at import.
py::object direct_index(const py::array &keys, py::handle name) {
    const DirectSeries &d = *g_direct;
    const auto type = reinterpret_cast<PyTypeObject *>(d.steps[0].cls.ptr());
    if (!g_index_road.if_taken(d.index_direct && type->tp_setattro == PyObject_GenericSetAttr))
        return d.simple_index(keys, name);
    py::tuple none;
    py::object index = steal(PyBaseObject_Type.tp_new(type, none.ptr(), nullptr));
    py::object identity = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    py::object refs = steal(PyObject_CallNoArgs(d.refs_cls.ptr()));
    PyObject *values[] = {keys.ptr(), name.ptr(), py::dict().release().ptr(), identity.ptr(), refs.ptr()};
    py::object cache = steal(values[2]);
    for (size_t i = 0; i < 5; ++i)
        if (PyObject_GenericSetAttr(index.ptr(), d.index_names[i].ptr(), values[i]) < 0) throw py::error_already_set();
    steal(PyObject_CallMethodOneArg(refs.ptr(), d.add_reference.ptr(), index.ptr()));
    return index;
}

py::object make_series(py::array values, py::array keys, py::handle index_name, py::handle name, bool exact_texts) {
    if (g_direct_road.if_taken(direct_series(values, keys, exact_texts))) {
        py::object index = direct_index(keys, index_name);
        py::object manager = direct_manager(values, index);
        py::object series = direct_frame(manager);
        // The name setter only checks that the name hashes, then sets _name
        // past the frame's own attribute hook: the same in one step.
        if (PyObject_Hash(name.ptr()) == -1 || PyObject_GenericSetAttr(series.ptr(), "_name"_id.ptr(), name.ptr()) < 0) {
            PyErr_Clear();
            series.attr("name"_id) = name;
        }
        return series;
    }
    // Object keys and values stay objects, as pandas 2 keeps them; pandas 3
    // would infer its str dtype for text.
    py::object object = pandas_infers_str() ? py::object(py::str("object")) : py::object(py::none());
    py::object index = kept<"pandas", "Index">()(keys, py::arg("name") = index_name, py::arg("copy") = false,
                                                 py::arg("dtype") = np::kind(keys) == 'O' ? object : py::none());
    return kept<"pandas", "Series">()(values, py::arg("index") = index, py::arg("name") = name,
                                      py::arg("copy") = false,
                                      py::arg("dtype") = np::kind(values) == 'O' ? object : py::none());
}

std::optional<py::array> text_matrix(py::handle X, Ssize min_cols) {
    auto a = np::gate<np::Objects>(X, 2);
    if (!a || a->shape(0) == 0 || a->shape(0) >= INT32_MAX || a->shape(1) < min_cols) return std::nullopt;
    return a;
}

namespace {

// A series' and an index's `_values`, the arrays they hold, read for a
// fitted table instead of the dtype checks and `to_numpy` views (a view on
// each read under copy-on-write): an exact ndarray there is what `to_numpy`
// answers, of the dtype pandas reports. On the pandas releases read for it
// (2.2 to 3.1), with the classes still holding the properties kept at
// import. See DEVELOPING, Other libraries' private parts.
struct HeldArrays {
    std::array<std::pair<py::object, py::object>, 2> held;  // (class, property) of Series and Index
};
HeldArrays *g_held = nullptr;
Road g_held_road("held arrays");

void keep_held_arrays() {
    if (!releases::pandas_read()) return;
    auto *h = new HeldArrays;
    const py::handle classes[] = {kept<"pandas", "Series">(), kept<"pandas", "Index">()};
    for (size_t i = 0; i < 2; ++i) {
        PyObject *prop = cpython::class_lookup(reinterpret_cast<PyTypeObject *>(classes[i].ptr()), "_values"_id.ptr());
        if (!prop || Py_TYPE(prop) != &PyProperty_Type) {
            delete h;
            return;
        }
        h->held[i] = {py::reinterpret_borrow<py::object>(classes[i]), py::reinterpret_borrow<py::object>(prop)};
    }
    g_held = h;
}

// The keys and values the series and its index hold, when both are exact
// ndarrays read through the properties kept.
std::optional<std::pair<py::object, py::object>> held_arrays(py::handle table, py::handle index) {
    if (!g_held) return std::nullopt;
    for (const auto &[cls, prop] : g_held->held)
        if (cpython::class_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), "_values"_id.ptr()) != prop.ptr())
            return std::nullopt;
    py::object keys = index.attr("_values"_id), values = table.attr("_values"_id);
    if (!np::is_exact_ndarray(keys) || !np::is_exact_ndarray(values)) return std::nullopt;
    return std::pair{std::move(keys), std::move(values)};
}

// The index and values of a plain series as one-dimensional arrays of the
// same length, the values of a numpy dtype.
std::optional<PlainTable> series_arrays(py::handle table) {
    if (Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "Series">().ptr()))
        return std::nullopt;
    if (truthy(table.attr("attrs"_id)) || !truthy(table.attr("flags"_id).attr("allows_duplicate_labels"_id)))
        return std::nullopt;
    py::object index = table.attr("index"_id);
    if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject *>(kept<"pandas", "Index">().ptr()))
        return std::nullopt;
    py::object key_obj, value_obj;
    if (auto held = g_held_road.if_taken(held_arrays(table, index))) {
        key_obj = std::move(held->first);
        value_obj = std::move(held->second);
    } else {
        if (!py::isinstance<py::dtype>(table.attr("dtype"_id)) || !py::isinstance<py::dtype>(index.attr("dtype"_id)))
            return std::nullopt;
        key_obj = index.attr("to_numpy"_id)();
        value_obj = table.attr("to_numpy"_id)();
    }
    // Any value dtype the dispatch reads; the keys' is the caller's.
    auto keys = np::gate<np::Any>(key_obj, 1), values = np::gate<np::Any>(value_obj, 1);
    if (!keys || !values) return std::nullopt;
    PlainTable t{std::move(*keys), std::move(*values)};
    if (t.values.shape(0) != t.keys.shape(0)) return std::nullopt;
    return t;
}

}  // namespace

std::optional<PlainTable> plain_table(py::handle table, np::Elem keys) {
    auto t = series_arrays(table);
    if (!t || np::elem(t->keys) != keys || np::elem(t->values) == np::Elem::none) return std::nullopt;
    return t;
}

std::optional<PlainTable> plain_text_table(py::handle table) {
    auto t = series_arrays(table);
    if (!t || np::kind(t->keys) != 'O') return std::nullopt;
    if (np::elem(t->values) == np::Elem::none && np::kind(t->values) != 'O') return std::nullopt;
    return t;
}

std::optional<PlainTable> plain_float_table(py::handle table, np::Elem keys) {
    auto t = plain_table(table, keys);
    if (t && np::elem(t->values) != np::Elem::f8) return std::nullopt;
    return t;
}

}  // namespace tables

bool pandas_infers_str() {
    return releases::pandas_3();
}

bool is_default_str(py::handle dtype) {
    return pandas_infers_str() && !py::isinstance<py::dtype>(dtype) && truthy(rich_compare(dtype, py::str("str"), Py_EQ));
}

py::object with_object_index(py::object series) {
    // (a lookup of one key answers its value)
    if (!pandas_infers_str() || !isinstance_of(series, kept<"pandas", "Series">())) return series;
    py::object index = series.attr("index"_id);
    if (!is_default_str(index.attr("dtype"_id))) return series;
    return series.attr("set_axis"_id)(index.attr("astype"_id)(py::str("object")));
}

py::object with_object_columns(py::object frame, py::handle X) {
    if (!pandas_infers_str() || !isinstance_of(frame, kept<"pandas", "DataFrame">())) return frame;
    std::optional<py::array> a;
    if (np::is_exact_ndarray(X)) a = py::reinterpret_borrow<py::array>(X);
    const bool cells_of_x = a && np::kind(*a) == 'O' && a->ndim() <= 2;
    py::list dtypes(frame.attr("dtypes"_id));
    for (size_t j = 0; j < dtypes.size(); ++j) {
        if (!is_default_str(dtypes[j])) continue;
        py::object column;
        if (cells_of_x) {
            py::object cells = a->ndim() == 1 ? py::object(*a) : column_at(*a, py::int_(j));
            column = kept<"pandas", "Series">()(cells, py::arg("dtype") = "object", py::arg("index") = frame.attr("index"_id),
                                                py::arg("copy") = false);
        } else {
            // a frame's str column: its text as objects, a missing cell NaN
            column = frame.attr("iloc"_id)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))]
                         .attr("astype"_id)(py::str("object"));
        }
        frame.attr("isetitem"_id)(py::int_(j), column);
    }
    return frame;
}

void keep_pandas(py::module_ &m) {
    auto *kept = new AttrSnapshot;
    kept->keep(m, "pd"_id);
    tables::g_pandas = kept;
    tables::keep_direct_series();
    tables::keep_held_arrays();
    // The roads pandas' anatomy admitted at import, for the tests: none where
    // it differs from what was read.
    py::list roads;
    if (const tables::DirectSeries *d = tables::g_direct) {
        roads.append(tables::g_direct_road.name());
        if (!d->frame.empty()) roads.append(tables::g_frame_road.name());
        if (d->index_direct) roads.append(tables::g_index_road.name());
        if (d->flags_direct) roads.append(tables::g_flags_road.name());
    }
    if (tables::g_held) roads.append(tables::g_held_road.name());
    m.attr("_pandas_roads"_id) = py::tuple(roads);
}

}  // namespace kx::quanteth
