// Docstring pieces the appliers share (parameters of the constructors and of
// transform), so that one wording serves every class that has them; their
// docstrings name them as %(key)s through kx::shared_doc:
//   fit_inputs            col_names, col_dtypes, col_as_json_objects
//   column_inputs         col_names, col_dtypes of the candidate methods and fit
//   candidate_parameters  the Parameters of a candidate method: df and those
//   tgraph                tgraph
//   apply_all_unread      apply_all, kept but not read
//   sets_new_columns      the paragraph on the new_column_* attributes
//   transform_inputs      X, n_jobs, return_new_cols_only of transform
//   applied_transform     the two above as an applied transform's body and
//                         the start of its Returns, with no full stop
//   return_new_cols_only  return_new_cols_only alone
//   width_notes           the Notes on the fitted width
//   no_feature_names      where the names of the new columns are
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

const DocPiece kPieces[] = {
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
    {"candidate_parameters", R"(Parameters
----------
df : ndarray of shape (n_samples, n_columns)
%(column_inputs)s)"},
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
    {"applied_transform", R"(%(sets_new_columns)s

Parameters
----------
%(transform_inputs)s

Returns
-------
ndarray
    ``X`` with the new columns appended, or the new columns alone)"},
    {"width_notes", R"(Notes
-----
``transform`` takes an ``X`` of the width ``fit`` saw (``n_features_in_``);
another width raises ``kestrix_libs.exceptions.ColumnCountError`` (a
``ValueError`` and an ``IndexError``), and a call before ``fit``
scikit-learn's ``NotFittedError``.)"},
    {"no_feature_names", R"(There is no ``get_feature_names_out`` or ``set_output``: after
``transform``, ``new_column_names_`` holds the names of the generated
columns, ``col_names_`` those of the input.)"},
    {"return_new_cols_only", R"(return_new_cols_only : bool, default False
    Return the new columns alone instead of ``X`` followed by them.)"},
};

DocPieces g_applier_doc_pieces(kPieces);

}  // namespace

}  // namespace kx::velkari
