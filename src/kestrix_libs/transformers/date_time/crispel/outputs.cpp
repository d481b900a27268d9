// The native road's two results: objects, as the extractors stack them, and
// float64, for the date kernel of the ONNX operator.
#include "crispel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kx::crispel {

namespace {

// Seconds since the epoch as float32, as the extractor's span from the epoch
// gives them: nanoseconds divided in float64, then narrowed.
float float32_seconds(int64_t ns) {
    return static_cast<float>(static_cast<double>(ns) / 1e9);
}

// One feature's value: integral features as int64, the float ones as double.
struct Value {
    bool is_float;
    int64_t i;
    double f;
};

// `utc_shift`: the row's wall clock minus UTC.
Value feature_value(Feature f, const Stamp &s, const Column &col, int64_t utc_shift) {
    using namespace iso_dates;
    if (s.missing) {
        if (f == Feature::int_nanos) return {false, kNaT, 0};
        return {true, 0, std::numeric_limits<double>::quiet_NaN()};
    }
    int64_t v = 0;
    switch (f) {
        case Feature::f32_seconds: return {true, 0, static_cast<double>(float32_seconds(s.raw))};
        case Feature::float_nanos: return {true, 0, static_cast<double>(s.raw - utc_shift)};
        case Feature::int_nanos: return {false, s.raw - utc_shift, 0};
        case Feature::year: v = s.year; break;
        case Feature::month: v = s.month; break;
        case Feature::week: v = iso_week(civil(s)); break;
        case Feature::day_of_year: v = day_of_year(civil(s)); break;
        case Feature::day: v = s.day; break;
        case Feature::day_of_week: v = day_of_week(civil(s)); break;
        case Feature::hour: v = s.hour; break;
        case Feature::minute: v = s.minute; break;
        case Feature::second: v = s.second; break;
        case Feature::none: break;
    }
    if (col.any_missing) return {true, 0, static_cast<double>(v)};
    return {false, v, 0};
}

// Python ints and floats of the features, one object per value for the
// narrow ranges of fields and years (and NaN).
class Boxes {
 public:
    Boxes() : ints_(kSpan, nullptr), floats_(kSpan, nullptr) {}
    ~Boxes() {
        for (PyObject *o : ints_) Py_XDECREF(o);
        for (PyObject *o : floats_) Py_XDECREF(o);
        Py_XDECREF(nan_);
    }
    Boxes(const Boxes &) = delete;
    Boxes &operator=(const Boxes &) = delete;

    PyObject *operator()(const Value &v) { return v.is_float ? of_float(v.f) : of_int(v.i); }
    PyObject *of_int(int64_t i) {
        if (static_cast<uint64_t>(i) < static_cast<uint64_t>(kSpan)) {
            PyObject *&slot = ints_[static_cast<size_t>(i)];
            if (!slot) slot = checked(PyLong_FromLongLong(i));
            return Py_NewRef(slot);
        }
        return checked(PyLong_FromLongLong(i));
    }
    PyObject *of_float(double f) {
        if (std::isnan(f)) return nan();
        if (f >= 0 && f < kSpan && !std::signbit(f) && f == std::floor(f)) {
            PyObject *&slot = floats_[static_cast<size_t>(f)];
            if (!slot) slot = checked(PyFloat_FromDouble(f));
            return Py_NewRef(slot);
        }
        return checked(PyFloat_FromDouble(f));
    }
    PyObject *nan() {
        if (!nan_) nan_ = checked(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
        return Py_NewRef(nan_);
    }

 private:
    static PyObject *checked(PyObject *o) {
        if (!o) throw py::error_already_set();
        return o;
    }
    static constexpr int64_t kSpan = 2400;  // fields and years
    std::vector<PyObject *> ints_, floats_;
    PyObject *nan_ = nullptr;
};

// Each row's features, option by option and index by index, handed to
// `write(row, position among the new columns, value)`.
template <class Write>
void for_each_feature(const Plan &plan, Write &&write) {
    const py::ssize_t rows = plan.X.shape(0);
    const size_t n = plan.indices.size();
    std::vector<Stamp> stamps(plan.columns.size());
    std::vector<int64_t> shifts(plan.columns.size());
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < plan.columns.size(); ++c) {
            stamps[c] = plan.columns[c].at(r);
            shifts[c] = plan.columns[c].shift_at(r);
        }
        size_t position = 0;
        for (Feature f : plan.features)
            for (size_t k = 0; k < n; ++k, ++position) {
                const size_t c = plan.column_of[k];
                write(r, position, feature_value(f, stamps[c], plan.columns[c], shifts[c]));
            }
    }
}

