// Internal declarations shared by the topic files of module velkari.
#pragma once

#include <cstdint>

#include "kx/core.hpp"
#include "kx/shared_classes.hpp"

namespace kx::velkari {

// The module object; globals (np, pd, FC, logger, uuid, ...) are read from it
// at each call, as the module's own functions would read them.
inline py::object global(const char *name) {
    return module_global(name);
}

// Imports, lineage constants and the logger: module.cpp
void def_module_body(py::module_ &m);

// A numpy int64 scalar, the type the candidate counts come out as.
py::object int64_scalar(int64_t v);

// resolve_basic_datatypes and Vortane: column_helpers.cpp
void def_resolve_basic_datatypes(py::module_ &m);
void def_Vortane(py::module_ &m);

// Zero the NaN and infinite elements of a writeable float ndarray in place;
// false when the column is not one the native pass takes: nonfinite.cpp
bool zero_non_finite_native(py::handle col);

// Candidate-space descriptors: candidates.cpp (native tree in candidate_tree.*)
void def_AbstractCandidatesSpaceDescriptor(py::module_ &m);
void def_SingletonCandidateSpaceDescriptor(py::module_ &m);
void def_CandidatesSpaceDescriptor(py::module_ &m);

// DatasetS is the core's (kx/shared_classes.hpp); MakeDFReady: frames.cpp
void def_MakeDFReady(py::module_ &m);

// Pass-through transforms: passthrough.cpp
void def_Tproxy(py::module_ &m);
void def_TNoOp(py::module_ &m);

// Transform registry: registry.cpp
void def_TransformBase(py::module_ &m);

}  // namespace kx::velkari
