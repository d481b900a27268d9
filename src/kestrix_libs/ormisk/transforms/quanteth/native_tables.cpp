// Frequency and group-by tables of plain numeric arrays, and their row
// lookups, computed natively. They give the very series pandas' group-by and
// label lookup give: keys sorted with the first spelling of a key kept (0.0
// or -0.0), the same summation, update and selection order in each statistic
// (so the same bits), missing keys dropped. Any other input, or a lookup that
// misses, goes the pandas way, which also words the errors.
#include <memory>
#include <utility>
#include <variant>

#include "kx/objects.hpp"
#include "native_tables.hpp"

namespace kx::quanteth {

namespace tables {

// The rows of the last table fitted through the hash, each as its key's
// number in first-seen order, and per number the key's position in the
// table: fit then transform on the same rows reuse them instead of hashing
// every key again. The lookup takes a position only where the table's key
// there is the row's own, in a table whose keys ascend (so each is there once).
struct FittedPositions {
    std::vector<int32_t> code, position;
};
using FittedRows = LastFit<FittedPositions>;

template <class K>
void keep_fitted_rows(py::handle table, Groups<K> &&g) {
    const auto n = static_cast<Ssize>(g.code.size());
    FittedPositions p{std::move(g.code), std::vector<int32_t>(g.order.size())};
    for (size_t r = 0; r < g.order.size(); ++r) p.position[g.order[r]] = static_cast<int32_t>(r);
    FittedRows::keep(table, n, std::move(p));
}

// on_hit(i, p) for each row, as find_positions would call it, p the kept
// position of the row's key; false (stopping) at the first row whose key is
// not the table's key there, or when the table's keys do not strictly ascend.
// on_hit by value: the loop keeps its state in registers across its stores.
template <class K, class S, class OnHit>
bool follow_positions(Column<K, S> table, Ssize t, Column<K, S> rows, Ssize n, const FittedPositions &kept,
                      OnHit on_hit) {
    for (Ssize j = 0; j < t; ++j)
        if (missing(table[j]) || (j > 0 && !(table[j - 1] < table[j]))) return false;
    const int32_t *code = kept.code.data(), *position = kept.position.data();
    const auto numbers = static_cast<uint32_t>(kept.position.size());
    for (Ssize start = 0; start < n; start += kPollRows) {
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            auto c = static_cast<uint32_t>(code[i]);  // a missing key's -1 is out of range too
            if (c >= numbers) return false;
            int32_t p = position[c];
            if (p >= t || key_bits<S>(table[p]) != key_bits<S>(rows[i])) return false;
            on_hit(i, p);
        }
        poll_signals(kPollRows);
    }
    return true;
}


// Rows [from, to) of lookup_by_slot's loop over a contiguous column of
// 8-byte keys with 8-byte values, a vector of rows at a time: each row's
// slot computed in lanes as the scalar loop computes it (a double clamped
// into the span, NaN to its first slot; an integer's offset capped at the
// last slot), its key and value gathered from the copies laid out by slot,
// and the key compared with the row's. Returns the first row left to the
// scalar loop; `bad` is set where a row's key was not its slot's. The span
// is at most 2^31 slots wide (an AVX2 double converts to 32 bits).
// With `consecutive`, slot j's key is lo + j: it is computed in lanes, not
// gathered (a gather is most of a lane's cost), a double's zero taken as
// the table spells it (`zero`).
template <class K, class Lv>
Ssize gather_rows(Lv, const char *rows, Ssize from, Ssize to, const void *slot_keys, const uint64_t *slot_values,
                  int64_t lo, uint64_t width, bool consecutive, double zero, char *kout, char *vout, bool *bad) {
    using U = typename Lv::template L<uint64_t>;
    constexpr auto n = static_cast<Ssize>(U::n);
    Ssize i = from;
    if constexpr (std::is_same_v<K, double>) {
        using D = typename Lv::template L<double>;
        const auto first = D::bcast(static_cast<double>(lo));
        const auto last = D::bcast(static_cast<double>(lo) + static_cast<double>(width - 1));
        const auto *keys = static_cast<const double *>(slot_keys);
        constexpr unsigned all = (1u << n) - 1;
        unsigned same = all;
        if (consecutive && !std::signbit(zero)) {
            // A row's key is the table's where its slot's is: the slot taken
            // from v - lo, exact for a key of the span, capped at the last
            // slot and checked once at the end (`most`); a fraction, NaN or
            // a key beyond the conversion flags MXCSR, which the caller reads
            // (a rounded difference flags it too). v + 0.0 is v with a zero
            // as +0.0, the table's.
            auto most = D::no_slots();
            const auto zeros = D::bcast(0.0);
            for (; i + n <= to; i += n) {
                const auto v = D::load(reinterpret_cast<const double *>(rows) + i);
                const auto slot = D::capped_slots(D::sub(v, first), width, most);
                D::store(reinterpret_cast<double *>(kout) + i, D::add(v, zeros));
                U::store(vout + i * 8, D::gather_at(slot_values, slot));
            }
            *bad |= D::highest(most) >= width;
        } else if (consecutive) {
            // The clamped key truncated is lo + slot, exactly, within 2^52.
            const auto zeros = D::bcast(0.0), table_zero = D::bcast(zero);
            for (; i + n <= to; i += n) {
                const auto v = D::load(reinterpret_cast<const double *>(rows) + i);
                const auto in = D::clamp(v, first, last);
                const auto slot = D::to_whole(D::sub(in, first));
                auto key = D::trunc(in);
                key = D::blend(D::eq(key, zeros), key, table_zero);
                same &= D::bits(D::eq(key, v));
                D::store(reinterpret_cast<double *>(kout) + i, key);
                U::store(vout + i * 8, U::gather(slot_values, slot));
            }
        } else {
            for (; i + n <= to; i += n) {
                const auto v = D::load(reinterpret_cast<const double *>(rows) + i);
                const auto slot = D::to_whole(D::sub(D::clamp(v, first, last), first));
                const auto key = D::gather(keys, slot);
                same &= D::bits(D::eq(key, v));
                D::store(reinterpret_cast<double *>(kout) + i, key);
                U::store(vout + i * 8, U::gather(slot_values, slot));
            }
        }
        *bad |= same != all;
    } else {
        const auto base = U::bcast(static_cast<uint64_t>(lo)), top = U::bcast(width - 1);
        const auto *keys = static_cast<const uint64_t *>(slot_keys);
        auto diff = U::zero();
        for (; i + n <= to; i += n) {
            const auto v = U::load(rows + i * 8);
            const auto slot = U::min_unsigned(U::sub(v, base), top);
            const auto key = consecutive ? U::add(slot, base) : U::gather(keys, slot);
            diff = U::bit_or(diff, U::bit_xor(key, v));
            U::store(kout + i * 8, key);
            U::store(vout + i * 8, U::gather(slot_values, slot));
        }
        *bad |= !U::all_zero(diff);
    }
    return i;
}

// Whether keys[0..t) are whole numbers each one more than the one before
// (a double's within 2^52, where each step of one is exact).
template <class K>
bool consecutive(const K *keys, Ssize t) {
    const K first = keys[0];
    if constexpr (std::is_same_v<K, double>) {
        if (!(std::fabs(first) <= kWholeLimit - static_cast<double>(t)) || std::trunc(first) != first) return false;
    } else if (static_cast<uint64_t>(t - 1) >
               static_cast<uint64_t>(std::numeric_limits<K>::max()) - static_cast<uint64_t>(first)) {
        return false;  // the last key would wrap
    }
    auto steps = [](const K *k, Ssize t) {
        bool all = true;
        if constexpr (std::is_same_v<K, double>) {
            for (Ssize j = 1; j < t; ++j) all &= k[j] - k[j - 1] == 1.0;
        } else {
            for (Ssize j = 1; j < t; ++j) all &= static_cast<uint64_t>(k[j]) - static_cast<uint64_t>(k[j - 1]) == 1;
        }
        return all;
    };
    // In lanes: each key against the one before it, a vector at a time.
    auto run = [steps]<class Lv>(Lv, const K *k, Ssize t) {
        using U = typename Lv::template L<uint64_t>;
        constexpr auto n = static_cast<Ssize>(U::n);
        Ssize j = 1;
        if constexpr (std::is_same_v<K, double>) {
            using D = typename Lv::template L<double>;
            const auto one = D::bcast(1.0);
            unsigned same = (1u << n) - 1;
            for (; j + n <= t; j += n) same &= D::bits(D::eq(D::sub(D::load(k + j), D::load(k + j - 1)), one));
            if (same != (1u << n) - 1) return false;
        } else {
            const auto one = U::bcast(1);
            auto diff = U::zero();
            for (; j + n <= t; j += n)
                diff = U::bit_or(diff, U::bit_xor(U::sub(U::load(k + j), U::load(k + j - 1)), one));
            if (!U::all_zero(diff)) return false;
        }
        return steps(k + j - 1, t - j + 1);
    };
    if (auto all = simd::dispatch(run, std::optional<bool>{}, keys, t)) return *all;
    return steps(keys, t);
}

// The copies of a table's keys and values laid out by slot that
// lookup_by_slot reads: a slot no key of the table holds keeps a key no row
// of that slot has (NaN; an integer's complement). A table of consecutive
// keys is that layout already, and is read in place.
template <class S>
struct SlotLayout {
    std::vector<S> keys;
    std::vector<char> vals;
    const S *kp = nullptr;
    const char *vp = nullptr;
    int64_t lo = 0;
    uint64_t width = 0;
    bool by_position = false;  // the table's keys are lo, lo + 1, ...
    double zero = 0.0;         // and its zero, as it spells it
};

// Lays out `l` from the table: nullopt when its keys are not whole numbers
// of a short span, false when it holds a missing or repeated key.
template <class K, class S, size_t VS>
std::optional<bool> lay_out_by_slot(SlotLayout<S> &l, Column<K, S> table, const char *values, Ssize vstride, Ssize t) {
    if constexpr (sizeof(S) == 8 && VS == 8) {
        // Keys lo, lo + 1, ..., each slot's own: the table is its own layout
        // (whatever another thread writes there, a row's slot stays inside it).
        if (table.stride == 8 && vstride == 8 && consecutive(reinterpret_cast<const K *>(table.data), t)) {
            l.kp = reinterpret_cast<const S *>(table.data);
            l.vp = values;
            l.lo = static_cast<int64_t>(table[0]);
            l.width = static_cast<uint64_t>(t);
            l.by_position = true;
            if constexpr (std::is_same_v<K, double>)
                if (l.lo <= 0 && static_cast<uint64_t>(-l.lo) < l.width) l.zero = table[-l.lo];
            return true;
        }
    }
    for (Ssize j = 0; j < t; ++j)
        if (missing(table[j])) return false;
    const Span s = span_of(table, t, std::max<uint64_t>(4096, 8 * static_cast<uint64_t>(t)));
    if (!s.ok) return std::nullopt;
    l.width = s.width;
    l.lo = s.lo;
    l.keys.resize(l.width);
    l.vals.resize(l.width * VS);
    std::vector<char> taken(l.width);
    for (uint64_t slot = 0; slot < l.width; ++slot) {
        if constexpr (std::is_floating_point_v<S>)
            l.keys[slot] = std::numeric_limits<S>::quiet_NaN();
        else
            l.keys[slot] = static_cast<S>(~(static_cast<uint64_t>(s.lo) + slot));
    }
    // The table's keys are read again after their span: one outside it now
    // (another thread wrote them) is not found.
    for (Ssize j = 0; j < t; ++j) {
        const uint64_t slot = slot_in(table[j], s);
        if (slot == l.width || taken[slot]) return false;
        taken[slot] = 1;
        l.keys[slot] = np::load<S>(table.data + j * table.stride);
        std::memcpy(l.vals.data() + slot * VS, values + j * vstride, VS);
    }
    l.kp = l.keys.data();
    l.vp = l.vals.data();
    return true;
}

// A lookup through the direct index that writes each row's key and value
// from copies of the table's laid out by slot (SlotLayout): no position
// between, and no branch a row. A row's key is compared with its slot's,
// which also tells a key outside the span (clamped into it) or one that is
// not whole; `bad` is read after each block. nullopt when the table's keys
// are not whole numbers of a short span (find_positions then decides); false
// when the table holds a missing or repeated key or a row's key is not in it.
template <class K, class S, size_t VS>
std::optional<bool> lookup_by_slot(Column<K, S> table, const char *values, Ssize vstride, Ssize t, Column<K, S> rows,
                                   Ssize n, char *kout, char *vout) {
    if (t == 0) return std::nullopt;
    SlotLayout<S> l;
    if (auto laid = lay_out_by_slot<K, S, VS>(l, table, values, vstride, t); !laid || !*laid) return laid;
    const S *kp = l.kp;
    const char *vp = l.vp;
    const int64_t lo = l.lo;
    const uint64_t width = l.width;
    const bool by_position = l.by_position;
    const double zero = l.zero;
    const auto first = static_cast<double>(lo), last = static_cast<double>(lo) + static_cast<double>(width - 1);
    constexpr bool kLanes = sizeof(S) == 8 && VS == 8;
    const bool lanes = kLanes && rows.stride == 8 && width <= (uint64_t{1} << 31);
    return polled_rows(0, n, [&](Ssize start, Ssize stop) __attribute__((always_inline)) {
#if KX_X86
        // The lanes of a table of consecutive double keys read MXCSR's flags.
        const simd::ConversionFlags flags(std::is_same_v<K, double> && lanes && by_position);
#endif
        bool bad = false;
        Ssize i = start;
        if constexpr (kLanes)
            if (lanes)
                i = simd::dispatch([]<class Lv>(Lv lv, auto... a) { return gather_rows<K>(lv, a...); }, start,
                                   rows.data, start, stop, static_cast<const void *>(kp),
                                   reinterpret_cast<const uint64_t *>(vp), lo, width, by_position, zero, kout, vout,
                                   &bad);
        for (; i < stop; ++i) {
            const K v = rows[i];
            uint64_t slot;
            if constexpr (std::is_same_v<K, double>) {
                const double in = v > first ? v : first;  // NaN to the first slot
                slot = static_cast<uint64_t>(static_cast<int64_t>(in < last ? in : last) - lo);
            } else {
                slot = std::min(static_cast<uint64_t>(v) - static_cast<uint64_t>(lo), width - 1);
            }
            const S key = kp[slot];
            bad |= !(static_cast<K>(key) == v);
            std::memcpy(kout + i * sizeof(S), &key, sizeof(S));
            std::memcpy(vout + i * VS, vp + slot * VS, VS);
        }
#if KX_X86
        if (flags.raised()) return false;
#endif
        return !bad;
    });
}


// Columns of wide rows (a column slice of a wider matrix) read together in
// one pass into contiguous buffers: the grouping reads each column several
// times, and each read of such a row costs a cache line of its own.
// numpy's allocator: large buffers come as huge pages, with fewer faults.
template <class S>
struct InputColumns {
    const char *keys, *values;
    Ssize stride;
    py::array_t<S> packed_keys, packed_values;  // the buffers, when packed
};

template <class S>
InputColumns<S> input_columns(const py::array &a, bool with_values, const ReadInPlace &x_kept) {
    Ssize n = a.shape(0), rs = a.strides(0), cs = a.strides(1);
    const char *base = static_cast<const char *>(a.data());
    InputColumns<S> in{base, base + cs, rs, {}, {}};
    if (std::abs(rs) <= static_cast<Ssize>(4 * sizeof(S))) return in;
    in.packed_keys = py::array_t<S>(n);
    in.packed_values = py::array_t<S>(with_values ? n : 0);
    S *kp = in.packed_keys.mutable_data(), *vp = in.packed_values.mutable_data();
    {
        SignalWatch unlocked([&] { x_kept(); });
        polled_rows(0, n, [&](Ssize start, Ssize stop) {
            for (Ssize i = start; i < stop; ++i) kp[i] = np::load<S>(base + i * rs);
            if (with_values)
                for (Ssize i = start; i < stop; ++i) vp[i] = np::load<S>(base + i * rs + cs);
        });
    }
    in.keys = reinterpret_cast<const char *>(kp);
    in.values = reinterpret_cast<const char *>(vp);
    in.stride = sizeof(S);
    return in;
}

// v as an array of the given dtype, element type S (a bool as its byte).
template <class S, class T>
py::array as_dtype(const std::vector<T> &v, const py::dtype &dt) {
    py::array out(dt, std::vector<Ssize>{static_cast<Ssize>(v.size())});
    auto *p = static_cast<S *>(out.mutable_data());
    for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<S>(v[i]);
    return out;
}

// A statistic of float32 values computed in float64 (std, median) comes back
// as float32 when every result rounds to within 5e-4 of itself (or to the
// same infinity or NaN), and stays float64 otherwise, as the group-by's
// downcast decides.
py::array downcast_to_float32(const std::vector<double> &v) {
    for (double d : v) {
        auto x = static_cast<double>(static_cast<float>(d));
        bool close = std::isfinite(x) && std::isfinite(d) ? std::fabs(x - d) <= 5e-4 : (x == d || (x != x && d != d));
        if (!close) return to_array(v);
    }
    return as_dtype<float>(v, py::dtype::of<float>());
}

// The float64 results of a statistic in the dtype the group-by gives them.
template <class S>
py::array float_results(const std::vector<double> &v) {
    if constexpr (std::is_same_v<S, float>) return downcast_to_float32(v);
    return to_array(v);
}

// Per key in ascending order (g), the count or statistic of the values, in
// the dtype the group-by gives it; nothing when the hash gave up on the keys.
template <class K, class S>
std::optional<py::array> stat_values(Column<K, S> keys, const char *vdata, Ssize stride, Ssize n, NativeStat stat, Groups<K> &g,
                      const py::dtype &dt, const ReadInPlace &x_kept) {
    using Floats = std::conditional_t<std::is_same_v<S, float>, float, double>;
    Column<double, S> values{vdata, stride};
    std::vector<double> stats;
    switch (stat) {
        case NativeStat::count: {
            std::vector<int64_t> counts;
            {
                SignalWatch unlocked([&] { x_kept(); });
                g = group_rows<K, false>(keys, n);
                counts.resize(g.order.size());
                for (size_t r = 0; r < g.order.size(); ++r) counts[r] = g.rows[g.order[r]];
            }
            if (g.overrun) return std::nullopt;
            return to_array(counts);
        }
        case NativeStat::mean: {
            std::vector<Floats> means;
            {
                SignalWatch unlocked([&] { x_kept(); });
                means = cell_stats<MeanCellT<Floats>>(keys, Column<Floats, S>{vdata, stride}, n, g);
            }
            if (g.overrun) return std::nullopt;
            return to_array(means);
        }
        case NativeStat::min:
        case NativeStat::max: {
            std::vector<K> best;
            {
                SignalWatch unlocked([&] { x_kept(); });
                Column<K, S> own{vdata, stride};
                best = stat == NativeStat::min ? cell_stats<ExtremeCell<K, false>>(keys, own, n, g)
                                               : cell_stats<ExtremeCell<K, true>>(keys, own, n, g);
            }
            if (g.overrun) return std::nullopt;
            return as_dtype<S>(best, dt);
        }
        case NativeStat::std: {
            SignalWatch unlocked([&] { x_kept(); });
            stats = cell_stats<StdCell>(keys, values, n, g);
            break;
        }
        case NativeStat::median: {
            SignalWatch unlocked([&] { x_kept(); });
            g = group_rows<K, true>(keys, n);
            // Integer values are never missing: the groups' row counts are their value counts.
            if (!g.overrun)
                stats = medians(g.code, values, g.rows.size(), g.order, std::is_integral_v<S> ? &g.rows : nullptr);
            break;
        }
    }
    if (g.overrun) return std::nullopt;
    return float_results<S>(stats);
}

template <class K, class S>
py::object table_of(const py::array &a, NativeStat stat) {
    const ReadInPlace x_kept({a}, "quanteth fit");
    InputColumns<S> in = input_columns<S>(a, stat != NativeStat::count, x_kept);
    Groups<K> g;
    auto values =
        stat_values(Column<K, S>{in.keys, in.stride}, in.values, in.stride, a.shape(0), stat, g, a.dtype(), x_kept);
    if (!values) return {};
    py::object name = py::int_(stat == NativeStat::count ? 0 : 1);
    py::object table = make_series(*values, as_dtype<S>(g.keys, a.dtype()), py::int_(0), name);
    if (g.hashed) keep_fitted_rows(table, std::move(g));
    return table;
}

// f(std::integral_constant<size_t, size>) for an item size of 1, 2, 4 or 8.
template <class F>
void with_item_size(Ssize size, F &&f) {
    switch (size) {
        case 1: return f(std::integral_constant<size_t, 1>{});
        case 2: return f(std::integral_constant<size_t, 2>{});
        case 4: return f(std::integral_constant<size_t, 4>{});
        default: return f(std::integral_constant<size_t, 8>{});
    }
}

// The hashes of the last few tables looked up through the hash, for the
// next lookups in the same table (a fitted table serves many transforms, and
// hashing its keys costs as much as looking up as many rows): each held
// while its keys array lives, and taken only while the array still holds the
// same memory, length, stride and dtype. A hint only: each row's key is
// checked against the table's key at the position found, so keys written in
// place since send the call pandas' way rather than answering from the old.
using KeptIds = std::variant<std::monostate, std::shared_ptr<const KeyBuckets<uint32_t>>,
                             std::shared_ptr<const KeyBuckets<uint64_t>>>;

class KeptHashes {
 public:
    static KeptIds find(const py::array &keys) {
        auto &all = now();
        for (size_t k = 0; k < all.size(); ++k) {
            if (!all[k].same(keys)) continue;
            std::rotate(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k),
                        all.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            return all.front().ids;
        }
        return {};
    }
    static void keep(const py::array &keys, KeptIds ids) {
        static auto *forget = new py::cpp_function([](py::handle ref) {
            std::erase_if(now(), [&](const Entry &e) { return e.ref.is(ref); });
        });
        auto &all = now();
        std::erase_if(all, [&](const Entry &e) { return e.ref().is(keys); });
        all.insert(all.begin(), Entry{py::weakref(keys, *forget), keys.data(), keys.shape(0), keys.strides(0),
                                      np::elem(keys), std::move(ids)});
        if (all.size() > kTables) all.pop_back();
    }

