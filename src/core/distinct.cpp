#include "kx/distinct.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "kx/numpy.hpp"

namespace kx {

namespace {

inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// NaN payloads all map to one key; -0.0 maps to 0.0.
inline uint64_t float_key(double v) {
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    if (v == 0.0) return 0;
    return std::bit_cast<uint64_t>(v);
}

template <class T, class Key>
size_t count_view(const py::array &a, size_t stop_at, Key key) {
    np::View1D<T> v(a);
    py::ssize_t n = v.size();
    U64Set set(std::min<size_t>(static_cast<size_t>(n), 1 << 16));
    py::gil_scoped_release nogil;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (set.insert(key(v[i])) && set.size() >= stop_at) break;
    }
    return set.size();
}

}  // namespace

U64Set::U64Set(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
}

bool U64Set::insert(uint64_t key) {
    if (key == 0) {
        bool fresh = !has_zero_;
        has_zero_ = true;
        return fresh;
    }
    size_t i = mix(key) & mask_;
    while (true) {
        uint64_t s = slots_[i];
        if (s == key) return false;
        if (s == 0) break;
        i = (i + 1) & mask_;
    }
    slots_[i] = key;
    if (++size_ * 2 > slots_.size()) grow();
    return true;
}

void U64Set::grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (uint64_t k : old) {
        if (!k) continue;
        size_t i = mix(k) & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = k;
    }
}

std::optional<size_t> count_distinct(py::handle column, size_t stop_at) {
    if (!py::isinstance<py::array>(column)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(column);
    if (a.ndim() != 1 || !np::is_native_byte_order(a)) return std::nullopt;
    if (a.size() == 0) return 0;
    char k = np::kind(a);
    auto ident = [](auto x) { return static_cast<uint64_t>(x); };
    auto fkey = [](auto x) { return float_key(static_cast<double>(x)); };
    switch (k) {
        case 'b':
            return count_view<uint8_t>(a, stop_at, ident);
        case 'i':
        case 'u':
            switch (a.itemsize()) {
                case 1: return count_view<uint8_t>(a, stop_at, ident);
                case 2: return count_view<uint16_t>(a, stop_at, ident);
                case 4: return count_view<uint32_t>(a, stop_at, ident);
                case 8: return count_view<uint64_t>(a, stop_at, ident);
            }
            break;
        case 'f':
            switch (a.itemsize()) {
                case 4: return count_view<float>(a, stop_at, fkey);
                case 8: return count_view<double>(a, stop_at, fkey);
            }
            break;
    }
    return std::nullopt;
}

}  // namespace kx
