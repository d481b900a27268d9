// Element-wise column functions the transform registry hands to its appliers.
// Plain module functions, so an applier holding one pickles by reference.
#include <cmath>
#include <cstring>

#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"

namespace kx::plavik {

namespace {


// Apply f to every element of a native-order 1-D (or contiguous) array of T
// into a new contiguous array of the result type.
template <class T, class R, class F>
py::array map_array(const py::array &a, F f) {
    py::array_t<R> out(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    R *dst = out.mutable_data();
    const py::ssize_t n = a.size();
    if (a.ndim() == 1) {
        np::View1D<T> src(a);
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) dst[i] = f(src[i]);
    } else {
        const char *src = static_cast<const char *>(a.data());
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) dst[i] = f(np::load<T>(src + i * sizeof(T)));
    }
    return out;
}

// The arrays the native loops take: one dimension, or C-contiguous (flags
// read through pybind11's array_proxy: see DEVELOPING, Other libraries'
// private parts).
bool native_shape(const py::array &a) {
    return np::is_native_byte_order(a) &&
           (a.ndim() == 1 || (py::detail::array_proxy(a.ptr())->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_));
}

// Integer cubes wrap modulo 2^bits as numpy's integer arithmetic does.
template <class T>
T wrap_cube(T x) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(x);
    return static_cast<T>(static_cast<U>(u * u * u));
}

py::object cube(py::handle x) {
    py::array a = np::asarray(x);
    const char k = np::kind(a);
    // Floats are v*v*v, which is also what onnxruntime's Pow computes for the
    // exponent 3, so an exported graph gives the same bits. Every layout reads
    // through one native-order C copy, so the bits never depend on it.
    if ((k == 'f' || k == 'i') && !native_shape(a))
        a = module_global("np"_id).attr("ascontiguousarray"_id)(a, a.dtype().attr("newbyteorder"_id)("="));
    if (native_shape(a)) {
        auto done = np::dispatch<np::Types<double, float, int64_t, int32_t>>(a, [&]<class T>(std::type_identity<T>) {
            if constexpr (std::is_floating_point_v<T>)
                return map_array<T, T>(a, [](T v) { return v * v * v; });
            else
                return map_array<T, T>(a, wrap_cube<T>);
        });
        if (done) return std::move(*done);
    }
    return module_global("np"_id).attr("power"_id)(a, 3);
}

// numpy's exp for every layout and dtype: a native exp rounds differently
// from numpy's own. Integers are negated as floats of the type exp gives
// them: numpy's integer negation wraps (an unsigned 1 would become 2^bits - 1,
// the int64 minimum itself).
py::object sigmoid(py::handle x) {
    py::array a = np::asarray(x);
    py::object np = module_global("np"_id);
    py::object v = a;
    const char k = np::kind(a);
    if (k == 'i' || k == 'u') v = a.attr("astype"_id)(np.attr("result_type"_id)(a.dtype(), np.attr("float16"_id)));
    return np.attr("reciprocal"_id)(np.attr("add"_id)(1, np.attr("exp"_id)(np.attr("negative"_id)(v))));
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import numpy as np");
    def(m, "cube", {"x"}, cube).doc("Third power of each element.");
    def(m, "sigmoid", {"x"}, sigmoid).doc("Logistic function 1 / (1 + e^-x) of each element.");
}

}  // namespace kx::plavik

KX_MODULE(plavik, m) {
    kx::plavik::init(m);
}
