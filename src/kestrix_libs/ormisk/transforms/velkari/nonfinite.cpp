// In-place zeroing of NaN and infinite floats, with vector passes (AVX2 where the CPU has it).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kx/cpu.hpp"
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

// The same test on four vectors of Bytes bytes per step, written once with
// the compiler's generic vectors: the caller's target decides the width of
// the instructions (16 bytes: SSE2 or the platform's own; 32: AVX2).
// Returns the count of elements done; the caller finishes the tail.
template <class F, size_t Bytes>
[[gnu::always_inline]] inline py::ssize_t zero_blocks(F *p, py::ssize_t n) {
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

template <class F>
py::ssize_t zero_narrow(F *p, py::ssize_t n) {
    return zero_blocks<F, 16>(p, n);
}

#if KX_X86
template <class F>
__attribute__((target(KX_AVX2_TARGET))) py::ssize_t zero_avx2(F *p, py::ssize_t n) {
    return zero_blocks<F, 32>(p, n);
}

template <class F>
py::ssize_t zero_fast(F *p, py::ssize_t n) {
    const bool avx2 = cpu::avx2();
    return avx2 ? zero_avx2(p, n) : zero_narrow(p, n);
}
#else
template <class F>
py::ssize_t zero_fast(F *p, py::ssize_t n) {
    return zero_narrow(p, n);
}
#endif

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
