// Type inference on bool, integer and float64 columns: the marker mask, the
// distinct values and their types in native passes over the buffer.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>

#include "kx/cpu.hpp"
#include "kx/hash.hpp"
#include "kx/simd.hpp"
#include "kx/objects.hpp"

#include "whatis_first_pass.hpp"
#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

namespace {

// What `x in {marker}` answers for the values of a numeric column.
struct NumMarker {
    enum Kind { null, never, integer, real } kind;
    long long iv = 0;
    double dv = 0;
};

// A marker numpy_isin would match natively on a numeric column, or nothing.
std::optional<NumMarker> numeric_marker(PyObject *m) {
    if (m == Py_None) return NumMarker{NumMarker::null};
    if (PyFloat_Check(m)) {
        double d = PyFloat_AS_DOUBLE(m);
        if (std::isnan(d)) return NumMarker{NumMarker::null};
        return NumMarker{NumMarker::real, 0, d};
    }
    if (PyUnicode_CheckExact(m)) return NumMarker{NumMarker::never};
    if (PyLong_CheckExact(m) || PyBool_Check(m)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
        if (overflow) return std::nullopt;
        return NumMarker{NumMarker::integer, v};
    }
    return std::nullopt;
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Python's exact comparison of a float with an int.
inline bool same(double x, const NumMarker &m) {
    if (m.kind == NumMarker::real) return x == m.dv;
    if (m.kind != NumMarker::integer || !integral(x) || x < -kTwo63 || x >= kTwo63) return false;
    return static_cast<long long>(x) == m.iv;
}
inline bool same(int64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return v == m.iv;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < -kTwo63 || m.dv >= kTwo63) return false;
    return static_cast<long long>(m.dv) == v;
}
inline bool same(uint64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return m.iv >= 0 && static_cast<uint64_t>(m.iv) == v;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < 0 || m.dv >= kTwo64) return false;
    return static_cast<uint64_t>(m.dv) == v;
}

// The value as Python would compare it: double, int64 or uint64.
template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double,
                                std::conditional_t<std::is_unsigned_v<T> && sizeof(T) == 8, uint64_t, int64_t>>;

// np.unique's order: NaN last, -0.0 equal to 0.0.
template <class W>
inline bool less(W a, W b) {
    if constexpr (std::is_floating_point_v<W>)
        return a < b || (!std::isnan(a) && std::isnan(b));
    else
        return a < b;
}
template <class W>
inline uint64_t key_of(W v) {
    if constexpr (std::is_floating_point_v<W>) {
        if (std::isnan(v)) return 0x7ff8000000000000ULL;
        if (v == 0.0) return 0;
        return std::bit_cast<uint64_t>(v);
    } else {
        return static_cast<uint64_t>(v);
    }
}

// The word the scan gives a value of a column of T.
template <class T>
int word_of(Wide<T> x) {
    if constexpr (std::is_same_v<T, bool>)
        return BOOLEAN;
    else if constexpr (std::is_floating_point_v<T>)
        return integral(x) ? FLOAT_INT_NUM : FLOAT_NUM;
    else
        return INT_NUM;
}

// An array of dtype `dtype` holding `values`.
template <class T>
py::array array_of(const std::vector<Wide<T>> &values, const py::dtype &dtype) {
    py::array a = new_array(static_cast<Py_ssize_t>(values.size()), dtype);
    T *out = static_cast<T *>(a.mutable_data());
    for (size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_same_v<T, bool>)
            reinterpret_cast<uint8_t *>(out)[i] = values[i] ? 1 : 0;
        else
            out[i] = static_cast<T>(values[i]);
    }
    return a;
}

// The one value of W a marker can equal (Python's == of a float and an int
// made exact), or nothing when no value of W equals it.
template <class W>
std::optional<W> target_of(const NumMarker &m) {
    if constexpr (std::is_floating_point_v<W>) {
        if (m.kind == NumMarker::real) return m.dv;
        if (m.kind == NumMarker::integer) {
            const double d = static_cast<double>(m.iv);
            if (d >= -kTwo63 && d < kTwo63 && static_cast<long long>(d) == m.iv) return d;
        }
    } else if constexpr (std::is_same_v<W, uint64_t>) {
        if (m.kind == NumMarker::integer && m.iv >= 0) return static_cast<uint64_t>(m.iv);
        if (m.kind == NumMarker::real && integral(m.dv) && m.dv >= 0 && m.dv < kTwo64)
            return static_cast<uint64_t>(m.dv);
    } else {
        if (m.kind == NumMarker::integer) return static_cast<int64_t>(m.iv);
        if (m.kind == NumMarker::real && integral(m.dv) && m.dv >= -kTwo63 && m.dv < kTwo63)
            return static_cast<int64_t>(m.dv);
    }
    return std::nullopt;
}

// What one pass over the rows finds when only the words are needed.
constexpr size_t kMaxTargets = 8;
struct Sweep {
    Py_ssize_t masked = 0;
    uint32_t present = 0;  // bit t: a row equals target t
    bool nan = false, kept = false, seen_int = false, seen_frac = false;
};

// The rows a marker masks: equal to a target, or NaN with a null marker.
// Without markers NaN rows are neither masked nor typed.
template <class W, class Read>
void sweep_rows(Read &&read, Py_ssize_t begin, Py_ssize_t end, const W *targets, size_t nt, bool has_null,
                bool have_markers, Sweep &o) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const W x = read(i);
        uint32_t hits = 0;
        for (size_t t = 0; t < nt; ++t) hits |= static_cast<uint32_t>(x == targets[t]) << t;
        o.present |= hits;
        bool nan = false;
        if constexpr (std::is_floating_point_v<W>) nan = std::isnan(x);
        o.nan |= nan;
        const bool masked = hits != 0 || (nan && has_null);
        o.masked += masked;
        if (masked || (nan && !have_markers)) continue;
        o.kept = true;
        if constexpr (std::is_floating_point_v<W>) (integral(x) ? o.seen_int : o.seen_frac) = true;
    }
}

