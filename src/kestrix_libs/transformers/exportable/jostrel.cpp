// Jostrel: keeps the listed columns of an array (or elements of a list).
// The selection and its warnings are the drimosa kernel's.
#include <algorithm>
#include <optional>
#include <vector>

#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/transformer.hpp"

namespace kx::jostrel {

using transformer::Frame;

namespace {

// A list input is counted as len(X) rows and one column.
std::pair<std::string, std::string> list_counts(py::handle X) {
    return {std::to_string(py::len(X)), "1"};
}

std::pair<std::string, std::string> counts(py::handle A) {
    return PyList_Check(A.ptr()) ? list_counts(A) : transformer::shape_counts(A);
}

// The positions of a plain list of ints (Python's, or numpy's scalars as
// list(np.flatnonzero(mask)) gives them) that the selection kernel accepts
// for X (every one from -columns to columns - 1); nothing otherwise.
std::optional<std::vector<py::ssize_t>> accepted_positions(py::handle idx, py::handle X) {
    if (!PyList_CheckExact(idx.ptr()) || PyList_GET_SIZE(idx.ptr()) == 0) return std::nullopt;
    auto a = np::gate<np::Any>(X, 2);  // any dtype: only the width is read
    if (!a) return std::nullopt;
    const py::ssize_t n = a->shape(1);
    std::vector<py::ssize_t> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(idx.ptr())));
    // By index: reading a numpy scalar's value runs no Python code, so the list cannot change meanwhile.
    for (py::ssize_t k = 0; k < PyList_GET_SIZE(idx.ptr()); ++k) {
        std::optional<long long> i = np::plain_position(PyList_GET_ITEM(idx.ptr(), k));
        if (!i || *i < -n || *i >= n) return std::nullopt;
        out.push_back(static_cast<py::ssize_t>(*i));
    }
    return out;
}

// drimosa's numpy_select_columns as imported: the selection below stands in
// for it only while the module still binds it.
AttrSnapshot *g_kernel = nullptr;
Road g_prepared_road("prepared selection");

bool genuine_kernel() {
    return g_kernel && g_kernel->intact();
}

// The selection made ahead, in the pass that also checks X, and the index
// list it was made from; used only while kernel and list are still those.
struct Prepared {
    py::object Y, idx;
    std::vector<py::ssize_t> positions;

    bool make(py::handle self, py::handle X) {
        if (!genuine_kernel()) return false;
        py::object list = self.attr("columns_indices_list"_id);
        auto found = accepted_positions(list, X);
        if (!found) return false;
        auto taken = np::take_columns(X, *found, true);
        if (!taken) return false;
        Y = std::move(*taken), idx = std::move(list), positions = std::move(*found);
        return true;
    }

    bool holds(py::handle self, py::handle X) const {
        if (!Y || !genuine_kernel()) return false;
        py::object list = self.attr("columns_indices_list"_id);
        auto now = accepted_positions(list, X);
        return list.is(idx) && now && *now == positions;
    }
};

// The kernel refuses a list with an index past the columns and returns X
// whole; say so, naming the first such index (the one its log names).
void warn_out_of_range(py::handle self, py::handle X) {
    py::object list = self.attr("columns_indices_list"_id);
    // The kernel takes a list only: anything else selects nothing.
    if (!list.is_none() && !PyList_Check(list.ptr())) {
        std::string example = PyLong_Check(list.ptr()) ? "[" + str(list) + "]" : "list(...)";
        args::warn("Jostrel.transform: columns_indices_list " + args::shown(list) + " is " + args::describe(list) +
                   ", not a list of column positions; nothing is selected and X is returned unchanged (pass a "
                   "list, e.g. " + example + ")");
        return;
    }
    if (!PyList_Check(list.ptr()) || PyList_GET_SIZE(list.ptr()) == 0) return;
    py::ssize_t n;
    std::string what;
    if (PyList_Check(X.ptr())) {
        n = PyList_GET_SIZE(X.ptr()), what = " elements of the list X";
    } else {
        py::object shape = py::getattr(X, "shape"_id, py::none());
        if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) < 2) return;
        py::object cols = py::reinterpret_borrow<py::tuple>(shape)[1];
        std::optional<long long> width = args::reported_int(cols);
        if (!width) return;
        n = static_cast<py::ssize_t>(std::clamp<long long>(*width, 0, PY_SSIZE_T_MAX)), what = " columns of X";
    }
    py::ssize_t at = 0;
    for (py::handle v : list) {
        if (PyLong_Check(v.ptr())) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (overflow || i < -n || i >= n) {
                args::warn("Jostrel.transform: columns_indices_list index " + str(v) + " (position " +
                           std::to_string(at) + ") is outside the " + std::to_string(n) + what +
                           "; nothing is selected and X is returned unchanged");
                return;
            }
        }
        ++at;
    }
}

