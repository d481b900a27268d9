// Outlier fences by interquartile range, plain or adjusted for skewness.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/releases.hpp"

namespace kx::dosquine {

namespace {

const char *const iqr_doc =
    "Lower and upper quantile of data and their distance.\n\n"
    "data: a pandas DataFrame or Series.\n"
    "lower_q: the level of the lower quantile, between 0 and 1.\n"
    "upper_q: the level of the upper quantile, between 0 and 1.\n\n"
    "Returns the tuple (q1, q3, iqr): the lower quantile, the upper quantile and\n"
    "their difference, one value per column for a DataFrame (Series indexed by\n"
    "column name) or single numbers for a Series. Quantiles interpolate linearly\n"
    "between the two nearest values, missing values left out.";

const char *const boundaries_doc =
    "Lower and upper outlier fences of data.\n\n"
    "data: a pandas DataFrame or Series.\n"
    "lower_q: the level of the lower quantile, between 0 and 1.\n"
    "upper_q: the level of the upper quantile, between 0 and 1.\n"
    "IQR_adjusted: true for fences adjusted for skewness, false for the plain fences\n"
    "    1.5 interquartile ranges below the lower and above the upper quantile.\n"
    "    The adjusted fences scale these distances by exponentials of a skewness\n"
    "    estimate, the mean of the quartile and the octile skewness.\n\n"
    "Returns the tuple (lower fence, upper fence): Series indexed by column name\n"
    "for a DataFrame, numbers for a Series.";

const char *const remove_doc =
    "Clear the numeric columns of a frame of outliers, in place.\n\n"
    "data: the pandas DataFrame; it is changed in place.\n"
    "columns: the names of the columns to examine; names that are not numeric\n"
    "    columns of data are ignored.\n"
    "lower_q, upper_q: the quantile levels of the fences, between 0 and 1.\n"
    "replace_with_nan: true to set outlier cells to NaN, false to drop every row\n"
    "    that holds an outlier.\n"
    "IQR_adjusted: true for fences adjusted for skewness, false for the plain ones.\n\n"
    "A cell is an outlier when it lies strictly below its column's lower fence or\n"
    "strictly above its upper fence. Returns data itself.";

// --- quantiles, exactly as pandas computes them (linear interpolation) -----

struct Column {
    py::array values;  // kept alive while the view is read
    const char *base = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t stride = 0;
    bool is_int = false;
};

// pandas hands numpy the level in percent and numpy divides it back.
double numpy_level(double q) {
    return (q * 100.0) / 100.0;
}

// numpy's linear quantile from the order statistics at prev and next:
// gamma is measured from the index numpy uses for prev (-1 past the end).
struct Position {
    Py_ssize_t prev, next;
    double gamma;
};

Position position_of(Py_ssize_t n, double q) {
    const double h = static_cast<double>(n - 1) * q;
    if (h >= static_cast<double>(n - 1)) return {n - 1, n - 1, h + 1.0};
    const Py_ssize_t prev = static_cast<Py_ssize_t>(std::floor(h));
    return {prev, prev + 1, h - static_cast<double>(prev)};
}

double lerp(double a, double b, double t) {
    const double diff = b - a;
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

double lerp(int64_t a, int64_t b, double t) {
    // numpy subtracts in the integer type (wrapping) before converting.
    const double diff = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a)));
    if (t >= 0.5) return static_cast<double>(b) - diff * (1.0 - t);
    return static_cast<double>(a) + diff * t;
}

// Places the order statistics `ranks` (ascending, distinct) of v[0, n).
template <class T>
void select_ranks(T *v, Py_ssize_t n, const std::vector<Py_ssize_t> &ranks) {
    Py_ssize_t lo = 0;
    for (Py_ssize_t r : ranks) {
        if (r == lo)
            std::iter_swap(v + lo, std::min_element(v + lo, v + n));
        else
            std::nth_element(v + lo, v + r, v + n);
        lo = r + 1;
    }
}

template <class T>
T value_at(const Column &c, Py_ssize_t i) {
    return np::load<T>(c.base + i * c.stride);
}

template <class T>
bool missing(T x) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(x);
    else
        return false;
}

