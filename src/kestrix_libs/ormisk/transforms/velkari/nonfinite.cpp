// In-place zeroing of NaN and infinite floats, with vector passes at the level the CPU has.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kx/simd.hpp"
#include "kx/numpy.hpp"
#include "velkari.hpp"

namespace kx::velkari {

namespace {

// Zero every non-finite element of n floats in one pass. x * 0 == 0 holds
// exactly for finite x (NaN and +-inf give NaN); blocks that hold no
// non-finite element are never written, the others are masked branch-free.
// Element loads and stores go through memcpy: the buffer may be unaligned.
template <class F>
inline void zero_scalar(char *data, py::ssize_t n, py::ssize_t stride) {
    for (py::ssize_t i = 0; i < n; ++i)
        if (!std::isfinite(np::load<F>(data + i * stride))) np::store<F>(data + i * stride, F(0));
}

// The same on four vectors of 16 bytes per step, written with the
// compiler's generic vectors (SSE2 or the platform's own), where no vector
// level runs. Returns the count of elements done; the caller finishes the tail.
template <class F>
py::ssize_t zero_narrow(F *p, py::ssize_t n) {
    constexpr size_t Bytes = 16;
    using I = std::conditional_t<sizeof(F) == 8, int64_t, int32_t>;
    typedef F V __attribute__((vector_size(Bytes), aligned(alignof(F)), may_alias));
    typedef I M __attribute__((vector_size(Bytes)));
    constexpr py::ssize_t lanes = Bytes / sizeof(F);
    const V zero = {};
    py::ssize_t i = 0;
    for (; i + 4 * lanes <= n; i += 4 * lanes) {
        V *q = reinterpret_cast<V *>(p + i);
        const V a = q[0], b = q[1], c = q[2], d = q[3];
        const M fa = a * zero == zero, fb = b * zero == zero, fc = c * zero == zero, fd = d * zero == zero;
        const M all = (fa & fb) & (fc & fd);
        uint64_t words[Bytes / 8];
        std::memcpy(words, &all, sizeof words);
        uint64_t every = ~uint64_t{0};
        for (uint64_t w : words) every &= w;
        if (every == ~uint64_t{0}) continue;
        q[0] = reinterpret_cast<V>(reinterpret_cast<M>(a) & fa);
        q[1] = reinterpret_cast<V>(reinterpret_cast<M>(b) & fb);
        q[2] = reinterpret_cast<V>(reinterpret_cast<M>(c) & fc);
        q[3] = reinterpret_cast<V>(reinterpret_cast<M>(d) & fd);
    }
    return i;
}

// The vector levels' pass: four vectors a step, a step that holds no NaN or
// infinity left unwritten, the others with those lanes as +0.0.
template <class Lv, class F>
py::ssize_t zero_lanes(F *p, py::ssize_t n) {
    using L = typename Lv::template L<F>;
    constexpr py::ssize_t w = static_cast<py::ssize_t>(L::n);
    py::ssize_t i = 0;
    for (; i + 4 * w <= n; i += 4 * w) {
        const typename L::V a = L::load(p + i), b = L::load(p + i + w), c = L::load(p + i + 2 * w),
                            d = L::load(p + i + 3 * w);
        const typename L::M sa = L::special(a), sb = L::special(b), sc = L::special(c), sd = L::special(d);
        if (!L::any(L::either(L::either(sa, sb), L::either(sc, sd)))) continue;
        L::store(p + i, L::keep_finite(a, sa));
        L::store(p + i + w, L::keep_finite(b, sb));
        L::store(p + i + 2 * w, L::keep_finite(c, sc));
        L::store(p + i + 3 * w, L::keep_finite(d, sd));
    }
    return i;
}

template <class F>
py::ssize_t zero_fast(F *p, py::ssize_t n) {
    constexpr py::ssize_t none = -1;
    const py::ssize_t done =
        simd::dispatch([]<class Lv>(Lv, F *q, py::ssize_t m) { return zero_lanes<Lv>(q, m); }, none, p, n);
    return done == none ? zero_narrow(p, n) : done;
}

template <class F>
void zero_non_finite(char *data, py::ssize_t n, py::ssize_t stride) {
    // The vector passes need contiguous, aligned elements.
    if (stride != static_cast<py::ssize_t>(sizeof(F)) || reinterpret_cast<uintptr_t>(data) % alignof(F)) {
        zero_scalar<F>(data, n, stride);
        return;
    }
    // One pass on the caller's thread: the library starts no threads.
    py::ssize_t done = zero_fast(reinterpret_cast<F *>(data), n);
    zero_scalar<F>(data + done * sizeof(F), n - done, sizeof(F));
}

}  // namespace

// The native pass covers a writeable, native-order float32/float64 ndarray
// (exactly ndarray) that is contiguous or one-dimensional; true when done.
bool zero_non_finite_native(py::handle col) {
    auto gated = np::gate<np::Any>(col, np::any_ndim);  // any dtype: integers and bools need no pass
    if (!gated) return false;
    py::array &a = *gated;
    char kind = np::kind(a);
    if (kind == 'i' || kind == 'u' || kind == 'b') return true;  // never NaN nor infinite
    if (!np::elem_in<np::Floats>(a) || !a.writeable()) return false;
    const bool contiguous = np::is_contiguous(a);
    if (!contiguous && a.ndim() != 1) return false;
    // Everything is read from the array before the GIL goes.
    const py::ssize_t n = a.size(), itemsize = a.itemsize();
    const py::ssize_t stride = contiguous ? itemsize : a.strides(0);
    char *data = static_cast<char *>(a.mutable_data());
    return np::dispatch<np::Floats>(a, [&]<class F>(std::type_identity<F>) {
        py::gil_scoped_release release;
        zero_non_finite<F>(data, n, stride);
    });
}

}  // namespace kx::velkari
