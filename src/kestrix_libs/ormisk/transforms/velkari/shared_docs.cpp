#include "shared_docs.hpp"

#include <forward_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kx::velkari {

namespace {

constexpr std::pair<std::string_view, std::string_view> kPieces[] = {
    {"fit_inputs", R"(col_names : sequence, optional
    Column names by position, used when ``fit`` gets none.
col_dtypes : sequence, optional
    Column dtypes by position, used when ``fit`` gets none.
col_as_json_objects : list of dict, optional
    Lineage descriptors of the input columns, used when ``fit`` gets none.)"},
    {"column_inputs", R"(col_names : sequence or None
    Column names by position.
col_dtypes : sequence or None
    Column dtypes by position.)"},
    {"tgraph", R"(tgraph : object, optional
    The caller's search-graph object: a constraint-result cache and, in
    ``max_feature_generate_one_node``, a limit on the number of candidates.)"},
    {"apply_all_unread", R"(apply_all : bool, default True
    Kept for the common applier signature; not read.)"},
    {"sets_new_columns", R"(Sets ``new_column_names_``, ``new_column_dtypes_`` and
``new_column_as_json_objects_``.)"},
    {"transform_inputs", R"(X : ndarray of shape (n_samples, n_columns)
    The columns of the fitted input, at the same positions.
n_jobs : int, default 1
    Number of worker processes, when the pool is used.
return_new_cols_only : bool, default False
    Return the new columns alone instead of ``X`` followed by them.)"},
    {"return_new_cols_only", R"(return_new_cols_only : bool, default False
    Return the new columns alone instead of ``X`` followed by them.)"},
};

std::string_view piece(std::string_view key) {
    for (auto [name, text] : kPieces)
        if (name == key) return text;
    throw std::logic_error("no shared docstring piece " + std::string(key));
}

}  // namespace

const char *shared_doc(const char *text) {
    static std::forward_list<std::string> kept;
    std::string out;
    std::string_view rest(text);
    for (size_t at; (at = rest.find("%(")) != std::string_view::npos;) {
        size_t end = rest.find(")s", at);
        if (end == std::string_view::npos) throw std::logic_error("unclosed %( in a docstring");
        out.append(rest.substr(0, at));
        out.append(piece(rest.substr(at + 2, end - at - 2)));
        rest.remove_prefix(end + 2);
    }
    out.append(rest);
    return kept.emplace_front(std::move(out)).c_str();
}

}  // namespace kx::velkari