// The order statistics that numpy interpolates between, for n values.
struct Plan {
    std::vector<Position> positions;
    std::vector<Py_ssize_t> ranks;  // ascending, distinct
};

Plan plan_for(Py_ssize_t n, const std::vector<double> &levels) {
    Plan p;
    for (double q : levels) {
        p.positions.push_back(position_of(n, q));
        p.ranks.push_back(p.positions.back().prev);
        p.ranks.push_back(p.positions.back().next);
    }
    std::sort(p.ranks.begin(), p.ranks.end());
    p.ranks.erase(std::unique(p.ranks.begin(), p.ranks.end()), p.ranks.end());
    return p;
}

// Order statistics of the whole column: copy the values, select in place.
template <class T>
void quantiles_by_copy(const Column &c, const std::vector<double> &levels, double *out) {
    std::vector<T> buf;
    buf.reserve(static_cast<size_t>(c.size));
    for (Py_ssize_t i = 0; i < c.size; ++i) {
        T x = value_at<T>(c, i);
        if (!missing(x)) buf.push_back(x);
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(buf.size());
    if (n == 0) {
        std::fill(out, out + levels.size(), std::nan(""));
        return;
    }
    Plan p = plan_for(n, levels);
    select_ranks(buf.data(), n, p.ranks);
    for (size_t k = 0; k < levels.size(); ++k)
        out[k] = lerp(buf[p.positions[k].prev], buf[p.positions[k].next], p.positions[k].gamma);
}

constexpr Py_ssize_t tile_rows = 2048;

// Large columns: a random sample brackets each wanted order statistic by
// two values; one pass counts the values below each bracket and keeps the
// few inside it, so only those are selected from. A bracket the sample
// misjudged sends the column back to the copy (the answer never changes).
template <class T>
class Bracketing {
 public:
    static constexpr Py_ssize_t sample_size = 4096;

    Bracketing(const Column &c, const std::vector<double> &levels) : c_(c), levels_(levels) {}

    bool prepare() {
        std::vector<T> sample;
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (Py_ssize_t tries = 0; tries < 4 * sample_size && (Py_ssize_t)sample.size() < sample_size; ++tries) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            Py_ssize_t i = static_cast<Py_ssize_t>((state >> 33) % static_cast<uint64_t>(c_.size));
            T x = value_at<T>(c_, i);
            if (!missing(x)) sample.push_back(x);
        }
        if (sample.size() < 1024) return false;
        std::sort(sample.begin(), sample.end());
        const double m = static_cast<double>(sample.size());
        const double margin = 2.0 * std::sqrt(m) + 8.0;
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;  // sample index ranges
        for (double q : levels_) {
            const double centre = q * (m - 1.0);
            spans.push_back({static_cast<Py_ssize_t>(std::floor(centre - margin)),
                             static_cast<Py_ssize_t>(std::ceil(centre + margin))});
        }
        std::sort(spans.begin(), spans.end());
        for (auto [a, b] : spans) {
            if (!brackets_.empty() && a <= last_hi_index_) {
                last_hi_index_ = std::max(last_hi_index_, b);
            } else {
                brackets_.push_back({});
                first_lo_index_.push_back(a);
                last_hi_index_ = b;
            }
            hi_index_.resize(brackets_.size());
            hi_index_.back() = last_hi_index_;
        }
        const Py_ssize_t top = static_cast<Py_ssize_t>(sample.size()) - 1;
        for (size_t b = 0; b < brackets_.size(); ++b) {
            Bracket &k = brackets_[b];
            k.open_below = first_lo_index_[b] <= 0;
            k.open_above = hi_index_[b] >= top;
            k.lo = sample[static_cast<size_t>(std::clamp<Py_ssize_t>(first_lo_index_[b], 0, top))];
            k.hi = sample[static_cast<size_t>(std::clamp<Py_ssize_t>(hi_index_[b], 0, top))];
            const double share = static_cast<double>(hi_index_[b] - first_lo_index_[b] + 1) / m;
            k.values.resize(static_cast<size_t>(share * 1.25 * static_cast<double>(c_.size)) + tile_rows);
        }
        gaps_.assign(brackets_.size() + 1, 0);
        above_.assign(brackets_.size(), 0);
        // Open ends take the extreme values, so the scan needs no flags.
        for (const Bracket &k : brackets_) {
            lo_.push_back(k.open_below ? lowest() : k.lo);
            hi_.push_back(k.open_above ? highest() : k.hi);
        }
        return true;
    }

    // Classifies rows [r0, r1).
    void scan(Py_ssize_t r0, Py_ssize_t r1) {
        r1 = std::min(r1, c_.size);
        if (r0 >= r1) return;
        switch (brackets_.size()) {
            case 1: return scan_fixed<1>(r0, r1);
            case 2: return scan_fixed<2>(r0, r1);
            case 3: return scan_fixed<3>(r0, r1);
            case 4: return scan_fixed<4>(r0, r1);
            default: return scan_fixed<0>(r0, r1);
        }
    }

    // False when a wanted order statistic fell outside every bracket.
    bool finish(double *out) {
        // above_[k] values lie above bracket k; the rest of each band
        // between two brackets' upper ends is the gap below the next one.
        const Py_ssize_t n = count_;
        if (n == 0) return false;
        for (Bracket &k : brackets_) k.values.resize(k.used);
        Py_ssize_t start = 0, prev_above = n;
        for (size_t b = 0; b < brackets_.size(); ++b) {
            gaps_[b] = prev_above - above_[b] - static_cast<Py_ssize_t>(brackets_[b].values.size());
            prev_above = above_[b];
        }
        Plan p = plan_for(n, levels_);
        std::vector<std::vector<Py_ssize_t>> local(brackets_.size());
        std::vector<Py_ssize_t> starts(brackets_.size());
        for (size_t b = 0; b < brackets_.size(); ++b) {
            start += gaps_[b];
            starts[b] = start;
            start += static_cast<Py_ssize_t>(brackets_[b].values.size());
        }
        auto bracket_of = [&](Py_ssize_t r) -> std::optional<size_t> {
            for (size_t b = 0; b < brackets_.size(); ++b)
                if (r >= starts[b] && r < starts[b] + static_cast<Py_ssize_t>(brackets_[b].values.size())) return b;
            return std::nullopt;
        };
        for (Py_ssize_t r : p.ranks) {
            auto b = bracket_of(r);
            if (!b) return false;
            local[*b].push_back(r - starts[*b]);
        }
        for (size_t b = 0; b < brackets_.size(); ++b)
            if (!local[b].empty())
                select_ranks(brackets_[b].values.data(), static_cast<Py_ssize_t>(brackets_[b].values.size()),
                             local[b]);
        auto at = [&](Py_ssize_t r) {
            size_t b = *bracket_of(r);
            return brackets_[b].values[static_cast<size_t>(r - starts[b])];
        };
        for (size_t k = 0; k < levels_.size(); ++k)
            out[k] = lerp(at(p.positions[k].prev), at(p.positions[k].next), p.positions[k].gamma);
        return true;
    }

 private:
    struct Bracket {
        T lo{}, hi{};
        bool open_below = false, open_above = false;
        std::vector<T> values;  // the first `used` hold the bracket's values
        size_t used = 0;
    };
    const Column &c_;
    const std::vector<double> &levels_;
    std::vector<Bracket> brackets_;
    std::vector<Py_ssize_t> first_lo_index_, hi_index_;
    Py_ssize_t last_hi_index_ = 0;
    std::vector<Py_ssize_t> gaps_;  // gaps_[b]: values below bracket b and above b - 1
    std::vector<T> lo_, hi_;
    std::vector<Py_ssize_t> above_;  // above_[k]: values greater than hi_[k]
    Py_ssize_t count_ = 0;           // values that are not NaN

    // NB brackets known at compile time keep the counters in registers;
    // NB == 0 handles any number. Branch-free: every value is written to
    // each bracket's next free slot, which only advances when it belongs.
    template <int NB>
    void scan_fixed(Py_ssize_t r0, Py_ssize_t r1) {
        const size_t nb = NB ? static_cast<size_t>(NB) : brackets_.size();
        constexpr size_t cap = NB ? static_cast<size_t>(NB) : 1;
        Py_ssize_t above_fixed[cap] = {};
        size_t used_fixed[cap] = {};
        T *slots_fixed[cap] = {};
        const size_t tile = static_cast<size_t>(r1 - r0);
        for (size_t k = 0; k < nb; ++k) {
            Bracket &b = brackets_[k];
            if (b.values.size() < b.used + tile) b.values.resize(std::max(2 * b.values.size(), b.used + tile));
            if constexpr (NB != 0) {
                used_fixed[k] = b.used;
                slots_fixed[k] = b.values.data();
            }
        }
        Py_ssize_t count = 0;
        const T *lo = lo_.data(), *hi = hi_.data();
        for (Py_ssize_t i = r0; i < r1; ++i) {
            const T x = value_at<T>(c_, i);
            count += !missing(x);
            for (size_t k = 0; k < nb; ++k) {
                const bool up = x > hi[k];
                const bool in = (x >= lo[k]) & !up;
                if constexpr (NB != 0) {
                    above_fixed[k] += up;
                    slots_fixed[k][used_fixed[k]] = x;
                    used_fixed[k] += in;
                } else {
                    Bracket &b = brackets_[k];
                    above_[k] += up;
                    b.values[b.used] = x;
                    b.used += in;
                }
            }
        }
        count_ += count;
        if constexpr (NB != 0) {
            for (size_t k = 0; k < nb; ++k) {
                above_[k] += above_fixed[k];
                brackets_[k].used = used_fixed[k];
            }
        }
    }

    static T lowest() {
        if constexpr (std::is_floating_point_v<T>)
            return -std::numeric_limits<T>::infinity();
        else
            return std::numeric_limits<T>::min();
    }
    static T highest() {
        if constexpr (std::is_floating_point_v<T>)
            return std::numeric_limits<T>::infinity();
        else
            return std::numeric_limits<T>::max();
    }
};

