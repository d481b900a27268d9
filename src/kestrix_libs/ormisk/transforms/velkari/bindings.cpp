// Module velkari: the core of the feature-engineering framework.
// Names are bound in the module's public order; each topic file defines its own.
#include "appliers.hpp"
#include "blocks.hpp"
#include "kx/imports.hpp"
#include "velkari.hpp"

namespace kx::velkari {

void init(py::module_ &m) {
    kx::define(m, def_module_body, def_native_runs, def_resolve_basic_datatypes, def_AbstractCandidatesSpaceDescriptor,
               def_SingletonCandidateSpaceDescriptor, def_CandidatesSpaceDescriptor, def_DatasetS, def_MakeDFReady,
               def_ZEM, def_VYB, def_FS3, def_Tproxy, def_Vortane, def_TNoOp, def_ZAV, def_QIR, def_PRUV, def_Zobr,
               def_TB1, def_YEL, def_VUP, def_TransformBase);
}

}  // namespace kx::velkari

KX_MODULE(velkari, m) {
    kx::velkari::init(m);
}
