// Docstring pieces many classes share, written once.
#pragma once

#include <cstddef>

namespace kx {

// `text` with each %(key)s replaced by the shared piece of that name; the
// piece's later lines take the indentation of the line the key stands on,
// so a piece fits an indented docstring too; a piece may name pieces
// itself. The core's pieces:
//   no_feature_names_out  "Unlike scikit-learn's transformers it has no
//                         ``get_feature_names_out`` or ``set_output``",
//                         with no full stop, so a sentence may go on
//   fitted_width_notes    the attribute n_features_in_ and that sentence
//                         as Notes: the tail of a transformer's docstring
//   feature_count_raises  the Raises section of a transform that checks
//                         the fitted feature count
// A module adds pieces of its own with a DocPieces at namespace scope. The
// result lives for the process (docstrings are set once, at import); an
// unknown key fails the import.
const char *shared_doc(const char *text);

struct DocPiece {
    const char *key;
    const char *text;
};

// A module's own pieces, known to its shared_doc calls from load on.
class DocPieces {
  public:
    template <size_t N>
    explicit DocPieces(const DocPiece (&pieces)[N]) : DocPieces(pieces, N) {}
    DocPieces(const DocPiece *pieces, size_t n);
    DocPieces(const DocPieces &) = delete;
    DocPieces &operator=(const DocPieces &) = delete;
};

}  // namespace kx