constexpr Py_ssize_t bracketing_threshold = 65536;

// Quantiles of every column into out[j * levels + k]. Columns are read in
// row tiles, so a frame laid out row by row is read once, line by line.
template <class T>
void columns_quantiles(const std::vector<const Column *> &cols, const std::vector<size_t> &slots,
                       const std::vector<double> &levels, double *out) {
    const size_t nq = levels.size();
    std::vector<std::unique_ptr<Bracketing<T>>> big;
    std::vector<size_t> big_slots;
    for (size_t j = 0; j < cols.size(); ++j) {
        const Column &c = *cols[j];
        if (c.size >= bracketing_threshold) {
            auto b = std::make_unique<Bracketing<T>>(c, levels);
            if (b->prepare()) {
                big.push_back(std::move(b));
                big_slots.push_back(slots[j]);
                continue;
            }
        }
        quantiles_by_copy<T>(c, levels, out + slots[j] * nq);
    }
    if (big.empty()) return;
    Py_ssize_t nrows = 0;
    for (size_t j = 0; j < cols.size(); ++j) nrows = std::max(nrows, cols[j]->size);
    for (Py_ssize_t r0 = 0; r0 < nrows; r0 += tile_rows) {
        const Py_ssize_t r1 = std::min(nrows, r0 + tile_rows);
        for (auto &b : big) b->scan(r0, r1);
    }
    for (size_t i = 0; i < big.size(); ++i) {
        double *o = out + big_slots[i] * nq;
        if (!big[i]->finish(o)) {
            for (size_t j = 0; j < cols.size(); ++j)
                if (slots[j] == big_slots[i]) quantiles_by_copy<T>(*cols[j], levels, o);
        }
    }
}

