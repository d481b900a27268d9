// Swenthal: rearranges the columns (axis 0) or rows (axis 1) of an array
// after a list of indices, through the drimosa kernel; always a new array.
#include <optional>
#include <vector>

#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/transformer.hpp"

namespace kx::swenthal {

using transformer::Frame;

namespace {

// drimosa's swenthal as imported: the permutation below stands in for it
// only while the module still binds it.
AttrSnapshot *g_kernel = nullptr;
// taken() is called on this each time transform returns the precomputed array instead of calling
// the kernel.
Road g_prepared_road("prepared permutation");

// Before init has run, g_kernel is null, so this is false. It is also false once the snapshot
// reports that the module's swenthal binding is no longer the imported one.
bool genuine_kernel() {
    return g_kernel && g_kernel->intact();
}

// A plain list of ints (Python's or numpy's), whose argsort has no side
// effects, and an axis the kernel reads as 0.
bool plain_column_permutation(py::handle perm, py::handle axis) {
    // Only an exact list qualifies; tuples, subclasses and the empty list are left to the kernel
    // route.
    if (!PyList_CheckExact(perm.ptr()) || PyList_GET_SIZE(perm.ptr()) == 0) return false;
    // A bool axis is not an exact int, so True or False also falls back to the kernel.
    if (!(axis.is_none() || (PyLong_CheckExact(axis.ptr()) && PyLong_AsLong(axis.ptr()) == 0))) return false;
    py::handle integer = kept<"numpy", "integer">();
    // Python bools and numpy bool scalars match neither test below, so a list containing one is
    // not prepared.
    for (py::handle v : perm) {
        if (PyLong_CheckExact(v.ptr())) continue;
        // A numpy integer scalar, not an array of any kind.
        if (!np::is_exact_ndarray(v) && PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject *>(integer.ptr())))
            continue;
        return false;
    }
    return true;
}

// The permutation made ahead, in the pass that also checks X, with the list
// (and its items) it was made from; used only while those still stand.
struct Prepared {
    py::object Y, perm, axis;
    std::vector<py::object> items;

    // Computes argsort(p) and takes the columns of X in that order, which puts column i at
    // position p[i]. For example, p = [2, 0, 1] gives an order of [1, 2, 0], so the output is
    // X[:,1], X[:,2], X[:,0]. Column 0 lands at position 2, which is p[0].
    bool make(py::handle self, py::handle X) {
        if (!genuine_kernel()) return false;
        py::object p = self.attr("permutation_indices"_id), a = self.attr("axis"_id);
        if (!plain_column_permutation(p, a)) return false;
        py::array order = kept<"numpy", "argsort">()(p);
        // Only a one-dimensional int64 argsort result is used; anything else falls back to the
        // kernel.
        if (order.ndim() != 1 || np::elem(order) != np::Elem::i8) return false;
        np::View1D<int64_t> v(order);
        std::vector<py::ssize_t> cols(v.size());
        for (py::ssize_t i = 0; i < v.size(); ++i) cols[i] = v[i];
        // If take_columns cannot produce the array, nothing is kept and the kernel runs instead.
        auto taken = np::take_columns(X, std::move(cols), true);
        if (!taken) return false;
        // perm and axis keep the exact objects that were read, so holds() can compare them by
        // identity.
        Y = std::move(*taken), perm = std::move(p), axis = std::move(a);
        // Holding a reference to every element keeps each one alive. The pointer comparisons in
        // holds() therefore cannot match a different object that was later placed at a freed
        // address.
        for (py::handle item : perm) items.push_back(py::reinterpret_borrow<py::object>(item));
        return true;
    }

    // Y is used only if the kernel is still the imported one, the same list and axis objects are
    // still set, and the list still holds the same elements in the same order. An in-place edit
    // made after make() sends the call to the kernel.
    bool holds(py::handle self) const {
        if (!Y || !genuine_kernel() || !py::object(self.attr("permutation_indices"_id)).is(perm) ||
            !py::object(self.attr("axis"_id)).is(axis))
            return false;
        // The length is compared first, so the loop never indexes past the end of a list that has
        // shrunk.
        if (static_cast<size_t>(PyList_GET_SIZE(perm.ptr())) != items.size()) return false;
        for (size_t i = 0; i < items.size(); ++i)
            if (PyList_GET_ITEM(perm.ptr(), i) != items[i].ptr()) return false;
        return true;
    }
};

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    // The kernel snapshot is taken right after the import, so rebinding swenthal in the module
    // later turns off the prepared path.
    kx::imports(m, "from kestrix_libs.utils.drimosa import swenthal");
    g_kernel = new AttrSnapshot;
    g_kernel->keep(m, "swenthal"_id);

    auto frame = std::make_shared<Frame>(m, transformer::Options{.word = "Swenthal",
                                                                 .assert_in_transform = true,
                                                                 .fit_lines = false,
                                                                 .transform_end_counts_input = true,
                                                                 .untimed_transform_end = ")\n"});

    ClassBuilder c(m, "Swenthal", transformer::bases(m));
    c.doc(shared_doc(R"(
    Rearranges columns or rows of a numpy array based on a list of indices

    Parameters
    ----------
    permutation_indices : list of int, default=None
        The new order: column (or row) ``i`` of ``X`` moves to position
        ``permutation_indices[i]``; None is the empty list.
    axis : {0, 1}, default=None
        0 (also for None) reorders the columns, 1 the rows.

    Attributes
    ----------
    %(fitted_width_notes)s
    )"));
    c.method("__init__", {"self", "permutation_indices"_p = py::none(), "axis"_p = py::none()},
             [](py::handle self, py::object permutation_indices, py::object axis) {
                 // None becomes a new empty list on each instance. Because an empty list is never
                 // prepared, it always reaches require_sized and the kernel.
                 self.attr("permutation_indices"_id) =
                     permutation_indices.is_none() ? py::object(py::list()) : permutation_indices;
                 // None is stored as 0, which is the same axis plain_column_permutation accepts.
                 self.attr("axis"_id) = axis.is_none() ? py::object(py::int_(0)) : axis;
             })
        .doc(
            "\n        :param permutation_indices: list of indexes after which the columns are rearranged\n"
            "        :param axis: 0 to permute along columns, 1 to permute along rows\n        ");
    // The fit step is empty: fit does only what the frame itself records.
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [frame](py::handle self, py::handle X, py::handle) { return frame->fit(self, X, [] {}); })
        .doc("Record the feature count of ``X``; returns self.");
    c.method("transform", {"self", "X"}, [frame](py::handle self, py::handle X) {
        // Each call has its own Prepared, so concurrent transforms never share a precomputed
        // array.
        Prepared ready;
        auto op = [&]() -> py::object {
            if (ready.holds(self)) {
                g_prepared_road.taken();
                return ready.Y;
            }
            args::require_sized(self.attr("permutation_indices"_id), {"Swenthal.transform", "permutation_indices"},
                                "a list of positions, e.g. [2, 0, 1]");
            return module_global("swenthal"_id)(X, self.attr("permutation_indices"_id), self.attr("axis"_id));
        };
        // The last callback builds Y alongside the frame's check of X. Whatever runs between that
        // and op, holds() checks again before Y is returned.
        return frame->transform(self, X, op, {}, [&] { return ready.make(self, X); });
    })
        .doc(shared_doc(R"(A new array with the columns or rows of ``X`` reordered by ``permutation_indices``.

``axis`` 0 reorders the columns, 1 the rows.

%(feature_count_raises)s)"));
    c.finish();
}

}  // namespace kx::swenthal

KX_MODULE(swenthal, m) {
    kx::swenthal::init(m);
}
