// Internal declarations shared by the topic files of module velkari.
#pragma once

#include <cstdint>

#include "kx/core.hpp"
#include "kx/shared_classes.hpp"

namespace kx::velkari {

// Each defines one class (or the module's body) on the module; the module's
// globals (np, pd, FC, logger, uuid, ...) are read at each call
// (kx::module_global), as the module's own functions would read them.
using ClassDefinition = void(py::module_ &m);

// Imports, lineage constants and the logger: module.cpp
void def_module_body(py::module_ &m);

// A numpy int64 scalar, the type the candidate counts come out as.
py::object int64_scalar(int64_t v);

// resolve_basic_datatypes and Vortane: column_helpers.cpp
ClassDefinition def_resolve_basic_datatypes, def_Vortane;

// Zero the NaN and infinite elements of a writeable float ndarray in place;
// false when the column is not one the native pass takes: nonfinite.cpp
bool zero_non_finite_native(py::handle col);
// Vortane.replace_nan_and_inf is the one this module defines (not rebound):
// its result is then exactly zero_non_finite_native's, or numpy's road
// when that declines: column_helpers.cpp
bool own_replace();

// Candidate-space descriptors: candidates.cpp (native tree in candidate_tree.*)
ClassDefinition def_AbstractCandidatesSpaceDescriptor, def_SingletonCandidateSpaceDescriptor,
    def_CandidatesSpaceDescriptor;
// DatasetS is the core's (kx/shared_classes.hpp); MakeDFReady: frames.cpp
ClassDefinition def_MakeDFReady;
// Pass-through transforms: passthrough.cpp
ClassDefinition def_Tproxy, def_TNoOp;
// Transform registry: registry.cpp
ClassDefinition def_TransformBase;

}  // namespace kx::velkari