// sweep_rows over a contiguous, aligned float64 buffer, a vector of rows a
// step; returns the rows done (the caller sweeps the rest).
template <class Lv>
Py_ssize_t sweep_f64_lanes(const double *p, Py_ssize_t n, const double *targets, size_t nt, bool has_null,
                           bool have_markers, Sweep *out) {
    using L = typename Lv::template L<double>;
    using V = typename L::V;
    using M = typename L::M;
    constexpr Py_ssize_t w = static_cast<Py_ssize_t>(L::n);
    V tv[kMaxTargets];
    M pres[kMaxTargets];
    for (size_t t = 0; t < nt; ++t) tv[t] = L::bcast(targets[t]), pres[t] = L::none();
    const M ones = L::eq(L::zero(), L::zero());
    const M null_on = has_null ? ones : L::none();
    const M nan_drops = have_markers ? L::none() : ones;
    M any_nan = L::none(), any_int = any_nan, any_frac = any_nan;
    typename L::Count masked = L::no_count();
    Py_ssize_t i = 0;
    for (; i + w <= n; i += w) {
        const V x = L::load(p + i);
        const M nan = L::unordered(x, x);
        M hit = L::both(nan, null_on);
        for (size_t t = 0; t < nt; ++t) {
            const M h = L::eq(x, tv[t]);
            pres[t] = L::either(pres[t], h);
            hit = L::either(hit, h);
        }
        masked = L::tally(masked, hit);
        any_nan = L::either(any_nan, nan);
        const M dropped = L::either(hit, L::both(nan, nan_drops));
        // A whole number: its own truncation, and neither infinite nor NaN.
        const M whole = L::but_not(L::eq(x, L::trunc(x)), L::special(x));
        any_int = L::either(any_int, L::but_not(whole, dropped));
        any_frac = L::either(any_frac, L::but_not(ones, L::either(dropped, whole)));
    }
    Sweep &o = *out;
    o.masked += static_cast<Py_ssize_t>(L::total(masked));
    for (size_t t = 0; t < nt; ++t)
        if (L::any(pres[t])) o.present |= uint32_t{1} << t;
    o.nan |= L::any(any_nan);
    o.seen_int |= L::any(any_int);
    o.seen_frac |= L::any(any_frac);
    o.kept |= o.seen_int || o.seen_frac;
    return i;
}

// The runs of equal keys of sorted k[0, m) packed to its front, their
// lengths into cn, branch-free: each key is written to the next free slot,
// which only a new key claims, and cn first holds where each run starts.
// Keys before `lead` each differ from the one before (their runs of one
// counted by the caller). Returns the number of runs.
template <class T>
Py_ssize_t pack_runs(T *k, int64_t *cn, Py_ssize_t m, Py_ssize_t lead) {
    cn[lead - 1] = lead - 1;
    T prev = k[lead - 1];
    Py_ssize_t d = lead;
    // By blocks, polling for signals: cn's pages are first touched here, and
    // the kernel's zeroing of a fresh array of the rows' size is slow on a
    // loaded machine.
    for (Py_ssize_t start = lead; start < m; start += kPollRows) {
        const Py_ssize_t stop = std::min(m, start + kPollRows);
        for (Py_ssize_t i = start; i < stop; ++i) {
            const T x = k[i];
            const bool fresh = x != prev;
            k[d] = x;
            cn[d] = i;
            d += fresh;
            prev = x;
        }
        poll_signals(stop - start);
    }
    for (Py_ssize_t r = lead - 1; r + 1 < d; ++r) cn[r] = cn[r + 1] - cn[r];
    cn[d - 1] = m - cn[d - 1];
    return d;
}

// Float columns of whole numbers counted in a dense table (statistics).
Road g_whole_table("whatis whole table");

// Keys shown too many to hash by a bitmap of the first rows (statistics).
Road g_spread_sample("whatis spread sample");

// Integer spans up to this many values are counted in a dense table.
constexpr uint64_t kDenseSpan = uint64_t{1} << 24;

// vals and counts: the values seen and their counts, in the order `before` gives.
template <class V, class Before>
void counts_in_order(const std::vector<V> &seen, const std::vector<int64_t> &seen_counts, Before before,
                     std::vector<V> &vals, std::vector<int64_t> &counts) {
    std::vector<int64_t> order(seen.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return before(seen[a], seen[b]); });
    vals.resize(order.size());
    counts.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        vals[i] = seen[order[i]];
        counts[i] = seen_counts[order[i]];
    }
}

template <class T>
class NumericColumn {
    using W = Wide<T>;

 public:
    NumericColumn(Call &c, const py::array &X) : c_(c), X_(X), view_(X), n_(X.shape(0)) {}

    bool run() {
        if (!read_markers()) return false;
        Tests tests;
        const bool simple = !c_.stop_at_one && make_tests(tests);
        if (simple && !c_.want_stats && !c_.debug) {
            // The date-time test answers False on a numeric head, so without
            // statistics the head is not needed (nothing calls Python before it).
            if (datetime_check_untouched()) return sweep(tests);
        }
        if constexpr (std::is_floating_point_v<W>) {
            if (simple && (c_.want_stats || c_.debug)) return float_distinct(tests);
        }
        mask_markers();
        if (c_.want_stats || c_.debug)
            distinct_with_counts();
        else
            head_and_types();
        c_.scanned = true;
        return true;
    }

