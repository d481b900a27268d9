#include "kx/numpy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "kx/cpu.hpp"
#include "kx/objects.hpp"
#include "kx/simd.hpp"

namespace kx::np {

// pybind11's npy_api and array_proxy, here and in kx/numpy.hpp: see
// DEVELOPING, Other libraries' private parts.
py::array private_view(py::handle X) {
    PyObject *v = py::detail::npy_api::get().PyArray_View_(X.ptr(), nullptr, nullptr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(v);
}

namespace {
py::array new_copy(py::handle X) {
    PyObject *c = py::detail::npy_api::get().PyArray_NewCopy_(X.ptr(), 0 /* NPY_CORDER */);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(c);
}
}  // namespace

py::array private_copy(py::handle X) {
    const auto *p = py::detail::array_proxy(X.ptr());
    bool broadcast = false;
    for (int d = 0; d < p->nd; ++d) broadcast |= p->strides[d] == 0 && p->dimensions[d] > 1;
    if (!broadcast) return new_copy(X);
    // A broadcast view (np.broadcast_to, a zero stride) repeats a few cells
    // over many rows: copy each cell once and repeat the copy the same way,
    // or a view of 2**31 rows over one cell becomes 16 GB.
    // X's layout is read once, before the slice (a subclass' __getitem__ is Python code).
    const int nd = p->nd;
    std::vector<py::ssize_t> shape(p->dimensions, p->dimensions + nd), strides(nd);
    std::vector<bool> repeated(nd);
    py::tuple index(nd);
    for (int d = 0; d < nd; ++d) {
        repeated[d] = p->strides[d] == 0 && shape[d] > 1;
        index[d] = repeated[d] ? py::slice(0, 1, 1) : py::slice(py::none(), py::none(), py::none());
    }
    const py::array cells = new_copy(X[index]);
    for (int d = 0; d < nd; ++d) {
        if (cells.ndim() != nd || cells.shape(d) != (repeated[d] ? 1 : shape[d]))
            throw py::value_error("the array was reshaped while it was copied");
        strides[d] = repeated[d] ? 0 : cells.strides(d);
    }
    return py::array(cells.dtype(), shape, strides, cells.data(), cells);
}

py::array asarray(py::handle obj) {
    return py::reinterpret_steal<py::array>(kept<"numpy", "asarray">()(obj).release());
}

char kind(const py::array &a) {
    return a.dtype().kind();
}

bool is_native_byte_order(const py::array &a) {
    char order = a.dtype().byteorder();
    if (order == '=' || order == '|') return true;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return order == '>';
#else
    return order == '<';
#endif
}

py::array native(const py::array &a) {
    if (is_native_byte_order(a)) return a;
    py::object dt = a.dtype().attr("newbyteorder"_id)("=");
    return py::reinterpret_steal<py::array>(a.attr("astype"_id)(dt).release());
}



bool is_contiguous(const py::array &a) {
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    return (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_);
}

bool is_aligned(const py::array &a) {
    return py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_;
}

std::vector<py::ssize_t> dims(const py::array &a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

namespace {

std::string dims_text(const std::vector<py::ssize_t> &shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

[[noreturn]] void mismatch(PyObject *type, const char *who, const std::string &what) {
    raise(type, std::string(who) + ": the buffer to write into " + what);
}

}  // namespace

py::array checked_buffer(py::handle obj, const std::vector<py::ssize_t> &shape, py::handle dtype, const char *who) {
    if (!is_exact_ndarray(obj))  // each test alone, so that the error names the one that failed
        mismatch(PyExc_TypeError, who,
                 "is a " + std::string(Py_TYPE(obj.ptr())->tp_name) + ", not a numpy.ndarray");
    auto a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype want = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    // Equivalent dtypes only (same kind, size and byte order); a swapped or
    // wider dtype would be written with the wrong bytes or past the end.
    if (!py::detail::npy_api::get().PyArray_EquivTypes_(a.dtype().ptr(), want.ptr()) || a.itemsize() != want.itemsize())
        mismatch(PyExc_TypeError, who,
                 "has dtype " + str(a.dtype()) + " where " + str(want) + " was asked for");
    if (dims(a) != shape)
        mismatch(PyExc_ValueError, who,
                 "has shape " + dims_text(dims(a)) + " where " + dims_text(shape) + " was asked for");
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) mismatch(PyExc_ValueError, who, "is not C-contiguous");
    if (!(flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_)) mismatch(PyExc_ValueError, who, "is read-only");
    if (!(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) mismatch(PyExc_ValueError, who, "is not aligned");
    return a;
}

py::array new_buffer(py::handle make, const std::vector<py::ssize_t> &shape, py::handle dtype, const char *who) {
    py::tuple t(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    py::object got = py::reinterpret_borrow<py::object>(make)(t, py::arg("dtype") = dtype);
    return checked_buffer(got, shape, dtype, who);
}

Elem elem(const py::array &a) {
    return is_native_byte_order(a) ? elem_any_order(a) : Elem::none;
}

Elem elem_any_order(const py::array &a) {
    const py::ssize_t size = a.itemsize();
    switch (kind(a)) {
        case 'b':
            return size == 1 ? Elem::b1 : Elem::none;
        case 'i':
        case 'u': {
            const bool s = kind(a) == 'i';
            switch (size) {
                case 1:
                    return s ? Elem::i1 : Elem::u1;
                case 2:
                    return s ? Elem::i2 : Elem::u2;
                case 4:
                    return s ? Elem::i4 : Elem::u4;
                case 8:
                    return s ? Elem::i8 : Elem::u8;
            }
            return Elem::none;
        }
        case 'f':
            return size == 4 ? Elem::f4 : size == 8 ? Elem::f8 : Elem::none;
    }
    return Elem::none;
}

namespace {

template <class T>
bool contiguous_has_inf(const char *p, py::ssize_t n) {
    for (py::ssize_t i = 0; i < n; ++i)
        if (std::isinf(load<T>(p + i * sizeof(T)))) return true;
    return false;
}

// |x| == inf, four vectors at a time; the tail by the scalar loop. The
// compiler does not vectorise a search that may stop early.
template <class Lv, class T>
py::ssize_t inf_lanes(const T *p, py::ssize_t n, bool &found) {
    using L = typename Lv::template L<T>;
    constexpr py::ssize_t w = static_cast<py::ssize_t>(L::n), step = 4 * w;
    const typename L::V inf = L::bcast(std::numeric_limits<T>::infinity());
    py::ssize_t i = 0;
    for (; i + step <= n; i += step) {
        typename L::M m = L::none();
        for (py::ssize_t k = 0; k < step; k += w) m = L::either(m, L::eq(L::abs(L::load(p + i + k)), inf));
        if (L::any(m)) {
            found = true;
            return i;
        }
    }
    return i;
}

// n contiguous elements from p; `aligned` (the array's flag) allows the vector loads.
// At AVX2 on every CPU that has it: take_columns scans each block of rows
// between scalar copies, and with the scan at AVX-512 Jostrel's and
// Swenthal's takes of 1M x 20 ran about 8% slower than with it at AVX2.
template <class T>
bool span_has_inf(const char *p, py::ssize_t n, bool aligned) {
    py::ssize_t done = 0;
#if KX_X86
    if (aligned && cpu::avx2()) {
        bool found = false;
        done = simd::at(
            simd::Avx2{}, []<class Lv>(Lv, const T *q, py::ssize_t m, bool *hit) { return inf_lanes<Lv>(q, m, *hit); },
            reinterpret_cast<const T *>(p), n, &found);
        if (found) return true;
    }
#endif
    return contiguous_has_inf<T>(p + done * static_cast<py::ssize_t>(sizeof(T)), n - done);
}

// Any layout: the innermost axis as a strided run, the outer axes walked.
template <class T>
bool strided_has_inf(const char *p, const py::array &a, py::ssize_t axis) {
    const py::ssize_t n = a.shape(axis), stride = a.strides(axis);
    if (axis + 1 == a.ndim()) {
        for (py::ssize_t i = 0; i < n; ++i)
            if (std::isinf(load<T>(p + i * stride))) return true;
        return false;
    }
    for (py::ssize_t i = 0; i < n; ++i)
        if (strided_has_inf<T>(p + i * stride, a, axis + 1)) return true;
    return false;
}

template <class T>
bool typed_has_inf(const py::array &a) {
    const char *p = static_cast<const char *>(a.data());
    if (is_contiguous(a)) return span_has_inf<T>(p, a.size(), is_aligned(a));
    return a.ndim() == 0 ? std::isinf(load<T>(p)) : strided_has_inf<T>(p, a, 0);
}

// A few rows at a time across every chosen column: each row of X is read
// once, in order, and each column's run gets 32 bytes a step. Copying one
// column at a time out of a block of rows wrote all the columns' runs at
// once from a reread block, and ran at 0.6x of a row-ordered take on AMD.
template <class T>
void copy_columns(const char *src, py::ssize_t rows, py::ssize_t rs, py::ssize_t cs,
                  const std::vector<py::ssize_t> &cols, char *dst, py::ssize_t r0, py::ssize_t r1) {
    constexpr py::ssize_t step = 32 / sizeof(T);
    const py::ssize_t k = static_cast<py::ssize_t>(cols.size());
    py::ssize_t r = r0;
    for (; r + step <= r1; r += step) {
        const char *in = src + r * rs;
        for (py::ssize_t j = 0; j < k; ++j) {
            const char *at = in + cols[j] * cs;
            char *out = dst + (j * rows + r) * static_cast<py::ssize_t>(sizeof(T));
#pragma GCC unroll 32
            for (py::ssize_t q = 0; q < step; ++q) store<T>(out + q * sizeof(T), load<T>(at + q * rs));
        }
    }
    for (; r < r1; ++r)
        for (py::ssize_t j = 0; j < k; ++j)
            store<T>(dst + (j * rows + r) * static_cast<py::ssize_t>(sizeof(T)), load<T>(src + r * rs + cols[j] * cs));
}

#if KX_X86
// Whole float64 rows (contiguous), four at a time: each group of four
// columns is transposed in registers, with `scan` looked over for infinite
// values on the same vectors, and each transposed column stored straight
// into the runs of the output columns that take it (`first`/`at`: the
// output offsets of each source column, grouped by source). A quarter of
// the loads and stores of a copy element by element, which ran 1.4x behind
// a row-ordered take on AMD for a permutation of 20 columns; going through
// a buffer of the four rows first (so that the stores follow the output's
// order) cost another 30% there.
// Returns the rows done (a multiple of four), or -1 when an infinite value
// was found (the output, partly written, is then dropped).
__attribute__((target(KX_AVX2_TARGET))) py::ssize_t transpose_rows(const char *src, py::ssize_t rows,
                                                                   py::ssize_t rs, py::ssize_t n,
                                                                   const std::vector<py::ssize_t> &cols, char *dst,
                                                                   bool scan) {
    const py::ssize_t n4 = n / 4 * 4, k = static_cast<py::ssize_t>(cols.size());
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    std::vector<py::ssize_t> first(static_cast<size_t>(n) + 1, 0), at(static_cast<size_t>(k));
    for (py::ssize_t j = 0; j < k; ++j) ++first[cols[j] + 1];
    for (py::ssize_t c = 0; c < n; ++c) first[c + 1] += first[c];
    {
        std::vector<py::ssize_t> next(first.begin(), first.end() - 1);
        for (py::ssize_t j = 0; j < k; ++j) at[next[cols[j]]++] = j * rows;
    }
    const py::ssize_t *f = first.data(), *to = at.data();
    double *out = reinterpret_cast<double *>(dst);
    py::ssize_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const char *row = src + r * rs;
        double *o = out + r;
        __m256d hit = _mm256_setzero_pd();
        for (py::ssize_t c = 0; c < n4; c += 4) {
            const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double *>(row + c * 8));
            const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double *>(row + rs + c * 8));
            const __m256d d = _mm256_loadu_pd(reinterpret_cast<const double *>(row + 2 * rs + c * 8));
            const __m256d e = _mm256_loadu_pd(reinterpret_cast<const double *>(row + 3 * rs + c * 8));
            if (scan) {
                const __m256d ab = _mm256_or_pd(_mm256_cmp_pd(_mm256_and_pd(a, magnitude), inf, _CMP_EQ_OQ),
                                                _mm256_cmp_pd(_mm256_and_pd(b, magnitude), inf, _CMP_EQ_OQ));
                const __m256d de = _mm256_or_pd(_mm256_cmp_pd(_mm256_and_pd(d, magnitude), inf, _CMP_EQ_OQ),
                                                _mm256_cmp_pd(_mm256_and_pd(e, magnitude), inf, _CMP_EQ_OQ));
                hit = _mm256_or_pd(hit, _mm256_or_pd(ab, de));
            }
            const __m256d lo_ab = _mm256_unpacklo_pd(a, b), hi_ab = _mm256_unpackhi_pd(a, b);
            const __m256d lo_de = _mm256_unpacklo_pd(d, e), hi_de = _mm256_unpackhi_pd(d, e);
            const __m256d v[4] = {_mm256_permute2f128_pd(lo_ab, lo_de, 0x20), _mm256_permute2f128_pd(hi_ab, hi_de, 0x20),
                                  _mm256_permute2f128_pd(lo_ab, lo_de, 0x31), _mm256_permute2f128_pd(hi_ab, hi_de, 0x31)};
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
                for (py::ssize_t q = f[c + i]; q < f[c + i + 1]; ++q) _mm256_storeu_pd(o + to[q], v[i]);
        }
        for (py::ssize_t c = n4; c < n; ++c)
            for (py::ssize_t q = 0; q < 4; ++q) {
                const double v = load<double>(row + q * rs + c * 8);
                if (scan && std::isinf(v)) return -1;
                for (py::ssize_t i = f[c]; i < f[c + 1]; ++i) o[to[i] + q] = v;
            }
        if (_mm256_movemask_pd(hit)) return -1;
    }
    return r;
}
#endif

// Rows in blocks, each copied into the chosen columns' runs of the output;
// with `scan`, each block (whole rows of a C-contiguous float array) is
// first looked over for infinite values. False when one is found. The
// scanned blocks are short (about 2 KB) so that the scan's reads overlap the
// copy's writes; 128 rows at a time the two took their sum.
// X's buffer and layout as read with the GIL held, before the copy: what
// sized the output and bounded the positions is what the copy reads.
struct Layout {
    const char *src;
    py::ssize_t rows, n, rs, cs;
    bool aligned;
};

template <class T>
bool take_blocks(const Layout &x, const std::vector<py::ssize_t> &cols, char *dst, bool scan, bool &transposed) {
    constexpr py::ssize_t step = 32 / sizeof(T);
    const char *src = x.src;
    const py::ssize_t rows = x.rows, n = x.n, rs = x.rs, cs = x.cs;
    const py::ssize_t row_bytes = std::max<py::ssize_t>(1, n * static_cast<py::ssize_t>(sizeof(T)));
    const py::ssize_t block = scan ? std::max(step, (2048 / row_bytes) / step * step) : 1024;
    py::ssize_t done = 0;
#if KX_X86
    // Rows of 16 to 48 float64s: narrower ones copy as fast element by
    // element, and wider ones feed more output runs than the transposes save.
    if constexpr (std::is_same_v<T, double>)
        if (cs == 8 && n >= 16 && n <= 48 && cpu::avx2()) {
            transposed = true;
            done = transpose_rows(src, rows, rs, n, cols, dst, scan);
            if (done < 0) return false;
        }
#endif
    for (py::ssize_t r0 = done; r0 < rows; r0 += block) {
        const py::ssize_t r1 = std::min(rows, r0 + block);
        if constexpr (std::is_floating_point_v<T>)
            if (scan && span_has_inf<T>(src + r0 * rs, (r1 - r0) * n, x.aligned)) return false;
        copy_columns<T>(src, rows, rs, cs, cols, dst, r0, r1);
    }
    return true;
}

}  // namespace

bool has_inf(const py::array &a) {
    // The dtype is read (a reference taken) with the GIL held; the scan runs without it.
    const Elem e = elem(a);
    if (e != Elem::f4 && e != Elem::f8) throw std::invalid_argument("has_inf over an array that is not float32 or float64");
    auto scan = [&] { return e == Elem::f4 ? typed_has_inf<float>(a) : typed_has_inf<double>(a); };
    // A small array is scanned before another thread could take the GIL.
    if (a.size() < (1 << 15)) return scan();
    py::gil_scoped_release release;
    return scan();
}

std::optional<long long> plain_position(py::handle v) {
    PyObject *o = v.ptr();
    py::object index;
    if (!PyLong_CheckExact(o)) {
        // numpy's scalar types are static types; a class made in Python is a heap type.
        PyTypeObject *t = Py_TYPE(o);
        if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) || is_exact_ndarray(v) ||
            !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(kept<"numpy", "integer">().ptr())))
            return std::nullopt;
        index = steal(PyNumber_Index(o));
        o = index.ptr();
    }
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return std::nullopt;
    return i;
}

