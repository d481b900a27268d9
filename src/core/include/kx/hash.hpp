// The one home of the package's hashed tables: the mix (drawn at random once
// per process, so that keys chosen to pile onto one bucket under one draw
// are spread under another, and no one outside the process can compute it),
// the probe bound, the tables' buckets compared a cache line at a time, the
// ordered road a table takes when every mix it tried overran, and the block
// loop that polls for Ctrl-C.
//
// Every probe runs through at most kMaxRun buckets (kMaxSlots slots in a
// table of one key a slot, hash::Slots). A table whose probe
// overran is rebuilt under the next round's mix of the draw; past kRounds
// rounds its caller takes an ordered road (a sort, linear in practice), so
// that no key set costs more than a bounded probe per key.
//
// KX_HASH_SEED (an integer, read at first use) replays one process's draw
// for a benchmark or a bug report, as PYTHONHASHSEED does for str hashes.
// The text tables' first round starts from the str hash (str_hash), so
// their placement replays with both seeds set.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "kx/core.hpp"
#include "kx/cpython.hpp"
#include "kx/objects.hpp"
#include "kx/signals.hpp"
#include "kx/simd.hpp"

namespace kx::hash {

// Mixes a table tries, one per round, before it takes its ordered road.
inline constexpr int kRounds = 4;
// Buckets a probe runs through before the table counts as overrun.
inline constexpr size_t kMaxRun = 16;

// The home of a key is the top bits of mul * key + add (one-to-one, mul is
// odd). The words are secret to the process.
struct Mix {
    uint64_t mul, add;
    uint64_t operator()(uint64_t bits) const { return bits * mul + add; }
};

// The words of one round of the draw: the mix and the keys of the text hash.
struct Round {
    Mix mix;
    uint64_t text[4];
};
const Round &round(int r);
inline const Mix &mix(int r = 0) {
    return round(r).mix;
}

// Recorded in the module's roads (whatever thread runs the table):
// "hash remix", a table rebuilt under a later round of the draw, and "hash
// overrun", a table that every round's mix overran.
void note_remix();
// KX_HASH_SEED's text where it is set but holds no decimal integer (the draw
// is then random), else null.
const char *unreadable_seed();
void note_overrun();

namespace detail {
// The high and low halves of a * b folded into one word.
inline uint64_t fold(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}
}  // namespace detail

// A keyed hash of n bytes at p (a text), `salt` telling apart byte strings
// that must not be equal (a text's width): each word folded with a secret
// key, so texts that collide under one process's keys are spread under
// another's.
// k is the round's text keys (round(r).text), which a table that hashes
// many texts keeps at hand.
inline uint64_t bytes(const char *p, size_t n, uint64_t salt, const uint64_t *k) {
    uint64_t h = k[0] ^ salt ^ (n * 0x9E3779B97F4A7C15ULL);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = detail::fold(h ^ w ^ k[1], k[2]);
    }
    // The last n - i bytes as a little-endian word, read by whole loads
    // (a copy of a varying length costs a call).
    const size_t r = n - i;
    uint64_t tail = 0;
    if (n >= 8) {
        if (r != 0) {
            std::memcpy(&tail, p + n - 8, 8);
            tail >>= 8 * (8 - r);
        }
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        tail = lo | (static_cast<uint64_t>(hi) << (8 * (n - 4)));
    } else if (n != 0) {
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        tail = u[0] | (static_cast<uint64_t>(u[n / 2]) << (8 * (n / 2))) | (static_cast<uint64_t>(u[n - 1]) << (8 * (n - 1)));
    }
    return detail::fold(h ^ tail ^ k[3], k[2] ^ n);
}
inline uint64_t bytes(const char *p, size_t n, uint64_t salt, int r = 0) {
    return bytes(p, n, salt, round(r).text);
}

// The first round's hash of an exact str in the text tables: the str's own
// hash (the one cached in the object, else str's own slot computes and
// caches it: never a subclass's __hash__, no Python code; later calls over
// the same cells read no text) through
// the round's mix m, the home then taken from the top bits. The low bits of
// the mix follow the low bits of the str hash alone, which someone who knows
// PYTHONHASHSEED can choose; the top bits follow all of them. The later
// rounds hash the text with `bytes`, which owes nothing to the interpreter's
// key.
inline uint64_t str_hash(PyObject *s, const Mix &m) {
    Py_hash_t h = cpython::cached_str_hash(s);
    if (h == -1 && (h = PyUnicode_Type.tp_hash(s)) == -1 && PyErr_Occurred()) throw py::error_already_set();
    return m(static_cast<uint64_t>(h));
}

