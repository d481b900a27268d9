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

}  // namespace kx::np
