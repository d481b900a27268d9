/*
 * Keeps a registry of named docstring pieces and expands each "%(key)s" in a docstring into its
 * piece. The vector in doc_pieces starts with a few built-in pieces, and each DocPieces object
 * appends its own. shared_doc copies text up to a reference, looks the key up, expands any
 * references inside that piece first, and indents the piece's later lines to match the key's line.
 */
#include "kx/docs.hpp"

#include <forward_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

namespace {

std::vector<DocPiece> &doc_pieces() {
    // Made on first use: a module's DocPieces may register before anything
    // else of the core is initialised.
    static auto *pieces = new std::vector<DocPiece>{
        {"no_feature_names_out", "Unlike scikit-learn's transformers it has no ``get_feature_names_out`` or\n"
                                 "``set_output``"},
        {"fitted_width_notes", "n_features_in_ : int\n"
                               "    The number of columns seen by ``fit``.\n"
                               "\n"
                               "Notes\n"
                               "-----\n"
                               "%(no_feature_names_out)s."},
        {"feature_count_raises", "Raises\n"
                                 "------\n"
                                 "ValueError\n"
                                 "    When ``X`` has another number of features than in ``fit``."},
    };
    return *pieces;
}

// Linear search, and the first match wins, so a key registered again later is shadowed by the
// earlier entry; an unknown key throws logic_error.
std::string_view doc_piece(std::string_view key) {
    for (const DocPiece &p : doc_pieces())
        if (key == p.key) return p.text;
    throw std::logic_error("no shared docstring piece " + std::string(key));
}

}  // namespace

DocPieces::DocPieces(const DocPiece *pieces, size_t n) {
    doc_pieces().insert(doc_pieces().end(), pieces, pieces + n);
}

const char *shared_doc(const char *text) {
    // Each result is stored here and never freed, and forward_list never moves its strings, so
    // every returned pointer stays valid for the process.
    static auto *kept = new std::forward_list<std::string>;
    std::string out;
    std::string_view rest(text);
    for (size_t at; (at = rest.find("%(")) != std::string_view::npos;) {
        size_t end = rest.find(")s", at);
        if (end == std::string_view::npos) throw std::logic_error("unclosed %( in a docstring");
        out.append(rest.substr(0, at));
        // The indentation of the key's line: the spaces that open it.
        size_t line = out.rfind('\n') + 1;  // 0 when out has no newline
        size_t indent = 0;
        while (line + indent < out.size() && out[line + indent] == ' ') ++indent;
        std::string_view piece = doc_piece(rest.substr(at + 2, end - at - 2));
        // A piece may name pieces of its own.
        if (piece.find("%(") != std::string_view::npos) piece = shared_doc(std::string(piece).c_str());
        for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos; piece.remove_prefix(nl + 1)) {
            out.append(piece.substr(0, nl + 1));
            // With an indent of 4, the piece "a\nb" becomes "a\n    b"; blank lines and a trailing
            // newline get no padding.
            if (piece.size() > nl + 1 && piece[nl + 1] != '\n') out.append(indent, ' ');
        }
        out.append(piece);
        rest.remove_prefix(end + 2);
    }
    out.append(rest);
    return kept->emplace_front(std::move(out)).c_str();
}

}  // namespace kx