// ---------------------------------------------------------------------------
// Tables of one key a slot: the str tables (text codes, the text ids of
// whatis and drimosa), the memos of answers by text or by number, and the
// distinct count's partitions. A key's home is the top bits of its hash (the
// low bits of the first round's str hash follow PYTHONHASHSEED alone), and
// every key lies within kMaxSlots slots of it: a table that would place one
// further is placed again under the next round (TextHash::next), past the
// last round its caller takes its ordered road; a memo drops the key.

// Slots a probe runs through at most.
inline constexpr size_t kMaxSlots = kMaxRun * 8;

// The text of a str as bytes: CPython keeps every str in its narrowest kind,
// so two exact str objects are equal exactly when their kind, length and
// code units are.
struct Text {
    const char *data;
    size_t size;  // in bytes
    int kind;
};
inline Text text_of(PyObject *s) {
    const int kind = PyUnicode_KIND(s);
    return {static_cast<const char *>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)) * kind, kind};
}
namespace detail {
template <class W>
inline W load(const char *p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// The n bytes at a and b equal: a text of up to 16 bytes (most keys) by
// whole loads in place, which costs a lookup less than a call to memcmp.
inline bool same_bytes(const char *a, const char *b, size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8)
        return ((load<uint64_t>(a) ^ load<uint64_t>(b)) | (load<uint64_t>(a + n - 8) ^ load<uint64_t>(b + n - 8))) == 0;
    if (n >= 4)
        return ((load<uint32_t>(a) ^ load<uint32_t>(b)) | (load<uint32_t>(a + n - 4) ^ load<uint32_t>(b + n - 4))) == 0;
    for (size_t j = 0; j < n; ++j)
        if (a[j] != b[j]) return false;
    return true;
}
}  // namespace detail
inline bool same_text(const Text &a, const Text &b) {
    return a.size == b.size && a.kind == b.kind && detail::same_bytes(a.data, b.data, a.size);
}
// An order of texts in which the equal ones are those same_text matches: the
// key of the text tables' ordered road.
struct TextOrder {
    bool operator()(const Text &a, const Text &b) const {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.size != b.size) return a.size < b.size;
        return std::memcmp(a.data, b.data, a.size) < 0;
    }
};
template <class V>
using TextMap = std::map<Text, V, TextOrder>;
// The text's hash under the round keys k (round(r).text).
inline uint64_t text_hash(const Text &t, const uint64_t *k) {
    return bytes(t.data, t.size, static_cast<uint64_t>(t.kind), k);
}

// The hash of the str tables under the round in force: the str's own in the
// first round (str_hash), the text's (text_hash) in the later ones.
class TextHash {
 public:
    int round() const { return round_; }
    uint64_t operator()(PyObject *s) const { return round_ == 0 ? str_hash(s, mix_) : text_hash(text_of(s), keys_); }
    // The next round (a remix); false once the rounds are spent (an overrun).
    bool next() {
        if (round_ + 1 >= kRounds) {
            note_overrun();
            return false;
        }
        keys_ = hash::round(++round_).text;
        note_remix();
        return true;
    }

 private:
    int round_ = 0;
    Mix mix_ = mix(0);
    const uint64_t *keys_ = hash::round(0).text;
};

// The retry of a table of one key a slot: placed() hashes and places every
// entry again under the round in force (false when one lands past the
// bound), tried under each next round. False once the rounds are spent: the
// caller takes its ordered road.
template <class Placed>
bool next_rounds(TextHash &hash, Placed placed) {
    while (hash.next())
        if (placed()) return true;
    return false;
}

// A slot of the tables whose entries lie elsewhere: the entry's id with a
// tag of its hash (the low half: the home is the top bits), so a probe reads
// one word and compares an entry only on a tag match. Ids below 2^32 - 1.
struct IdSlot {
    uint64_t word = 0;  // 0: free
    IdSlot() = default;
    IdSlot(uint64_t h, size_t id) : word(h << 32 | (id + 1)) {}
    bool empty() const { return word == 0; }
    bool tagged(uint64_t h) const { return (word ^ (h << 32)) >> 32 == 0; }
    size_t id() const { return static_cast<size_t>(word & 0xffffffffULL) - 1; }
};

