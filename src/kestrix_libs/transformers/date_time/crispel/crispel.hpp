// Internal declarations shared by the topic files of module crispel.
//
// apply_date_aggregations: expands date columns, option after option, into
// derived columns named NewDateFeature_<k>_<option>(<header>). The custom
// ONNX kernel and the date converter replay it exactly, so the option order,
// the names and the column order below are an interface.
//
// Files: options.cpp (the option table's names, which options apply, the
// deletion countdown, the new column names), checks.cpp (argument checks and
// warnings), snapshot.cpp (what the native road stands in for), cells.cpp
// (date cells, Timestamps of a zone with daylight saving, datetime64
// columns), plan.cpp (the native road's
// admission), outputs.cpp (its two results), apply.cpp (the two entry points
// and the generic road), module.cpp (the module's body).
#pragma once

#include "kx/core.hpp"
#include "kx/iso_dates.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kx::crispel {

// The fourteen options in their fixed order, with the extractor each selects.
// "FloatTimestamp" picks its class by the float32 flag.
// What each option appends per row, as the native path computes it.
enum class Feature { none, f32_seconds, float_nanos, int_nanos, year, month, week, day_of_year, day, day_of_week, hour, minute, second };

struct Option {
    const char *name;
    const char *extractor;
    Feature feature;  // none: the generic road only
};

constexpr Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer", Feature::none},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", Feature::float_nanos},
    {"DateToTimestamp", "DateToTimestampTransformer", Feature::int_nanos},
    {"Timestamp", "TimestampExtractTransformer", Feature::int_nanos},
    {"FloatTimestamp", nullptr, Feature::f32_seconds},  // float_nanos without the float32 flag
    {"Year", "YearExtractTransformer", Feature::year},
    {"Month", "MonthExtractTransformer", Feature::month},
    {"Week", "WeekExtractTransformer", Feature::week},
    {"DayOfYear", "DayOfYearExtractTransformer", Feature::day_of_year},
    {"DayOfMonth", "DayExtractTransformer", Feature::day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", Feature::day_of_week},
    {"Hour", "HourExtractTransformer", Feature::hour},
    {"Minute", "MinuteExtractTransformer", Feature::minute},
    {"Second", "SecondExtractTransformer", Feature::second},
};
constexpr size_t kFirstOfOneTimestampType = 4;  // "all" with one timestamp type starts at FloatTimestamp

// --- options.cpp --------------------------------------------------------------
py::list option_names(size_t from);
py::object extractor_class(const Option &o, bool float32);
std::optional<long> deletion_countdown(py::handle options, const py::list &supported, bool delete_source,
                                       bool all);
py::list expanded_headers(py::list headers, py::handle indices, const py::list &added, bool delete_source);
bool plain_options(py::handle options);
std::vector<const Option *> applied_options(py::handle options, const py::list &supported, bool all);

// --- checks.cpp ---------------------------------------------------------------
void warn_unknown_options(py::handle options);
void check_arguments(py::handle X, py::handle indices, py::handle headers);

// ---------------------------------------------------------------------------
// The native road: when every extractor that would run is the module's own,
// with the parse, stacking and deletion it was built on, and every date column
// holds texts of one ISO shape (with fractions of a second and one UTC offset
// or none), datetimes (missing cells allowed),
// or is a datetime64 column of a unit the parse reads, the
// features are computed from the texts, fields or integers directly and
// written in one pass. The generic road parses the same values to the same
// instants; anything else takes it.
// ---------------------------------------------------------------------------

// --- snapshot.cpp -------------------------------------------------------------
// Attributes the extractors' work goes through, as they were at import
// (only asked whether all still stand).
extern AttrSnapshot *g_snapshot;  // kept for the process
void take_snapshot(py::module_ &m);

// --- the dates of a column, as the extractors' parse sees them -----------------
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// One date of a column as the extractors' parse sees it.
struct Stamp {
    int64_t raw;  // nanoseconds since the epoch, of the wall-clock time
    int32_t days;
    int16_t year;
    int8_t month, day, hour, minute, second;
    bool missing;  // NaT
};

inline Stamp stamp_of(const iso_dates::Civil &c, int64_t raw) {
    return Stamp{raw,
                 static_cast<int32_t>(c.days),
                 static_cast<int16_t>(c.year),
                 static_cast<int8_t>(c.month),
                 static_cast<int8_t>(c.day),
                 static_cast<int8_t>(c.hour),
                 static_cast<int8_t>(c.minute),
                 static_cast<int8_t>(c.second),
                 false};
}

