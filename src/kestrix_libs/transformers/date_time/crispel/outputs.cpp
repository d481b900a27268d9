// The native road's two results: objects, as the extractors stack them, and
// float64, for the date kernel of the ONNX operator.
#include "crispel.hpp"

#include <algorithm>
#include <cmath>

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

    PyObject *operator()(const Value &v) {
        if (!v.is_float) {
            if (v.i >= 0 && v.i < kSpan) return shared(ints_[static_cast<size_t>(v.i)], v);
            return fresh(v);
        }
        if (std::isnan(v.f)) return shared(nan_, v);
        if (v.f >= 0 && v.f < kSpan && !std::signbit(v.f) && v.f == std::floor(v.f))
            return shared(floats_[static_cast<size_t>(v.f)], v);
        return fresh(v);
    }

 private:
    static PyObject *fresh(const Value &v) {
        PyObject *o = v.is_float ? PyFloat_FromDouble(v.f) : PyLong_FromLongLong(v.i);
        if (!o) throw py::error_already_set();
        return o;
    }
    static PyObject *shared(PyObject *&slot, const Value &v) {
        if (!slot) slot = fresh(v);
        return Py_NewRef(slot);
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
    if (np::kind(X) == 'M') {
        // Kept datetime64 columns hold what numpy's cast to object makes of
        // them, as the extractors' first stacking does.
        const py::slice all = py::slice(py::none(), py::none(), py::none());
        for (py::ssize_t c = 0; c < n_kept; ++c)
            out[py::make_tuple(all, py::int_(c))] = X[py::make_tuple(all, py::int_(kept[static_cast<size_t>(c)]))];
    } else {
        // A kept date column from the cells the dates were read from, any
        // other column from X.
        np::View2D<PyObject *> src(X), read(plan.cells);
        std::vector<py::ssize_t> from_read(kept.size(), -1);
        for (size_t c = 0; c < kept.size(); ++c) {
            const auto at = std::find(plan.distinct.begin(), plan.distinct.end(), kept[c]);
            if (at != plan.distinct.end()) from_read[c] = at - plan.distinct.begin();
        }
        for (py::ssize_t r = 0; r < rows; ++r) {
            PyObject **row = dst + r * out_width;
            for (py::ssize_t c = 0; c < n_kept; ++c) {
                const py::ssize_t k = from_read[static_cast<size_t>(c)];
                PyObject *o = k >= 0 ? read(r, k) : src(r, kept[static_cast<size_t>(c)]);
                Py_XSETREF(row[c], Py_NewRef(o ? o : Py_None));
            }
        }
    }
    Boxes box;
    for_each_feature(plan, [&](py::ssize_t r, size_t position, const Value &v) {
        Py_XSETREF(dst[r * out_width + n_kept + static_cast<py::ssize_t>(position)], box(v));
    });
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