// The slots of a table of one key a slot, a power of two of them (open
// addressing). Slot{} is free; find and place take what tells a free slot
// (Slot::empty() unless given).
template <class Slot>
class Slots {
 public:
    explicit Slots(size_t n = 64) { clear(n); }
    size_t size() const { return v_.size(); }
    size_t mask() const { return mask_; }
    // More than half full once it holds `entries`.
    bool crowded(size_t entries) const { return entries * 2 > v_.size(); }
    // Emptied to n slots (the old ones freed first).
    void clear(size_t n) {
        std::vector<Slot>().swap(v_);
        v_.assign(n, Slot{});
        mask_ = n - 1;
        shift_ = 64 - std::countr_zero(n);
    }
    // The slots taken out, the table left without any (until clear).
    std::vector<Slot> take() {
        std::vector<Slot> old;
        old.swap(v_);
        return old;
    }
    void release() { std::vector<Slot>().swap(v_); }
    const Slot *begin() const { return v_.data(); }
    const Slot *end() const { return v_.data() + v_.size(); }
    struct Found {
        Slot *slot;  // null: no free slot within the bound, nor the key
        bool same;   // the key's slot (else the free one its run ends at)
    };
    template <class Free, class Same>
    __attribute__((always_inline)) Found find(uint64_t h, Free free, Same same) const {
        size_t j = h >> shift_;
        for (size_t run = 0; run < kMaxSlots; ++run, j = (j + 1) & mask_) {
            Slot &s = const_cast<Slot &>(v_[j]);
            if (free(s)) return {&s, false};
            if (same(s)) return {&s, true};
        }
        return {nullptr, false};
    }
    template <class Same>
    __attribute__((always_inline)) Found find(uint64_t h, Same same) const {
        return find(h, [](const Slot &s) { return s.empty(); }, same);
    }
    // s in the first free slot of h's run; false when none is within the bound.
    template <class S>
    bool place(uint64_t h, S &&s) {
        size_t j = h >> shift_;
        for (size_t run = 0; !v_[j].empty(); j = (j + 1) & mask_)
            if (++run == kMaxSlots) return false;
        v_[j] = std::forward<S>(s);
        return true;
    }

 private:
    std::vector<Slot> v_;
    size_t mask_ = 0;
    int shift_ = 64;
};

// Distinct str texts numbered in first-seen order (the caller keeps the
// objects, objs[id], borrowed). Past the bound the texts are hashed again
// under the next round, and past the last round they go in an ordered map.
class TextIds {
 public:
    static constexpr size_t kAbsent = SIZE_MAX;
    explicit TextIds(size_t slots = 64) : slots_(slots) {}
    struct Look {
        size_t id;      // kAbsent: a new text
        uint64_t hash;  // under the round in force
        IdSlot *free;   // where a new text goes (null: none within the bound)
    };
    __attribute__((always_inline)) Look look(PyObject *x, const std::vector<PyObject *> &objs) const {
        if (ordered_) {
            const auto it = ordered_->find(text_of(x));
            return {it == ordered_->end() ? kAbsent : it->second, 0, nullptr};
        }
        const uint64_t h = hash_(x);
        const auto f = slots_.find(h, [&](const IdSlot &s) {
            if (!s.tagged(h)) return false;
            PyObject *o = objs[s.id()];
            return o == x || same_text(text_of(o), text_of(x));
        });
        return {f.same ? f.slot->id() : kAbsent, h, f.slot};
    }
    size_t find(PyObject *x, const std::vector<PyObject *> &objs) const { return look(x, objs).id; }
    // x's text, new (l its look), numbered objs.size() and pushed on objs.
    size_t add(PyObject *x, const Look &l, std::vector<PyObject *> &objs) {
        const size_t id = objs.size();
        objs.push_back(x);
        if (ordered_) {
            ordered_->emplace(text_of(x), id);
            return id;
        }
        hashes_.push_back(l.hash);
        if (!l.free)
            remix(objs);
        else if (*l.free = IdSlot(l.hash, id); slots_.crowded(objs.size() + 1) && !placed(slots_.size() * 2))
            remix(objs);
        return id;
    }
    __attribute__((always_inline)) size_t find_or_add(PyObject *x, std::vector<PyObject *> &objs) {
        const Look l = look(x, objs);
        return l.id != kAbsent ? l.id : add(x, l, objs);
    }