// One numeric column pandas would take the quantile of the plain way.
std::optional<Column> numeric_column(py::handle series) {
    py::object dtype = series.attr("dtype"_id);
    py::handle np_dtype = module_global("np"_id).attr("dtype"_id);
    if (!isinstance_of(dtype, np_dtype)) return std::nullopt;
    const std::string kind = py::str(dtype.attr("kind"_id));
    const int itemsize = py::cast<int>(dtype.attr("itemsize"_id));
    if ((kind != "f" && kind != "i") || itemsize != 8) return std::nullopt;
    Column c;
    c.values = series.attr("to_numpy"_id)();
    if (c.values.ndim() != 1 || !np::is_native_byte_order(c.values)) return std::nullopt;
    c.base = static_cast<const char *>(c.values.data());
    c.size = c.values.shape(0);
    c.stride = c.values.strides(0);
    c.is_int = kind == "i";
    return c;
}

// Both signs of zero among a float column's values. Which of the two equal
// zeros lands at a rank is the selection algorithm's choice, so a zero
// quantile of such a column is left to pandas, whose answer it is.
bool mixed_zeros(const Column &c) {
    bool pos = false, neg = false;
    for (Py_ssize_t i = 0; i < c.size; ++i) {
        const double x = value_at<double>(c, i);
        if (x == 0) (std::signbit(x) ? neg : pos) = true;
        if (pos && neg) return true;
    }
    return false;
}