 private:
    W value(Py_ssize_t i) const { return static_cast<W>(view_[i]); }

    bool read_markers() {
        if (!c_.have_markers) return true;
        for (py::handle m : c_.markers) {
            auto nm = numeric_marker(m.ptr());
            if (!nm) return false;
            markers_.push_back(*nm);
            marker_objs_.push_back(py::reinterpret_borrow<py::object>(m));
        }
        return true;
    }

    // The markers as comparisons with the column's values: a few targets and NaN.
    struct Tests {
        W targets[kMaxTargets];
        size_t nt = 0;
        bool has_null = false;
        std::vector<int> test;  // per marker: -1 never matches, -2 NaN, else a target
    };
    // False when the markers need more targets than the passes take.
    bool make_tests(Tests &t) const {
        t.test.assign(markers_.size(), -1);
        for (size_t k = 0; k < markers_.size(); ++k) {
            const NumMarker &m = markers_[k];
            if (m.kind == NumMarker::null) {
                if (std::is_floating_point_v<W>) t.test[k] = -2, t.has_null = true;
                continue;
            }
            auto v = target_of<W>(m);
            if (!v) continue;
            if (t.nt == kMaxTargets) return false;
            t.targets[t.nt] = *v;
            t.test[k] = static_cast<int>(t.nt++);
        }
        return true;
    }

    // The markers found, in the caller's order, and the rows left.
    void found_markers(const Tests &t, uint32_t present, bool nan, Py_ssize_t masked) {
        py::list exist;
        for (size_t k = 0; k < markers_.size(); ++k)
            if (t.test[k] == -2 ? nan : (t.test[k] >= 0 && ((present >> t.test[k]) & 1u)))
                exist.append(marker_objs_[k]);
        c_.exist = exist;
        c_.n_rows = n_;
        c_.n_non_missing = n_ - masked;
    }

    // Markers present, masked rows and the words of the kept rows in one pass.
    bool sweep(const Tests &t) {
        Sweep o;
        if (!std::is_floating_point_v<W> && t.nt == 0) {
            o.kept = n_ > 0;  // nothing to mask, nothing to tell apart
        } else {
            Py_ssize_t done = 0;
            if constexpr (std::is_same_v<T, double>) {
                const char *data = view_.data();
                if (view_.stride() == sizeof(double) && reinterpret_cast<uintptr_t>(data) % alignof(double) == 0)
                    done = simd::dispatch(
                        []<class Lv>(Lv, const double *p, Py_ssize_t n, const double *targets, size_t nt,
                                     bool has_null, bool have_markers, Sweep *out) {
                            return sweep_f64_lanes<Lv>(p, n, targets, nt, has_null, have_markers, out);
                        },
                        Py_ssize_t{0}, reinterpret_cast<const double *>(data), n_,
                        static_cast<const double *>(t.targets), t.nt, t.has_null, c_.have_markers, &o);
            }
            sweep_rows<W>([this](Py_ssize_t i) { return value(i); }, done, n_, t.targets, t.nt, t.has_null,
                          c_.have_markers, o);
        }
        found_markers(t, o.present, o.nan, o.masked);
        if (o.kept) {
            if constexpr (std::is_same_v<T, bool>) {
                c_.cnt[BOOLEAN] = 1;
                c_.running = BOOLEAN;
            } else if constexpr (std::is_floating_point_v<W>) {
                if (o.seen_int) c_.cnt[FLOAT_INT_NUM] = 1;
                if (o.seen_frac) c_.cnt[FLOAT_NUM] = 1;
                c_.running = o.seen_frac ? FLOAT_NUM : FLOAT_INT_NUM;
            } else {
                c_.cnt[INT_NUM] = 1;
                c_.running = INT_NUM;
            }
        }
        c_.n_distinct = o.kept ? 1 : 0;  // only its being non-zero is read
        c_.head_skipped = true;
        c_.scanned = true;
        return true;
    }

