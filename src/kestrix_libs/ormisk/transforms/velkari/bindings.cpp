// Module velkari: the core of the feature-engineering framework.
// Names are bound in the module's public order; each topic file defines its own.
#include "appliers.hpp"
#include "blocks.hpp"
#include "velkari.hpp"

namespace kx::velkari {

void init(py::module_ &m) {
    def_module_body(m);
    def_resolve_basic_datatypes(m);

    // Classes, in definition order.
    def_AbstractCandidatesSpaceDescriptor(m);
    def_SingletonCandidateSpaceDescriptor(m);
    def_CandidatesSpaceDescriptor(m);
    def_DatasetS(m);
    def_MakeDFReady(m);
    def_ZEM(m);
    def_VYB(m);
    def_FS3(m);
    def_Tproxy(m);
    def_Vortane(m);
    def_TNoOp(m);
    def_ZAV(m);
    def_QIR(m);
    def_PRUV(m);
    def_Zobr(m);
    def_TB1(m);
    def_YEL(m);
    def_VUP(m);
    def_TransformBase(m);
}

}  // namespace kx::velkari

KX_MODULE(velkari, m) {
    kx::velkari::init(m);
}
