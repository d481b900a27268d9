// Internal declarations of the fitted blocks and feature selectors of module
// velkari, one topic file per class.
#pragma once

#include <string>

#include "appliers.hpp"

namespace kx::velkari {

void def_ZEM(py::module_ &m);
void def_VYB(py::module_ &m);
void def_FS3(py::module_ &m);
void def_PRUV(py::module_ &m);
void def_TB1(py::module_ &m);
void def_YEL(py::module_ &m);
// TransformBase.GetTransformObj, added last to the registry class.
void def_GetTransformObj(ClassBuilder &c);

namespace blocks {

// Selectors ZEM and VYB share the count rule, the ranking and transform.
py::object count_to_keep(py::handle self, py::handle X, py::handle scores);
void find_k_top_indices(py::handle self, py::handle fs_scores);
py::object select_kept(py::handle self, py::handle X);

}  // namespace blocks

}  // namespace kx::velkari
