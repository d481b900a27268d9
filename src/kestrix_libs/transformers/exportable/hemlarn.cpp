// Hemlarn: listed missing-value markers, for all columns or per column, are
// replaced by one filling value through the drimosa kernel.
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "kx/transformer.hpp"

namespace kx::hemlarn {

using transformer::Frame;

namespace {

// pd.NA marks what NaN marks, as SimpleImputer reads it: a pd.NA marker (in
// the list, or in a column's list) is taken as NaN, which matches NaN cells;
// compared as it is, it would fail on its ambiguous truth value.
py::object na_as_nan(py::handle markers) {
    py::object pd = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pandas").ptr()));
    if (!pd) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(markers);
    }
    py::object na = py::getattr(pd, "NA"_id, py::none());
    if (na.is_none() || !PyList_Check(markers.ptr())) return py::reinterpret_borrow<py::object>(markers);
    bool changed = false;
    py::list out;
    for (py::handle v : markers) {
        if (v.is(na)) {
            out.append(module_global("np"_id).attr("nan"_id));
            changed = true;
        } else if (PyList_Check(v.ptr())) {
            py::object inner = na_as_nan(v);
            changed |= !inner.is(v);
            out.append(inner);
        } else {
            out.append(v);
        }
    }
    return changed ? py::object(out) : py::reinterpret_borrow<py::object>(markers);
}

}  // namespace

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    kx::imports(m, "import numpy as np", "from kestrix_libs.utils.drimosa import numpy_replace_values");

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "Hemlarn", .assert_in_transform = true, .fit_lines = false});

    ClassBuilder c(m, "Hemlarn", transformer::bases(m));
    c.doc(shared_doc(R"(
    Given a numpy array and a reference list of missing values for it,
    replaces missing values with a special value (typically a special missing value such as np.nan).

    Parameters
    ----------
    missing_values : list or None
        The values taken as missing, one list for all columns or one list per column
        (NaN matches NaN); None is the empty list.
    filling_values : scalar, default=np.nan
        The value that replaces them; None is np.nan.

    Attributes
    ----------
    %(fitted_width_notes)s
    )"));
    // The default is the NaN object numpy held when the module was loaded.
    py::object nan = m.attr("np"_id).attr("nan"_id);
    c.method("__init__", {"self", "missing_values", "filling_values"_p = nan},
             [](py::handle self, py::object missing_values, py::object filling_values) {
                 self.attr("missing_values"_id) = missing_values.is_none() ? py::object(py::list()) : missing_values;
                 self.attr("filling_values"_id) =
                     filling_values.is_none() ? py::object(module_global("np"_id).attr("nan"_id)) : filling_values;
             })
        .doc(
            "\n        :param missing_values: list of values considered missing for the array\n"
            "        :param filling_values: value that replaces the missing values\n        ");
    transformer::def_fit_transform(c, frame, {}, [](py::handle self, py::handle X) {
        args::require_sized(self.attr("missing_values"_id), {"Hemlarn.transform", "missing_values"},
                            "a list of values, or one list per column");
        py::object markers = na_as_nan(self.attr("missing_values"_id));
        return module_global("numpy_replace_values"_id)(X, py::arg("filling_values") = self.attr("filling_values"_id),
                                                     py::arg("reference_values_list") = markers,
                                                     py::arg("invert_flag") = false);
    }).doc("Record the feature count of ``X``; returns self.",
           shared_doc(R"(Replace the values of ``X`` listed in ``missing_values`` by ``filling_values``.

%(feature_count_raises)s)"));
    c.finish();
}

}  // namespace kx::hemlarn

KX_MODULE(hemlarn, m) {
    kx::hemlarn::init(m);
}
