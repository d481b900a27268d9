// Reading numpy arrays from native loops: the one exact-ndarray test, the one
// dtype dispatch, strided views and alignment-safe loads.
//
// A view never reads outside its buffer: it is built from the array's own
// shape and strides (any stride, negative included, zero size allowed), and
// numeric views require native byte order (the dispatch checks it once).
// Loads go through memcpy: a buffer may sit at any address (a view of a byte
// array at an odd offset), and memcpy compiles to the same single load.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kx/core.hpp"

namespace kx::np {

template <class T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
// numpy bools are bytes; any nonzero byte (a uint8 array viewed as bool) is true.
template <>
inline bool load<bool>(const char *p) {
    return *reinterpret_cast<const unsigned char *>(p) != 0;
}
template <class T>
inline void store(char *p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// numpy.ndarray itself; the fast paths take exactly this type, so that
// subclasses (np.matrix, masked arrays) get numpy's own semantics.
inline PyTypeObject *ndarray_type() {
    return reinterpret_cast<PyTypeObject *>(kept<"numpy", "ndarray">().ptr());
}
inline bool is_exact_ndarray(py::handle o) {
    return Py_TYPE(o.ptr()) == ndarray_type();
}

// numpy's asarray of any object.
py::array asarray(py::handle obj);

// A new view of ndarray X that only the caller holds: numpy lets X.shape be
// set in place, so a native run that lets Python code run (a warning, a
// callback, a collection) reads shape, strides and data from this view; it
// also keeps X's buffer alive.
py::array private_view(py::handle X);
// A C-ordered copy of ndarray X that only the caller holds. For object
// cells, what a run reads after Python code may have run: the copy holds
// each cell, so a cell of X replaced meanwhile (a collection's callback,
// another thread) is neither freed under the run nor read half-checked.
py::array private_copy(py::handle X);

// dtype.kind as a char ('f', 'i', 'u', 'b', 'O', 'U', 'S', 'M', ...).
char kind(const py::array &a);
bool is_native_byte_order(const py::array &a);
// The array itself when its byte order is native, else a native copy.
py::array native(const py::array &a);
// C- or Fortran-contiguous: the elements fill size() * itemsize() bytes.
bool is_contiguous(const py::array &a);
// numpy's own alignment flag: a raw typed pointer into the buffer needs it
// (loads through np::load and the views don't).
bool is_aligned(const py::array &a);

// Buffers a native loop writes into without having allocated them itself.
// `make` is numpy's empty/zeros (or what the caller rebound it to, when the
// code honours a replaced module global on purpose); it is called as
// make(shape, dtype=dtype). What comes back must be an exact ndarray of
// exactly that dtype and shape, C-contiguous, writeable and aligned, or a
// TypeError/ValueError starting with `who` names the mismatch: the loop then
// writes shape-many elements through a raw pointer safely.
py::array new_buffer(py::handle make, const std::vector<py::ssize_t> &shape, py::handle dtype, const char *who);
// The same checks on an array already in hand (what a rebound np.copy gave).
py::array checked_buffer(py::handle obj, const std::vector<py::ssize_t> &shape, py::handle dtype, const char *who);
// The shape of the exact array a loop reads (its own dims, never a Python attribute).
std::vector<py::ssize_t> dims(const py::array &a);

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

// One-dimensional strided view of element type T (a 0-d array is one element).
template <class T>
class View1D {
 public:
    using value_type = T;
    View1D() = default;
    explicit View1D(const py::array &a) : size_(a.ndim() ? a.shape(0) : 1), stride_(a.ndim() ? a.strides(0) : 0) {
        if (a.ndim() > 1) throw std::invalid_argument("View1D over a multi-dimensional array");
        if (a.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
            throw std::invalid_argument("View1D item size mismatch");
        data_ = static_cast<const char *>(a.data());
    }
    py::ssize_t size() const { return size_; }
    py::ssize_t stride() const { return stride_; }
    const char *data() const { return data_; }
    T operator[](py::ssize_t i) const { return load<T>(data_ + i * stride_); }
    // The same bytes read as another element type of the same size.
    template <class U>
        requires(sizeof(U) == sizeof(T))
    View1D<U> as() const {
        View1D<U> v;
        v.data_ = data_, v.size_ = size_, v.stride_ = stride_;
        return v;
    }
    // Checked: an index outside [0, size) raises IndexError.
    T at(py::ssize_t i) const {
        if (i < 0 || i >= size_) throw py::index_error("index out of range of the array");
        return (*this)[i];
    }
    // Element i as a new reference (object arrays): stays alive while Python
    // code that may rebind the slot runs.
    py::object object(py::ssize_t i) const
        requires std::is_same_v<T, PyObject *>
    {
        return py::reinterpret_borrow<py::object>((*this)[i]);
    }

 private:
    const char *data_ = nullptr;
    py::ssize_t size_ = 0;
    py::ssize_t stride_ = 0;
    template <class>
    friend class View1D;
};

// Two-dimensional strided view (rows x cols).
template <class T>
class View2D {
 public:
    using value_type = T;
    explicit View2D(const py::array &a) {
        if (a.ndim() != 2) throw std::invalid_argument("View2D over an array that is not 2-D");
        rows_ = a.shape(0), cols_ = a.shape(1), rs_ = a.strides(0), cs_ = a.strides(1);
        if (a.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
            throw std::invalid_argument("View2D item size mismatch");
        data_ = static_cast<const char *>(a.data());
    }
    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }
    py::ssize_t row_stride() const { return rs_; }
    py::ssize_t col_stride() const { return cs_; }
    const char *data() const { return data_; }
    T operator()(py::ssize_t r, py::ssize_t c) const { return load<T>(data_ + r * rs_ + c * cs_); }
    // Checked: a row or column outside the shape raises IndexError.
    T at(py::ssize_t r, py::ssize_t c) const {
        if (r < 0 || r >= rows_ || c < 0 || c >= cols_) throw py::index_error("index out of range of the array");
        return (*this)(r, c);
    }

 private:
    const char *data_ = nullptr;
    py::ssize_t rows_, cols_, rs_, cs_;
};

// The buffer a native loop reads through a private view of an array (X of
// velkari's runs), beside Unmoved, which watches the array itself. numpy
// frees an owning array's buffer under every view of it at
// owner.resize(..., refcheck=False) (or, numpy 1.x, a new owner.data), and
// Python code the run lets run (a collection's callback, a report's warning
// hook or callback) may do either: the run checks the buffer after each such
// point before it reads X again. A shape set in place frees nothing: the
// view reads on.
class HeldBuffer {
 public:
    HeldBuffer() = default;
    // The array that owns the view's memory (the first owner down its
    // bases); nothing is watched where that is no array (a buffer exporter
    // cannot free it while the view holds it).
    HeldBuffer(const py::array &view, const char *who);
    // A few compares; ValueError, naming `who`, once the buffer moved or shrank.
    void check() const {
        if (owner_ && !intact()) [[unlikely]]
            freed();
    }

 private:
    bool intact() const;
    [[noreturn, gnu::cold, gnu::noinline]] void freed() const;
    py::object owner_;  // held: a base swapped meanwhile cannot free it under the check
    const char *who_ = "";
    const void *data_ = nullptr;
    py::ssize_t bytes_ = 0;
};

// The buffer, dimensions and strides of an ndarray, as a loop reading it
// through a view taken once saw them. Python code run meanwhile (a cell's
// __eq__, __hash__ or __str__, a collection, a signal handler at a poll) may
// resize the array, freeing its buffer, or give it another shape, or resize
// the array that owns the memory of a view: check() raises ValueError,
// starting with `who`, before the loop reads on. A default one watches
// nothing.
class Unmoved {
 public:
    Unmoved() = default;
    Unmoved(const py::array &a, const char *who)
        : a_(a.ptr()), who_(who), data_(a.data()), nd_(static_cast<int>(a.ndim())),
          dims_(a.shape(), a.shape() + a.ndim()), strides_(a.strides(), a.strides() + a.ndim()), owner_(a, who) {}
    void check() const {
        if (a_ && !same()) [[unlikely]]
            moved();
        owner_.check();
    }

 private:
    bool same() const {
        const auto *f = py::detail::array_proxy(a_);
        if (f->data != data_ || f->nd != nd_) return false;
        for (int d = 0; d < nd_; ++d)
            if (f->dimensions[d] != dims_[d] || f->strides[d] != strides_[d]) return false;
        return true;
    }
    [[noreturn, gnu::cold, gnu::noinline]] void moved() const {
        throw py::value_error(std::string(who_) + ": the array was resized or reshaped while its cells were read");
    }
    PyObject *a_ = nullptr;  // borrowed: the caller holds the array for the loop
    const char *who_ = "";
    const void *data_ = nullptr;
    int nd_ = 0;
    std::vector<py::ssize_t> dims_, strides_;
    HeldBuffer owner_;
};

// The cells of an object array a polled run reads (kx/signals.hpp). Just
// before a poll lets Python code run, hold() copies them (once) and the run
// reads on from the copy, which holds each cell: what a handler then does to
// the array (cells rewritten, a resize that frees its buffer) changes
// nothing the run reads or keeps borrowed in its tables, and its answer is
// the array's before the handler. A run too short to poll copies nothing.
// check() is Unmoved's over the array read, for the run's own calls into
// Python (a cell's __eq__ or __hash__).
class HeldCells {
 public:
    HeldCells(py::array a, const char *who) : a_(std::move(a)), unmoved_(a_, who), who_(who) {}
    HeldCells(const HeldCells &) = delete;
    HeldCells &operator=(const HeldCells &) = delete;
    void hold() {
        if (copied_) return;
        unmoved_.check();
        a_ = private_copy(a_);
        unmoved_ = Unmoved(a_, who_);
        copied_ = true;
    }
    // The array to read: the caller's, or the copy once held.
    const py::array &array() const { return a_; }
    void check() const { unmoved_.check(); }

 private:
    py::array a_;
    Unmoved unmoved_;
    const char *who_;
    bool copied_ = false;
};


// ---------------------------------------------------------------------------
// The dtype dispatch
//
// Elem names the element types the native loops read. elem(a) is Elem::none
// for every other dtype (float16, longdouble, complex, object, text, dates)
// and for a byte order that is not native, so a kernel that dispatches never
// reads swapped bytes; call np::native(a) first to take those too.
//
//   np::visit_numeric(a, [&]<class T>(np::View1D<T> v) { ... });
//   np::visit_numeric<np::Floats>(a, ...);   // only float32/float64
//
// The result is std::optional<R> (bool for a body returning void): empty when
// the dtype is not in the set, and the caller takes numpy's road.
// ---------------------------------------------------------------------------
enum class Elem : uint8_t { none, b1, i1, i2, i4, i8, u1, u2, u4, u8, f4, f8 };
Elem elem(const py::array &a);
// The same of the dtype's kind and size in either byte order.
Elem elem_any_order(const py::array &a);

template <class... T>
struct Types {};
using Floats = Types<float, double>;
using Numeric = Types<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double>;
using NonBool = Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double>;

template <class T>
constexpr Elem elem_of() {
    if constexpr (std::is_same_v<T, bool>) return Elem::b1;
    else if constexpr (std::is_same_v<T, int8_t>) return Elem::i1;
    else if constexpr (std::is_same_v<T, int16_t>) return Elem::i2;
    else if constexpr (std::is_same_v<T, int32_t>) return Elem::i4;
    else if constexpr (std::is_same_v<T, int64_t>) return Elem::i8;
    else if constexpr (std::is_same_v<T, uint8_t>) return Elem::u1;
    else if constexpr (std::is_same_v<T, uint16_t>) return Elem::u2;
    else if constexpr (std::is_same_v<T, uint32_t>) return Elem::u4;
    else if constexpr (std::is_same_v<T, uint64_t>) return Elem::u8;
    else if constexpr (std::is_same_v<T, float>) return Elem::f4;
    else if constexpr (std::is_same_v<T, double>) return Elem::f8;
    else static_assert(sizeof(T) == 0, "not an element type of the dispatch");
}

template <class Set>
struct SetOf;
template <class... T>
struct SetOf<Types<T...>> {
    static constexpr bool has(Elem e) { return ((e == elem_of<T>()) || ...); }
};
// True when an element type of the set is the array's: dispatch would visit.
template <class Set = Numeric>
bool elem_in(const py::array &a) {
    return SetOf<Set>::has(elem(a));
}

namespace detail {
template <class First, class... T, class F>
auto dispatch(Elem e, Types<First, T...>, F &f) {
    using R = decltype(f(std::type_identity<First>{}));
    if constexpr (std::is_void_v<R>) {
        bool done = false;
        ((e == elem_of<First>() ? (f(std::type_identity<First>{}), done = true) : false) || ... ||
         (e == elem_of<T>() ? (f(std::type_identity<T>{}), done = true) : false));
        return done;
    } else {
        std::optional<R> out;
        ((e == elem_of<First>() ? (out.emplace(f(std::type_identity<First>{})), true) : false) || ... ||
         (e == elem_of<T>() ? (out.emplace(f(std::type_identity<T>{})), true) : false));
        return out;
    }
}
}  // namespace detail

// f(std::type_identity<T>{}) with T the element type of a, when it is in Set.
template <class Set = Numeric, class F>
auto dispatch(const py::array &a, F &&f) {
    return detail::dispatch(elem(a), Set{}, f);
}
// The same for an element type read earlier, under the GIL (np::elem(a)).
template <class Set = Numeric, class F>
auto dispatch(Elem e, F &&f) {
    return detail::dispatch(e, Set{}, f);
}
// f(View1D<T>(a)): a is 0-d or 1-D.
template <class Set = Numeric, class F>
auto visit_numeric(const py::array &a, F &&f) {
    return dispatch<Set>(a, [&]<class T>(std::type_identity<T>) { return f(View1D<T>(a)); });
}

// ---------------------------------------------------------------------------
// The array gate
// ---------------------------------------------------------------------------
// Whether an input may take a fast path is decided here, once: `o` exactly a
// numpy.ndarray (a subclass keeps numpy's semantics) of `ndim` dimensions
// (any number with any_ndim), whose elements are of a type of Set (Objects:
// object slots) in native byte order (either order with Bytes::any: the path
// reads np::native(a)), and, with Order::c, C-contiguous and aligned (a raw
// typed pointer may walk it).
// The array, or nothing: numpy's road. Sizes are the path's own to check.
// Any: every dtype (a path that looks at the kind itself, or hands the
// array on whole).
struct Objects {};
struct Any {};
enum class Order { any, c };
enum class Bytes { native, any };
constexpr int any_ndim = -1;

template <class Set, Order order = Order::any, Bytes bytes = Bytes::native>
std::optional<py::array> gate(py::handle o, int ndim) {
    if (!is_exact_ndarray(o)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (ndim != any_ndim && a.ndim() != ndim) return std::nullopt;
    if constexpr (std::is_same_v<Set, Any>) {
    } else if constexpr (std::is_same_v<Set, Objects>) {
        if (kind(a) != 'O') return std::nullopt;
    } else if (!SetOf<Set>::has(bytes == Bytes::any ? elem_any_order(a) : elem(a))) {
        return std::nullopt;
    }
    if constexpr (order == Order::c) {
        if (!(py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
            !is_aligned(a))
            return std::nullopt;
    }
    return a;
}

// The typed gate: the same test for one element type T (PyObject * for object
// slots) and Ndim of 1 or 2, answering the view a loop reads, or nothing:
// numpy's road. The view borrows `o`'s buffer, which the caller holds.
template <class T, int Ndim>
using ViewOf = std::conditional_t<Ndim == 1, View1D<T>, View2D<T>>;

template <class T>
using GateSet = std::conditional_t<std::is_same_v<T, PyObject *>, Objects, Types<T>>;

template <class T, int Ndim, Order order = Order::any>
    requires(Ndim == 1 || Ndim == 2)
std::optional<ViewOf<T, Ndim>> gate_view(py::handle o) {
    auto a = gate<GateSet<T>, order>(o, Ndim);
    if (!a) return std::nullopt;
    return ViewOf<T, Ndim>(*a);
}

// The typed gate over a set of element types: f(ViewOf<T, Ndim>) for the
// element type the array has, its result as dispatch gives it (empty, or
// false for a void body, when the gate refuses the array).
template <class Set, int Ndim, Order order = Order::any, class F>
    requires(Ndim == 1 || Ndim == 2)
auto gate_visit(py::handle o, F &&f) {
    auto a = gate<Set, order>(o, Ndim);
    auto visit = [&]<class T>(std::type_identity<T>) { return f(ViewOf<T, Ndim>(*a)); };
    if (!a) return decltype(detail::dispatch(Elem::none, Set{}, visit)){};
    return detail::dispatch(elem(*a), Set{}, visit);
}

// ---------------------------------------------------------------------------
// Whole-array kernels
// ---------------------------------------------------------------------------

// Some element of a float32/float64 array (native byte order, any layout) is
// infinite. Call with the GIL held: it is let go for the scan itself.
bool has_inf(const py::array &a);

// The value of a column position given as an exact Python int or as a
// numpy integer scalar of numpy's own types (np.flatnonzero's and
// np.argsort's items; not a subclass, whose __index__ could be anything),
// when it fits in a long long; nothing otherwise.
std::optional<long long> plain_position(py::handle v);

// numpy's X[:, cols] for a plain 2-D numeric ndarray with rows, the columns
// already checked in range (negatives count from the end), laid out as numpy
// lays it out: the transpose of a C-ordered (len(cols), rows) array. Nothing
// for any other input. With `scan_for_inf`, a C-contiguous float array is also
// looked over whole for infinite values in the same pass, and nothing comes
// back when it holds one (or when it is not such an array).
std::optional<py::object> take_columns(py::handle X, std::vector<py::ssize_t> cols, bool scan_for_inf = false);

}  // namespace kx::np