// Rows written at a time: the output rows of a block stay in the first-level
// cache while each of their columns is filled down the block, so the output
// is written in one pass, and each feature's loop runs without a switch.
constexpr py::ssize_t kBlockRows = 128;

// The dates of a block of rows of one column, and each row's shift to UTC.
struct BlockDates {
    const Stamp *stamps = nullptr;
    const int64_t *shifts = nullptr;  // null: the column's one utc_shift
    int64_t shift = 0;
    std::vector<Stamp, Unzeroed<Stamp>> own;  // datetime64 columns, read into the block
};

void block_dates(const Column &col, py::ssize_t r0, py::ssize_t n, BlockDates &out) {
    if (col.data) {
        out.own.resize(static_cast<size_t>(kBlockRows));
        for (py::ssize_t i = 0; i < n; ++i) out.own[static_cast<size_t>(i)] = col.at(r0 + i);
        out.stamps = out.own.data();
    } else {
        out.stamps = col.stamps.data() + r0;
    }
    out.shifts = col.shifts.empty() ? nullptr : col.shifts.data() + r0;
    out.shift = col.utc_shift;
}

// Puts `o` (a new reference) into an output slot, releasing what was there.
inline void put(PyObject **slot, PyObject *o) {
    PyObject *old = *slot;
    *slot = o;
    Py_XDECREF(old);
}

// One integral field down a block: ints, or floats with NaN where the column
// has a missing date (as feature_value gives them).
template <class Field>
void put_field(Field field, const BlockDates &d, bool any_missing, py::ssize_t n, PyObject **dst,
               py::ssize_t stride, Boxes &box) {
    if (!any_missing) {
        for (py::ssize_t i = 0; i < n; ++i) put(dst + i * stride, box.of_int(field(d.stamps[i])));
        return;
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        const Stamp &s = d.stamps[i];
        put(dst + i * stride, s.missing ? box.nan() : box.of_float(static_cast<double>(field(s))));
    }
}

void put_feature(Feature f, const BlockDates &d, const Column &col, py::ssize_t n, PyObject **dst, py::ssize_t stride,
                 Boxes &box) {
    using namespace iso_dates;
    const bool missing = col.any_missing;
    auto shift = [&d](py::ssize_t i) { return d.shifts ? d.shifts[i] : d.shift; };
    switch (f) {
        case Feature::f32_seconds:
            for (py::ssize_t i = 0; i < n; ++i) {
                const Stamp &s = d.stamps[i];
                put(dst + i * stride, s.missing ? box.nan() : box.of_float(float32_seconds(s.raw)));
            }
            return;
        case Feature::float_nanos:
            for (py::ssize_t i = 0; i < n; ++i) {
                const Stamp &s = d.stamps[i];
                put(dst + i * stride, s.missing ? box.nan() : box.of_float(static_cast<double>(s.raw - shift(i))));
            }
            return;
        case Feature::int_nanos:
            for (py::ssize_t i = 0; i < n; ++i) {
                const Stamp &s = d.stamps[i];
                put(dst + i * stride, box.of_int(s.missing ? kNaT : s.raw - shift(i)));
            }
            return;
        case Feature::year: return put_field([](const Stamp &s) { return s.year; }, d, missing, n, dst, stride, box);
        case Feature::month: return put_field([](const Stamp &s) { return s.month; }, d, missing, n, dst, stride, box);
        case Feature::week:
            return put_field([](const Stamp &s) { return iso_week(civil(s)); }, d, missing, n, dst, stride, box);
        case Feature::day_of_year:
            return put_field([](const Stamp &s) { return day_of_year(civil(s)); }, d, missing, n, dst, stride, box);
        case Feature::day: return put_field([](const Stamp &s) { return s.day; }, d, missing, n, dst, stride, box);
        case Feature::day_of_week:
            return put_field([](const Stamp &s) { return day_of_week(civil(s)); }, d, missing, n, dst, stride, box);
        case Feature::hour: return put_field([](const Stamp &s) { return s.hour; }, d, missing, n, dst, stride, box);
        case Feature::minute: return put_field([](const Stamp &s) { return s.minute; }, d, missing, n, dst, stride, box);
        case Feature::second: return put_field([](const Stamp &s) { return s.second; }, d, missing, n, dst, stride, box);
        case Feature::none: return;
    }
}

}  // namespace

