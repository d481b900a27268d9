// Shapes many classes share: an abstract root, and a constructor that stores
// its parameters.
#pragma once

#include "kx/core.hpp"

#include <functional>
#include <vector>

namespace kx {

// `class Name(*bases, metaclass=abc.ABCMeta)` with a docstring, still open for
// members (finish() creates it).
ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases = py::tuple());

// __init__(self, <params>) storing each argument on self under its
// parameter's name, in declaration order, as a scikit-learn estimator's
// constructor does, then running then(self) when given. The parameters are
// named ones ("*" allowed), so each stored attribute is a constructor
// parameter get_params can read.
Fn def_storing_init(ClassBuilder &c, std::vector<Param> params, std::function<void(py::handle self)> then = {});

}  // namespace kx
