// Views over numpy buffers for native loops.
//
// A view never reads outside its buffer: it is built from the array's own
// shape and strides (any stride, negative included, zero size allowed), and
// numeric views require native byte order (callers convert first). Loads go
// through memcpy: a buffer may sit at any address (a view of a byte array at
// an odd offset), and memcpy compiles to the same single load.
#pragma once

#include <cstring>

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

// dtype.kind as a char ('f', 'i', 'u', 'b', 'O', 'U', 'S', 'M', ...).
char kind(const py::array &a);
bool is_native_byte_order(const py::array &a);
// The array itself when its byte order is native, else a native copy.
py::array native(const py::array &a);

// One-dimensional strided view of element type T.
template <class T>
class View1D {
 public:
    View1D() = default;
    explicit View1D(const py::array &a) : size_(a.ndim() ? a.shape(0) : 1), stride_(a.ndim() ? a.strides(0) : 0) {
        if (a.ndim() > 1) throw std::invalid_argument("View1D over a multi-dimensional array");
        if (a.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
            throw std::invalid_argument("View1D item size mismatch");
        data_ = static_cast<const char *>(a.data());
    }
    py::ssize_t size() const { return size_; }
    T operator[](py::ssize_t i) const { return load<T>(data_ + i * stride_); }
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
};

// Two-dimensional strided view (rows x cols).
template <class T>
class View2D {
 public:
    explicit View2D(const py::array &a) {
        if (a.ndim() != 2) throw std::invalid_argument("View2D over an array that is not 2-D");
        rows_ = a.shape(0), cols_ = a.shape(1), rs_ = a.strides(0), cs_ = a.strides(1);
        if (a.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
            throw std::invalid_argument("View2D item size mismatch");
        data_ = static_cast<const char *>(a.data());
    }
    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }
    T operator()(py::ssize_t r, py::ssize_t c) const { return load<T>(data_ + r * rs_ + c * cs_); }

 private:
    const char *data_ = nullptr;
    py::ssize_t rows_, cols_, rs_, cs_;
};

}  // namespace kx::np