    // Float columns with statistics: one pass writes the marker mask and
    // gathers the kept values (NaN aside), then they are counted by hashing
    // when few are distinct, else sorted (numpy's sort of a private buffer)
    // and counted in runs. -0.0 and 0.0 count as one value shown as the zero
    // met first, all NaNs as one value at the end shown as the first met.
    bool float_distinct(const Tests &t) {
        py::array mask = new_array(n_, py::dtype::of<bool>());
        py::array buf = new_array(n_, X_.dtype());
        uint8_t *mk = static_cast<uint8_t *>(mask.mutable_data());
        double *out = static_cast<double *>(buf.mutable_data());
        const FirstPassArgs args{t.targets, t.nt, t.has_null, c_.have_markers && !t.has_null, mk, out};
        FirstPass s;
        const char *data = view_.data();
        const Py_ssize_t stride = view_.stride();
        // By blocks of a whole number of vectors, polling for signals between
        // them (the mask's and the buffer's pages are first touched here).
        constexpr Py_ssize_t kPassRows = Py_ssize_t{1} << 16;
        for (Py_ssize_t start = 0; start < n_; start += kPassRows) {
            const Py_ssize_t stop = std::min(n_, start + kPassRows);
            Py_ssize_t i = start;
#if KX_X86
            if (t.nt == 0 && stride == sizeof(double))
                i = simd::dispatch([]<class Lv>(Lv, const double *p, Py_ssize_t b, Py_ssize_t e, const FirstPassArgs *a,
                                                FirstPass *f) { return first_pass_lanes<Lv>(p, b, e, *a, *f); },
                                   start, reinterpret_cast<const double *>(data), start, stop, &args, &s);
#endif
            for (; i < stop; ++i) first_row(np::load<double>(data + i * stride), i, args, s);
            poll_signals(stop - start);
        }
        const Py_ssize_t m = s.m, nans = s.nans;
        const double nan_value = s.nan_value, zero_value = s.zero_value;
        const bool zero_seen = s.zero_seen, any_nan = s.any_nan;
        const bool *zero_signs = s.zero_signs;
        const uint32_t present = s.present;
        const Py_ssize_t masked = s.masked;
        // Both zeros kept: which one numpy's unique shows is its sort's
        // choice among equal values, so the kernels answer.
        if (zero_signs[0] && zero_signs[1]) return false;
        found_markers(t, present, any_nan, masked);
        c_.cum_mask = mask;

        std::vector<double> vals;
        std::vector<int64_t> counts;
        if (g_whole_table.if_taken(dense_whole(out, m, zero_seen ? zero_value : 0.0, vals, counts)) ||
            hashed(out, m, vals, counts)) {
            if (nans) vals.push_back(nan_value), counts.push_back(nans);
            const Py_ssize_t d = static_cast<Py_ssize_t>(vals.size());
            count_words(vals.data(), counts.data(), d);
            c_.XX = array_of<T>(vals, X_.dtype());
            c_.counts = int64_array(counts);
            c_.n_distinct = d;
            c_.scanned = true;
            return true;
        }
        // Over 1024 distinct: numpy's vector sort pays. Past 4x the keys it
        // sorts between two polls for Ctrl-C (where splitting pays too), sorted instead as order keys in
        // place by the core's ordered road on numpy's sort, a bounded share at
        // a time (numpy's sort of the whole buffer polls at no point). A zero
        // becomes +0.0 on the way, the zero met first being written below.
        if (static_cast<size_t>(m) <= 4 * hash::kNumpyShareLeast || static_cast<size_t>(m) <= 4 * hash::numpy_sort_share()) {
            buf[py::slice(0, m, 1)].attr("sort"_id)();
        } else {
            constexpr uint64_t kSign = uint64_t{1} << 63;
            auto *keys = reinterpret_cast<int64_t *>(out);
            int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
            for (Py_ssize_t start = 0; start < m; start += kPollRows) {
                const Py_ssize_t stop = std::min(m, start + kPollRows);
                for (Py_ssize_t j = start; j < stop; ++j) {
                    const auto key = static_cast<int64_t>(order_key(out[j]) ^ kSign);
                    lo = std::min(lo, key);
                    hi = std::max(hi, key);
                    keys[j] = key;
                }
                poll_signals(stop - start);
            }
            hash::sort_keys_numpy(keys, nullptr, static_cast<size_t>(m), lo, hi);
            for (Py_ssize_t start = 0; start < m; start += kPollRows) {
                const Py_ssize_t stop = std::min(m, start + kPollRows);
                for (Py_ssize_t j = start; j < stop; ++j)
                    out[j] = from_order_key(static_cast<uint64_t>(keys[j]) ^ kSign);
                poll_signals(stop - start);
            }
        }
        // Runs: the distinct values move to the front of the buffer, their
        // counts into an array as long; both are then cut to size in place.
        py::array cnt = new_array(m + 1, py::dtype::of<int64_t>());
        int64_t *cn = static_cast<int64_t *>(cnt.mutable_data());
        Py_ssize_t d = 0;
        if (m > 0) {
            d = pack_runs(out, cn, m, 1);
        }
        if (zero_seen) *std::lower_bound(out, out + d, 0.0) = zero_value;
        if (nans) {
            out[d] = nan_value;  // a NaN row is not in out, so there is room
            cn[d++] = nans;
        }
        count_words(out, cn, d);
        c_.XX = shrunk(buf, d);
        c_.counts = shrunk(cnt, d);
        c_.n_distinct = d;
        c_.scanned = true;
        return true;
    }

    // The first d items of a private array, as an array of its own: cut in
    // place (the buffer is ours, no view of it is left).
    static py::object shrunk(py::array a, Py_ssize_t d) {
        a.attr("resize"_id)(py::make_tuple(d), py::arg("refcheck") = false);
        return a;
    }

