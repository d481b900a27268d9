// pandas' date parse with its answer in nanoseconds on every release.
// pandas 2.2 parses texts and date cells in nanoseconds and keeps the unit of
// a datetime64 array; pandas 3 parses each at its own resolution
// (microseconds for texts and datetimes, seconds for dates). The package's
// timestamps count nanoseconds since the epoch on both, so each parse is
// converted explicitly, here.
#pragma once

#include "kx/core.hpp"

namespace kx::pandas_dates {

// What pd.to_datetime returned, in nanoseconds: a DatetimeIndex, a Series of
// dates or a Timestamp of another unit converted, and so the Timestamps an
// Index or Series of objects holds; anything else as it is. A date past the
// nanosecond range raises OutOfBoundsDatetime, as pandas 2.2's parse of it
// does, or with `coerce` becomes NaT, as pandas 2.2's errors="coerce" makes it.
py::object in_nanoseconds(py::handle parsed, bool coerce = false);

// to_datetime(x, **kwargs), in nanoseconds (coerced with errors="coerce").
// Texts of several UTC offsets: pandas 2.2 parses them into objects, each
// text's date at its own offset (and warns); pandas 3 raises "Mixed timezones
// detected" instead, and then the same dates are made, as Timestamps, from
// pandas' parse of the texts.
py::object parse(py::handle to_datetime, py::handle x, const py::dict &kwargs = py::dict());

// parse(to_datetime, x) with every warning recorded instead of shown: null
// when it warned or raised an Exception (see quiet_call).
py::object quiet_parse(py::handle to_datetime, py::handle x);

}  // namespace kx::pandas_dates