 private:
    static constexpr size_t kTables = 4;
    struct Entry {
        py::object ref;  // a weak reference to the keys array
        const void *data;
        Ssize t, stride;
        np::Elem elem;
        KeptIds ids;
        bool same(const py::array &keys) const {
            return data == keys.data() && t == keys.shape(0) && stride == keys.strides(0) &&
                   elem == np::elem(keys) && ref().is(keys);
        }
    };
    static std::vector<Entry> &now() {
        static auto *all = new std::vector<Entry>;  // never destroyed: no Python calls at exit
        return *all;
    }
};

// A lookup through the hash of a table beyond the first cache levels: every
// row's position first, then its key and value (write), those of a row some
// way ahead asked for early (one row's misses no longer wait on the next
// row's search). The search is then compiled once per key type, not once per
// value size too. The table's hash is taken from `kept`, its rows then
// checked against the keys there now, or left in `built` for the next lookups.
template <class K, class S, class Write>
bool lookup_through_hash(Column<K, S> keys, Ssize t, Column<K, S> rows, Ssize n, const KeptIds &kept,
                         KeptIds &built, Write write, const char *vbase, Ssize vstride) {
    using Ids = std::shared_ptr<const KeyBuckets<KeyBits<S>>>;
    Ids ids;
    const Ids *held = std::get_if<Ids>(&kept);
    if (held) {
        ids = *held;
    } else {
        bool any_missing = false;
        for (Ssize j = 0; j < t; ++j) any_missing |= missing(keys[j]);
        if (any_missing || !(ids = hashed_keys(keys, t))) return false;
        built = ids;
    }
    std::vector<int32_t> pos(static_cast<size_t>(n));
    int32_t *at = pos.data();
    AtRow at_row{at};
    if (!find_in(*ids, rows, n, at_row)) return false;
    for (Ssize start = 0; start < n; start += kPollRows) {
        bool same = true;
        for (Ssize i = start, stop = std::min(n, start + kPollRows); i < stop; ++i) {
            if (i + kProbeAhead < n) {
                __builtin_prefetch(keys.data + at[i + kProbeAhead] * keys.stride);
                __builtin_prefetch(vbase + at[i + kProbeAhead] * vstride);
            }
            // The table's key there is still the row's (a kept hash is of the keys then).
            if (held) same &= key_bits<S>(keys[at[i]]) == key_bits<S>(rows[i]);
            write(i, at[i]);
        }
        if (!same) return false;
        poll_signals(kPollRows);
    }
    return true;
}

}  // namespace tables

