// The two entry points: apply_date_aggregations (the native road, or the
// extractors one after the other) and the date kernel's features.
#include "crispel.hpp"

namespace kx::crispel {

namespace {

// The calls run natively: apply_date_aggregations, and the date kernel's features.
Road g_plan_road("native plan"), g_features_road("date features");

// While it lives, the extractors of this thread share their parsed columns
// (see ostrevin); the previous scope of a nested call comes back afterwards.
class ParseScope {
 public:
    ParseScope() {
        state_ = PyThreadState_GetDict();
        if (!state_) return;
        previous_ = py::reinterpret_borrow<py::object>(PyDict_GetItemString(state_, kKey));
        py::list fresh;
        if (PyDict_SetItemString(state_, kKey, fresh.ptr()) < 0) throw py::error_already_set();
    }
    ~ParseScope() {
        if (!state_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (previous_)
            PyDict_SetItemString(state_, kKey, previous_.ptr());
        else
            PyDict_DelItemString(state_, kKey);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    ParseScope(const ParseScope &) = delete;
    ParseScope &operator=(const ParseScope &) = delete;

 private:
    static constexpr const char *kKey = "kestrix_libs.date_time.parse_scope";
    PyObject *state_ = nullptr;
    py::object previous_;
};

}  // namespace

py::tuple apply(py::handle X_in, py::handle indices, py::handle options, py::handle delete_flag, py::handle headers_in,
                py::handle one_type_flag, py::handle float32_flag) {
    bool all = contains(options, py::str("all"));
    bool delete_source = truthy(delete_flag);
    py::list supported = option_names(all && truthy(one_type_flag) ? kFirstOfOneTimestampType : 0);
    py::list headers = truthy(headers_in) ? py::list(headers_in.attr("copy"_id)()) : py::list();
    py::object X = py::reinterpret_borrow<py::object>(X_in);
    if (!truthy(indices)) return py::make_tuple(X, headers);
    check_arguments(X, indices, headers_in);
    warn_unknown_options(options);

    std::optional<long> countdown = deletion_countdown(options, supported, delete_source, all);
    if (!countdown) return py::make_tuple(X, headers);
    long agg_counter = *countdown;
    bool float32 = truthy(float32_flag);

    py::list added;
    bool native_done = false;
    if (!X.is_none() && plain_options(options)) {
        std::vector<const Option *> applied = applied_options(options, supported, all);
        if (std::optional<Plan> plan = g_plan_road.if_taken(native_plan(X, indices, applied, float32))) {
            // Only the last extractor deletes; with none applied nothing does.
            X = applied.empty() ? X : objects_of(*plan, delete_source);
            for (const Option *o : applied) added.append(py::str(o->name));
            native_done = true;
        }
    }
    if (!native_done) {
        std::optional<ParseScope> shared_parsing;
        if (!X.is_none()) shared_parsing.emplace();
        bool l_delete = false;
        for (const Option &o : kOptions) {
            py::str name(o.name);
            if (!contains(supported, name)) continue;
            if (!all && !contains(options, name)) continue;
            --agg_counter;
            if (delete_source && agg_counter == 0) l_delete = true;
            if (!X.is_none()) {
                py::object extractor = extractor_class(o, float32)(
                    py::arg("cols_to_be_transformed") = indices, py::arg("delete_source_columns") = py::bool_(l_delete));
                X = extractor.attr("fit_transform"_id)(X);
            }
            added.append(name);
        }
    }
    if (truthy(headers_in)) headers = expanded_headers(headers, indices, added, delete_source);
    return py::make_tuple(X, headers);
}

// For the date kernel of the ONNX operator (kx::entries::DateFeatures): the
// features of every column of X as float64, or null (no error set) when the
// call must go through apply_date_aggregations itself. Taken only where that
// call would log nothing.
PyObject *kernel_features(PyObject *X_ptr, PyObject *options_ptr, int one_timestamp, int float32) {
    try {
        py::handle X(X_ptr), options(options_ptr);
        if (!plain_options(options)) return nullptr;
        auto gated = np::gate<np::Any>(X, 2);  // any dtype: the cells are read one by one
        if (!gated || gated->shape(1) == 0) return nullptr;
        py::array arr = *gated;
        bool all = contains(options, py::str("all"));
        py::list supported = option_names(all && one_timestamp ? kFirstOfOneTimestampType : 0);
        if (!all) {
            // An entry that is no option would be warned about.
            py::ssize_t valid = 0;
            for (py::handle o : options) {
                if (!contains(supported, o)) return nullptr;
                ++valid;
            }
            if (valid == 0) return nullptr;
        }
        py::list indices;
        for (py::ssize_t j = 0; j < arr.shape(1); ++j) indices.append(py::int_(j));
        std::vector<const Option *> applied = applied_options(options, supported, all);
        std::optional<Plan> plan = g_features_road.if_taken(native_plan(X, indices, applied, float32 != 0));
        if (!plan) return nullptr;
        return doubles_of(*plan).release().ptr();
    } catch (py::error_already_set &) {
        PyErr_Clear();
        return nullptr;
    }
}

}  // namespace kx::crispel