// The kernel's selection; an index it cannot compare with the column count
// (a text, None) is named with its position (the TypeError it raised).
py::object select_named(py::handle kernel, py::handle self, py::handle X) {
    py::object list = self.attr("columns_indices_list"_id);
    try {
        return kernel(X, py::arg("columns_indices_list") = list);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) || !PyList_Check(list.ptr())) throw;
        py::ssize_t at = 0;
        for (py::handle v : list) {
            if (!PyLong_Check(v.ptr()) && !PyIndex_Check(v.ptr()))
                args::raise_from(e, "Jostrel.transform: columns_indices_list holds " + args::shown(v) + " (position " +
                                        std::to_string(at) + "), which is not a column position; give ints");
            ++at;
        }
        throw;
    }
}

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    kx::imports(m, "from kestrix_libs.utils.drimosa import numpy_select_columns");
    g_kernel = new AttrSnapshot;
    g_kernel->keep(m, "numpy_select_columns"_id);

    transformer::Options options{.word = "Jostrel",
                                 .switch_attr = "activate_flag",
                                 .assert_in_fit = true,
                                 .count_check_needs_switch = true,
                                 .counter = counts};
    auto frame = std::make_shared<Frame>(m, options);
    // A list input keeps its list form in the end line of transform too,
    // though a selection gives a shorter list: both lines count X.
    auto list_frame = [options](py::handle X) {
        transformer::Options counted_as_list = options;
        counted_as_list.counter = [X](py::handle) { return list_counts(X); };
        auto module = py::reinterpret_borrow<py::module_>(this_module());
        return Frame(module, counted_as_list);
    };

    ClassBuilder c(m, "Jostrel", transformer::bases(m));
    c.doc(shared_doc(R"(
    Selects a subset of columns for a given numpy array or subset of elements of a list

    Parameters
    ----------
    columns_indices_list : list of int
        The positions of the columns (or list elements) to keep, in the order given.
    activate_flag : bool, default=True
        When false, ``transform`` returns ``X`` unchanged.

    Attributes
    ----------
    columns_selected_flag : bool
        Whether the last ``transform`` made a selection.
    %(fitted_width_notes)s
    )"));
    c.method("__init__", {"self", "columns_indices_list", "activate_flag"_p = true},
             [](py::handle self, py::handle columns_indices_list, py::handle activate_flag) {
                 self.attr("activate_flag"_id) = activate_flag;
                 self.attr("columns_indices_list"_id) = columns_indices_list;
                 self.attr("columns_selected_flag"_id) = py::bool_(false);
             })
        .doc(
            "\n        :param columns_indices_list: list of indices to select numpy columns or list elements\n"
            "        :param activate_flag: determines whether transformer is active or not\n        ");
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [frame](py::handle self, py::handle X, py::handle) { return frame->fit(self, X, [] {}); })
        .doc("Record the feature count of ``X``; returns self.");
    c.method("transform", {"self", "X"}, [frame, list_frame](py::handle self, py::handle X) {
        bool selected = false;
        Prepared ready;
        auto op = [&] {
            if (ready.holds(self, X)) {
                g_prepared_road.taken();
                self.attr("columns_selected_flag"_id) = py::bool_(true);
                selected = true;
                return ready.Y;
            }
            py::object kernel = module_global("numpy_select_columns"_id);
            auto Y_flag = unpack(select_named(kernel, self, X), 2);
            self.attr("columns_selected_flag"_id) = Y_flag[1];
            if (!truthy(Y_flag[1])) warn_out_of_range(self, X);
            selected = true;
            return Y_flag[0];
        };
        // Switched off, the flag is cleared once the call has gone through.
        auto after = [&](py::handle, py::handle) {
            if (!selected) self.attr("columns_selected_flag"_id) = py::bool_(false);
        };
        if (PyList_Check(X.ptr())) return list_frame(X).transform(self, X, op, after);
        return frame->transform(self, X, op, after, [&] { return ready.make(self, X); });
    }).doc(shared_doc(R"(Select the columns of ``columns_indices_list`` from an array, or those elements from a list.

Sets ``columns_selected_flag`` to whether a selection took place; returns ``X`` itself
while ``activate_flag`` is false or when there is nothing to select.

%(feature_count_raises)s)"));
    c.finish();
}

}  // namespace kx::jostrel

KX_MODULE(jostrel, m) {
    kx::jostrel::init(m);
}
