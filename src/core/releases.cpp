// numpy's and pandas' release questions (see kx/releases.hpp).
#include "kx/releases.hpp"

#include <cstdlib>
#include <string>

namespace kx::releases {

// Reads the module's __version__ with strtol: the leading digits give major, and the digits after
// a following dot give minor, else 0. So "2.2.3" gives {2, 2}, "3" gives {3, 0}, and a text with
// no leading digit gives major 0.
Release of(const char *module) {
    const std::string version = str(import_kept(module).attr("__version__"_id));
    char *end = nullptr;
    const long major = std::strtol(version.c_str(), &end, 10);
    const long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return {static_cast<int>(major), static_cast<int>(minor)};
}

// Unlike numpy() and pandas() below, this reads __version__ again on every call.
bool at_least(const char *module, Release release) {
    return of(module) >= release;
}

Release numpy() {
    // The release is read once under the GIL, and later calls return the stored pair.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Release> store;
    return store.call_once_and_store_result([] { return of("numpy"); }).get_stored();
}

Release pandas() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Release> store;
    return store.call_once_and_store_result([] { return of("pandas"); }).get_stored();
}

bool numpy_2() {
    return numpy().major >= 2;
}

bool pandas_read() {
    const Release r = pandas();
    // Both bounds are inclusive.
    return r >= kPandasFirstRead && r <= kPandasLastRead;
}

bool pandas_3() {
    return pandas().major >= 3;
}

bool pandas_deprecates_drop_inplace() {
    return pandas() >= Release{3, 1};
}

// Each tuple is (major, minor), and each flag comes from the same checks callers use.
py::dict answers() {
    const auto pair = [](Release r) { return py::make_tuple(r.major, r.minor); };
    py::dict out;
    out["numpy"] = pair(numpy());
    out["pandas"] = pair(pandas());
    out["pandas_first_read"] = pair(kPandasFirstRead);
    out["pandas_last_read"] = pair(kPandasLastRead);
    out["numpy_2"] = py::bool_(numpy_2());
    out["pandas_read"] = py::bool_(pandas_read());
    out["pandas_3"] = py::bool_(pandas_3());
    out["pandas_deprecates_drop_inplace"] = py::bool_(pandas_deprecates_drop_inplace());
    return out;
}

}  // namespace kx::releases
