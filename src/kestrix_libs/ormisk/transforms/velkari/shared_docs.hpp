// Docstring pieces the appliers share (parameters of the constructors and of
// transform), so that one wording serves every class that has them.
#pragma once

namespace kx::velkari {

// `text` with each %(key)s replaced by the shared piece of that name:
//   fit_inputs            col_names, col_dtypes, col_as_json_objects
//   column_inputs         col_names, col_dtypes of the candidate methods and fit
//   tgraph                tgraph
//   apply_all_unread      apply_all, kept but not read
//   sets_new_columns      the paragraph on the new_column_* attributes
//   transform_inputs      X, n_jobs, return_new_cols_only of transform
//   return_new_cols_only  return_new_cols_only alone
// The result lives for the process (docstrings are set once, at import).
// An unknown key fails the import.
const char *shared_doc(const char *text);

}  // namespace kx::velkari