Road g_transposed_road("column take: float64 rows transposed");

std::optional<py::object> take_columns(py::handle X, std::vector<py::ssize_t> cols, bool scan_for_inf) {
    auto gated = gate<Numeric>(X, 2);
    if (!gated || cols.empty() || gated->shape(0) == 0) return std::nullopt;
    py::array a = *gated;
    const Elem e = elem(a);
    if (scan_for_inf) {
        const bool c_order = py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
        if (!c_order || (e != Elem::f4 && e != Elem::f8)) return std::nullopt;
    }
    const py::ssize_t n = a.shape(1);
    for (py::ssize_t &c : cols) {
        if (c < 0) c += n;
        if (c < 0 || c >= n) return std::nullopt;
    }
    const Layout x{static_cast<const char *>(a.data()), a.shape(0), n, a.strides(0), a.strides(1), is_aligned(a)};
    py::array base(a.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(cols.size()), x.rows});
    char *dst = static_cast<char *>(base.mutable_data());
    bool finite = true, transposed = false;
    const py::ssize_t itemsize = a.itemsize();  // reads the dtype object: GIL held
    {
        py::gil_scoped_release release;
        switch (e) {
            case Elem::f4:
                finite = take_blocks<float>(x, cols, dst, scan_for_inf, transposed);
                break;
            case Elem::f8:
                finite = take_blocks<double>(x, cols, dst, scan_for_inf, transposed);
                break;
            default:
                // Other numbers are copied as raw bits of their size.
                switch (itemsize) {
                    case 1:
                        take_blocks<uint8_t>(x, cols, dst, false, transposed);
                        break;
                    case 2:
                        take_blocks<uint16_t>(x, cols, dst, false, transposed);
                        break;
                    case 4:
                        take_blocks<uint32_t>(x, cols, dst, false, transposed);
                        break;
                    default:
                        take_blocks<uint64_t>(x, cols, dst, false, transposed);
                        break;
                }
        }
    }
    if (transposed) g_transposed_road.taken();
    if (!finite) return std::nullopt;
    return base.attr("T"_id);
}

HeldBuffer::HeldBuffer(const py::array &view, const char *who) : who_(who) {
    // numpy makes a view's base the first owner of the data down the chain,
    // but stops at an array of another type: walked here to the owner.
    const auto &api = py::detail::npy_api::get();
    PyObject *o = py::detail::array_proxy(view.ptr())->base;
    while (o && api.PyArray_Check_(o) && !(py::detail::array_proxy(o)->flags & py::detail::npy_api::NPY_ARRAY_OWNDATA_))
        o = py::detail::array_proxy(o)->base;
    if (!o || !api.PyArray_Check_(o)) return;
    owner_ = py::reinterpret_borrow<py::object>(o);
    data_ = py::detail::array_proxy(o)->data;
    bytes_ = py::reinterpret_borrow<py::array>(o).nbytes();
}

bool HeldBuffer::intact() const {
    return py::detail::array_proxy(owner_.ptr())->data == data_ &&
           py::reinterpret_borrow<py::array>(owner_).nbytes() >= bytes_;
}

void HeldBuffer::freed() const {
    throw py::value_error(std::string(who_) + ": the memory X views was resized or replaced while the call read it");
}

}  // namespace kx::np
