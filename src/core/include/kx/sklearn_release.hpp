// scikit-learn's calls in the form the installed release (1.5 to 1.9) offers,
// chosen once at first use: keywords and helpers were renamed or moved
// between releases while doing the same work.
#pragma once

#include "kx/core.hpp"

namespace kx::sklearn_release {

// check_array's keyword for non-finite values: "force_all_finite" up to 1.5,
// "ensure_all_finite" from 1.6 (1.8 dropped the old name).
py::handle finite_keyword();

// scikit-learn's feature-count check, n_features_in_ set (reset) or compared:
// BaseEstimator._check_n_features up to 1.5, the validation module's function
// from 1.6 (1.7 dropped the method). A class that defines its own method
// has it run instead.
void check_n_features(py::handle self, py::handle X, bool reset);

// self's feature-count check is scikit-learn's own: neither self's class nor
// self overrides it.
bool count_check_is_own(py::handle self);

// SimpleImputer's "constant" strategy keeps the columns that were all missing
// at fit up to 1.5 whatever keep_empty_features says; 1.6 and 1.7 warn that
// this will change and 1.8 drops them unless keep_empty_features is true. From
// 1.6 kw (the imputer's keywords, its strategy among them) gets
// keep_empty_features, true for "constant" and false otherwise (so a refit
// after set_params leaves no earlier value behind), unless it names it already.
void keep_empty_as_before(py::dict &kw);

}  // namespace kx::sklearn_release