Road g_fitted_road("fitted positions");

std::optional<py::object> native_table(py::handle X, NativeStat stat) {
    using namespace tables;
    if (!pandas_bound()) return std::nullopt;
    const Ssize min_cols = stat == NativeStat::count ? 1 : 2;
    if (auto texts = text_matrix(X, min_cols)) return text_table(*texts, stat);
    auto a = plain_matrix(X, min_cols);
    if (!a) return std::nullopt;
    // The group-by downcasts the float64 std or median of float32 columns
    // for all value columns at once: beyond the first, pandas' way decides.
    bool one_block_cast = stat == NativeStat::std || stat == NativeStat::median;
    if (one_block_cast && np::elem(*a) == np::Elem::f4 && a->shape(1) > 2) return std::nullopt;
    py::object out;
    with_key_type(np::elem(*a), [&]<class K, class S>(std::type_identity<K>, std::type_identity<S>) {
        out = table_of<K, S>(*a, stat);
    });
    if (!out) return std::nullopt;
    return out;
}

std::optional<py::object> native_lookup(py::handle table, py::handle X) {
    using namespace tables;
    if (!table || !pandas_bound()) return std::nullopt;
    if (auto texts = text_matrix(X, 1)) return text_lookup(table, *texts);
    auto a = plain_matrix(X, 1);
    if (!a) return std::nullopt;
    np::Elem ke = np::elem(*a);
    auto plain = plain_table(table, ke);
    if (!plain || (ke == np::Elem::b1 && !plain_bools(plain->keys))) return std::nullopt;
    py::array &table_keys = plain->keys, &table_values = plain->values;
    Ssize n = a->shape(0), t = table_keys.shape(0);

    py::array out_keys(table_keys.dtype(), std::vector<Ssize>{n});
    py::array out_values(table_values.dtype(), std::vector<Ssize>{n});
    const char *kbase = static_cast<const char *>(table_keys.data());
    const char *vbase = static_cast<const char *>(table_values.data());
    const char *rbase = static_cast<const char *>(a->data());
    char *kout = static_cast<char *>(out_keys.mutable_data());
    char *vout = static_cast<char *>(out_values.mutable_data());
    Ssize kstride = table_keys.strides(0), vstride = table_values.strides(0), rstride = a->strides(0);
    bool found = false, followed = false;
    const Ssize value_size = table_values.itemsize();  // read under the GIL: it touches the dtype object
    auto hint = FittedRows::take(table, n);
    KeptIds kept = KeptHashes::find(table_keys), built;
    const ReadInPlace read_kept({*a, table_keys, table_values}, "quanteth transform");
    {
        SignalWatch unlocked([&] { read_kept(); });
        // Off the hash, the row's key and value written as each is found: one
        // pass, no positions kept.
        with_key_type(ke, [&]<class K, class S>(std::type_identity<K>, std::type_identity<S>) {
            with_item_size(value_size, [&]<size_t VS>(std::integral_constant<size_t, VS>) {
                // By value: the loop keeps them in registers, not read again after each store.
                // The key written is the table's, not the row's read again: another
                // thread may have written the row since it was matched.
                auto write = [kout, kbase, kstride, vout, vbase, vstride](Ssize i, int32_t p) {
                    std::memcpy(kout + i * sizeof(S), kbase + p * kstride, sizeof(S));
                    std::memcpy(vout + i * VS, vbase + p * vstride, VS);
                };
                Column<K, S> keys{kbase, kstride}, rows{rbase, rstride};
                followed = hint && follow_positions(keys, t, rows, n, *hint, write);
                if (followed) {
                    found = true;
                } else if (auto direct = lookup_by_slot<K, S, VS>(keys, vbase, vstride, t, rows, n, kout, vout)) {
                    found = *direct;
                } else {
                    // A table beyond the first cache levels: its keys' hash kept
                    // for the next lookups, and never tried as a span.
                    // A smaller one: each row's key and value written as it is found.
                    const bool large = t * static_cast<Ssize>(std::max(sizeof(S), VS)) > (Ssize{64} << 10);
                    found = large ? lookup_through_hash(keys, t, rows, n, kept, built, write, vbase, vstride)
                                  : find_positions(keys, t, rows, n, write);
                }
            });
        });
    }
    if (!std::holds_alternative<std::monostate>(built)) KeptHashes::keep(table_keys, std::move(built));
    if (!found) return std::nullopt;
    if (followed) g_fitted_road.taken();
    return make_series(out_values, out_keys, table.attr("index"_id).attr("name"_id), table.attr("name"_id));
}

}  // namespace kx::quanteth