    // Whole numbers of a short span (what integer codes stored as floats
    // are): counted in a dense table, in order, with no sort and no hashing.
    // The zero shown is the one met first, as on the other roads.
    static bool dense_whole(const double *in, Py_ssize_t m, double zero_shown, std::vector<double> &vals,
                            std::vector<int64_t> &counts) {
        if (m == 0) return false;
        constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles below are exact int64s
        double lo = in[0], hi = in[0];
        for (Py_ssize_t start = 0; start < m; start += kPollRows) {
            for (Py_ssize_t i = start, stop = std::min(m, start + kPollRows); i < stop; ++i) {
                const double x = in[i];
                if (!(std::fabs(x) < kExact) || x != static_cast<double>(static_cast<int64_t>(x))) return false;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            poll_signals(kPollRows);
        }
        const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo));
        if (span >= kDenseSpan || span > 4 * static_cast<uint64_t>(m) + 1024) return false;
        std::vector<uint32_t> table(span + 1, 0);
        const int64_t base = static_cast<int64_t>(lo);
        for (Py_ssize_t i = 0; i < m; ++i) ++table[static_cast<uint64_t>(static_cast<int64_t>(in[i]) - base)];
        for (uint64_t k = 0; k <= span; ++k) {
            if (!table[k]) continue;
            const int64_t v = base + static_cast<int64_t>(k);
            vals.push_back(v == 0 ? zero_shown : static_cast<double>(v));
            counts.push_back(table[k]);
        }
        return true;
    }

    // Distinct values and counts of vals[0..m) in sorted order by hashing;
    // false once more are distinct than hashing pays for.
    // (Or once every mix of the hash overran.)
    bool hashed(const double *in, Py_ssize_t m, std::vector<double> &vals, std::vector<int64_t> &counts) const {
        const size_t limit = std::max<size_t>(1024, static_cast<size_t>(m) / 16);
        std::vector<double> seen;
        std::vector<int64_t> seen_counts;
        const bool all = hash::with_match([&]<class M>(M) {
            hash::Buckets<uint64_t> index(1024);
            return polled_rows(0, m, [&](Py_ssize_t start, Py_ssize_t stop) {
                for (Py_ssize_t i = start; i < stop; ++i) {
                    bool added;
                    const int32_t j = index.template insert<M>(key_of(in[i]), added);
                    if (j < 0) return false;
                    if (!added) {
                        ++seen_counts[j];
                        continue;
                    }
                    if (seen.size() == limit) return false;
                    seen.push_back(in[i]);
                    seen_counts.push_back(1);
                }
                return true;
            });
        });
        if (!all) return false;
        counts_in_order(seen, seen_counts, [](double a, double b) { return a < b; }, vals, counts);
        return true;
    }

    // The rows each marker matches, OR-ed in marker order (up to the first
    // present one with stop_at_one). A marker no row matches costs one read pass.
    void mask_markers() {
        py::list exist;
        for (size_t k = 0; k < markers_.size(); ++k) {
            const NumMarker &m = markers_[k];
            if (m.kind == NumMarker::never) continue;
            if (m.kind == NumMarker::null && !std::is_floating_point_v<W>) continue;
            auto hits = [&m](W x) -> bool {
                if constexpr (std::is_floating_point_v<W>)
                    return m.kind == NumMarker::null ? std::isnan(x) : same(x, m);
                else
                    return same(x, m);
            };
            Py_ssize_t first = 0;
            while (first < n_ && !hits(value(first))) ++first;
            if (first == n_) continue;
            exist.append(marker_objs_[k]);
            if (cum_.empty()) cum_.assign(n_, 0);
            for (Py_ssize_t i = first; i < n_; ++i) cum_[i] |= hits(value(i));
            if (c_.stop_at_one) break;
        }
        Py_ssize_t masked = 0;
        for (uint8_t b : cum_) masked += b;
        c_.exist = exist;
        c_.n_rows = n_;
        c_.n_non_missing = n_ - masked;
        if (c_.want_stats) c_.cum_mask = cum_.empty() ? no_rows_mask(n_) : py::object(bool_array(cum_));
    }

    // Calls f on the values that reach the distinct list: the unmasked rows,
    // or without markers every row but NaN (NaN rows still count as non-missing).
    template <class F>
    void for_each_kept(F &&f) const {
        if (!cum_.empty()) {
            for (Py_ssize_t i = 0; i < n_; ++i)
                if (!cum_[i]) f(value(i));
        } else if (std::is_floating_point_v<W> && !c_.have_markers) {
            for (Py_ssize_t i = 0; i < n_; ++i) {
                W x = value(i);
                if (!std::isnan(x)) f(x);
            }
        } else {
            for (Py_ssize_t i = 0; i < n_; ++i) f(value(i));
        }
    }

    // Sorted distinct values with their row counts: a dense table for
    // integers of a short span, a hash index otherwise.
    void distinct_with_counts() {
        std::vector<W> vals;
        std::vector<int64_t> counts;
        if (!dense_counts(vals, counts) && !hashed_counts(vals, counts)) return sorted_counts();
        const Py_ssize_t d = static_cast<Py_ssize_t>(vals.size());
        count_words(vals.data(), counts.data(), d);
        c_.XX = array_of<T>(vals, X_.dtype());
        c_.counts = int64_array(counts);
        c_.n_distinct = d;
    }

    void count_words(const W *vals, const int64_t *counts, Py_ssize_t d) {
        if constexpr (std::is_floating_point_v<W>) {
            // Two words only; the running type ends on "float_num" once one is met.
            Py_ssize_t whole = 0;
            int64_t whole_rows = 0, rows = 0;
            for (Py_ssize_t start = 0; start < d; start += kPollRows) {
                for (Py_ssize_t i = start, stop = std::min(d, start + kPollRows); i < stop; ++i) {
                    const bool w = integral(vals[i]);
                    whole += w;
                    whole_rows += w ? counts[i] : 0;
                    rows += counts[i];
                }
                poll_signals(kPollRows);
            }
            if (d == 0) return;
            c_.cnt[FLOAT_INT_NUM] += whole;
            c_.cnt[FLOAT_NUM] += d - whole;
            c_.wsum[FLOAT_INT_NUM] += whole_rows;
            c_.wsum[FLOAT_NUM] += rows - whole_rows;
            if (whole) c_.wtouched[FLOAT_INT_NUM] = true;
            if (whole < d) c_.wtouched[FLOAT_NUM] = true;
            if (whole < d)
                c_.running = FLOAT_NUM;
            else if (c_.running != FLOAT_NUM)
                c_.running = FLOAT_INT_NUM;
        } else {
            for (Py_ssize_t i = 0; i < d; ++i) {
                const int w = word_of<T>(vals[i]);
                c_.cnt[w] += 1;
                c_.wsum[w] += counts[i];
                c_.wtouched[w] = true;
                c_.running = w;
            }
        }
    }

    bool dense_counts(std::vector<W> &vals, std::vector<int64_t> &counts) {
        if constexpr (std::is_floating_point_v<W>) {
            return false;
        } else {
            bool any = false;
            W lo = 0, hi = 0;
            if (!contiguous_min_max(lo, hi)) {
                for_each_kept([&](W x) {
                    if (!any) lo = hi = x, any = true;
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                });
                if (!any) return true;
            }
            kept_lo_ = lo, kept_hi_ = hi;
            const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
            if (span >= kDenseSpan || span > 4 * static_cast<uint64_t>(n_) + 1024) return false;
            std::vector<uint32_t> table(span + 1, 0);
            for_each_kept([&](W x) { ++table[static_cast<uint64_t>(x) - static_cast<uint64_t>(lo)]; });
            for (uint64_t k = 0; k <= span; ++k) {
                if (!table[k]) continue;
                vals.push_back(static_cast<W>(static_cast<uint64_t>(lo) + k));
                counts.push_back(table[k]);
            }
            return true;
        }
    }

    // The least and greatest of every row of a column read in full (no
    // row masked, its items adjacent and aligned), in a loop the compiler
    // vectorises at the level in force: the one-at-a-time loop waits on its
    // own compares. False (nothing set) when the column is not such.
    bool contiguous_min_max(W &lo, W &hi) const {
        if constexpr (std::is_same_v<T, bool>) {
            return false;
        } else {
            const char *data = view_.data();
            if (!cum_.empty() || n_ == 0 || view_.stride() != static_cast<Py_ssize_t>(sizeof(T)) ||
                reinterpret_cast<uintptr_t>(data) % alignof(T) != 0)
                return false;
            T l = 0, h = 0;
            const bool done = simd::dispatch(
                []<class Lv>(Lv, const T *p, Py_ssize_t n, T *lo_out, T *hi_out) {
                    T a = p[0], b = p[0];
                    for (Py_ssize_t i = 1; i < n; ++i) {
                        a = p[i] < a ? p[i] : a;
                        b = p[i] > b ? p[i] : b;
                    }
                    *lo_out = a, *hi_out = b;
                    return true;
                },
                false, reinterpret_cast<const T *>(data), n_, &l, &h);
            if (!done) return false;
            lo = static_cast<W>(l), hi = static_cast<W>(h);
            return true;
        }
    }

    // Whether the first kept rows show that hashed_counts gives up, in a
    // fraction of its time: a bitmap of their mixes has no more bits set
    // than they have distinct keys, so more than `limit` bits, or too few
    // repeats at `sample` rows, is what the table would find. Given up (the
    // table then decides) once a block of rows sets few new bits.
    bool sample_proves_spread(size_t limit, size_t sample, size_t repeats_at_least) const {
        if (static_cast<size_t>(n_) < std::min(limit + 1, sample)) return false;
        constexpr int kLogBits = 16;
        constexpr size_t kBlock = 256;
        std::vector<uint64_t> bitmap((size_t{1} << kLogBits) / 64, 0);
        uint64_t *const words = bitmap.data();
        const hash::Mix mixer = hash::mix();
        size_t rows = 0, bits = 0, bits_before = 0;
        bool proved = false;
        kept_while([&](W x) {
            const size_t p = static_cast<size_t>(mixer(key_of(x)) >> (64 - kLogBits));
            const uint64_t bit = uint64_t{1} << (p & 63);
            bits += (words[p >> 6] & bit) == 0;
            words[p >> 6] |= bit;
            if (bits > limit) return !(proved = true);
            if (++rows == sample) return !(proved = sample - bits < repeats_at_least);
            if (rows % kBlock == 0) {
                if (bits - bits_before < kBlock / 2) return false;
                bits_before = bits;
            }
            return true;
        });
        return proved;
    }

    // Counted through the hash while the distinct values stay few; false
    // for mostly distinct values (and keys every mix of the hash piles up),
    // which are sorted and counted in runs instead.
    bool hashed_counts(std::vector<W> &vals, std::vector<int64_t> &counts) const {
        const size_t limit = std::max<size_t>(2048, static_cast<size_t>(n_) / 64);
        std::vector<W> seen;
        std::vector<int64_t> seen_counts;
        // Keys that hardly repeat among the first kept rows are many more
        // than the limit (about h^2 / 2r for r repeats among h rows): they
        // are sorted at once.
        constexpr size_t kSample = 4096;
        const size_t repeats_at_least = kSample * kSample / (4 * limit) + 1;
        if (g_spread_sample.if_taken(sample_proves_spread(limit, kSample, repeats_at_least))) return false;
        seen.reserve(std::min(limit, kSample));
        seen_counts.reserve(std::min(limit, kSample));
        size_t kept = 0;
        const bool all = hash::with_match([&]<class M>(M) {
            hash::Buckets<uint64_t> index(1024);
            return kept_while([&](W x) {
                bool added = false;
                // At the limit a new key ends the count: only looked for, so
                // that the table does not grow for a key that is not kept.
                const int32_t j = seen.size() == limit ? index.lookup().template find<M>(key_of(x))
                                                       : index.template insert<M>(key_of(x), added);
                if (j < 0) return false;
                if (++kept == kSample && kSample - seen.size() - added < repeats_at_least) return false;
                if (added) {
                    if (seen.size() == limit) return false;
                    seen.push_back(x);
                    seen_counts.push_back(1);
                } else {
                    ++seen_counts[j];
                }
                return true;
            });
        });
        if (!all) return false;
        counts_in_order(seen, seen_counts, [](W a, W b) { return less(a, b); }, vals, counts);
        return true;
    }

    // A value's bits in np.unique's order (NaN last, -0.0 as 0.0), and back.
    static uint64_t order_key(W x) {
        if constexpr (std::is_floating_point_v<W>) {
            if (std::isnan(x)) return ~uint64_t{0};
            const uint64_t b = std::bit_cast<uint64_t>(x == 0 ? 0.0 : x);
            return b >> 63 ? ~b : b | (uint64_t{1} << 63);
        } else if constexpr (std::is_signed_v<W>) {
            return static_cast<uint64_t>(x) ^ (uint64_t{1} << 63);
        } else {
            return x;
        }
    }
    static W from_order_key(uint64_t k) {
        if constexpr (std::is_floating_point_v<W>)
            return std::bit_cast<double>(k >> 63 ? k & ~(uint64_t{1} << 63) : ~k);
        else if constexpr (std::is_signed_v<W>)
            return static_cast<W>(k ^ (uint64_t{1} << 63));
        else
            return k;
    }

    // The kept values sorted (the core's ordered road over their order keys) and counted
    // in runs, into the statistics: the distinct keys written over the
    // sorted ones, so that no array of the rows' size is made twice. A zero
    // and a NaN are shown as first met, as the hash shows them.
    void sorted_counts() {
        constexpr uint64_t kSign = uint64_t{1} << 63;  // order keys as int64 that sort alike
        if constexpr (std::is_integral_v<T> && sizeof(T) == 8) return sorted_wide_counts();
        py::array buf = new_array(n_, py::dtype::of<int64_t>());
        auto *keys = static_cast<int64_t *>(buf.mutable_data());
        py::ssize_t m = 0;
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        std::optional<W> zero, nan;
        kept_while([&](W x) {
            if constexpr (std::is_floating_point_v<W>) {
                if (x == 0 && !zero) zero = x;
                if (std::isnan(x) && !nan) nan = x;
            }
            const auto key = static_cast<int64_t>(order_key(x) ^ kSign);
            lo = std::min(lo, key);
            hi = std::max(hi, key);
            keys[m++] = key;
            return true;
        });
        hash::sort_keys(keys, nullptr, static_cast<size_t>(m), lo, hi);
        const int64_t *k = keys;
        py::ssize_t d = m > 0;
        for (py::ssize_t i = 1; i < m; ++i) d += k[i] != k[i - 1];
        py::array cnt = new_array(d, py::dtype::of<int64_t>());
        int64_t *cn = static_cast<int64_t *>(cnt.mutable_data());
        std::vector<W> vals(static_cast<size_t>(d));
        for (py::ssize_t i = 0, r = 0; i < m; ++r) {
            py::ssize_t j = i + 1;
            while (j < m && k[j] == k[i]) ++j;
            const uint64_t key = static_cast<uint64_t>(k[i]) ^ kSign;
            W v = from_order_key(key);
            if constexpr (std::is_floating_point_v<W>) {
                if (key == ~uint64_t{0})
                    v = *nan;
                else if (v == 0)
                    v = *zero;
            }
            vals[static_cast<size_t>(r)] = v;
            cn[r] = j - i;
            i = j;
        }
        buf = py::array();
        count_words(vals.data(), cn, d);
        c_.XX = array_of<T>(vals, X_.dtype());
        c_.counts = cnt;
        c_.n_distinct = d;
    }

    // sorted_counts for 8-byte integers, whose order keys are their bits
    // (the sign flipped for uint64): the keys sorted in an array of the
    // column's dtype, the distinct values written over the sorted keys and
    // their counts into an array of the rows' size, both then cut to the
    // distinct count in place (pages never written are never made).
    void sorted_wide_counts() {
        constexpr uint64_t kFlip = std::is_signed_v<T> ? 0 : uint64_t{1} << 63;
        py::array buf = new_array(n_, X_.dtype());
        auto *keys = static_cast<int64_t *>(buf.mutable_data());
        py::ssize_t m = 0;
        // The least and greatest kept values, as dense_counts found them
        // (the flip keeps their order).
        const auto lo = static_cast<int64_t>(static_cast<uint64_t>(kept_lo_) ^ kFlip);
        const auto hi = static_cast<int64_t>(static_cast<uint64_t>(kept_hi_) ^ kFlip);
        if (cum_.empty() && view_.stride() == static_cast<py::ssize_t>(sizeof(T)) && !kFlip) {
            std::memcpy(keys, view_.data(), static_cast<size_t>(n_) * sizeof(T));  // every row kept
            m = n_;
        } else {
            kept_while([&](W x) {
                keys[m++] = static_cast<int64_t>(static_cast<uint64_t>(x) ^ kFlip);
                return true;
            });
        }
        // The counts go where the sort worked.
        py::array cnt = new_array(std::max<py::ssize_t>(m, 1), py::dtype::of<int64_t>());
        auto *cn = static_cast<int64_t *>(cnt.mutable_data());
        hash::sort_keys(keys, cn, static_cast<size_t>(m), lo, hi);
        int64_t *k = keys;
        py::ssize_t d = 0;
        if (m > 0) {
            // The leading keys that each differ from the one before are runs
            // of one and stay where they are: found a block at a time, a
            // vector at a time (all of a column of distinct keys).
            const py::ssize_t lead = simd::dispatch(
                []<class Lv>(Lv, const int64_t *s, py::ssize_t n) {
                    using L = typename Lv::template L<uint64_t>;
                    constexpr py::ssize_t kBlock = 64;
                    py::ssize_t i = 1;
                    for (; i + kBlock <= n; i += kBlock) {
                        typename L::M same = L::none();
                        for (py::ssize_t j = 0; j < kBlock; j += static_cast<py::ssize_t>(L::n))
                            same = L::either(same, L::eq(L::load(s + i + j), L::load(s + i + j - 1)));
                        if (L::any(same)) break;
                    }
                    return i;
                },
                py::ssize_t{1}, static_cast<const int64_t *>(k), m);
            std::fill_n(cn, lead - 1, int64_t{1});
            d = pack_runs(k, cn, m, lead);
            if constexpr (kFlip != 0)
                for (py::ssize_t r = 0; r < d; ++r) k[r] = static_cast<int64_t>(static_cast<uint64_t>(k[r]) ^ kFlip);
        }
        if (d) {
            c_.cnt[INT_NUM] += d;
            c_.wsum[INT_NUM] += m;
            c_.wtouched[INT_NUM] = true;
            c_.running = INT_NUM;
        }
        c_.XX = shrunk(buf, d);
        c_.counts = shrunk(cnt, d);
        c_.n_distinct = d;
    }

    // for_each_kept while f answers true, polling for signals by blocks;
    // false when f stopped it.
    template <class F>
    bool kept_while(F &&f) const {
        const bool any_kept = !cum_.empty();
        const bool skip_nan = std::is_floating_point_v<W> && !c_.have_markers;
        return polled_rows(0, n_, [&](Py_ssize_t start, Py_ssize_t stop) {
            for (Py_ssize_t i = start; i < stop; ++i) {
                if (any_kept) {
                    if (cum_[i]) continue;
                } else if (skip_nan) {
                    if constexpr (std::is_floating_point_v<W>)
                        if (std::isnan(value(i))) continue;
                }
                if (!f(value(i))) return false;
            }
            return true;
        });
    }

    // Without statistics only the type, the presence of values and the 50
    // smallest distinct values (for the date-time test) are needed.
    void head_and_types() {
        std::vector<W> head;
        head.reserve(kHead + 1);
        bool seen_int = false, seen_frac = false, kept = false;
        // A value met before changes nothing (head.back() only ever falls), so a
        // small table of recent values spares most searches on repetitive columns.
        constexpr size_t kRecent = 256;
        const hash::Mix recent_mix = hash::mix();
        uint64_t recent[kRecent];
        bool recent_set[kRecent] = {};
        // Most rows end at the first test; the rest is kept out of the loop.
        const auto offer = [&](W x) __attribute__((noinline)) {
            const uint64_t bits = std::bit_cast<uint64_t>(
                static_cast<std::conditional_t<std::is_floating_point_v<W>, double, uint64_t>>(x));
            const size_t slot = static_cast<size_t>(recent_mix(bits) >> 56);  // kRecent slots
            if (recent_set[slot] && recent[slot] == bits) return;
            recent[slot] = bits;
            recent_set[slot] = true;
            auto it = std::lower_bound(head.begin(), head.end(), x, [](W a, W b) { return less(a, b); });
            if (it != head.end() && !less(x, *it)) return;  // already there
            head.insert(it, x);
            if (static_cast<Py_ssize_t>(head.size()) > kHead) head.pop_back();
        };
        for_each_kept([&](W x) {
            kept = true;
            if constexpr (std::is_floating_point_v<W>) {
                if (!(seen_int && seen_frac)) (integral(x) ? seen_int : seen_frac) = true;
            }
            if (static_cast<Py_ssize_t>(head.size()) == kHead && !less(x, head.back())) return;
            offer(x);
        });
        if (kept) {
            if constexpr (std::is_same_v<T, bool>) {
                c_.cnt[BOOLEAN] = 1;
                c_.running = BOOLEAN;
            } else if constexpr (std::is_floating_point_v<W>) {
                if (seen_int) c_.cnt[FLOAT_INT_NUM] = 1;
                if (seen_frac) c_.cnt[FLOAT_NUM] = 1;
                c_.running = seen_frac ? FLOAT_NUM : FLOAT_INT_NUM;
            } else {
                c_.cnt[INT_NUM] = 1;
                c_.running = INT_NUM;
            }
        }
        c_.head = array_of<T>(head, X_.dtype());
        c_.n_distinct = kept ? 1 : 0;  // only its being non-zero is read
    }

    Call &c_;
    const py::array &X_;
    np::View1D<T> view_;
    const Py_ssize_t n_;
    std::vector<NumMarker> markers_;
    std::vector<py::object> marker_objs_;
    std::vector<uint8_t> cum_;  // empty while no marker matched a row
    W kept_lo_{}, kept_hi_{};  // the least and greatest kept values (integers, from dense_counts)
};