// The levels as floats in [0, 1], or nullopt for anything pandas must judge.
std::optional<std::vector<double>> plain_levels(std::initializer_list<py::handle> qs) {
    std::vector<double> out;
    for (py::handle q : qs) {
        if (!PyFloat_Check(q.ptr())) return std::nullopt;
        double v = PyFloat_AsDouble(q.ptr());
        if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
        out.push_back(numpy_level(v));
    }
    return out;
}

// data.quantile(q) for each q, computed in one selection pass per column,
// or nullopt when data is not a plain float64/int64 DataFrame or Series.
std::optional<std::vector<py::object>> native_quantiles(py::handle data, std::initializer_list<py::handle> qs) {
    auto levels = plain_levels(qs);
    if (!levels) return std::nullopt;
    py::object pd = module_global("pd"_id);
    const bool frame = py::type::handle_of(data).is(pd.attr("DataFrame"_id));
    const bool series = !frame && py::type::handle_of(data).is(pd.attr("Series"_id));
    if (!frame && !series) return std::nullopt;

    std::vector<Column> columns;
    if (series) {
        auto c = numeric_column(data);
        if (!c) return std::nullopt;
        columns.push_back(std::move(*c));
    } else {
        const Py_ssize_t ncols = py::len(data.attr("columns"_id));
        if (ncols == 0) return std::nullopt;  // pandas' own empty result
        py::object iloc = data.attr("iloc"_id);
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            auto c = numeric_column(iloc[py::make_tuple(all, py::int_(j))]);
            if (!c) return std::nullopt;
            columns.push_back(std::move(*c));
        }
    }

    const size_t nq = levels->size();
    std::vector<double> results(columns.size() * nq);
    bool signed_zero = false;
    {
        py::gil_scoped_release release;
        std::vector<const Column *> ints, floats;
        std::vector<size_t> int_slots, float_slots;
        for (size_t j = 0; j < columns.size(); ++j) {
            (columns[j].is_int ? ints : floats).push_back(&columns[j]);
            (columns[j].is_int ? int_slots : float_slots).push_back(j);
        }
        columns_quantiles<double>(floats, float_slots, *levels, results.data());
        columns_quantiles<int64_t>(ints, int_slots, *levels, results.data());
        for (size_t j = 0; j < columns.size(); ++j) {
            if (columns[j].is_int) continue;
            const bool zero = std::any_of(results.begin() + j * nq, results.begin() + (j + 1) * nq,
                                          [](double r) { return r == 0; });
            if (zero && mixed_zeros(columns[j])) {
                signed_zero = true;
                break;
            }
        }
    }
    if (signed_zero) return std::nullopt;

    py::object np = module_global("np"_id);
    std::vector<py::object> out;
    size_t k = 0;
    for (py::handle q : qs) {
        if (series) {
            out.push_back(np.attr("float64"_id)(results[k]));
        } else {
            py::array_t<double> values(static_cast<Py_ssize_t>(columns.size()));
            auto v = values.mutable_unchecked<1>();
            for (size_t j = 0; j < columns.size(); ++j) v(static_cast<Py_ssize_t>(j)) = results[j * nq + k];
            out.push_back(pd.attr("Series"_id)(values, py::arg("index") = data.attr("columns"_id),
                                            py::arg("name") = np.attr("float64"_id)(q)));
        }
        ++k;
    }
    return out;
}

