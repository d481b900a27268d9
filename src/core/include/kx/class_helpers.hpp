// Shapes many classes share: an abstract root, and a constructor that stores
// its parameters.
#pragma once

#include "kx/core.hpp"

#include <array>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// `class Name(*bases, metaclass=abc.ABCMeta)` with a docstring, still open for
// members (finish() creates it).
ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases = py::tuple());

namespace detail {
template <size_t>
using Slot = py::handle;

template <size_t... I>
Fn storing_init(ClassBuilder &c, std::vector<Param> params, std::function<void(py::handle)> then,
                std::index_sequence<I...>) {
    for (const Param &p : params)
        if (p.kind != Kind::positional_or_keyword)
            throw std::logic_error(c.qualname() + ".__init__: " + p.name + " is not a plain named parameter");
    std::array<std::string, sizeof...(I)> names{params[I].name...};
    params.insert(params.begin(), Param("self"));
    return c.method("__init__", std::move(params), [names, then = std::move(then)](py::handle self, Slot<I>... values) {
        ((self.attr(names[I].c_str()) = values), ...);
        if (then) then(self);
    });
}
}  // namespace detail

// __init__(self, <params>) storing each argument on self under its
// parameter's name, in declaration order, as a scikit-learn estimator's
// constructor does, then running then(self) when given. The parameters are
// plain named ones, so each stored attribute is a constructor parameter
// get_params can read.
template <size_t N>
Fn def_storing_init(ClassBuilder &c, Param (&&params)[N], std::function<void(py::handle self)> then = {}) {
    return detail::storing_init(
        c, std::vector<Param>(std::make_move_iterator(params), std::make_move_iterator(params + N)), std::move(then),
        std::make_index_sequence<N>{});
}

}  // namespace kx
