// Native membership masks of numeric columns, for the reference lists whose
// meaning on numbers is plain arithmetic.
#pragma once

#include <optional>

#include "drimosa.hpp"
#include "kx/numpy.hpp"

namespace kx::drimosa {

struct FusedMask {
    py::object mask;  // boolean array, one entry per element
    bool any = false;
};

// The module's own numpy_isin, numpy_flatten_column and indicator_mask, kept
// at import so the fast roads can tell when a caller has replaced one.
enum class Kernel { isin, flatten_column, indicator_mask, count };
void remember_own_functions(py::module_ &m);
// Whether each module global named is still the module's own function.
bool is_own(Kernel which);
template <class... More>
bool is_own(Kernel first, More... more) {
    return is_own(first) && (is_own(more) && ...);
}

// numpy_isin(X, refs) in one pass, when X is a non-empty 1-D numeric ndarray
// and refs a list of plain markers; nullopt sends the caller down the generic road.
std::optional<FusedMask> fused_isin(py::handle X, py::handle refs);

// Whether numpy_isin(X, refs) can be true anywhere, decided from the markers
// alone; nullopt where fused_isin would not answer.
std::optional<bool> fused_can_match(py::handle X, py::handle refs);

// numpy_isin(X, refs) for a non-empty 1-D object ndarray and a list of plain
// markers none of which is null (str, bytes, int, non-NaN float): the set
// test alone, without the null road; nullopt sends the caller down the generic road.
std::optional<py::object> fused_object_isin(py::handle X, py::handle refs);

// numpy_compute_missing_indicator(X, markers, stop_at_one) as its three
// results, every marker's mask from one pass over the buffer, when X is a
// non-empty 1-D numeric ndarray and markers a list or tuple of plain markers;
// nullopt sends the caller down the generic road.
std::optional<py::tuple> fused_indicator(py::handle X, py::handle markers, bool stop_at_one);

// numpy_thornel(X, refs) for a bool ndarray (1-D, or C- or Fortran-ordered):
// the float64 result in one pass, the entries numpy_isin flags as NaN.
// nullopt sends the caller down the generic road.
std::optional<py::object> fused_thornel(py::handle X, py::handle refs);

// The mask of `cell in container` over a 1-D object buffer, when the
// container is a set of plain values with few str members; false otherwise.
// Any other cell takes the set's own test, after which `unmoved` is checked.
bool fill_object_mask_by_text(PyObject *container, const char *data, py::ssize_t n, py::ssize_t stride, bool *out,
                              const np::Unmoved &unmoved);

}  // namespace kx::drimosa