// data.drop(rows, inplace=True): pandas 3.1 deprecates the keyword (the
// caller would see a warning about a keyword they never passed), so there
// the frame takes the dropped frame's manager, as drop(inplace=True) does
// (see DEVELOPING, Other libraries' private parts).
void drop_rows_in_place(py::handle data, py::handle rows) {
    if (!releases::pandas_deprecates_drop_inplace()) {
        data.attr("drop"_id)(rows, py::arg("inplace") = true, py::arg("axis") = 0);
        return;
    }
    data.attr("_update_inplace"_id)(data.attr("drop"_id)(rows, py::arg("axis") = 0));
}

// data.quantile(q) as pandas 2 computes it, the native kernel's answer:
// pandas 3 hands numpy the level itself, not in percent, which can round the
// last bit otherwise. It is given the level as numpy reads it from pandas 2,
// and the result keeps the label of q.
py::object pandas_quantile(py::handle data, py::handle q) {
    if (!releases::pandas_3() || !PyFloat_Check(q.ptr())) return data.attr("quantile"_id)(q);
    const double v = PyFloat_AsDouble(q.ptr());
    if (!(v >= 0.0 && v <= 1.0) || numpy_level(v) == v) return data.attr("quantile"_id)(q);  // pandas judges it
    py::object result = data.attr("quantile"_id)(py::float_(numpy_level(v)));
    if (isinstance_of(result, module_global("pd"_id).attr("Series"_id)))
        result.attr("name"_id) = module_global("np"_id).attr("float64"_id)(q);
    return result;
}

std::vector<py::object> quantiles(py::handle data, std::initializer_list<py::handle> qs) {
    if (auto native = native_quantiles(data, qs)) return std::move(*native);
    std::vector<py::object> out;
    for (py::handle q : qs) out.push_back(pandas_quantile(data, q));
    return out;
}

// --- fences ----------------------------------------------------------------

