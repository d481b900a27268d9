// The kernels' docstrings.
#include "splenvar.hpp"

namespace kx::splenvar {

namespace {

// Pairs a module attribute name with its docstring. Both are string literals with static lifetime,
// so the table owns nothing and its entries can be copied freely.
struct KernelDoc {
    const char *name, *text;
};

// Each name must already be an attribute of the module when document_kernels runs, or the lookup
// raises. The twin operators share one entry because both of their registrations bind the same
// name, so only the object bound last under that name gets the text. The texts follow the numpydoc
// Parameters and Returns layout.
const KernelDoc kernel_docs[] = {
    {"op_remove_whitespaces",
     R"(Remove the whitespace of every text of ``X`` that is neither a marker nor alphanumeric.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
misslist : ndarray of str
    Missing-value markers, left unchanged.

Returns
-------
ndarray
    A copy of ``X`` with its columns cleaned.)"},
    {"op_compress_to_hash",
     R"(Hash every text of ``X`` to a double; a marker becomes NaN.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
misslist : ndarray of str
    Missing-value markers.

Returns
-------
ndarray of float64, shape of ``X``
    The double nearest to the MD5 digest of each UTF-8 text.)"},
    {"op_replace_missing_values_num",
     R"(Replace the entries of ``X`` equal to a reference value (or, inverted, all others).

Parameters
----------
X : ndarray
reference_values_list : ndarray
    Reference values, for every column; a NaN among them matches NaN.
**kwargs
    Node attributes ``filling_values`` (default NaN) and ``invert_flag``
    (default false).

Returns
-------
ndarray
    A new array of objects, or ``X`` itself for an empty reference list.)"},
    {"op_trumvel",
     R"(Read the texts of ``X`` as float32 numbers; markers and other texts become NaN.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
missing_values_reference_list : ndarray of str
    Missing-value markers.

Returns
-------
ndarray of float32, shape of ``X``)"},
    {"op_permute_array_num",
     R"(Rearrange the columns (axis 0) or rows (axis 1) of ``X``.

Parameters
----------
X : ndarray
permutation_indices : ndarray of int64
    New position of each column or row.
**kwargs
    Node attribute ``axis`` (default 0); another axis or an empty
    permutation gives an unchanged copy.

Returns
-------
ndarray
    A permuted copy of ``X``.)"},
    {"op_apply_date_aggregations",
     R"(Date features of every column of ``X``, in place of the date texts.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
options : ndarray of str
    The date features to compute.
**kwargs
    Node attributes ``one_timestamp_type_flag`` and
    ``float32_processing_flag`` (both default true).

Returns
-------
ndarray of float64
    The new feature columns, option by option; missing entries are NaN.)"},
    {"op_apply_date_aggregations_with_markers",
     R"(Date features of every column of ``X``; a text listed as a missing value is a missing date.

Parameters
----------
X : ndarray of str, shape (n_samples, n_columns)
options : ndarray of str
    The date features to compute.
missing_values_reference_list : ndarray of str
    Missing-value markers.
**kwargs
    Node attributes ``one_timestamp_type_flag`` and
    ``float32_processing_flag`` (both default true).

Returns
-------
ndarray of float64
    The new feature columns, option by option; missing entries are NaN.)"},
    {"op_zobr_fun_mapping",
     R"(Map each value of ``X`` to the statistic of its key in a group-by table.

A value between two keys takes the next greater key's statistic, a value
below the first key the first key's.

Parameters
----------
X : ndarray
aggs : ndarray of shape (n_keys, 2)
    Keys in ascending order, then their statistics.
**kwargs
    Ignored.

Returns
-------
ndarray
    The statistics, in the shape of ``X`` and the element type of ``aggs``.)"},
    {"op_bte_multi_create_margin",
     R"(Initial margins of a multi-class tree ensemble: ``base_score`` on every row.

Parameters
----------
X : ndarray
    Only its row count is read.
base_score : ndarray
    One value, or one value per class.
n_classes : ndarray of int64
    A single value.
**kwargs
    Ignored.

Returns
-------
ndarray of shape (n_samples, n_classes)
    In the element type of ``base_score``.)"},
};

}  // namespace

// Each docstring is set on what onnx_op made of the kernel (the name users
// reach) and on the kernel function it holds.
void document_kernels(py::module_ &m) {
    // The structured binding copies the two pointers of each entry. Entries do not depend on one
    // another, so their order in the table does not matter.
    for (auto [name, text] : kernel_docs) {
        // After registration the attribute holds what onnx_op returned for the kernel, not the
        // kernel itself, so this is the object users reach by name.
        py::object op = m.attr(name);
        // Setting __doc__ is what help() shows for the operator.
        op.attr("__doc__"_id) = text;
        // The kernel function gets the same text, so its own help matches. The hasattr test skips
        // objects that expose no body instead of raising AttributeError.
        if (py::hasattr(op, "body"_id)) op.attr("body"_id).attr("__doc__"_id) = text;
    }
}

}  // namespace kx::splenvar