 private:
    // The entries in n slots by their kept hashes; false when one lands past the bound.
    bool placed(size_t n) {
        slots_.clear(n);
        for (size_t i = 0; i < hashes_.size(); ++i)
            if (!slots_.place(hashes_[i], IdSlot(hashes_[i], i))) return false;
        return true;
    }
    __attribute__((noinline)) void remix(const std::vector<PyObject *> &objs) {
        const size_t n = slots_.size();
        if (next_rounds(hash_, [&] {
                for (size_t i = 0; i < hashes_.size(); ++i) hashes_[i] = hash_(objs[i]);
                return placed(n);
            }))
            return;
        ordered_ = std::make_unique<TextMap<size_t>>();
        for (size_t i = 0; i < objs.size(); ++i) ordered_->emplace(text_of(objs[i]), i);
        slots_.release();
        std::vector<uint64_t>().swap(hashes_);
    }
    Slots<IdSlot> slots_;
    std::vector<uint64_t> hashes_;  // of the entries, by id
    TextHash hash_;
    std::unique_ptr<TextMap<size_t>> ordered_;  // past the last round
};

// The lanes of a bucket (a cache line of keys) equal to a key, a bit each:
// the lane operation of each vector level (inlined into a run entered by
// simd::dispatch), and the plain loop for the other machines.
struct MatchPlain {
    template <class Bits>
    static unsigned match(const Bits *keys, Bits bits) {
        unsigned m = 0;
        for (unsigned j = 0; j < 64 / sizeof(Bits); ++j) m |= static_cast<unsigned>(keys[j] == bits) << j;
        return m;
    }
};
template <class Lv>
struct MatchAt {
    template <class Bits>
    __attribute__((always_inline)) static unsigned match(const Bits *keys, Bits bits) {
        return Lv::template L<Bits>::line_eq(keys, bits);
    }
};

// f(match) with the bucket compare of the best vector level in force (f
// then compiled for that level's target, the compare inlined into it), or
// of the plain loop.
template <class F>
auto with_match(F &&f) {
    using R = decltype(f(MatchPlain{}));
    if (auto r = simd::dispatch([&]<class Lv>(Lv) { return std::optional<R>(f(MatchAt<Lv>{})); }, std::optional<R>{}))
        return *r;
    return f(MatchPlain{});
}

// Key bits to ids numbered in first-seen order: a bucket of keys fills one
// cache line and is compared with the key at once (Match), so a probe costs
// no mispredicted branch while keys share a bucket. Buckets fill in order;
// a full one hands on to the next, at most kMaxRun of them. A key that
// finds no room there has the table rebuilt under the next round's mix (as
// has a growth that leaves many keys out of their home bucket: a draw that
// happens to bunch the keys); past the last round insert gives -1 and the
// caller takes its ordered road.
template <class Bits>
class Buckets {
 public:
    static constexpr unsigned kLanes = 64 / sizeof(Bits);
    struct alignas(64) Bucket {
        Bits keys[kLanes];
        int32_t ids[kLanes];
        uint32_t fill;
    };
    // The buckets, zeroed, in one block aligned to a cache line and taken
    // from plain malloc: an aligned allocation's split and freed ends cost a
    // small table more than all its probes.
    class Store {
     public:
        Store() = default;
        explicit Store(size_t n) : raw_(std::malloc(n * sizeof(Bucket) + 64)), n_(n) {
            if (!raw_) throw std::bad_alloc();
            data_ = reinterpret_cast<Bucket *>((reinterpret_cast<uintptr_t>(raw_) + 63) & ~uintptr_t{63});
            std::memset(static_cast<void *>(data_), 0, n * sizeof(Bucket));
        }
        Store(Store &&o) noexcept : raw_(o.raw_), data_(o.data_), n_(o.n_) { o.raw_ = nullptr, o.data_ = nullptr, o.n_ = 0; }
        Store &operator=(Store &&o) noexcept {
            std::swap(raw_, o.raw_), std::swap(data_, o.data_), std::swap(n_, o.n_);
            return *this;
        }
        ~Store() { std::free(raw_); }
        size_t size() const { return n_; }
        Bucket *data() { return data_; }
        const Bucket *data() const { return data_; }
        Bucket &operator[](size_t i) { return data_[i]; }
        const Bucket &operator[](size_t i) const { return data_[i]; }
        const Bucket *begin() const { return data_; }
        const Bucket *end() const { return data_ + n_; }

