// Module lunvek: text-column features. Names are bound in load order.
#include "lunvek.hpp"

namespace kx::lunvek {

void init(py::module_ &m) {
    bind_import(m, "statistics", "statistics");
    bind_import(m, "gensim", "gensim");
    bind_import(m, "numpy", "np");
    bind_import(m, "pandas", "pd");
    bind_from(m, "gensim.models", "Word2Vec");
    bind_from(m, "sklearn.base", "BaseEstimator");
    bind_from(m, "sklearn.base", "TransformerMixin");
    bind_from(m, "sklearn.decomposition", "PCA");
    bind_from(m, "kestrix_libs.detectors.date_time.yalmoth", "DateDatasetDetector");

    m.attr("SEED") = py::int_(33);
    py::str version = m.attr("gensim").attr("__version__");
    m.attr("gensim_major_version") = py::int_(py::str(version.attr("split")(".")[py::int_(0)]));

    def_functions(m);

    ClassBuilder words(m, "LunvekList");
    words.attr("word2vec", py::str("word2vec"));
    words.finish();

    def_detector(m);
    def_sarneth(m);
    def_generators(m);
}

}  // namespace kx::lunvek

KX_MODULE(lunvek, m) {
    kx::lunvek::init(m);
}
