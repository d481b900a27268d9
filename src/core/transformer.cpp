// Common frame of the preprocessing transformers (see kx/transformer.hpp).
#include "kx/transformer.hpp"

#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/cpython.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/sklearn_config.hpp"
#include "kx/sklearn_release.hpp"

namespace kx::transformer {

namespace {

// check_array(X, accept_sparse=True, dtype=None, ensure_all_finite="allow-nan",
// ensure_min_samples=1, ensure_min_features=1) would return without a word:
// X is a plain 2-D ndarray of bools, integers or floats in native byte order
// with no infinite value, or of objects or texts, with rows and columns.
// Anything else takes the call.
// float16 cells: a cell is infinite where its exponent bits are all set and
// its fraction is zero. Any 2-D layout; rows in blocks without a branch per cell.
bool half_has_inf(const py::array &a) {
    const char *p = static_cast<const char *>(a.data());
    const py::ssize_t rows = a.shape(0), cols = a.shape(1), rs = a.strides(0), cs = a.strides(1);
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < rows; ++i) {
        const char *row = p + i * rs;
        for (py::ssize_t j = 0; j < cols; j += 64) {
            const py::ssize_t stop = std::min(cols, j + 64);
            bool any = false;
            for (py::ssize_t k = j; k < stop; ++k) any |= (np::load<uint16_t>(row + k * cs) & 0x7fff) == 0x7c00;
            if (any) return true;
        }
    }
    return false;
}

// A plain native float16 matrix with rows and columns and no infinite cell.
bool half_surely_passes(py::handle X) {
    const auto gated = np::gate<np::Any>(X, 2);  // float16 is tested below
    if (!gated) return false;
    const py::array &a = *gated;
    if (a.shape(0) < 1 || a.shape(1) < 1 || np::kind(a) != 'f' || a.itemsize() != 2 ||
        !np::is_native_byte_order(a))
        return false;
    return !half_has_inf(a);
}

// A plain 2-D array of objects or texts with rows and columns: with dtype=None
// the check converts nothing, and "allow-nan" looks at no cell of them.
bool objects_surely_pass(py::handle X) {
    auto a = np::gate<np::Any>(X, 2);  // any layout: only the shape and the kind are read
    if (!a || a->shape(0) < 1 || a->shape(1) < 1) return false;
    const char k = np::kind(*a);
    return k == 'O' || k == 'U' || k == 'S';
}

bool surely_passes_check(py::handle X) {
    if (half_surely_passes(X) || objects_surely_pass(X)) return true;
    auto a = np::gate<np::Numeric>(X, 2);
    if (!a || a->shape(0) < 1 || a->shape(1) < 1) return false;
    const np::Elem e = np::elem(*a);
    return (e != np::Elem::f4 && e != np::Elem::f8) || !np::has_inf(*a);
}

// scikit-learn's check_array as the transformer's module imported it (each
// module links its own copy of the core, so this is the module's own).
AttrSnapshot *g_check = nullptr;
// The checks left to the pass that prepares the result, or skipped where they surely pass.
Road g_prepared_road("prepared check"), g_skipped_road("check skipped");

// The module's check_array is still scikit-learn's own.
bool genuine_check() {
    return g_check && g_check->intact();
}

bool same_value(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// format(value, ""): a text unchanged, anything else its str().
py::object formatted(py::handle value) {
    PyObject *r = PyObject_Format(value.ptr(), py::str("").ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Concatenate texts without a round trip through UTF-8 (lone surrogates survive).
py::str concat(std::initializer_list<py::object> parts) {
    py::object out = py::str("");
    for (const py::object &p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::object>(r);
    }
    return py::reinterpret_steal<py::str>(out.release());
}

// logging.Logger's own debug and isEnabledFor, and logging.DEBUG (kept at
// the first bind, for the debug lines written while logging is off).
enum class Logging { debug, isEnabledFor, DEBUG, count };
Snapshot<Logging> *g_logging = nullptr;
Road g_quiet_line("debug line skipped");

// logger.debug(text) would write nothing: the logger is a plain
// logging.Logger whose own debug asks isEnabledFor(DEBUG), and that answers
// False (the logger is disabled, or its level cache says so). A cache
// without the answer takes the call, which fills it.
//
// The logger is of Logger itself (no __getattr__, no descriptors of its own
// for these names), so its attributes are read from its own dict as the
// lookup would find them: a debug or isEnabledFor there would shadow the
// class's, and disabled and _cache are set on the instance by Logger itself
// (a class holding either name takes the call). See DEVELOPING, Other libraries' private parts.
bool debug_is_off_now(py::handle logger, PyObject *own, bool &plain) {
    auto find = [&](py::handle key) {
        PyObject *hit = PyDict_GetItemWithError(own, key.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        return hit;
    };
    if (find("debug"_id) || find("isEnabledFor"_id)) return false;
    PyTypeObject *type = Py_TYPE(logger.ptr());
    if (cpython::class_lookup(type, "disabled"_id.ptr()) || cpython::class_lookup(type, "_cache"_id.ptr()))
        return false;
    PyObject *disabled = find("disabled"_id);
    if (!disabled) return false;
    plain = PyBool_Check(disabled);  // another object's truth may change with nothing else
    if (truthy(disabled)) return true;
    PyObject *cache = find("_cache"_id);
    if (!cache || !PyDict_CheckExact(cache)) return false;
    PyObject *enabled = PyDict_GetItemWithError(cache, g_logging->kept(Logging::DEBUG).ptr());
    if (!enabled && PyErr_Occurred()) throw py::error_already_set();
    return enabled == Py_False;
}

// The last answer, with what it was read from: the logger, the versions of
// its dict and of its level cache, and Logger's version tag. While all
// stand, the answer does (logging clears the cache, a dict of its own, on
// every change of a level or of logging.disable).
struct QuietSeen {
    py::object logger, own, cache;
    uint64_t own_version = 0, cache_version = 0;
    unsigned int type_tag = 0;
    bool answer = false;
};
QuietSeen *g_quiet_seen = nullptr;

bool debug_is_off(py::handle logger) {
    if (!g_logging || !g_logging->intact()) return false;
    PyTypeObject *type = Py_TYPE(logger.ptr());
    if (!py::handle(reinterpret_cast<PyObject *>(type)).is(kept<"logging", "Logger">())) return false;
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(logger.ptr(), nullptr));
    if (!own) throw py::error_already_set();
    if (!PyDict_CheckExact(own.ptr())) return false;
    const unsigned int tag = cpython::type_version(type);
    QuietSeen *seen = g_quiet_seen;
    if (seen && tag && seen->logger.is(logger) && seen->own.is(own) &&
        cpython::dict_version(own.ptr()) == seen->own_version && tag == seen->type_tag &&
        (!seen->cache || cpython::dict_version(seen->cache.ptr()) == seen->cache_version))
        return seen->answer;
    bool plain = true;
    const uint64_t own_version = cpython::dict_version(own.ptr());
    const bool answer = debug_is_off_now(logger, own.ptr(), plain);
    if (!tag || !plain || cpython::dict_version(own.ptr()) != own_version) return answer;
    if (!seen) seen = g_quiet_seen = new QuietSeen;  // kept for the life of the process
    PyObject *cache = PyDict_GetItemWithError(own.ptr(), "_cache"_id.ptr());
    if (!cache && PyErr_Occurred()) throw py::error_already_set();
    seen->logger = py::reinterpret_borrow<py::object>(logger);
    seen->own = own;
    seen->own_version = own_version;
    seen->cache = cache && PyDict_CheckExact(cache) ? py::reinterpret_borrow<py::object>(cache) : py::object();
    seen->cache_version = seen->cache ? cpython::dict_version(cache) : 0;
    seen->type_tag = tag;
    seen->answer = answer;
    return answer;
}

// The feature count kept natively, and refits that left the inner
// estimator's parameters as they were.
Road g_feature_count("feature count");
Road g_inner_kept("inner parameters kept");

// scikit-learn's own feature-count check, for a plain ndarray of two or more
// dimensions: X.shape[1] is the count. With reset it is stored as
// n_features_in_; without, a count equal to the stored int passes silently.
// False when the method itself must run (another method, another input, a
// count that differs and must raise its error).
bool feature_count_natively(py::handle self, py::handle X, bool reset) {
    const auto gated = np::gate<np::Any>(X, np::any_ndim);  // any dtype, two or more dimensions: only the width is read
    if (!gated || gated->ndim() < 2) return false;
    const py::array &a = *gated;
    if (!sklearn_release::count_check_is_own(self)) return false;
    const py::ssize_t n = a.shape(1);
    if (reset) {
        self.attr("n_features_in_"_id) = py::int_(n);
        return true;
    }
    PyObject *held = PyObject_GetAttr(self.ptr(), "n_features_in_"_id.ptr());
    if (!held) {
        PyErr_Clear();
        return false;
    }
    py::object count = py::reinterpret_steal<py::object>(held);
    if (!PyLong_CheckExact(held)) return false;
    int overflow = 0;
    const long long stored = PyLong_AsLongLongAndOverflow(held, &overflow);
    if (overflow || (stored == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return stored == n;
}

void check_n_features(py::handle self, py::handle X, bool reset) {
    if (!g_feature_count.if_taken(feature_count_natively(self, X, reset)))
        sklearn_release::check_n_features(self, X, reset);
}

}  // namespace

void bind_common_names(py::module_ &m, const MoreNames &more) {
    auto from = [](const char *module, const char *name) {
        std::string line = "from ";
        line.append(module).append(" import ").append(name);
        return line;
    };
    imports(m, "from time import time", "from sklearn.base import BaseEstimator",
            "from sklearn.base import TransformerMixin");
    for (auto [module, name] : more.sklearn) imports(m, from(module, name));
    imports(m, "from sklearn.utils import check_array");
    auto *check = new AttrSnapshot;
    check->keep(m, "check_array"_id);
    g_check = check;
    if (!g_logging) {
        py::handle logging = import_kept("logging");
        py::object logger = logging.attr("Logger"_id);
        g_logging = new Snapshot<Logging>({{Logging::debug, logger, "debug"},
                                           {Logging::isEnabledFor, logger, "isEnabledFor"},
                                           {Logging::DEBUG, logging, "DEBUG"}});
    }
    for (const char *name : {"debug_timings", "debug_transform_return", "logger"}) imports(m, from(debug_module, name));
    for (const char *name : more.settings) imports(m, from(debug_module, name));
}

py::tuple bases(py::module_ &m) {
    return py::make_tuple(m.attr("BaseEstimator"_id), m.attr("TransformerMixin"_id));
}

namespace {

// A plain ndarray with rows: shape_counts reads it without a call.
bool counts_natively(py::handle a) {
    const auto arr = np::gate<np::Any>(a, np::any_ndim);  // any dtype and ndim: only the length is read
    return arr && arr->ndim() >= 1 && arr->shape(0) > 0;
}

}  // namespace

std::pair<std::string, std::string> shape_counts(py::handle a) {
    // A plain ndarray with rows: the reshape's column count is the product of
    // the other sizes, computed here so a non-contiguous array is not copied.
    if (counts_natively(a)) {
        auto arr = py::reinterpret_borrow<py::array>(a);
        {
            py::ssize_t cols = 1;
            for (py::ssize_t d = 1; d < arr.ndim(); ++d) cols *= arr.shape(d);
            return {std::to_string(arr.shape(0)), std::to_string(cols)};
        }
    }
    py::object rows = a.attr("shape"_id)[py::int_(0)];
    std::string r = str(rows);
    py::object reshaped = a.attr("reshape"_id)(a.attr("shape"_id)[py::int_(0)], -1);
    return {r, str(reshaped.attr("shape"_id)[py::int_(1)])};
}

Frame::Frame(py::module_ &, Options options)
    : opt_(std::move(options)),
      switch_name_(opt_.switch_attr ? interned(opt_.switch_attr) : py::handle()),
      transform_call_(opt_.word + ".transform") {}

bool Frame::switched_on(py::handle self) const {
    return !switch_name_ || truthy(self.attr(switch_name_));
}

bool Frame::timings_on() const {
    return truthy(module_global("debug_timings"_id));
}

double Frame::now() const {
    return module_global("time"_id)().cast<double>();
}

void Frame::assert_2d(py::handle X, const char *method) const {
    if (!asserts_enabled()) return;
    std::string call = opt_.word + "." + method;
    // Text has no ndim: say what was passed rather than fail on the lookup.
    if (!py::hasattr(X, "ndim"_id)) {
        args::refuse_frame_or_path(X, {call.c_str()}, PyExc_AttributeError);
        args::refuse_list(X, {call.c_str()});
    }
    args::require_ndim(X, 2, {call.c_str()}, PyExc_AssertionError);
    py_assert(same_value(X.attr("ndim"_id), py::int_(2)));
}

void Frame::refuse_unusable(py::handle X, const char *method, py::handle text_type) const {
    if (np::is_exact_ndarray(X)) return;  // neither a frame nor text
    std::string call = opt_.word + "." + method;
    // The start line needs shape and reshape: a data frame would fail there.
    if (args::is_frame(X)) args::refuse_frame_or_path(X, {call.c_str()}, PyExc_AttributeError);
    args::refuse_frame_or_path(X, {call.c_str()}, text_type);
}

void Frame::check_input(py::handle self, py::handle X) const {
    // The check only raises; where it surely passes, scikit-learn's own
    // function need not walk the array (a rebound check_array is always called).
    py::object check = module_global("check_array"_id);
    if (genuine_check() && surely_passes_check(X))
        g_skipped_road.taken();
    else
    {
        py::dict kwargs;
        kwargs["accept_sparse"_id] = true;
        kwargs["dtype"_id] = py::none();
        kwargs[sklearn_release::finite_keyword()] = "allow-nan";
        kwargs["ensure_min_samples"_id] = 1;
        kwargs["ensure_min_features"_id] = 1;
        check(X, **kwargs);
    }
    check_count(self, X);
}

void Frame::check_count(py::handle self, py::handle X) const {
    if (!py::hasattr(self, "n_features_in_"_id) || (opt_.count_check_needs_switch && !switched_on(self))) return;
    if (g_feature_count.if_taken(feature_count_natively(self, X, false))) return;
    // A count that differs is refused in the one width error; a check of a
    // subclass's own runs as it is.
    if (sklearn_release::count_check_is_own(self))
        args::require_fitted_columns(self, X);
    else
        sklearn_release::check_n_features(self, X, false);
}

void Frame::line(const char *phase, py::handle A, const char *tail) const {
    py::object logger = module_global("logger"_id);
    // The line is not built while it would be dropped, where counting A
    // cannot fail (shape_counts of a plain ndarray with rows).
    using Plain = std::pair<std::string, std::string> (*)(py::handle);
    const Plain *counter = opt_.counter.target<Plain>();
    if (counter && *counter == shape_counts && counts_natively(A) && debug_is_off(logger)) {
        g_quiet_line.taken();
        return;
    }
    auto [rows, cols] = opt_.counter(A);
    std::string text = opt_.word + ": " + phase + "(" + rows + "x" + cols + tail;
    logger.attr("debug"_id)(py::str(text));
}

void Frame::end_line(const char *phase, py::handle A, bool timed, double start, const char *untimed_tail) const {
    // The flag is tested again here; if it was off at the start there is no
    // start time to measure from, so the untimed line is written.
    if (timings_on() && timed) {
        double elapsed = now() - start;
        std::string tail = "), elapsed_time (s): " + str(py::float_(elapsed));
        line(phase, A, tail.c_str());
    } else {
        line(phase, A, untimed_tail);
    }
}

py::object Frame::fit(py::handle self, py::handle X, const std::function<void()> &work) const {
    // A None or pd.NA cell fails deep in the work: the failure names it.
    std::string call = opt_.word + ".fit";
    return args::with_cells_explained(X, {call.c_str()}, {.none = opt_.numeric_cells}, [&] {
        return fit_keeping_state(self, [&] {
            if (opt_.assert_in_fit) assert_2d(X, "fit");
            if (opt_.fit_lines) {
                // What the start line cannot count, refused before anything is recorded.
                refuse_unusable(X, "fit", PyExc_AttributeError);
                // ... and a list, which has no shape to count (the attribute lookup's type).
                args::refuse_list(X, {(opt_.word + ".fit").c_str()});
                args::require_rows(X, {(opt_.word + ".fit").c_str()});
            }
            check_n_features(self, X, true);
            bool timed = false;
            double start = 0;
            if (opt_.fit_lines) {
                line("Starting fit", X);
                if (timings_on()) {
                    timed = true;
                    start = now();
                }
            }
            if (switched_on(self)) work();
            if (opt_.fit_lines) end_line("Ending fit", X, timed, start, ")");
            return py::reinterpret_borrow<py::object>(self);
        });
    });
}

py::object Frame::transform(py::handle self, py::handle X, const std::function<py::object()> &op,
                            const std::function<void(py::handle, py::handle)> &after,
                            const std::function<bool()> &prepare) const {
    return args::with_cells_explained(X, {transform_call_.c_str()}, {.none = opt_.numeric_cells}, [&] {
        if (opt_.assert_in_transform) assert_2d(X, "transform");
        // Text that passed no assertion is check_array's to refuse, as a ValueError.
        refuse_unusable(X, "transform", PyExc_ValueError);
        if (prepare && genuine_check() && !timings_on() && switched_on(self) && prepare()) {
            g_prepared_road.taken();
            check_count(self, X);
        } else {
            check_input(self, X);
        }
        line("Starting transform", X);
        bool timed = false;
        double start = 0;
        if (timings_on()) {
            timed = true;
            start = now();
        }
        py::object Y = switched_on(self) ? op() : py::reinterpret_borrow<py::object>(X);
        end_line("Ending transform", opt_.transform_end_counts_input ? X : Y, timed, start, opt_.untimed_transform_end);
        if (truthy(module_global("debug_transform_return"_id))) {
            py::object name = self.attr("__class__"_id).attr("__name__"_id);
            py::str text = concat({name, py::str(".transform("), formatted(X), py::str(")->"), formatted(Y)});
            module_global("logger"_id).attr("debug"_id)(text);
        }
        if (after) after(X, Y);
        return Y;
    });
}

FitTransform def_fit_transform(ClassBuilder &c, std::shared_ptr<const Frame> frame, FitWork fit_work, TransformOp op) {
    Fn fit = c.method("fit", {"self", "X", "y"_p = py::none()},
                      [frame, fit_work = std::move(fit_work)](py::handle self, py::handle X, py::handle y) {
                          return frame->fit(self, X, [&] {
                              if (fit_work) fit_work(self, X, y);
                          });
                      });
    Fn transform = c.method("transform", {"self", "X"}, [frame, op = std::move(op)](py::handle self, py::handle X) {
        return frame->transform(self, X, [&] { return op(self, X); });
    });
    return {fit, transform};
}

void build_inner(py::handle self, py::handle held, const Inner &inner) {
    self.attr(held) = inner.cls(**inner.kwargs);
}

namespace {

// The parameter names of each estimator class, read once (the read inspects
// the signature of its __init__).
bool all_parameters(py::handle cls, const py::dict &kwargs) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> store;
    py::dict &names = store.call_once_and_store_result([] { return py::dict(); }).get_stored();
    PyObject *known = PyDict_GetItemWithError(names.ptr(), cls.ptr());
    if (!known) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object found = py::reinterpret_steal<py::object>(PySet_New(cls.attr("_get_param_names"_id)().ptr()));
        if (!found) throw py::error_already_set();
        names[cls] = found;
        known = found.ptr();
    }
    for (auto item : kwargs) {
        const int in = PySet_Contains(known, item.first.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) return false;
    }
    return true;
}

// set_params(**kwargs) would change nothing: the estimator is of the class
// itself, with BaseEstimator's own set_params and attribute setting, and
// already holds each of these very objects under these parameter names.
// Most fits refit with the parameters the estimator was built with, and the
// call would inspect the class's signature again.
bool holds_already(py::handle current, const Inner &inner) {
    PyTypeObject *type = Py_TYPE(current.ptr());
    if (reinterpret_cast<PyObject *>(type) != inner.cls.ptr() || type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    py::object own = inner.cls.attr("set_params"_id);
    if (!own.is(kept<"sklearn.base", "BaseEstimator">().attr("set_params"_id))) return false;
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(current.ptr(), nullptr));
    if (!dict) throw py::error_already_set();
    if (!PyDict_CheckExact(dict.ptr())) return false;
    for (auto item : inner.kwargs) {
        PyObject *value = PyDict_GetItemWithError(dict.ptr(), item.first.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        if (value != item.second.ptr()) return false;
    }
    return all_parameters(inner.cls, inner.kwargs);
}

}  // namespace

py::object refresh_inner(py::handle self, py::handle held, const Inner &inner) {
    py::object current = py::getattr(self, held, py::none());
    if (!current.is_none() && isinstance_of(current, inner.cls)) {
        if (!g_inner_kept.if_taken(holds_already(current, inner))) current.attr("set_params"_id)(**inner.kwargs);
        return current;
    }
    build_inner(self, held, inner);
    return self.attr(held);
}

py::object refit_inner(py::handle self, py::handle held, const Inner &inner, py::handle X, py::handle y) {
    py::object current = py::getattr(self, held, py::none());
    return fit_keeping_state(current, [&] {
        py::object est = refresh_inner(self, held, inner);
        inner_fit(est, X, y);
        return est;
    });
}

FitTransform def_fit_transform(ClassBuilder &c, std::shared_ptr<const Frame> frame, py::handle held,
                               InnerOf inner_of) {
    // A "name"_id str, kept for the process: the handle stays valid.
    return def_fit_transform(
        c, std::move(frame),
        [held, inner_of = std::move(inner_of)](py::handle self, py::handle X, py::handle y) {
            refit_inner(self, held, inner_of(self), X, y);
        },
        [held](py::handle self, py::handle X) { return inner_transform(self.attr(held), X); });
}

}  // namespace kx::transformer

namespace kx::transformer {

namespace {

// What TransformerMixin.fit_transform and scikit-learn's output wrapper read.
// See DEVELOPING, Other libraries' private parts.
enum class Sk { config, wrapper_config, output_config, wrap_data, routing, mixin, count };
Snapshot<Sk> *g_sklearn = nullptr;
Road g_direct("direct fit_transform");

// The object has an _sklearn_output_config (set_output's record). Without a
// __getattr__ of its class, its dict and the class's are read as the
// attribute lookup reads them, with no AttributeError made for the common "no".
bool has_output_config(py::handle obj) {
    PyObject *name = "_sklearn_output_config"_id.ptr();
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_mro)
        return bool(optional_attr(obj, "_sklearn_output_config"_id));
    if (cpython::class_lookup(type, name)) return true;  // a class of the MRO holds one
    if (type->tp_dictoffset == 0) return false;
    py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!own) throw py::error_already_set();
    if (!PyDict_Check(own.ptr())) return bool(optional_attr(obj, "_sklearn_output_config"_id));
    PyObject *hit = PyDict_GetItemWithError(own.ptr(), name);
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    return hit != nullptr;
}

// No metadata routing, the default transform output and none set on the
// object: the output wrappers return the result unchanged, and nothing is routed.
bool plain_output(py::handle self) {
    if (!sklearn_config::intact()) return false;
    py::object config = sklearn_config::thread_config();
    if (!PyDict_CheckExact(config.ptr())) return false;
    PyObject *routing = PyDict_GetItemWithError(config.ptr(), "enable_metadata_routing"_id.ptr());
    if (!routing && PyErr_Occurred()) throw py::error_already_set();
    if (routing && routing != Py_False) return false;
    return sklearn_config::default_output(config) && !has_output_config(self);
}

// The output wrapper's own function code and its free variables' places
// (read off TransformerMixin.fit_transform, which scikit-learn wraps).
struct Wrapper {
    py::object code;
    Py_ssize_t f = -1, method = -1;
};
Wrapper *g_wrapper = nullptr;
Road g_unwrapped("inner transform unwrapped");

void keep_wrapper() {
    if (g_wrapper) return;
    auto *w = new Wrapper;
    py::handle fn = g_sklearn->kept(Sk::mixin);
    if (PyFunction_Check(fn.ptr())) {
        w->code = fn.attr("__code__"_id);
        py::tuple names = w->code.attr("co_freevars"_id);
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(names.size()); ++i) {
            if (same_value(names[i], py::str("f"))) w->f = i;
            if (same_value(names[i], py::str("method"))) w->method = i;
        }
    }
    g_wrapper = w;
}

// est.transform as the generic lookup finds it, where that is the class's
// own function (no instance attribute in its place): borrowed, or null.
PyObject *class_transform(PyObject *est) {
    PyTypeObject *type = Py_TYPE(est);
    PyObject *name = "transform"_id.ptr();
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (type->tp_dictoffset != 0) {
        py::object own = steal(PyObject_GenericGetDict(est, nullptr));
        if (!PyDict_Check(own.ptr())) return nullptr;
        PyObject *hit = PyDict_GetItemWithError(own.ptr(), name);
        if (hit) return nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Looked up last: nothing runs between the lookup and the caller's use.
    PyObject *fn = cpython::class_lookup(type, name);
    return fn && PyFunction_Check(fn) ? fn : nullptr;
}

// The function scikit-learn's output wrapper fn holds, when fn is that
// wrapper for "transform"; null otherwise.
PyObject *wrapped_transform(PyObject *fn) {
    if (!fn || !PyFunction_Check(fn) || PyFunction_GET_CODE(fn) != g_wrapper->code.ptr()) return nullptr;
    PyObject *cells = PyFunction_GET_CLOSURE(fn);
    if (!cells || g_wrapper->f < 0 || g_wrapper->method < 0) return nullptr;
    PyObject *method = PyCell_GET(PyTuple_GET_ITEM(cells, g_wrapper->method));
    if (!method || !PyUnicode_CheckExact(method) || PyUnicode_CompareWithASCIIString(method, "transform") != 0)
        return nullptr;
    return PyCell_GET(PyTuple_GET_ITEM(cells, g_wrapper->f));
}

// What the output wrapper returns of data under the default output: data
// itself, or a tuple as the wrapper builds it (a new tuple, or the named
// tuple's _make of it).
py::object as_wrapper_returns(py::object data) {
    if (!PyTuple_Check(data.ptr())) return data;
    py::object plain = py::reinterpret_steal<py::object>(PySequence_Tuple(data.ptr()));
    if (!plain) throw py::error_already_set();
    py::handle type = py::type::handle_of(data);
    if (py::hasattr(type, "_make"_id)) return type.attr("_make"_id)(plain);
    return plain;
}

struct Direct {
    py::object cls, fit, transform, raw_transform;
};

py::object direct_fit_transform(const Direct &d, py::handle self, py::handle X, py::handle y, py::dict fit_params) {
    if (fit_params.empty() && g_sklearn->intact() && plain_output(self) && bound_method_is(self, "fit"_id, d.fit) &&
        bound_method_is(self, "transform"_id, d.transform)) {
        g_direct.taken();
        d.fit(self, X, y);
        return as_wrapper_returns(d.raw_transform(self, X));
    }
    // The fit_transform the class would have without this one.
    return builtin("super")(d.cls, self).attr("fit_transform"_id)(X, y, **fit_params);
}

}  // namespace

py::object inner_transform(py::handle est, const std::function<py::object()> &input, const OwnTransform &own) {
    return sklearn_config::with_default_output([&] {
        if (g_sklearn && g_wrapper && g_sklearn->intact() && plain_output(est)) {
            if (PyObject *f = wrapped_transform(class_transform(est.ptr()))) {
                g_unwrapped.taken();
                py::object fn = py::reinterpret_borrow<py::object>(f);  // held across the call
                if (own)
                    if (auto answer = own(fn)) return as_wrapper_returns(std::move(*answer));
                py::object X = input();
                PyObject *args[] = {est.ptr(), X.ptr()};
                return as_wrapper_returns(steal(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr)));
            }
        }
        return est.attr("transform"_id)(input());
    });
}

py::object inner_transform(py::handle est, py::handle X) {
    return inner_transform(est, [&] { return py::reinterpret_borrow<py::object>(X); }, nullptr);
}

namespace {

void keep_sklearn() {
    if (!g_sklearn) {
        py::handle config = import_kept("sklearn._config"), wrapper = import_kept("sklearn.utils._set_output");
        py::handle base = import_kept("sklearn.base");
        g_sklearn = new Snapshot<Sk>({{Sk::config, config, "get_config"},
                                      {Sk::wrapper_config, wrapper, "get_config"},
                                      {Sk::output_config, wrapper, "_get_output_config"},
                                      {Sk::wrap_data, wrapper, "_wrap_data_with_container"},
                                      {Sk::routing, base, "_routing_enabled"},
                                      {Sk::mixin, base.attr("TransformerMixin"_id), "fit_transform"}});
        keep_wrapper();
    }
}

}  // namespace

PyObject *wrapped_transform_of(py::handle fn) {
    keep_sklearn();
    return wrapped_transform(fn.ptr());
}

bool transform_output_as_is(py::handle est) {
    keep_sklearn();
    return g_sklearn->intact() && plain_output(est);
}

void def_direct_fit_transform(py::handle cls) {
    keep_sklearn();
    py::object ns = cls.attr("__dict__"_id);
    auto d = std::make_shared<Direct>();
    d->cls = py::reinterpret_borrow<py::object>(cls);
    d->fit = ns["fit"];
    d->transform = ns["transform"];
    d->raw_transform = d->transform.attr("__wrapped__"_id);
    FunctionSpec spec;
    spec.name = "fit_transform";
    spec.qualname = str(cls.attr("__qualname__"_id)) + ".fit_transform";
    spec.module = str(cls.attr("__module__"_id));
    spec.doc = g_sklearn->kept(Sk::mixin).attr("__doc__"_id);
    spec.params = {"self", "X", "y"_p = py::none(), "**fit_params"};
    spec.body = detail::typed_body("fit_transform", 4,
                                   [d](py::handle self, py::handle X, py::handle y, py::dict fit_params) {
                                       return direct_fit_transform(*d, self, X, y, fit_params);
                                   });
    py::setattr(cls, "fit_transform"_id, make_function(std::move(spec)));
}

}  // namespace kx::transformer
