// Module lunvek: text-column features. Names are bound in load order.
#include "kx/imports.hpp"
#include "lunvek.hpp"

namespace kx::lunvek {

void init(py::module_ &m) {
    kx::imports(m, "import statistics, gensim", "import numpy as np", "import pandas as pd",
                "from gensim.models import Word2Vec", "from sklearn.base import BaseEstimator, TransformerMixin",
                "from sklearn.decomposition import PCA",
                "from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector");

    // Module-wide seed that each SmallDataTextDetector seeds its generator with, so a fresh
    // detector draws the same samples for the same input.
    m.attr("SEED"_id) = py::int_(33);
    py::str version = m.attr("gensim"_id).attr("__version__"_id);
    // Major version is the text before the first dot of gensim's version string, converted with
    // int(); a first part that is not a plain number makes int() raise here.
    m.attr("gensim_major_version"_id) = py::int_(py::str(version.attr("split"_id)(".")[py::int_(0)]));

    def_functions(m);

    ClassBuilder words(m, "LunvekList");
    words.doc("Keys of the text feature generators: ``word2vec``.");
    words.attr("word2vec", py::str("word2vec"));
    words.finish();

    // The classes are built after the imports and functions above, because building them looks up
    // BaseEstimator, TransformerMixin and np as module globals.
    kx::define(m, def_detector, def_sarneth, def_generators);
}

}  // namespace kx::lunvek

KX_MODULE(lunvek, m) {
    kx::lunvek::init(m);
}
