// Row sampling: the test part of a split is the sample.
#include "kx/arg_checks.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"

namespace kx::ebbrin {

namespace {

const char *const sample_doc =
    "Draw a random sample of the rows of X (and y).\n\n"
    "X: the data matrix, a two-dimensional numpy array or a pandas DataFrame.\n"
    "y: the target with one entry per row of X, or None.\n"
    "test_size: the sample size: None for no sampling, a float strictly between 0 and 1\n"
    "    (a share of the rows) or an integer strictly between 0 and the number of rows.\n"
    "random_state: the seed handed to the split.\n"
    "shuffle: whether to shuffle before splitting; used only when y is None.\n"
    "stratify_flag: whether to stratify the sample on y; a stratified split the\n"
    "    library refuses for a class that is too small is repeated without it.\n\n"
    "Returns (X sample, row positions) when y is None, else (X sample, y sample,\n"
    "row positions); the positions index the rows of X by position, in the order\n"
    "of the sampled rows. Without sampling, X and y come back unchanged with all\n"
    "row positions.";

const char *const sample_rows_doc =
    "Sample the rows of a training set for a learning task.\n\n"
    "X: the data matrix, a two-dimensional numpy array or a pandas DataFrame.\n"
    "y: the target with one entry per row of X.\n"
    "train_sample_rows_test_size: the sample size as `sample` takes it; None or a\n"
    "    value not greater than 0 means no sampling.\n"
    "learning_type: the learning task; only 'classification' stratifies the sample.\n"
    "random_state: the seed handed to the split.\n"
    "return_sampled_indices: whether to return the row positions as well.\n\n"
    "Returns (X, y, sampled_indices), or (X, y) when return_sampled_indices is\n"
    "false: the sampled parts, or the given X and y when no sampling takes place.\n"
    "Without y the positions count the rows of X and y stays None.";

// "Parameter 'test_size' is of type: <class ...>." + tail
[[noreturn]] void size_error(py::handle test_size, const std::string &tail) {
    raise_value_error("Parameter 'test_size' is of type: " + str(py::type::handle_of(test_size)) + tail);
}

// A Python int passes the first check, and so does a bool, which is a subclass of int; numpy
// integer scalars and any registered numbers.Integral also count as integers.
bool is_integer(py::handle v) {
    if (PyLong_Check(v.ptr())) return true;
    if (isinstance_of(v, module_global("np"_id).attr("integer"_id))) return true;
    return isinstance_of(v, module_global("numbers"_id).attr("Integral"_id));
}

// A float must lie strictly between 0 and 1, and an integer strictly between 0 and num_rows. For
// example, 0.2 passes, while 100 fails for a 100-row X. Any other type goes unchecked to
// train_test_split.
void check_size(py::handle test_size, py::handle num_rows) {
    py::int_ zero(0), one(1);
    if (PyFloat_Check(test_size.ptr())) {
        // Written as a negated conjunction so that a NaN, which fails both comparisons, is
        // rejected as well.
        if (!(compare(zero, test_size, Py_LT) && compare(test_size, one, Py_LT)))
            size_error(test_size, ".It should be between 0 and 1. Its current value is: " + str(test_size));
    }
    if (is_integer(test_size)) {
        if (!(compare(zero, test_size, Py_LT) && compare(test_size, num_rows, Py_LT)))
            size_error(test_size, ".It should be between 0 and maximum number of 'X' rows. Its current value is: " +
                                      str(test_size) + ". Maximum number of rows is: " + str(num_rows));
    }
}

py::object split_with_target(py::handle X, py::handle y, py::handle indices, py::handle test_size,
                             py::handle random_state, py::handle stratify) {
    // Three arrays come back as six parts in the order X train, X test, y train, y test, positions
    // train, positions test. Shuffle is forced on here, because the shuffle argument only applies
    // when y is None.
    return module_global("train_test_split"_id)(X, y, indices, py::arg("test_size") = test_size,
                                             py::arg("random_state") = random_state, py::arg("shuffle") = true,
                                             py::arg("stratify") = stratify);
}

// A refusal of the stratified split that only a class too small to split
// (or an infinite target) explains; any other failure reaches the caller.
bool retry_unstratified(const py::error_already_set &e) {
    // The decision rests on the exception's message text alone: "member" or "infinity" anywhere in
    // it allows the retry.
    std::string text = str(e.value());
    return text.find("member") != std::string::npos || text.find("infinity") != std::string::npos;
}

py::object sample(py::handle X, py::handle y, py::handle test_size, py::handle random_state, py::handle shuffle,
                  py::handle stratify_flag) {
    // shape[0] gives the row count for both a numpy array and a DataFrame, and arange turns it
    // into the positions that travel through the split.
    py::object num_rows = X.attr("shape"_id)[py::int_(0)];
    py::object indices = module_global("np"_id).attr("arange"_id)(num_rows);
    py::object x_out = py::reinterpret_borrow<py::object>(X);
    py::object y_out = py::reinterpret_borrow<py::object>(y);
    if (!test_size.is_none()) {
        check_size(test_size, num_rows);
        if (y.is_none()) {
            // Two arrays give four parts, so r[1] is the X test part (the sample) and r[3] holds
            // its positions.
            py::tuple r = module_global("train_test_split"_id)(X, indices, py::arg("test_size") = test_size,
                                                            py::arg("random_state") = random_state,
                                                            py::arg("shuffle") = shuffle);
            x_out = r[1];
            indices = r[3];
        } else {
            const bool stratify = truthy(stratify_flag);
            py::object r;
            try {
                // When stratifying, y itself is passed as the stratify labels.
                r = split_with_target(X, y, indices, test_size, random_state, stratify ? y : py::none());
            } catch (py::error_already_set &e) {
                // Labels are sorted to stratify: text beside a missing label fails there.
                if (stratify && !retry_unstratified(e)) args::explain_missing_labels(y, {"sample", "y"}, e);
                // Only a stratified split that failed with an Exception whose message allows a
                // retry is repeated, with the same random_state and no stratify; every other error
                // propagates.
                if (!e.matches(PyExc_Exception) || !stratify || !retry_unstratified(e)) throw;
                r = split_with_target(X, y, indices, test_size, random_state, py::none());
            }
            // The odd positions of the six parts are the test side, which is the sample returned.
            py::tuple parts(r);
            x_out = parts[1];
            y_out = parts[3];
            indices = parts[5];
        }
    }
    // The tuple has two parts without y and three with it; callers such as sample_rows read the
    // positions from the last slot.
    if (y.is_none()) return py::make_tuple(x_out, indices);
    return py::make_tuple(x_out, y_out, indices);
}

py::object sample_rows(py::handle X, py::handle y, py::handle size, py::handle learning_type, py::handle random_state,
                       py::handle return_sampled_indices) {
    py::object x_out = py::reinterpret_borrow<py::object>(X);
    py::object y_out = py::reinterpret_borrow<py::object>(y);
    py::object sampled_indices;
    // Sampling happens only for a size above 0, so None, 0, 0.0 or a negative value all take the
    // no-sampling branch.
    if (!size.is_none() && compare(size, py::int_(0), Py_GT)) {
        if (!learning_type.is_none())
            args::warn_unless_one_of(learning_type, {"classification", "binary", "multiclass", "regression"},
                                     {"numpy_sample_rows", "learning_type"}, "sampling without stratification");
        // The exported sample is looked up on the module and called with keywords. Only the exact
        // string 'classification' turns stratification on, so 'binary' and 'multiclass' are
        // sampled without it.
        py::tuple r = module_global("sample"_id)(
            py::arg("X") = X, py::arg("y") = y, py::arg("test_size") = size, py::arg("random_state") = random_state,
            py::arg("stratify_flag") = py::bool_(equals(learning_type, "classification")));
        // Without a target the sample has two parts; y stays None.
        x_out = r[0];
        // The positions are the last element whether sample returned two or three parts.
        sampled_indices = r[py::len(r) - 1];
        if (!y.is_none()) y_out = r[1];
    } else {
        // Without sampling, the positions are a plain list of 0 to n-1, counting the rows of y
        // when given and otherwise the rows of X.
        py::handle rows_of = y.is_none() ? X : y;
        py::object n = rows_of.attr("shape"_id)[py::int_(0)];
        py::object builtins = import_module("builtins");
        sampled_indices = builtins.attr("list"_id)(builtins.attr("range"_id)(n));
    }
    // return_sampled_indices only selects the tuple's length; the positions are computed either
    // way.
    if (truthy(return_sampled_indices)) return py::make_tuple(x_out, y_out, sampled_indices);
    return py::make_tuple(x_out, y_out);
}

}  // namespace

// The imports run inside the module's namespace, which is where module_global later finds np,
// numbers, pd and train_test_split.
void init(py::module_ &m) {
    py::list all;
    all.append("sample");
    all.append("numpy_sample_rows");
    m.attr("__all__"_id) = all;
    kx::imports(m, "import numbers", "from typing import Optional, Union", "import numpy as np", "import pandas as pd",
                "from sklearn.model_selection import train_test_split");

    // These are annotation strings only and are not used to check the arguments.
    const char *frame_or_array = "Union[pd.DataFrame, np.array]";
    const char *optional_frame_or_array = "Optional[Union[pd.DataFrame, np.array]]";
    const char *size = "Optional[Union[int, float]]";
    // random_state defaults to 33 and shuffle and stratify_flag to true, so a call that gives only
    // X and test_size is reproducible and shuffled.
    def(m, "sample",
        {"X"_p.ann(frame_or_array), "y"_p.ann(optional_frame_or_array) = py::none(), "test_size"_p.ann(size) = py::none(),
         "random_state"_p.ann("Optional[int]") = 33, "shuffle"_p.ann("Optional[bool]") = true,
         "stratify_flag"_p.ann("Optional[bool]") = true},
        sample)
        .doc(sample_doc);
    // Unlike sample, this function has no defaults for y, the size or learning_type, so all three
    // must be given.
    def(m, "numpy_sample_rows",
        {"X"_p.ann(frame_or_array), "y"_p.ann(optional_frame_or_array), "train_sample_rows_test_size"_p.ann(size),
         "learning_type"_p.ann("str"), "random_state"_p.ann("Optional[int]") = 33,
         "return_sampled_indices"_p.ann("bool") = true},
        sample_rows)
        .doc(sample_rows_doc);
}

}  // namespace kx::ebbrin

// The module entry point registers both functions and the module's __all__ by way of init.
KX_MODULE(ebbrin, m) {
    kx::ebbrin::init(m);
}
