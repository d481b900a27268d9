// scikit-learn's per-thread config as the package's calls into estimators
// need it. Its global output setting (set_config(transform_output="pandas"),
// config_context) makes every scikit-learn transformer return a data frame;
// a class that holds or calls one and documents an array reads the
// estimator's output under the default setting, in whatever thread it runs.
#pragma once

#include "kx/core.hpp"

namespace kx::sklearn_config {

// The thread's config dict itself (what _get_threadlocal_config() returns).
py::object thread_config();
// The names thread_config reads still hold what they held at its first call
// (a road that stands in for scikit-learn's own reads asks this too).
bool intact();
// transform_output of the config (the thread's when none is given) is the
// plain "default".
bool default_output(py::handle config);
bool default_output();
// The thread's enable_metadata_routing is on (set_config or config_context):
// a Pipeline then routes to a step only what the step requests.
bool routing_enabled();

namespace detail {
py::object enter_default_output();
void leave(py::handle context, bool raising) noexcept(false);
}  // namespace detail

// f() (returning a py::object) with the thread's transform_output "default"
// for its span: free where it is so already; otherwise under scikit-learn's
// config_context(transform_output="default"), which puts the thread's config
// back afterwards, when f raises too.
template <class F>
py::object with_default_output(F &&f) {
    if (default_output()) return f();
    py::object context = detail::enter_default_output();
    py::object result;
    try {
        result = f();
    } catch (...) {
        detail::leave(context, true);
        throw;
    }
    detail::leave(context, false);
    return result;
}

// est.transform(*args) under the default transform output: what the
// estimator gives before scikit-learn's output setting wraps it in a frame.
template <class... Args>
py::object default_transform(py::handle est, Args &&...args) {
    return with_default_output([&] { return est.attr("transform"_id)(std::forward<Args>(args)...); });
}

}  // namespace kx::sklearn_config
