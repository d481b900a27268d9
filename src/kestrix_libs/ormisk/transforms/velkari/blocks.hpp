// Internal declarations of the fitted blocks and feature selectors of module
// velkari, one topic file per class.
#pragma once

#include <string>

#include "appliers.hpp"

namespace kx::velkari {

ClassDefinition def_ZEM, def_VYB, def_FS3, def_PRUV, def_TB1, def_YEL;
// TransformBase.GetTransformObj, added last to the registry class.
void def_GetTransformObj(ClassBuilder &c);

namespace blocks {

// Selectors ZEM and VYB share the constructor's common part, the count
// rule, the ranking and transform.
// The identity "<name>-<uuid4>", name and the three shared parameters.
void init_selector(py::handle self, const char *name, py::handle must_keep, py::handle count, py::handle ptype);
py::object count_to_keep(py::handle self, py::handle X, py::handle scores);
// additional_col_count_to_keep before fit scores anything: a value the count
// rule cannot read is a TypeError; a negative one, which the rule takes as 0,
// is named in a warning.
void check_count_arg(py::handle self, const std::string &call);
// transform(X, n_jobs=1): the kept columns.
void def_select_kept(ClassBuilder &c);
// find_k_top_indices(fs_scores)
void def_find_k_top_indices(ClassBuilder &c);

}  // namespace blocks

}  // namespace kx::velkari
