#include "kx/numpy.hpp"

namespace kx::np {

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
    py::object dt = a.dtype().attr("newbyteorder")("=");
    return py::reinterpret_steal<py::array>(a.attr("astype")(dt).release());
}



bool is_contiguous(const py::array &a) {
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    return (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) || (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_);
}

bool is_aligned(const py::array &a) {
    return py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_;
}

Elem elem(const py::array &a) {
    const py::ssize_t size = a.itemsize();
    switch (kind(a)) {
        case 'b':
            return size == 1 ? Elem::b1 : Elem::none;
        case 'i':
        case 'u': {
            if (!is_native_byte_order(a)) return Elem::none;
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
            if (!is_native_byte_order(a)) return Elem::none;
            return size == 4 ? Elem::f4 : size == 8 ? Elem::f8 : Elem::none;
    }
    return Elem::none;
}
}  // namespace kx::np
