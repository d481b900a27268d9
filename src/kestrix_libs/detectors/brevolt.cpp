// Brevolt: the abstract root of the package's column detectors.
#include "kx/class_helpers.hpp"
#include "kx/imports.hpp"

KX_MODULE(brevolt, m) {
    kx::imports(m, "import abc");
    kx::abstract_class(m, "Brevolt", "Base of the detectors that find columns of one kind in a data array.").finish();
}
