// Views over numpy buffers for native loops.
//
// A view never reads outside its buffer: it is built from the array's own
// shape and strides (any stride, negative included, zero size allowed), and
// numeric views require native byte order (callers convert first).
#pragma once

#include "kx/core.hpp"

namespace kx::np {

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
    const T &operator[](py::ssize_t i) const { return *reinterpret_cast<const T *>(data_ + i * stride_); }

 private:
    const char *data_ = nullptr;
    py::ssize_t size_ = 0;
    py::ssize_t stride_ = 0;
};

// Two-dimensional strided view (rows x cols).
template <class T>
class View2D {
 public:
    explicit View2D(const py::array &a) : rows_(a.shape(0)), cols_(a.shape(1)), rs_(a.strides(0)), cs_(a.strides(1)) {
        if (a.ndim() != 2) throw std::invalid_argument("View2D over an array that is not 2-D");
        if (a.itemsize() != static_cast<py::ssize_t>(sizeof(T)))
            throw std::invalid_argument("View2D item size mismatch");
        data_ = static_cast<const char *>(a.data());
    }
    py::ssize_t rows() const { return rows_; }
    py::ssize_t cols() const { return cols_; }
    const T &operator()(py::ssize_t r, py::ssize_t c) const {
        return *reinterpret_cast<const T *>(data_ + r * rs_ + c * cs_);
    }

 private:
    const char *data_ = nullptr;
    py::ssize_t rows_, cols_, rs_, cs_;
};

}  // namespace kx::np
