// scikit-learn's calls in the form the installed release (1.5 to 1.10) offers,
// chosen once at first use: keywords and helpers were renamed or moved
// between releases while doing the same work.
#pragma once

#include <string_view>

#include "kx/core.hpp"

namespace kx::sklearn_release {

struct Release {
    int major, minor;
};
// The releases whose forms this file answers, first and last. The package's
// range stops before 1.10 all the same (kRange): no skl2onnx release imports
// beside 1.10, and the ONNX converters need one.
inline constexpr Release kFirstRead{1, 5}, kLastRead{1, 10};
// The package's range, as pyproject.toml's dependencies write it.
inline constexpr const char *kRange = "scikit-learn>=1.5,<1.10";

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

// OrdinalEncoder's transform under a handle_unknown it does not name (what
// Plumvey's retry sets, "ignore"): up to 1.9 it codes an unknown category as
// the column's first category, 0; 1.10 codes it -1, which only
// "use_encoded_value" replaces. True where the release gives 0, read once
// from a one-column encoder.
bool ordinal_codes_unknown_as_first();

// Where `e`, the ImportError of importing `module` for the package's module
// `importer`, is skl2onnx failing on a name or module the installed
// scikit-learn lacks (skl2onnx 1.20 beside 1.10), raises in its place an
// ImportError naming the cause and the remedy, from `e`. Returns otherwise.
void explain_skl2onnx_import(py::handle importer, std::string_view module, py::error_already_set &e);

}  // namespace kx::sklearn_release
