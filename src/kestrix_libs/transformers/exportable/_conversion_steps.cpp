// Small exportable steps: column selection (Wexlin), float64 to float32
// (pindrel) and float strings to numbers (Trumvel). Each has an ONNX converter.
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/transformer.hpp"

namespace kx::conversion_steps {

namespace {

// Returns slice(None, None, None), the `:` of numpy indexing; as the first item of an index tuple
// it keeps every row, so only the second item picks columns.
py::object all_columns() {
    return py::slice(py::none(), py::none(), py::none());
}

// Markers used when none are given.
py::list default_markers() {
    // A new list is built on each call, so no list is shared between transform calls. It holds the
    // three text markers followed by np.nan, in that order.
    py::list out;
    for (const char *s : {"?", "", "-"}) out.append(py::str(s));
    out.append(module_global("np"_id).attr("nan"_id));
    return out;
}

void def_wexlin(py::module_ &m) {
    ClassBuilder c(m, "Wexlin", transformer::bases(m));
    c.doc(shared_doc("Keeps the columns at the positions in `columns`; None or an empty list keeps every column."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."
          "\n"
          "\nTo convert it with skl2onnx, import"
          "\n``kestrix_libs.onnx_converters.transformers.exportable.wexlin`` first:"
          "\nit registers the converter (before it, skl2onnx raises"
          "\n``MissingShapeCalculator``)."));
    def_storing_init(c, {"columns"_p = py::none()});
    def_fit_learning_nothing(c);
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        py::object columns = self.attr("columns"_id);
        // Any falsy `columns` (None, an empty list) returns `X` as the same object, without going
        // through np.asarray.
        if (!truthy(columns)) return py::reinterpret_borrow<py::object>(X);
        py::object arr = module_global("np"_id).attr("asarray"_id)(X);
        // The tuple (all rows, list of positions) selects whole columns in the order listed and
        // may repeat them: `columns` [2, 0] on a 3x4 array gives a 3x2 array whose first column is
        // column 2.
        return arr[py::make_tuple(all_columns(), py::list(columns))];
    }).doc("The columns of ``X`` at the positions in ``columns``; ``X`` itself when that is None or empty.");
    c.finish();
}

void def_pindrel(py::module_ &m) {
    ClassBuilder c(m, "pindrel", transformer::bases(m));
    c.doc(shared_doc("Converts a float64 array to float32 while `activate_flag` is true; other arrays pass unchanged."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."
          "\n"
          "\nTo convert it with skl2onnx, import"
          "\n``kestrix_libs.onnx_converters.transformers.exportable.orrick`` first:"
          "\nit registers the converter (before it, skl2onnx raises"
          "\n``MissingShapeCalculator``)."));
    def_storing_init(c, {"activate_flag"_p = true});
    def_fit_learning_nothing(c);
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        // While the flag is falsy, `X` comes back as the same object and the drimosa conversion is
        // never called.
        if (!truthy(self.attr("activate_flag"_id))) return py::reinterpret_borrow<py::object>(X);
        return module_global("convert_float32"_id)(X);
    }).doc(R"(A float32 copy of a float64 ``X``.

Other arrays, and any ``X`` while ``activate_flag`` is false, come back as given.)");
    c.finish();
}

void def_trumvel(py::module_ &m) {
    ClassBuilder c(m, "Trumvel", transformer::bases(m));
    c.doc(shared_doc(
        "Turns the columns typed \"float_str\" in `dtypes_list` into floats; listed markers and texts that are "
        "no number become NaN. `missing_values_reference_list` None stands for \"?\", \"\", \"-\" and NaN."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."
          "\n"
          "\nTo convert it with skl2onnx, import"
          "\n``kestrix_libs.onnx_converters.transformers.exportable.galdric`` first:"
          "\nit registers the converter (before it, skl2onnx raises"
          "\n``MissingShapeCalculator``)."));
    def_storing_init(
        c, {"dtypes_list"_p = py::none(), "missing_values_reference_list"_p = py::none(), "activate_flag"_p = true});
    def_fit_learning_nothing(c);
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        py::object dtypes = self.attr("dtypes_list"_id);
        // An empty `dtypes_list` is not None, so it goes on. It converts no column and returns an
        // object-dtype copy of `X`.
        if (!truthy(self.attr("activate_flag"_id)) || dtypes.is_none()) return py::reinterpret_borrow<py::object>(X);
        py::object markers = self.attr("missing_values_reference_list"_id);
        if (markers.is_none()) markers = default_markers();
        py::object arr = module_global("np"_id).attr("asarray"_id)(X);
        // This check runs before any copy is made, so a one- or three-dimensional `X` raises
        // without allocating `Y`.
        args::require_ndim(arr, 2, {"Trumvel.transform"});
        py::tuple shape(arr.attr("shape"_id));
        py::ssize_t C = py::cast<py::ssize_t>(shape[1]);
        // The dtype=object copy lets a converted float column sit beside untouched text columns.
        // Writes to `Y` never reach `arr` or `X`.
        py::object Y = module_global("np"_id).attr("array"_id)(arr, py::arg("dtype") = builtin("object"));
        py::object convert = module_global("numpy_trumvel"_id);
        py::ssize_t converted = 0;
        py::ssize_t labels = py::len(dtypes);
        // The loop stops at the shorter of the width and the label list. With 3 columns and labels
        // ["float_str", "int"], only column 0 is converted and column 2 is left as it was.
        for (py::ssize_t j = 0; j < C && j < labels; ++j) {
            if (!equals(dtypes[py::int_(j)], "float_str")) continue;
            auto index = py::make_tuple(all_columns(), py::int_(j));
            // The kernel reads the column of `arr`, which still has its original dtype, and its
            // result replaces that column of `Y`.
            Y[index] = convert(arr[index], markers);
            ++converted;
        }
        // Every column converted: the result is numeric throughout.
        if (C > 0 && converted == C) return Y.attr("astype"_id)("float64");
        return Y;
    }).doc(R"(Convert the "float_str" columns of a two-dimensional ``X`` to floats.

Returns
-------
numpy.ndarray
    An object array with those columns converted, float64 when every column was;
    ``X`` itself while ``activate_flag`` is false or without ``dtypes_list``.

Raises
------
ValueError
    When ``X`` is not two-dimensional.)");
    c.finish();
}

}  // namespace

void init(py::module_ &m) {
    // These imports bind np, numpy_trumvel and convert_float32 as module globals, which the
    // transform methods look up through module_global on each call.
    kx::imports(m, "import numpy as np", "from sklearn.base import BaseEstimator, TransformerMixin",
                "from kestrix_libs.utils.drimosa import numpy_trumvel, convert_float32");
    kx::define(m, def_wexlin, def_pindrel, def_trumvel);
}

}  // namespace kx::conversion_steps

KX_MODULE(_conversion_steps, m) {
    kx::conversion_steps::init(m);
}
