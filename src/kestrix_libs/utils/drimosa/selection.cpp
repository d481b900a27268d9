// Column selection, flattening and permutation.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "drimosa.hpp"
#include "kx/numpy.hpp"
#include "kx/sklearn_config.hpp"

namespace kx::drimosa {

namespace {

// The list's items as column positions when every one is a plain int
// (Python's, or a numpy integer scalar).
std::optional<std::vector<py::ssize_t>> int_positions(py::handle list) {
    // Stops at the first item that is not a plain position, so the caller falls back to numpy's
    // own indexing.
    std::vector<py::ssize_t> out;
    for (py::handle v : list) {
        std::optional<long long> i = np::plain_position(v);
        if (!i) return std::nullopt;
        out.push_back(static_cast<py::ssize_t>(*i));
    }
    return out;
}

// The positions of an integer array from argsort.
std::optional<std::vector<py::ssize_t>> array_positions(py::handle idx) {
    // Only a 1-D int64 array passes the gate; anything else gives nullopt.
    const auto gated = np::gate_view<int64_t, 1>(idx);
    if (!gated) return std::nullopt;
    const np::View1D<int64_t> &v = *gated;
    std::vector<py::ssize_t> out(v.size());
    for (py::ssize_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

bool is_list(py::handle o) {
    return PyList_Check(o.ptr());
}

py::object all_rows_and(py::handle columns) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns);
}

}  // namespace

void def_numpy_select_columns(py::module_ &m) {
    def(m, "numpy_select_columns", {"X", "columns_indices_list"}, [](py::object X, py::object idx) -> py::object {
        // A None, a non-list or an empty list selects nothing, and the flag is False.
        if (idx.is_none() || !is_list(idx) || py::len(idx) == 0) return py::make_tuple(X, false);

        py::object x_ndim, x_numelts;
        if (is_list(X)) {
            // For a Python list, its length stands for both ndim and column count, so a one-item
            // list counts as one column and is returned unchanged.
            x_ndim = x_numelts = py::int_(py::len(X));
        } else {
            x_ndim = X.attr("ndim"_id);
            // The column count is read only off a multi-dimensional X; the one-dimensional case
            // returns below before it is used.
            if (compare(x_ndim, py::int_(1), Py_NE)) x_numelts = X.attr("shape"_id)[py::int_(1)];
        }
        py::object log = module_global("logger"_id);  // rebinding the global moves these records too
        if (compare(x_ndim, py::int_(1), Py_EQ)) {
            log.attr("warning"_id)(
                "numpy_select_columns(): Input array has only one column. No column selection will occur.");
            return py::make_tuple(X, false);
        }
        // The lower bound is minus the column count, so negative positions are accepted as numpy
        // accepts them. With 5 columns, -5 to 4 pass, while 5 or -6 log which position failed and
        // return X unselected.
        py::object lower = x_numelts.attr("__neg__"_id)();
        size_t i = 0;
        for (py::handle index : idx) {
            if (!(compare(lower, index, Py_LE) && compare(index, x_numelts, Py_LT))) {
                log.attr("warning"_id)("numpy_select_columns(): train_sample_columns_index_list " + std::to_string(i) +
                                    "th index is " + str(index) + ": this is out of dataset column range [0," +
                                    str(x_numelts) + "-1]");
                log.attr("warning"_id)("No column selection will occur.");
                return py::make_tuple(X, false);
            }
            ++i;
        }
        if (is_list(X)) {
            // The list becomes an array, and arr[idx] picks its entries along the first axis
            // before they are turned back into a list.
            py::object arr = module_global("np"_id).attr("array"_id)(X);
            return py::make_tuple(py::list(arr[idx]), true);
        }
        // The native take of columns is tried first; X[:, idx] is the fallback whenever it or the
        // plain positions are unavailable.
        if (auto positions = int_positions(idx))
            if (auto Y = np::take_columns(X, std::move(*positions))) return py::make_tuple(*Y, true);
        return py::make_tuple(X[all_rows_and(idx)], true);
    }).doc(R"(Select the columns at the given indices.

Returns
-------
tuple
    (selected data, flag): the flag is True when a selection took place; None or an
    empty list selects nothing and returns ``X`` itself.)");
}

void def_numpy_flatten_column(py::module_ &m) {
    def(m, "numpy_flatten_column", {"X", "remove_second_dim"_p = true},
        [](py::object X, py::handle remove_second_dim) -> py::object {
            // An n-by-1 (or n-by-1-by-m) array: flatten() gives what joining its
            // rows gives, without building one view per row.
            if (py::isinstance<py::array>(X)) {
                auto arr = py::reinterpret_borrow<py::array>(X);
                if (arr.ndim() >= 2 && arr.shape(0) > 0 && arr.shape(1) == 1) {
                    py::object Y = arr.attr("flatten"_id)();
                    if (truthy(remove_second_dim)) Y = module_global("numpy_remove_second_dim"_id)(Y);
                    return Y;
                }
            }
            // Otherwise only the first item is examined: when it is an array whose first extent is
            // 1, the items are joined and raveled into one dimension.
            py::object first = X[py::int_(0)];
            if (py::isinstance<py::array>(first) && compare(first.attr("shape"_id)[py::int_(0)], py::int_(1), Py_EQ)) {
                py::object Y = module_global("np"_id).attr("concatenate"_id)(X).attr("ravel"_id)();
                if (truthy(remove_second_dim)) Y = module_global("numpy_remove_second_dim"_id)(Y);
                return Y;
            }
            return X;
        })
        .doc(R"(Make an n-by-1 column (or a sequence of one-row arrays) one-dimensional.

Anything else is returned as given.)");
}

void def_numpy_remove_second_dim(py::module_ &m) {
    def(m, "numpy_remove_second_dim", {"X"}, [](py::object X) -> py::object {
        // Only a second extent of 1 is flattened: (4, 1) becomes (4,), and (4, 1, 3) becomes
        // (12,).
        if (compare(X.attr("ndim"_id), py::int_(1), Py_GT) && compare(X.attr("shape"_id)[py::int_(1)], py::int_(1), Py_EQ))
            return module_global("np"_id).attr("reshape"_id)(X, -1);
        return X;
    }).doc("Reshape an n-by-1 array to one dimension; anything else is returned as given.");
}

void def_swenthal(py::module_ &m) {
    def(m, "swenthal", {"X", "permutation_indices"_p = py::none(), "axis"_p = py::none()},
        [](py::object X, py::object permutation_indices, py::object axis_arg) -> py::object {
            py::object np = module_global("np"_id);
            // A None permutation counts as empty, so a copy is returned.
            py::object perm = permutation_indices.is_none() ? py::object(py::list()) : permutation_indices;
            py::object axis = axis_arg.is_none() ? py::object(py::int_(0)) : axis_arg;
            if (py::len(perm) == 0) return np.attr("copy"_id)(X);
            // argsort inverts the permutation. Given [2, 0, 1], it yields [1, 2, 0], so column k
            // lands at position perm[k]; for example, column 1 goes to position 0.
            py::object i = np.attr("argsort"_id)(perm);
            // Fancy indexing already copies.
            if (compare(axis, py::int_(0), Py_EQ)) {
                // The native take is used only when argsort gave a 1-D int64 array; otherwise
                // numpy's fancy indexing does the work.
                if (auto positions = array_positions(i))
                    if (auto Y = np::take_columns(X, std::move(*positions))) return *Y;
                return X[all_rows_and(i)];
            }
            if (compare(axis, py::int_(1), Py_EQ))
                return X[py::make_tuple(i, py::slice(py::none(), py::none(), py::none()))];
            return np.attr("copy"_id)(X);
        }).doc(R"(Reorder the columns or rows of an array.

Parameters
----------
X : numpy.ndarray
permutation_indices : list, optional
    The new position of each column (or row); None or empty returns a copy.
axis : int, optional
    0 (the default) permutes columns, 1 rows; any other value returns a copy.

Returns
-------
numpy.ndarray
    A new array.)");
}

void def_transform_row(py::module_ &m) {
    def(m, "transform_row", {"transformer", "row"}, [](py::handle transformer, py::object row) -> py::object {
        if (py::len(row) == 0) return row;
        py::list wrapped;
        wrapped.append(row);
        // Wrapping the row in a list makes a one-row 2-D array, for example [1, 2, 3] becomes
        // shape (1, 3). Any zero extent returns the row unchanged.
        py::object r = module_global("np"_id).attr("array"_id)(wrapped);
        for (py::handle extent : r.attr("shape"_id))
            if (compare(extent, py::int_(0), Py_EQ)) return row;
        // The row itself, not the first column of a frame scikit-learn's output setting would make.
        return sklearn_config::default_transform(transformer, r)[py::int_(0)];
    }).doc("Apply ``transformer.transform`` to one row; an empty row is returned as given.");
}

}  // namespace kx::drimosa
