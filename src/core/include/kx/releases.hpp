// The one home of numpy's and pandas' release questions: every answer the
// code gives by the installed release is asked here, read once, and named by
// what changed (scikit-learn's have their own, kx/sklearn_release.hpp). A
// fast road over a private part asks pandas_read() and then checks the
// anatomy it relies on: the release alone admits nothing. Each module's
// _releases() hands the tests these answers (answers()).
#pragma once

#include <compare>

#include "kx/core.hpp"

namespace kx::releases {

struct Release {
    int major, minor;
    friend constexpr auto operator<=>(const Release &, const Release &) = default;
};

// The release `module.__version__` names, major and minor ("3.1.2",
// "2.0.0rc1", "1.8.dev0"); the module is imported and kept.
Release of(const char *module);
bool at_least(const char *module, Release release);

// The installed numpy's and pandas' releases, read once.
Release numpy();
Release pandas();

// numpy 2 or later: scalars print with their type (np.int64(7)), promotion
// refuses a Python number beside text, float() refuses an array of one
// element, and "print" reports every condition of a call.
bool numpy_2();

// The pandas releases whose private parts the fast roads were read on, each
// one (see DEVELOPING, Other libraries' private parts): the package's range,
// whose end stops after the last. A road keeps off any other release.
inline constexpr Release kPandasFirstRead{2, 2}, kPandasLastRead{3, 1};
bool pandas_read();

// pandas 3 or later: text is inferred as pandas' str dtype, replace() changes
// a categorical's cells (not its categories), quantile() hands numpy the
// level itself, and texts of several UTC offsets are refused by to_datetime.
bool pandas_3();

// pandas 3.1 or later: drop(inplace=True) is deprecated.
bool pandas_deprecates_drop_inplace();

// The answers above by name, with the releases read: {"numpy": (2, 4),
// "pandas": (3, 1), "pandas_read": True, ...}.
py::dict answers();

}  // namespace kx::releases
