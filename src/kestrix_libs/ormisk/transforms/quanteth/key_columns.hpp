// The key columns of the native tables and the rows grouped by key, which
// the direct index, the hash and the statistics share.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/numpy.hpp"

namespace kx::quanteth::tables {

using Ssize = py::ssize_t;

// A column of S elements read as keys or values of type T: double for float
// columns, int64 for integer and bool ones, uint64 for uint64 (all exact).
template <class T, class S = T>
struct Column {
    const char *data;
    Ssize stride;
    T operator[](Ssize i) const { return static_cast<T>(np::load<S>(data + i * stride)); }
};

// Calls f(std::type_identity<K>, std::type_identity<S>) for a column of
// element type e read as keys K; false for an element type the tables do not
// take. bool is read as its byte (the caller checks it is 0 or 1).
template <class F>
bool with_key_type(np::Elem e, F &&f) {
    using std::type_identity;
    switch (e) {
        case np::Elem::f8: f(type_identity<double>{}, type_identity<double>{}); return true;
        case np::Elem::f4: f(type_identity<double>{}, type_identity<float>{}); return true;
        case np::Elem::i8: f(type_identity<int64_t>{}, type_identity<int64_t>{}); return true;
        case np::Elem::u8: f(type_identity<uint64_t>{}, type_identity<uint64_t>{}); return true;
        case np::Elem::i4: f(type_identity<int64_t>{}, type_identity<int32_t>{}); return true;
        case np::Elem::i2: f(type_identity<int64_t>{}, type_identity<int16_t>{}); return true;
        case np::Elem::i1: f(type_identity<int64_t>{}, type_identity<int8_t>{}); return true;
        case np::Elem::u4: f(type_identity<int64_t>{}, type_identity<uint32_t>{}); return true;
        case np::Elem::u2: f(type_identity<int64_t>{}, type_identity<uint16_t>{}); return true;
        case np::Elem::u1:
        case np::Elem::b1: f(type_identity<int64_t>{}, type_identity<uint8_t>{}); return true;
        default: return false;
    }
}

inline bool missing(double v) {
    return v != v;
}
inline bool missing(int64_t) {
    return false;
}
inline bool missing(uint64_t) {
    return false;
}

// The arrays a run without the GIL reads in place (X, a fitted table's keys
// and values): a signal handler that moved one at a poll (kx/signals.hpp)
// fails the call with ValueError before the run reads on. The retake of the
// run's SignalWatch.
class ReadInPlace {
 public:
    ReadInPlace(std::initializer_list<std::reference_wrapper<const py::array>> arrays, const char *who) {
        for (const py::array &a : arrays) add(a, who);
    }
    void add(const py::array &a, const char *who) { arrays_.emplace_back(a, who); }
    void operator()() const {
        for (const np::Unmoved &u : arrays_) u.check();
    }

 private:
    std::vector<np::Unmoved> arrays_;
};

// The rows grouped by key: per row its group (or -1 for a missing key), per
// group its row count, and the groups holding rows in ascending key order.
// A group is a slot of the direct index, or a key's number in first-seen
// order through the hash.
template <class K>
struct Groups {
    std::vector<int32_t> code;
    std::vector<int64_t> rows;
    std::vector<int32_t> order;
    std::vector<K> keys;  // the key of order[j], as first spelt
    // Grouped through the hash: code is filled whatever the caller asked.
    bool hashed = false;
    // Not grouped: the hash met a run of buckets too long to search (keys
    // that pile up), and the caller takes pandas' road.
    bool overrun = false;
};

struct NoRow {
    static constexpr bool kAfterNumbering = false;
    void operator()(Ssize, int32_t) const {}
};

// Keeps each row's position: one type for every caller, so that a search
// that only records positions is compiled once per key type.
struct AtRow {
    int32_t *at;
    void operator()(Ssize i, int32_t p) const { at[i] = p; }
};

}  // namespace kx::quanteth::tables