// The extractors' result, as objects: the kept input columns (all of them, or
// those not named when the last extractor deletes), then each applied option's
// column for each entry of the indices.
py::object objects_of(const Plan &plan, bool delete_source) {
    const py::array &X = plan.X;
    const py::ssize_t rows = X.shape(0), width = X.shape(1);
    std::vector<py::ssize_t> kept;
    for (py::ssize_t j = 0; j < width; ++j) {
        bool named = std::find(plan.indices.begin(), plan.indices.end(), j) != plan.indices.end();
        if (!delete_source || !named) kept.push_back(j);
    }
    const py::ssize_t n_kept = static_cast<py::ssize_t>(kept.size());
    const py::ssize_t out_width = n_kept + static_cast<py::ssize_t>(plan.features.size() * plan.indices.size());
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{rows, out_width});
    auto *dst = static_cast<PyObject **>(out.mutable_data());
    // A fresh object array holds NULLs or None: overwritten with a release.
    const bool datetime64 = np::kind(X) == 'M';
    if (datetime64 && n_kept > 0) {
        // Kept datetime64 columns hold what numpy's cast to object makes of
        // them, as the extractors' first stacking does.
        const py::slice all = py::slice(py::none(), py::none(), py::none());
        for (py::ssize_t c = 0; c < n_kept; ++c)
            out[py::make_tuple(all, py::int_(c))] = X[py::make_tuple(all, py::int_(kept[static_cast<size_t>(c)]))];
    }
    // Object X: a kept date column from the cells the dates were read from,
    // any other column from X.
    std::vector<py::ssize_t> from_read(kept.size(), -1);
    if (!datetime64)
        for (size_t c = 0; c < kept.size(); ++c) {
            const auto at = std::find(plan.distinct.begin(), plan.distinct.end(), kept[c]);
            if (at != plan.distinct.end()) from_read[c] = at - plan.distinct.begin();
        }
    std::optional<np::View2D<PyObject *>> read;
    if (!plan.distinct.empty()) read.emplace(plan.cells);
    std::vector<BlockDates> dates(plan.columns.size());
    Boxes box;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlockRows) {
        const py::ssize_t n = std::min(kBlockRows, rows - r0);
        PyObject **block = dst + r0 * out_width;
        if (!datetime64) {
            np::View2D<PyObject *> src(X);
            for (py::ssize_t c = 0; c < n_kept; ++c) {
                const py::ssize_t k = from_read[static_cast<size_t>(c)];
                const np::View2D<PyObject *> &from = k >= 0 ? *read : src;
                const py::ssize_t at = k >= 0 ? k : kept[static_cast<size_t>(c)];
                for (py::ssize_t i = 0; i < n; ++i) {
                    PyObject *o = from(r0 + i, at);
                    put(block + i * out_width + c, Py_NewRef(o ? o : Py_None));
                }
            }
        }
        for (size_t c = 0; c < plan.columns.size(); ++c) block_dates(plan.columns[c], r0, n, dates[c]);
        py::ssize_t position = n_kept;
        for (Feature f : plan.features)
            for (size_t k = 0; k < plan.indices.size(); ++k, ++position) {
                const size_t c = plan.column_of[k];
                put_feature(f, dates[c], plan.columns[c], n, block + position, out_width, box);
            }
    }
    return out;
}

// The same columns as float64 (only the new ones: the kernel deletes the dates).
py::object doubles_of(const Plan &plan) {
    const py::ssize_t rows = plan.X.shape(0);
    const py::ssize_t n_new = static_cast<py::ssize_t>(plan.features.size() * plan.indices.size());
    py::array_t<double> out(std::vector<py::ssize_t>{rows, n_new});
    double *dst = out.mutable_data();
    for_each_feature(plan, [&](py::ssize_t r, size_t position, const Value &v) {
        dst[r * n_new + static_cast<py::ssize_t>(position)] = v.is_float ? v.f : static_cast<double>(v.i);
    });
    return out;
}

}  // namespace kx::crispel
