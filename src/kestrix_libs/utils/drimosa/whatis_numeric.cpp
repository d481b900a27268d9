// Type inference on bool, integer and float64 columns: the marker mask, the
// distinct values and their types in native passes over the buffer. The
// class and its counts by topic: whatis_numeric.hpp, whatis_counts.hpp,
// whatis_sorted_counts.hpp.
#include "whatis_counts.hpp"
#include "whatis_numeric.hpp"
#include "whatis_sorted_counts.hpp"

namespace kx::drimosa::whatis {

namespace {

// Markers present, masked rows and the words of the kept rows in one pass.
template <class T>
inline bool NumericColumn<T>::sweep(const Tests &t) {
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
template <class T>
inline bool NumericColumn<T>::float_distinct(const Tests &t) {
    py::array mask = new_array(n_, py::dtype::of<bool>());
    py::array buf = new_array(n_, X_.dtype());
    double *out = static_cast<double *>(buf.mutable_data());
    const FirstPass s = first_pass(t, static_cast<uint8_t *>(mask.mutable_data()), out);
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
    sort_kept_floats(buf, out, m);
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

// The first pass of float_distinct: the marker mask into `mask`, the kept
// values gathered to the front of `out`, NaN and zero kept apart.
template <class T>
inline FirstPass NumericColumn<T>::first_pass(const Tests &t, uint8_t *mask, double *out) {
    const FirstPassArgs args{t.targets, t.nt, t.has_null, c_.have_markers && !t.has_null, mask, out};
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
    return s;
}

// The kept values out[0, m) of float_distinct sorted in place.
// Over 1024 distinct: numpy's vector sort pays. Past 4x the keys it
// sorts between two polls for Ctrl-C (where splitting pays too), sorted instead as order keys in
// place by the core's ordered road on numpy's sort, a bounded share at
// a time (numpy's sort of the whole buffer polls at no point). A zero
// becomes +0.0 on the way, the zero met first being written below.
template <class T>
inline void NumericColumn<T>::sort_kept_floats(py::array &buf, double *out, Py_ssize_t m) {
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
}

// The rows each marker matches, OR-ed in marker order (up to the first
// present one with stop_at_one). A marker no row matches costs one read pass.
template <class T>
inline void NumericColumn<T>::mask_markers() {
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

// Without statistics only the type, the presence of values and the 50
// smallest distinct values (for the date-time test) are needed.
template <class T>
inline void NumericColumn<T>::head_and_types() {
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
