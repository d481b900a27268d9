#include "kx/hash.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace kx::hash {

namespace {

// A decimal integer of 64 bits, digits only: "042" is 42, and " 42", "1e3"
// or "0x2a" are no seed (a warning at import says so).
bool read_seed(const char *s, uint64_t &v) {
    if (!s || !*s) return false;
    v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*s - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    return true;
}

// KX_HASH_SEED when it holds one, else a fresh draw of the system's random
// device.
uint64_t seed() {
    if (uint64_t v; read_seed(std::getenv("KX_HASH_SEED"), v)) return v;
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

struct Draw {
    Round rounds[kRounds];
    Draw() {
        uint64_t s = seed();
        auto next = [&s] {  // splitmix64: well-mixed words from one seed
            uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        };
        for (Round &r : rounds) {
            r.mix.mul = next() | 1;
            r.mix.add = next();
            for (uint64_t &k : r.text) k = next();
        }
    }
};

Road g_remix_road("hash remix"), g_overrun_road("hash overrun");

}  // namespace

// A table may be built without the GIL: the counts are bumped under a lock
// of their own.
static std::mutex g_note_lock;

const char *unreadable_seed() {
    const char *s = std::getenv("KX_HASH_SEED");
    uint64_t v;
    return s && *s && !read_seed(s, v) ? s : nullptr;
}

void note_remix() {
    std::lock_guard<std::mutex> held(g_note_lock);
    g_remix_road.taken();
}
void note_overrun() {
    std::lock_guard<std::mutex> held(g_note_lock);
    g_overrun_road.taken();
}

namespace {

// Keys a part of the split road holds on average: a part and its copy stay
// in the second cache level while its digits are sorted.
constexpr int kPartBits = 15;

// The keys k[0..m) sorted by the low `width` bits of their distance from
// lo (the bits above the same in every key), into whichever of k and o
// ends up holding them (returned).
int64_t *radix_keys(int64_t *k, int64_t *o, size_t m, uint64_t lo, int width, std::vector<size_t> &count) {
    return sort_by_digits<kDigitBits, AllRows>(
        k, o, m, width, [lo](int64_t x) { return static_cast<uint64_t>(x) - lo; }, count);
}

// numpy's sort of keys[0..m) in place (the GIL held).
void numpy_sort(int64_t *keys, size_t m) {
    py::array_t<int64_t>(static_cast<py::ssize_t>(m), keys, py::none()).attr("sort"_id)();
}

// Keys numpy sorts at once at the least (a fraction of a second).
constexpr size_t kNumpyChunk = kNumpyShareLeast;

// numpy's sort of keys[0..m) a bounded share at a time, polling for
// signals between shares: past `chunk` keys, spread first over 256 parts
// by their leading bits into spare, then copied back. A part still past
// `chunk` (keys bunched in a few leading bits, as doubles' order keys of one
// magnitude are) is split again over its own span, so that no sort between
// two polls takes more than `chunk` keys but of one repeated key.
void numpy_sort_keys(int64_t *keys, int64_t *spare, size_t m, uint64_t lo, int width, size_t chunk) {
    if (m <= chunk) {
        numpy_sort(keys, m);
        poll_signals(static_cast<py::ssize_t>(m));
        return;
    }
    const int shift = width > 8 ? width - 8 : 0;
    std::vector<size_t> start;
    split_by_part<PolledRows>(keys, spare, m, 256, [lo, shift](int64_t x) {
        return (static_cast<uint64_t>(x) - lo) >> shift;
    }, start);
    for (int b = 0; b < 256; ++b) {
        const size_t a = start[b], e = start[b + 1];
        if (e - a > chunk && shift > 0) {
            // The part's own span, a narrower one than its share of ours.
            uint64_t plo = ~uint64_t{0}, phi = 0;
            for (size_t i = a; i < e; ++i) {
                const uint64_t d = static_cast<uint64_t>(spare[i]) - lo;
                plo = std::min(plo, d);
                phi = std::max(phi, d);
            }
            poll_signals(static_cast<py::ssize_t>(e - a));
            if (phi > plo)  // the keys' room is the part's place in keys, copied over below
                numpy_sort_keys(spare + a, keys + a, e - a, lo + plo, std::bit_width(phi - plo), chunk);
        } else if (e - a > 1) {
            numpy_sort(spare + a, e - a);
        }
        std::memcpy(keys + a, spare + a, (e - a) * sizeof(int64_t));
        poll_signals(static_cast<py::ssize_t>(e - a));
    }
}

void radix_sort_keys(int64_t *keys, int64_t *spare, size_t m, uint64_t lo, int width) {
    std::vector<size_t> count;
    // Few keys, or few digits: the digits of the whole keys in turn.
    const int split = std::min(static_cast<int>(std::bit_width(m)) - kPartBits, kDigitBits);
    if (split < 4 || width <= 2 * kDigitBits) {
        const int64_t *sorted = radix_keys(keys, spare, m, lo, width, count);
        if (sorted != keys) std::memcpy(keys, sorted, m * sizeof(int64_t));
        poll_signals(static_cast<py::ssize_t>(m));
        return;
    }
    // Split by the leading digit into parts that stay in cache (a read and
    // a write of every key), each then sorted by its other digits.
    const int top = width - split;
    const size_t parts = size_t{1} << split;
    std::vector<size_t> start;
    split_by_part<PolledRows>(keys, spare, m, parts, [lo, top](int64_t x) {
        return (static_cast<uint64_t>(x) - lo) >> top;
    }, start);
    for (size_t b = 0; b < parts; ++b) {
        const size_t a = start[b], e = start[b + 1];
        const int64_t *sorted = radix_keys(spare + a, keys + a, e - a, lo, top, count);
        if (sorted != keys + a) std::memcpy(keys + a, sorted, (e - a) * sizeof(int64_t));
        poll_signals(static_cast<py::ssize_t>(e - a));
    }
}

// Keys from which the road is chosen by the timing, and the keys timed:
// enough for the radix road to split them by a leading digit, few enough
// that the timing costs a few milliseconds where numpy's sort has no
// vector lanes (a sort of 2^18 keys took 15 ms there, and it ran twice).
constexpr size_t kChosenFrom = size_t{1} << 15;
constexpr size_t kTimedKeys = size_t{1} << 16;
// Fewer keys than kChosenFrom: from kSmallFrom on, the road a timing on
// kSmallFrom keys finds faster (numpy's sort is then a vector sort, or
// several times slower than the radix road); below, numpy's.
constexpr size_t kSmallFrom = size_t{1} << 12;

// Timings of each road in turns, numpy's sort and the radix road, on
// `count` keys spread over 40 bits (seconds): a second round, keeping the
// least of each, only when the first leaves them within a factor 1.5.
std::pair<double, double> time_both_roads(size_t count) {
    std::vector<int64_t> keys(count), work(count), spare(count);
    uint64_t x = 0;
    for (int64_t &k : keys) k = static_cast<int64_t>((x += 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL >> 24);
    const int64_t lo = *std::min_element(keys.begin(), keys.end());
    const int64_t hi = *std::max_element(keys.begin(), keys.end());
    const int width = std::bit_width(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
    using Clock = std::chrono::steady_clock;
    auto time = [&](auto sort) {
        std::memcpy(work.data(), keys.data(), count * sizeof(int64_t));
        const auto t0 = Clock::now();
        sort(work.data());
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double numpy = 1e9, radix = 1e9;
    for (int round = 0; round < 2; ++round) {
        numpy = std::min(numpy, time([&](int64_t *k) { numpy_sort(k, count); }));
        radix = std::min(radix, time([&](int64_t *k) {
            radix_sort_keys(k, spare.data(), count, static_cast<uint64_t>(lo), width);
        }));
        if (numpy > 1.5 * radix || radix > 1.5 * numpy) break;
    }
    return {numpy, radix};
}

// The road KX_SORT_ROAD=numpy or radix sets (a test's, a benchmark's).
std::optional<bool> numpy_road_set() {
    if (const char *road = std::getenv("KX_SORT_ROAD"); road && *road) return std::strcmp(road, "numpy") == 0;
    return std::nullopt;
}

// Whether numpy's sort beats the radix road in this process, and how many
// keys it sorts between two polls for signals (below): numpy's is a vector sort in some builds on
// some machines, several times slower in others. Both are timed once, in
// turns, on keys spread over 40 bits, at the first large key set.
// Set under the GIL, and not a guarded static: numpy lets the GIL go while
// it sorts, and another thread would then wait for the guard holding it.
struct NumpySort {
    bool faster;
    size_t chunk;
};
std::optional<NumpySort> g_numpy_sort;
const NumpySort &numpy_sort_speed() {
    if (g_numpy_sort) return *g_numpy_sort;
    const NumpySort speed = [] {
        if (auto numpy = numpy_road_set()) return NumpySort{*numpy, kNumpyChunk};
        const auto [numpy, radix] = time_both_roads(kTimedKeys);
        // A tenth of a second's keys at an idle core's pace, at most 4x the
        // least: a loaded core sorts a share several times slower, and Ctrl-C
        // waits for the share. Fewer keys a share cost the split's passes.
        const double per_tenth = 0.1 / std::max(numpy, 1e-9) * static_cast<double>(kTimedKeys);
        return NumpySort{numpy < radix, std::clamp(static_cast<size_t>(std::min(per_tenth, 1e12)), kNumpyChunk,
                                                   4 * kNumpyChunk)};
    }();
    if (!g_numpy_sort) g_numpy_sort = speed;  // another thread's timing may have come first
    return *g_numpy_sort;
}

// The same for fewer keys than kChosenFrom, timed on kSmallFrom keys at the
// first such set (a fraction of a millisecond).
std::optional<bool> g_numpy_small_sort;
bool numpy_small_sort_faster() {
    if (g_numpy_small_sort) return *g_numpy_small_sort;
    const auto [numpy, radix] = time_both_roads(kSmallFrom);
    if (!g_numpy_small_sort) g_numpy_small_sort = numpy < radix;
    return *g_numpy_small_sort;
}

Road g_numpy_sort_road("hash ordered road: numpy sort"), g_radix_sort_road("hash ordered road: radix sort");

}  // namespace

void sort_keys(int64_t *keys, int64_t *spare, size_t m, int64_t lo, int64_t hi) {
    if (m < 2 || lo == hi) return;
    const int width = std::bit_width(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
    const auto ulo = static_cast<uint64_t>(lo);
    // Room of the caller's, or made when the road needs it (numpy's sorts in place).
    std::unique_ptr<int64_t[]> own;
    auto room = [&] {
        if (!spare) own.reset(spare = new int64_t[m]);
        return spare;
    };
    // Short digits (a span of a few million) take the radix road whatever
    // numpy's sort is; fewer keys than are worth a timing, numpy's.
    const auto set = numpy_road_set();
    const bool few = m < kChosenFrom && !set;
    const bool numpy = width > 2 * kDigitBits && (set ? *set
                                                 : few ? m < kSmallFrom || numpy_small_sort_faster()
                                                       : numpy_sort_speed().faster);
    if (numpy) {
        g_numpy_sort_road.taken();
        const size_t chunk = few ? kNumpyChunk : numpy_sort_speed().chunk;
        numpy_sort_keys(keys, m > chunk ? room() : nullptr, m, ulo, width, chunk);
    } else {
        g_radix_sort_road.taken();
        radix_sort_keys(keys, room(), m, ulo, width);
    }
}

size_t numpy_sort_share() { return numpy_road_set() ? kNumpyChunk : numpy_sort_speed().chunk; }

void sort_keys_numpy(int64_t *keys, int64_t *spare, size_t m, int64_t lo, int64_t hi) {
    if (const auto set = numpy_road_set(); set && !*set) return sort_keys(keys, spare, m, lo, hi);
    if (m < 2 || lo == hi) return;
    const int width = std::bit_width(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
    const size_t chunk = m < kChosenFrom ? kNumpyChunk : numpy_sort_speed().chunk;
    std::unique_ptr<int64_t[]> own;
    if (m > chunk && !spare) own.reset(spare = new int64_t[m]);
    g_numpy_sort_road.taken();
    numpy_sort_keys(keys, spare, m, static_cast<uint64_t>(lo), width, chunk);
}

const Round &round(int r) {
    static const Draw draw;
    return draw.rounds[r < 0 ? 0 : r >= kRounds ? kRounds - 1 : r];
}

}  // namespace kx::hash
