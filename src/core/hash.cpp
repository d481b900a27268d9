#include "kx/hash.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <random>

namespace kx::hash {

namespace {

// KX_HASH_SEED when it holds an integer (decimal, or 0x and hex), else a
// fresh draw of the system's random device.
uint64_t seed() {
    if (const char *s = std::getenv("KX_HASH_SEED"); s && *s) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(s, &end, 0);
        if (errno == 0 && end && *end == '\0') return v;
    }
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

void note_remix() {
    std::lock_guard<std::mutex> held(g_note_lock);
    g_remix_road.taken();
}
void note_overrun() {
    std::lock_guard<std::mutex> held(g_note_lock);
    g_overrun_road.taken();
}

void sort_keys(py::array_t<int64_t> &keys, py::ssize_t m, int64_t lo, int64_t hi) {
    if (m < 2) return;
    if (m <= (py::ssize_t{1} << 21)) {
        keys[py::slice(0, m, 1)].attr("sort"_id)();
        return;
    }
    py::array_t<int64_t> out(m);
    int64_t *o = out.mutable_data();
    const int64_t *k = keys.data();
    // A key's bucket: its distance from the least, by its leading bits.
    const auto ulo = static_cast<uint64_t>(lo);
    const int width = std::bit_width(static_cast<uint64_t>(hi) - ulo);
    const int shift = width > 8 ? width - 8 : 0;
    std::vector<py::ssize_t> start(257, 0);
    blocks(0, m, [&](py::ssize_t a, py::ssize_t e) {
        for (py::ssize_t i = a; i < e; ++i) ++start[((static_cast<uint64_t>(k[i]) - ulo) >> shift) + 1];
    });
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    {
        std::vector<py::ssize_t> at(start.begin(), start.end() - 1);
        blocks(0, m, [&](py::ssize_t a, py::ssize_t e) {
            for (py::ssize_t i = a; i < e; ++i) o[at[(static_cast<uint64_t>(k[i]) - ulo) >> shift]++] = k[i];
        });
    }
    keys = std::move(out);
    for (int b = 0; b < 256; ++b) {
        const py::ssize_t a = start[b], e = start[b + 1];
        if (e - a < 2) continue;
        keys[py::slice(a, e, 1)].attr("sort"_id)();
        poll_signals(e - a);
    }
}

const Round &round(int r) {
    static const Draw draw;
    return draw.rounds[r < 0 ? 0 : r >= kRounds ? kRounds - 1 : r];
}

}  // namespace kx::hash