     private:
        void *raw_ = nullptr;
        Bucket *data_ = nullptr;
        size_t n_ = 0;
    };
    explicit Buckets(size_t expected = 16) {
        init(std::max<size_t>(4, std::bit_ceil(2 * expected / kLanes + 1)), 0);
    }
    size_t size() const { return size_; }
    // Every mix overran: the table holds what it held then, and takes nothing more.
    bool overrun() const { return overrun_; }
    // The round of the draw in force (0 unless a probe overran).
    int round() const { return round_; }
    // Past the first cache levels: the bucket of a key a few rows ahead is asked for early.
    bool large() const { return buckets_.size() * sizeof(Bucket) > (size_t{64} << 10); }
    void prefetch(Bits bits) const { __builtin_prefetch(&buckets_[home(bits)]); }
    // What a search reads, copied for a loop to keep in registers (stores
    // through the loop's own pointers could otherwise be the table's): valid
    // until the next insert.
    struct Lookup {
        const Bucket *buckets;
        size_t mask;
        int shift;
        Mix mix;
        size_t home(Bits bits) const { return mix(bits) >> shift; }
        void prefetch(Bits bits) const { __builtin_prefetch(&buckets[home(bits)]); }
        // The key's id, or -1: a bucket with room that does not hold it ends the search.
        template <class Match>
        __attribute__((always_inline)) int32_t find(Bits bits) const {
            size_t b = home(bits);
            for (size_t run = 0; run < kMaxRun; ++run, b = (b + 1) & mask) {
                const Bucket &k = buckets[b];
                const unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
                if (hit) return k.ids[__builtin_ctz(hit)];
                if (k.fill < kLanes) return -1;
            }
            return -1;
        }
    };
    Lookup lookup() const { return {buckets_.data(), mask_, shift_, mix_}; }
    // The buckets as a loop keeps them in registers: a key's id when its home
    // bucket holds it, else -1. Valid until the next insert.
    struct Probe {
        const Bucket *buckets;
        int shift;
        Mix mix;
        template <class Match>
        __attribute__((always_inline)) int32_t find(Bits bits) const {
            const Bucket &k = buckets[mix(bits) >> shift];
            const unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
            return hit ? k.ids[__builtin_ctz(hit)] : -1;
        }
        // Whether the key's home bucket holds it: no id read after the compare.
        template <class Match>
        __attribute__((always_inline)) bool holds(Bits bits) const {
            const Bucket &k = buckets[mix(bits) >> shift];
            return (Match::match(k.keys, bits) & ((1u << k.fill) - 1)) != 0;
        }
    };
    Probe probe() const { return {buckets_.data(), shift_, mix_}; }
    // The key's id, added when new (added says which); -1 once every mix overran.
    template <class Match>
    __attribute__((always_inline)) int32_t insert(Bits bits, bool &added) {
        added = false;
        size_t b = home(bits);
        for (size_t run = 0; run < kMaxRun; ++run, b = (b + 1) & mask_) {
            Bucket &k = buckets_[b];
            unsigned hit = Match::match(k.keys, bits) & ((1u << k.fill) - 1);
            if (__builtin_expect(hit != 0, 1)) return k.ids[__builtin_ctz(hit)];
            if (k.fill < kLanes) {
                added = true;
                auto id = static_cast<int32_t>(size_++);
                k.keys[k.fill] = bits;
                k.ids[k.fill++] = id;
                if (2 * size_ > buckets_.size() * kLanes)
                    grow();  // at most half full
                else if (run != 0 && ++spilled_ * 8 > size_ && size_ >= 64)
                    respread();  // a draw that bunches these keys
                return id;
            }
        }
        return overran(bits, added);
    }
    // f(bits, id) for every key, in no order.
    template <class F>
    void for_each(F &&f) const {
        for (const Bucket &k : buckets_)
            for (unsigned j = 0; j < k.fill; ++j) f(k.keys[j], k.ids[j]);
    }