constexpr Stamp kMissing{kNaT, 0, 0, 0, 0, 0, 0, 0, true};

inline iso_dates::Civil civil(const Stamp &s) {
    iso_dates::Civil c;
    c.year = s.year, c.month = s.month, c.day = s.day, c.hour = s.hour, c.minute = s.minute, c.second = s.second;
    c.days = s.days;
    return c;
}

// An allocator whose resize leaves new items uninitialized: every reader of
// a column fills each row's date before anything reads it, so a large
// column is not zeroed first.
template <class T>
struct Unzeroed : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unzeroed<U>;
    };
    Unzeroed() = default;
    template <class U>
    Unzeroed(const Unzeroed<U> &) noexcept {}
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        if constexpr (sizeof...(A) == 0)
            ::new (static_cast<void *>(p)) U;
        else
            ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};

// One date column: parsed beforehand (texts and object cells), or datetime64
// values read row by row, so that no copy of a large column is kept. The
// extractors' parse counts nanoseconds whatever the datetime64 unit.
struct Column {
    std::vector<Stamp, Unzeroed<Stamp>> stamps;
    const char *data = nullptr;  // datetime64: the column's first value
    py::ssize_t stride = 0;
    int64_t value_nanos = 1;  // nanoseconds per datetime64 value
    int64_t utc_shift = 0;    // texts of one UTC offset: their wall clock minus UTC, in nanoseconds
    std::vector<int64_t> shifts;  // a zone whose offset changes: utc_shift per row
    bool any_missing = false;  // one NaT makes every field of the column a float

    Stamp at(py::ssize_t r) const {
        if (!data) return stamps[static_cast<size_t>(r)];
        const int64_t v = np::load<int64_t>(data + r * stride);
        if (v == kNaT) return kMissing;
        const int64_t ns = v * value_nanos;  // checked when the column was taken
        return stamp_of(iso_dates::from_nanos(ns), ns);
    }
    int64_t shift_at(py::ssize_t r) const { return shifts.empty() ? utc_shift : shifts[static_cast<size_t>(r)]; }
};

// --- cells.cpp ----------------------------------------------------------------
// The datetime C API of cells.cpp, imported with the module.
void import_datetime_api();
bool parse_column(const np::View2D<PyObject *> &X, py::ssize_t j, bool want_nanos, bool want_utc, Column &out);
bool datetime64_unit(const py::array &X, int64_t &value_nanos);
bool take_datetime64(const py::array &X, py::ssize_t j, int64_t value_nanos, Column &out);
// Column j holds zoned Timestamps (and missing cells) only, read natively.
bool zoned_timestamps(const np::View2D<PyObject *> &X, py::ssize_t j);
// Such a column as the parse reads it, or false (then the extractors' road).
// Runs Python code (pandas): X is the plan's own copy of the date cells.
bool parse_zoned_timestamps(const py::array &X, py::ssize_t j, bool want_nanos, Column &out);

// --- plan.cpp -----------------------------------------------------------------
struct Plan {
    py::array X;
    // Object X: the cells of its distinct date columns as they were read (the
    // answer keeps these, so that it agrees with the dates computed from them),
    // where Python code may run while they are read; none for texts.
    py::array cells;
    std::vector<py::ssize_t> distinct;  // the columns of `cells`
    std::vector<py::ssize_t> indices;  // as given, repeats included
    std::vector<Column> columns;       // per distinct index
    std::vector<size_t> column_of;     // per entry of indices
    std::vector<Feature> features;     // per applied option
};

std::optional<Plan> native_plan(py::handle X_in, py::handle indices, const std::vector<const Option *> &applied,
                                bool float32);

// --- outputs.cpp --------------------------------------------------------------
py::object objects_of(const Plan &plan, bool delete_source);
py::object doubles_of(const Plan &plan);

// --- apply.cpp ----------------------------------------------------------------
py::tuple apply(py::handle X_in, py::handle indices, py::handle options, py::handle delete_flag, py::handle headers_in,
                py::handle one_type_flag, py::handle float32_flag);
PyObject *kernel_features(PyObject *X_ptr, PyObject *options_ptr, int one_timestamp, int float32);

}  // namespace kx::crispel