py::object sub(py::handle a, py::handle b) {
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object add_(py::handle a, py::handle b) {
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object mul(py::handle a, py::handle b) {
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
py::object div(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object calculate_IQR(py::handle data, py::handle lower_q, py::handle upper_q) {
    // The upper level first, as a caller of quantile would see it.
    std::vector<py::object> q = quantiles(data, {upper_q, lower_q});
    py::object q3 = q[0], q1 = q[1];
    return py::make_tuple(q1, q3, sub(q3, q1));
}

// Exponent factors per column (a Series) or for one estimate (a number).
std::pair<py::object, py::object> factors(py::handle mc) {
    py::object pd = module_global("pd"_id);
    py::object a_pos = py::float_(-3.5), a_neg = py::int_(-4), b_pos = py::int_(4), b_neg = py::float_(3.5);
    py::int_ zero(0);
    if (isinstance_of(mc, pd.attr("Series"_id))) {
        py::list a, b;
        for (py::handle v : mc) {
            const bool nonneg = compare(v, zero, Py_GE);
            a.append(nonneg ? a_pos : a_neg);
            b.append(nonneg ? b_pos : b_neg);
        }
        py::object index = mc.attr("index"_id);
        return {pd.attr("Series"_id)(py::arg("data") = a, py::arg("index") = index),
                pd.attr("Series"_id)(py::arg("data") = b, py::arg("index") = index)};
    }
    const bool nonneg = compare(mc, zero, Py_GE);
    return {nonneg ? a_pos : a_neg, nonneg ? b_pos : b_neg};
}

py::object calculate_boundaries(py::handle data, py::handle lower_q, py::handle upper_q, py::handle adjusted) {
    py::tuple r = module_global("calculate_IQR"_id)(data, lower_q, upper_q);
    if (r.size() != 3) raise_value_error("calculate_IQR must return (q1, q3, iqr)");
    py::object q1 = r[0], q3 = r[1], iqr = r[2];
    py::float_ k(1.5);
    if (!truthy(adjusted)) return py::make_tuple(sub(q1, mul(k, iqr)), add_(q3, mul(k, iqr)));

    py::float_ l2(0.5), l875(0.875), l125(0.125);
    std::vector<py::object> more = quantiles(data, {l2, l875, l125});
    py::object q2 = more[0], q875 = more[1], q125 = more[2];
    py::object q_s = div(sub(sub(q3, q2), sub(q2, q1)), sub(q3, q1));
    py::object o_s = div(sub(sub(q875, q2), sub(q2, q125)), sub(q875, q125));
    py::object mc = div(add_(q_s, o_s), py::int_(2));
    auto [a, b] = factors(mc);
    py::object exp = module_global("np"_id).attr("exp"_id);
    py::object lower = sub(q1, mul(mul(k, exp(mul(a, mc))), iqr));
    py::object upper = add_(q3, mul(mul(k, exp(mul(b, mc))), iqr));
    return py::make_tuple(lower, upper);
}

// --- removal ---------------------------------------------------------------

py::object remove_outliers(py::handle data, py::handle columns, py::handle lower_q, py::handle upper_q,
                           py::handle replace_with_nan, py::handle adjusted) {
    py::object pd = module_global("pd"_id), np = module_global("np"_id);
    if (!isinstance_of(data, pd.attr("DataFrame"_id)))
        raise_type_error("Data type " + str(py::type::handle_of(data)) + " is not supported. Use Pandas DataFrame.");
    py::list numerics;
    for (const char *name : {"int16", "int32", "int64", "float16", "float32", "float64"}) numerics.append(name);
    py::object numeric_cols = data.attr("select_dtypes"_id)(py::arg("include") = numerics).attr("columns"_id);

    // The requested names that are numeric columns, in the frame's order.
    py::set requested = steal(PySet_New(columns.ptr()));
    py::list chosen;
    py::set seen;
    for (py::handle name : numeric_cols) {
        if (!contains(requested, name) || contains(seen, name)) continue;
        seen.add(name);
        chosen.append(name);
    }
    if (py::len(chosen) == 0) raise_value_error("Numerical columns names are missing.");

    py::tuple fences = module_global("calculate_boundaries"_id)(data[chosen], lower_q, upper_q, adjusted);
    py::object lower = fences[0], upper = fences[1];
    py::object selected = data[chosen];
    py::object constrain = np.attr("logical_or"_id)(rich_compare(selected, lower, Py_LT),
                                                 rich_compare(selected, upper, Py_GT));

    if (truthy(replace_with_nan)) {
        // Column by column: a column with outliers becomes float with NaN
        // in their place; integer columns are never written into in place.
        py::object nan = np.attr("nan"_id);
        for (py::handle name : chosen) {
            py::object flags = constrain[name];
            if (!truthy(flags.attr("any"_id)())) continue;
            py::object kept = selected[name].attr("where"_id)(np.attr("invert"_id)(flags), nan);
            if (!truthy(rich_compare(kept.attr("dtype"_id).attr("kind"_id), py::str("f"), Py_EQ)))
                kept = kept.attr("astype"_id)("float64");
            data[name] = kept.attr("to_numpy"_id)();
        }
    } else {
        // By position, so clean rows that share a label with a flagged row stay.
        py::object mask = constrain.attr("any"_id)(py::arg("axis") = 1).attr("to_numpy"_id)();
        py::object rows = np.attr("flatnonzero"_id)(mask);
        if (py::len(rows) != 0) {
            py::object labels = data.attr("index"_id);
            data.attr("index"_id) = pd.attr("RangeIndex"_id)(py::len(labels));
            drop_rows_in_place(data, rows);
            data.attr("index"_id) = labels.attr("delete"_id)(rows);
        }
    }
    return py::reinterpret_borrow<py::object>(data);
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import numpy as np", "import pandas as pd");
    def(m, "calculate_IQR", {"data"_p.ann("pd.DataFrame"), "lower_q"_p = 0.25, "upper_q"_p = 0.75}, calculate_IQR)
        .doc(iqr_doc)
        .returns("tuple");
    def(m, "calculate_boundaries",
        {"data"_p.ann("pd.DataFrame"), "lower_q"_p = 0.25, "upper_q"_p = 0.75, "IQR_adjusted"_p = true},
        calculate_boundaries)
        .doc(boundaries_doc)
        .returns("tuple");
    def(m, "remove_outliers",
        {"data"_p.ann("pd.DataFrame"), "columns"_p.ann("list"), "lower_q"_p = 0.25, "upper_q"_p = 0.75,
         "replace_with_nan"_p = true, "IQR_adjusted"_p = true},
        remove_outliers)
        .doc(remove_doc)
        .returns("pd.DataFrame");
}

}  // namespace kx::dosquine

KX_MODULE(dosquine, m) {
    kx::dosquine::init(m);
}