 private:
    size_t home(Bits bits) const { return mix_(bits) >> shift_; }
    void init(size_t buckets, int round) {
        buckets_ = Store(buckets);
        mask_ = buckets - 1;
        shift_ = 64 - std::countr_zero(buckets);
        round_ = round;
        mix_ = mix(round);
    }
    // The entries of `old` placed into `buckets` buckets under the first
    // round from `from` whose every probe stays within kMaxRun (and that
    // leaves few keys out of their home bucket, while a later round is
    // left to try). False when none does.
    bool rebuild(const Store &old, size_t buckets, int from) {
        round_before_ = round_;
        for (int r = from; r < kRounds; ++r) {
            init(buckets, r);
            size_t spilled = 0;
            bool fits = true;
            for (const Bucket &o : old) {
                for (unsigned j = 0; fits && j < o.fill; ++j) {
                    size_t b = home(o.keys[j]), run = 0;
                    while (buckets_[b].fill == kLanes && ++run < kMaxRun) b = (b + 1) & mask_;
                    if (run == kMaxRun) fits = false;
                    spilled += run != 0;
                    Bucket &k = buckets_[b];
                    k.keys[k.fill] = o.keys[j];
                    k.ids[k.fill++] = o.ids[j];
                }
                if (!fits) break;
            }
            // A spread draw leaves about one key in a hundred out of its home.
            if (fits && (r + 1 == kRounds || size_ < 64 || spilled * 8 <= size_)) {
                if (r != round_before_) note_remix();
                spilled_ = spilled;
                return true;
            }
        }
        return false;
    }
    __attribute__((noinline)) void grow() {
        if (overrun_) return;
        const int was = round_;
        Store old = std::move(buckets_);
        if (!rebuild(old, old.size() * 2, round_)) fail(old, was);
    }
    // Keys out of their home bucket pile up while the table fills: rebuilt
    // under the next rounds (kept as it is once none is left).
    __attribute__((noinline)) void respread() {
        if (overrun_ || round_ + 1 >= kRounds) {
            spilled_ = 0;  // the last round's layout stays
            return;
        }
        const int was = round_;
        Store old = std::move(buckets_);
        if (rebuild(old, old.size(), round_ + 1)) return;
        // No later round places them all: the layout as it was.
        buckets_ = std::move(old);
        round_ = was;
        mix_ = mix(was);
        spilled_ = 0;
    }
    // Nothing placed the key: the next rounds, then the caller's other road.
    __attribute__((noinline)) int32_t overran(Bits bits, bool &added) {
        added = false;
        if (overrun_ || round_ + 1 >= kRounds) {
            if (!overrun_) note_overrun();
            overrun_ = true;
            return -1;
        }
        const int was = round_;
        Store old = std::move(buckets_);
        if (!rebuild(old, old.size(), round_ + 1)) {
            fail(old, was);
            return -1;
        }
        return insert<MatchPlain>(bits, added);
    }
    // The table as it was before the rebuild (what finds a key still
    // does); what would add one gives up.
    void fail(Store &old, int was) {
        buckets_ = std::move(old);
        mask_ = buckets_.size() - 1;
        shift_ = 64 - std::countr_zero(buckets_.size());
        round_ = was;
        mix_ = mix(was);
        overrun_ = true;
        note_overrun();
    }
    Store buckets_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t size_ = 0;
    int round_ = 0, round_before_ = 0;
    size_t spilled_ = 0;  // keys placed out of their home bucket
    bool overrun_ = false;
    Mix mix_{};
};

// The counting core of the ordered roads (sort_keys, radix_sort, quanteth's
// keys in key order): stable passes that count each element's digit and
// deal the elements out by it. Rows says how a pass runs over the
// elements: in blocks of kPollRows with a poll for signals after each
// (PolledRows), or at once (AllRows: a caller that polls between parts, or
// runs without the GIL and polls elsewhere).
struct AllRows {
    template <class Body>
    __attribute__((always_inline)) static void run(size_t n, Body &&body) {
        body(size_t{0}, n);
    }
};
struct PolledRows {
    template <class Body>
    __attribute__((always_inline)) static void run(size_t n, Body &&body) {
        polled_rows(0, static_cast<py::ssize_t>(n), [&](py::ssize_t a, py::ssize_t b) __attribute__((always_inline)) {
            body(static_cast<size_t>(a), static_cast<size_t>(b));
        });
    }
};

