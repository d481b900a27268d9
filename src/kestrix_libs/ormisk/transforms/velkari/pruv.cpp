// PRUV: significant and protected columns pass through; the others are
// compressed into the leading analyzer components.
#include "blocks.hpp"
#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"

#include "kx/arg_checks.hpp"

namespace kx::velkari {

namespace {

// Selects every row of X and only the columns whose positions are listed, as one numpy index of
// (all rows, positions). The same helper picks columns from X and components from the analyzer's
// output.
py::object columns_of(py::handle X, py::handle positions) {
    return X[py::make_tuple(all_rows(), positions)];
}

// Returns at once for a numpy ndarray. Any other X gets a TypeError message naming the required
// type, which is handed to VRX_raise_exception.
void check_array(py::handle X) {
    if (isinstance_of(X, module_global("np"_id).attr("ndarray"_id))) return;
    py::object msg = py::str("Insufficient parameter type {0} (required: {1}).")
                         .format(py::str("X"), module_global("np"_id).attr("ndarray"_id));
    module_global("VRX_raise_exception"_id)(py::arg("error_message") = msg, py::arg("exception_type") = "TypeError");
}

// value > 0.0; a value that is no number is named with its column.
bool significant_value(py::handle value, py::ssize_t column) {
    // RichCompareBool gives 1 or 0 for a successful comparison and -1 on error. So 0.5 is
    // significant, while 0.0 and -1 are not, and a float NaN compares false and is not significant
    // either.
    int r = PyObject_RichCompareBool(value.ptr(), py::float_(0.0).ptr(), Py_GT);
    if (r >= 0) return r == 1;
    py::error_already_set e;
    // Only a TypeError is rephrased with the column. Any other error is rethrown unchanged.
    if (!e.matches(PyExc_TypeError)) throw e;
    args::raise_from(e, "PRUV.fit: significance holds " + args::shown(value) + " for column " +
                            std::to_string(column) + ", which is not a number; give one number per column");
}

bool has_attr(py::handle o, const char *name) {
    // A lookup that fails counts as absent, because only a result of exactly 1 is taken as
    // presence.
    return PyObject_HasAttrString(o.ptr(), name) == 1;
}

// Leading components up to the one at which the explained variance reaches
// 90%; numpy's own sum, so the cut matches its rounding.
py::list retained_components(py::handle analyzer) {
    py::list keep;
    if (!has_attr(analyzer, "explained_variance_ratio_")) {
        // Nothing to rank by: keep the first component, as a column.
        keep.append(py::int_(0));
        return keep;
    }
    py::object ratios = analyzer.attr("explained_variance_ratio_"_id);
    py::ssize_t n = py::cast<py::ssize_t>(analyzer.attr("n_components_"_id));
    py::object sum = module_global("np"_id).attr("sum"_id);
    py::float_ limit(0.9);
    // Component i is kept while the sum of the ratios before it is still under 0.9, so component 0
    // is always kept. Example: ratios [0.6, 0.25, 0.1, 0.05] give sums 0, 0.6, 0.85 and 0.95, so
    // components 0, 1 and 2 are kept.
    for (py::ssize_t i = 0; i < n; ++i)
        if (compare(sum(ratios[py::slice(0, i, 1)]), limit, Py_LT)) keep.append(py::int_(i));
    return keep;
}

}  // namespace

void def_PRUV(py::module_ &m) {
    // The class is built with OrmiskTransformer as its only base.
    ClassBuilder c(m, "PRUV", py::make_tuple(module_global("OrmiskTransformer"_id)));
    c.doc(shared_doc(R"(Pass significant and protected columns through; compress the others with an analyzer.

The analyzer (by default ``PCA()``) keeps only the leading components
that together explain at least 90 percent of the variance. The result
holds the passed-through columns first, then those components.

Parameters
----------
significance : sequence of float
    One value per column; a column is significant when its value is
    greater than 0.
protected_cols : list of int, optional
    Column positions that always pass through.
analyzer : estimator, optional
    The compressor of the other columns; ``PCA()`` when None.

Notes
-----
``transform`` takes an ``X`` of the width ``fit`` saw (``n_features_in_``);
another width raises ``kestrix_libs.exceptions.ColumnCountError`` (a
``ValueError`` and an ``IndexError``).

To convert a fitted ``PRUV`` with skl2onnx, import
``kestrix_libs.onnx_converters.ormisk.pruv`` first: it registers the
converter (before it, skl2onnx raises ``MissingShapeCalculator``).)"));
    auto cls = c.ref();

    c.method("__init__", {"self", "significance", "protected_cols"_p = py::none(), "analyzer"_p = py::none()},
             [cls](py::handle self, py::handle significance, py::handle protected_cols, py::handle analyzer) {
                 // The base initialiser runs first, and the class reference for it was captured
                 // before the methods were added.
                 base_init(cls, self);
                 self.attr("significance"_id) = significance;
                 // None becomes a new empty list for each instance, so instances never share one
                 // list.
                 self.attr("protected_cols"_id) = protected_cols.is_none()
                                                   ? py::object(py::list())
                                                   : py::reinterpret_borrow<py::object>(protected_cols);
                 // These fitted attributes start as None. transform tests significant_columns and
                 // nonsignificant_columns for None to tell that fit has not run.
                 for (const char *name : {"protected_cols_transformed_", "significant_columns",
                                          "nonsignificant_columns", "num_of_additional_columns"})
                     self.attr(name) = py::none();
                 // Without an analyzer, each instance gets its own new PCA() from the module
                 // globals.
                 self.attr("analyzer"_id) =
                     analyzer.is_none() ? module_global("PCA"_id)() : py::reinterpret_borrow<py::object>(analyzer);
             });

    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        check_array(X);
        py::object significant = self.attr("significant_columns"_id);
        py::object other = self.attr("nonsignificant_columns"_id);
        if (significant.is_none() || other.is_none())
            module_global("VRX_raise_exception"_id)(
                py::arg("error_message") =
                    "Missing column indices - transformer needs to be fitted before transformation.");
        // X's width is checked only when a width was recorded, that is when fitted_width returns
        // zero or more.
        py::ssize_t fitted = args::fitted_width(self);
        if (fitted >= 0) args::require_columns(X, fitted, {call_name(self, "transform").c_str()}, "PRUV");
        py::object analyzer = self.attr("analyzer"_id);
        py::object np = module_global("np"_id);
        py::object result, added;
        // When fit put every column in significant_columns, the analyzer was never fitted, so it
        // is not called here.
        if (py::len(other) == 0) {
            // Every column passed through and no analyzer was fitted.
            result = columns_of(X, significant);
            added = py::int_(0);
        } else {
            py::list keep = retained_components(analyzer);
            // The analyzer transforms only the other columns, and keep then selects the retained
            // components by position.
            py::object block = columns_of(sklearn_config::default_transform(analyzer, columns_of(X, other)), keep);
            // Passed-through columns come first, then components. Example: five columns with
            // significant [0, 3], other [1, 2, 4] and keep [0, 1] give an output four columns
            // wide.
            result = np.attr("concatenate"_id)(py::make_tuple(columns_of(X, significant), block), py::arg("axis") = 1);
            added = py::object(block.attr("shape"_id))[py::int_(1)];
        }
        py::dict positions;
        // Each protected position is mapped to its index in significant_columns, which is also its
        // output column. Example: significant [0, 2, 5] with protected [5] gives {5: 2}.
        for (py::handle p : self.attr("protected_cols"_id)) {
            // fit puts every protected column that lies in range into significant, so only an
            // out-of-range position reaches this error.
            if (!contains(significant, p))
                raise(PyExc_ValueError, "PRUV.transform: protected_cols holds " + args::shown(p) +
                                            ", which is not a column position of the X given to fit (0 to " +
                                            std::to_string(py::len(significant) + py::len(other) - 1) + ")");
            positions[p] = significant.attr("index"_id)(p);
        }
        // These two attributes are written by every transform call, not by fit.
        self.attr("protected_cols_transformed_"_id) = positions;
        self.attr("num_of_additional_columns"_id) = added;
        return result;
    }).doc(R"(The passed-through columns of ``X`` followed by the retained components of the others.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)

Returns
-------
ndarray

Raises
------
TypeError
    When ``X`` is not a numpy array.
Exception
    When the transform is not fitted.)");

    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::handle self, py::handle X, py::handle) {
        // The analyzer is fitted in place: it is put back too when the fit fails.
        py::object analyzer = py::getattr(self, "analyzer"_id, py::none());
        return fit_keeping_state(self, [&]() -> py::object {
            check_array(X);
            // n is the number of columns, taken from X.shape[1].
            py::ssize_t n = args::shape_entry(X, 1, {"PRUV.fit"});
            py::object significance = self.attr("significance"_id);
            // Read by column position: each column needs its value.
            args::require_per_column(significance, n, {"PRUV.fit", "significance"}, PyExc_IndexError);
            py::object protected_cols = self.attr("protected_cols"_id);
            py::list significant, other;
            for (py::ssize_t i = 0; i < n; ++i) {
                py::int_ pos(i);
                py::object value = significance[pos];
                // A column passes through when its value is above 0 or when it is protected.
                // Everything else goes to the analyzer.
                if (significant_value(value, i) || contains(protected_cols, pos))
                    significant.append(pos);
                else
                    other.append(pos);
            }
            self.attr("significant_columns"_id) = significant;
            self.attr("nonsignificant_columns"_id) = other;
            // With every column kept there is nothing to compress.
            if (py::len(other) > 0) self.attr("analyzer"_id).attr("fit"_id)(columns_of(X, other));
            // The width is recorded only after a successful split and fit, and transform later
            // checks X against it.
            record_width(self, X);
            return py::reinterpret_borrow<py::object>(self);
        }, {analyzer});
    }).doc(R"(Split the columns by significance and fit the analyzer on the non-significant ones.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
y : ignored

Returns
-------
self)");
    c.finish();
}

}  // namespace kx::velkari