// Every numeric kind but float32, which takes the generic road.
using Kinds = np::Types<bool, double, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;

template <class F>
bool dispatch_numeric(const py::array &X, F &&f) {
    return np::dispatch<Kinds>(X, [&]<class T>(std::type_identity<T>) { return f(T{}); }).value_or(false);
}

}  // namespace

bool numeric_column(Call &c, const py::array &X) {
    if (X.shape(0) >= kMaxRows) return false;
    // Ctrl-C stops the counts (the GIL kept); a handler that moved X fails them.
    const np::Unmoved unmoved(X, "numpy_whatis");
    SignalPoll poll([&] { unmoved.check(); });
    return dispatch_numeric(X, [&](auto tag) { return NumericColumn<decltype(tag)>(c, X).run(); });
}

bool scan_numeric(Call &c, const py::array &XX, const np::View1D<int64_t> &counts) {
    return dispatch_numeric(XX, [&](auto tag) {
        using T = decltype(tag);
        np::View1D<T> v(XX);
        for (Py_ssize_t i = 0; i < v.size(); ++i) {
            const int w = word_of<T>(static_cast<Wide<T>>(v[i]));
            c.cnt[w] += 1;
            c.wsum[w] += counts[i];
            c.wtouched[w] = true;
            c.found = w;
            if (!(w == FLOAT_INT_NUM && c.running == FLOAT_NUM)) c.running = w;
        }
        return true;
    });
}

}  // namespace kx::drimosa::whatis
