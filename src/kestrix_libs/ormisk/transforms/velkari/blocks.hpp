// Internal declarations of the fitted blocks and feature selectors of module
// velkari, one topic file per class.
#pragma once

#include <string>

#include "kx/core.hpp"

namespace kx::velkari {

void def_ZEM(py::module_ &m);
void def_VYB(py::module_ &m);
void def_FS3(py::module_ &m);
void def_PRUV(py::module_ &m);
void def_TB1(py::module_ &m);
void def_YEL(py::module_ &m);

namespace blocks {

// builtins.super(cls, self).__init__(), as a subclass constructor starts.
void init_base(const std::shared_ptr<py::object> &cls, py::handle self);

// "<prefix>-<text>_<uuid4>", the transformer identity.
py::str identity(const char *prefix, py::handle name_text);

// Selectors ZEM and VYB share the count rule, the ranking and transform.
py::object count_to_keep(py::handle self, py::handle X, py::handle scores);
void find_k_top_indices(py::handle self, py::handle fs_scores);
py::object select_kept(py::handle self, py::handle X);

}  // namespace blocks

}  // namespace kx::velkari
