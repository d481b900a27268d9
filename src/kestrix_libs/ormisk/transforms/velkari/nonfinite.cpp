// In-place zeroing of NaN and infinite floats, with SSE2 and AVX2 passes.
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#ifdef __SSE2__
// 8 doubles (4 registers) per step.
inline py::ssize_t zero_simd(double *p, py::ssize_t n) {
    const __m128d zero = _mm_setzero_pd();
    py::ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128d a = _mm_loadu_pd(p + i), b = _mm_loadu_pd(p + i + 2), c = _mm_loadu_pd(p + i + 4),
                d = _mm_loadu_pd(p + i + 6);
        __m128d fa = _mm_cmpeq_pd(_mm_mul_pd(a, zero), zero), fb = _mm_cmpeq_pd(_mm_mul_pd(b, zero), zero),
                fc = _mm_cmpeq_pd(_mm_mul_pd(c, zero), zero), fd = _mm_cmpeq_pd(_mm_mul_pd(d, zero), zero);
        __m128d all = _mm_and_pd(_mm_and_pd(fa, fb), _mm_and_pd(fc, fd));
        if (_mm_movemask_pd(all) == 3) continue;
        _mm_storeu_pd(p + i, _mm_and_pd(a, fa));
        _mm_storeu_pd(p + i + 2, _mm_and_pd(b, fb));
        _mm_storeu_pd(p + i + 4, _mm_and_pd(c, fc));
        _mm_storeu_pd(p + i + 6, _mm_and_pd(d, fd));
    }
    return i;
}
// 16 floats (4 registers) per step.
inline py::ssize_t zero_simd(float *p, py::ssize_t n) {
    const __m128 zero = _mm_setzero_ps();
    py::ssize_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128 a = _mm_loadu_ps(p + i), b = _mm_loadu_ps(p + i + 4), c = _mm_loadu_ps(p + i + 8),
               d = _mm_loadu_ps(p + i + 12);
        __m128 fa = _mm_cmpeq_ps(_mm_mul_ps(a, zero), zero), fb = _mm_cmpeq_ps(_mm_mul_ps(b, zero), zero),
               fc = _mm_cmpeq_ps(_mm_mul_ps(c, zero), zero), fd = _mm_cmpeq_ps(_mm_mul_ps(d, zero), zero);
        __m128 all = _mm_and_ps(_mm_and_ps(fa, fb), _mm_and_ps(fc, fd));
        if (_mm_movemask_ps(all) == 15) continue;
        _mm_storeu_ps(p + i, _mm_and_ps(a, fa));
        _mm_storeu_ps(p + i + 4, _mm_and_ps(b, fb));
        _mm_storeu_ps(p + i + 8, _mm_and_ps(c, fc));
        _mm_storeu_ps(p + i + 12, _mm_and_ps(d, fd));
    }
    return i;
}
#else
template <class F>
py::ssize_t zero_simd(F *, py::ssize_t) {
    return 0;
}
#endif

#if defined(__x86_64__)
// The same test on 16 doubles (4 AVX2 registers) per step, where the CPU has it.
__attribute__((target("avx2"))) py::ssize_t zero_avx2(double *p, py::ssize_t n) {
    const __m256d zero = _mm256_setzero_pd();
    py::ssize_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256d a = _mm256_loadu_pd(p + i), b = _mm256_loadu_pd(p + i + 4), c = _mm256_loadu_pd(p + i + 8),
                d = _mm256_loadu_pd(p + i + 12);
        __m256d fa = _mm256_cmp_pd(_mm256_mul_pd(a, zero), zero, _CMP_EQ_OQ),
                fb = _mm256_cmp_pd(_mm256_mul_pd(b, zero), zero, _CMP_EQ_OQ),
                fc = _mm256_cmp_pd(_mm256_mul_pd(c, zero), zero, _CMP_EQ_OQ),
                fd = _mm256_cmp_pd(_mm256_mul_pd(d, zero), zero, _CMP_EQ_OQ);
        __m256d all = _mm256_and_pd(_mm256_and_pd(fa, fb), _mm256_and_pd(fc, fd));
        if (_mm256_movemask_pd(all) == 15) continue;
        _mm256_storeu_pd(p + i, _mm256_and_pd(a, fa));
        _mm256_storeu_pd(p + i + 4, _mm256_and_pd(b, fb));
        _mm256_storeu_pd(p + i + 8, _mm256_and_pd(c, fc));
        _mm256_storeu_pd(p + i + 12, _mm256_and_pd(d, fd));
    }
    return i;
}

inline py::ssize_t zero_fast(double *p, py::ssize_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? zero_avx2(p, n) : zero_simd(p, n);
}
#else
inline py::ssize_t zero_fast(double *p, py::ssize_t n) {
    return zero_simd(p, n);
}
#endif
inline py::ssize_t zero_fast(float *p, py::ssize_t n) {
    return zero_simd(p, n);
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

// The native pass covers a writeable, native-order float32/float64 ndarray
// (exactly ndarray) that is contiguous or one-dimensional; true when done.
}  // namespace

bool zero_non_finite_native(py::handle col) {
    if (!np::is_exact_ndarray(col)) return false;
    auto a = py::reinterpret_borrow<py::array>(col);
    char kind = np::kind(a);
    if (kind == 'i' || kind == 'u' || kind == 'b') return true;  // never NaN nor infinite
    if (kind != 'f' || (a.itemsize() != 4 && a.itemsize() != 8)) return false;
    if (!np::is_native_byte_order(a) || !a.writeable()) return false;
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    const bool contiguous = (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
                            (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_);
    if (!contiguous && a.ndim() != 1) return false;
    // Everything is read from the array before the GIL goes.
    const py::ssize_t n = a.size(), itemsize = a.itemsize();
    const py::ssize_t stride = contiguous ? itemsize : a.strides(0);
    char *data = static_cast<char *>(a.mutable_data());
    py::gil_scoped_release release;
    if (itemsize == 8)
        zero_non_finite<double>(data, n, stride);
    else
        zero_non_finite<float>(data, n, stride);
    return true;
}

}  // namespace kx::velkari