// The split by leading bits: from[0..n) dealt into to[0..n) by part(e)
// (below parts), stably, part p landing in to[start[p] .. start[p + 1])
// (start made parts + 1 long, counts of type C). A count lands one place
// ahead of its part's start and the deal bumps it to the next part's, so
// no copy of the starts is made.
template <class Rows, class E, class C, class Part>
__attribute__((always_inline)) inline void split_by_part(const E *from, E *to, size_t n, size_t parts, Part part,
                                                         std::vector<C> &start) {
    start.assign(parts + 2, 0);
    C *s = start.data();
    Rows::run(n, [&](size_t a, size_t b) __attribute__((always_inline)) {
        for (size_t i = a; i < b; ++i) ++s[part(from[i]) + 2];
    });
    for (size_t p = 3; p <= parts; ++p) s[p] += s[p - 1];
    Rows::run(n, [&](size_t a, size_t b) __attribute__((always_inline)) {
        for (size_t i = a; i < b; ++i) {
            const E &e = from[i];
            to[s[part(e) + 1]++] = e;
        }
    });
    start.pop_back();
}

// Digits of a key a pass of the LSD road sorts by, at most: 2^11 counts
// stay in the first cache level and 2^11 output streams within what the
// write buffers keep apart.
inline constexpr int kDigitBits = 11;

// The LSD road: k[0..n) sorted by key(e) (below 2^width), into whichever of
// k and o ends up holding them (returned): one pass counting every digit
// (of at most MaxBits bits, all of even width), then a stable pass per
// digit that is not the same in every element.
template <int MaxBits, class Rows, class E, class Key>
__attribute__((always_inline)) inline E *sort_by_digits(E *k, E *o, size_t n, int width, Key key,
                                                        std::vector<size_t> &count) {
    if (width == 0 || n < 2) return k;
    const int passes = (width + MaxBits - 1) / MaxBits;
    const int bits = (width + passes - 1) / passes;
    const size_t radix = size_t{1} << bits, mask = radix - 1;
    count.assign(static_cast<size_t>(passes) * radix, 0);
    size_t *c = count.data();
    Rows::run(n, [&](size_t a, size_t b) __attribute__((always_inline)) {
        for (size_t i = a; i < b; ++i) {
            const uint64_t d = key(k[i]);
            for (int p = 0; p < passes; ++p) ++c[p * radix + ((d >> (p * bits)) & mask)];
        }
    });
    for (int p = 0; p < passes; ++p) {
        size_t *cp = c + p * radix;
        if (std::find(cp, cp + radix, n) != cp + radix) continue;  // one digit everywhere
        size_t at = 0;
        for (size_t j = 0; j < radix; ++j) {
            const size_t m = cp[j];
            cp[j] = at;
            at += m;
        }
        const int shift = p * bits;
        Rows::run(n, [&](size_t a, size_t b) __attribute__((always_inline)) {
            for (size_t i = a; i < b; ++i) {
                const E &e = k[i];
                o[cp[(key(e) >> shift) & mask]++] = e;
            }
        });
        std::swap(k, o);
    }
    return k;
}

// The ordered road for plain keys: keys[0..m) put in ascending order (their
// least and greatest lo and hi), spare an array of m more to work in (left
// holding nothing of use; null: made when needed). A radix sort of the
// keys' distance from lo, by digits of at most 11 bits (many keys first
// split by their leading digit into parts then sorted in cache), or, for
// keys of a wide span that are few or where it proved faster in this
// process, numpy's sort (a tenth of a second's worth of keys at once, two
// million at the least: more are first spread over 256 parts by their
// leading bits). KX_SORT_ROAD=numpy or radix sets the road. Polls for
// signals between parts; the GIL held.
void sort_keys(int64_t *keys, int64_t *spare, size_t m, int64_t lo, int64_t hi);
// The same on numpy's road whatever the timing found (unless KX_SORT_ROAD
// says radix): for keys over all 64 bits (doubles' order keys), where the
// radix road takes more passes than on the keys it was timed on.
void sort_keys_numpy(int64_t *keys, int64_t *spare, size_t m, int64_t lo, int64_t hi);
// How many keys numpy's road sorts between two polls in this process (the
// first ask times the roads), never fewer than kNumpyShareLeast.
inline constexpr size_t kNumpyShareLeast = size_t{1} << 21;
size_t numpy_sort_share();

// The ordered road: v sorted by key(e), a uint64 in the order wanted (LSD
// radix, a byte a pass, passes whose byte is the same in every key skipped;
// stable, so equal keys keep their order). Polls for signals as it goes.
template <class E, class Key>
void radix_sort(std::vector<E> &v, Key key) {
    const size_t n = v.size();
    if (n < 2) return;
    std::vector<size_t> count;
    std::vector<E> other(n);
    if (sort_by_digits<8, PolledRows>(v.data(), other.data(), n, 64, key, count) != v.data()) v.swap(other);
}

}  // namespace kx::hash
