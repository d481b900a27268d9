// VUP: fits one estimator on all columns and appends every output column.
#include "appliers.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

// Builds the tuple (0, 1, ..., n-1) of every column position of df, with n from column_count; for
// 3 columns it gives (0, 1, 2), and for none an empty tuple.
py::object all_positions(py::handle self, py::handle df) {
    py::ssize_t n = column_count(df, self, "get_candidates", "df");
    py::tuple t(n);
    // PyTuple_SET_ITEM steals a reference and the tuple starts empty, so release() hands each new
    // int to the tuple and every slot is filled exactly once.
    for (py::ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, py::int_(i).release().ptr());
    return t;
}

// Reads cands[0], the one candidate that fit stores just before calling this, and fits the clone
// in trans_class_obj_ on the columns of X it selects; fit's own return is passed back for the
// caller to keep or drop.
py::object fit_on(py::handle self, py::handle X) {
    py::object cand = py::object(self.attr("cands"_id))[py::int_(0)];
    return self.attr("trans_class_obj_"_id).attr("fit"_id)(selection(X, cand));
}

// ValueError(caught), raised as the interpreter would inside the handler.
[[noreturn]] void wrap_value_error(py::error_already_set &e) {
    // Builds ValueError(caught) with caught as its context and makes it the pending error, then
    // throws so pybind11 re-raises it, matching a raise inside an except block.
    py::object caught = e.value();
    py::object wrapped = py::reinterpret_borrow<py::object>(PyExc_ValueError)(caught);
    // PyException_SetContext steals a reference, so inc_ref lets caught keep its own.
    PyException_SetContext(wrapped.ptr(), caught.inc_ref().ptr());
    PyErr_SetObject(PyExc_ValueError, wrapped.ptr());
    throw py::error_already_set();
}

// The one candidate of VUP: all columns.
void def_vup_candidates(ClassBuilder &c) {
    // col_names and col_dtypes are accepted for the common signature and never read.
    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle, py::handle) {
                 return module_global("SingletonCandidateSpaceDescriptor"_id)(all_positions(self, df));
             }).doc(R"(The one-candidate space of all column positions of ``df``.

Parameters
----------
df : ndarray of shape (n_samples, n_columns)
col_names : ignored
col_dtypes : ignored

Returns
-------
SingletonCandidateSpaceDescriptor)");

    c.method(
        "get_candidates", {"self", "df", "col_names", "col_dtypes"},
        [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
            py::list cands;
            cands.append(all_positions(self, df));
            // With asserts on, candidate 0 of the descriptor must equal the list built here, so
            // the two methods cannot drift apart.
            if (asserts_enabled()) {
                py::list first;
                first.append(
                    self.attr("get_candidates_space_descriptor"_id)(df, col_names, col_dtypes).attr("get_candidate"_id)(0));
                py_assert(compare(first, cands, Py_EQ));
            }
            return cands;
        }).doc(R"(The single candidate: the tuple of all column positions of ``df``.

Parameters
----------
df : ndarray of shape (n_samples, n_columns)
col_names : ignored
col_dtypes : ignored

Returns
-------
list of tuple)");
}

}  // namespace

void def_VUP(py::module_ &m) {
    ClassBuilder c = transform_class(m, "VUP");
    c.doc(shared_doc(R"(Fit one estimator on all columns at once and append every output column it gives.

``tans_class`` is an estimator class or a configured estimator, copied
at fit. Each new column gets a unique name, its dtype and a lineage
descriptor.

Parameters
----------
tans_class : type or estimator
    The estimator class, or a configured estimator used as a template.
name : str
    The transform name, prefix of the new column names.
%(tgraph)s
%(apply_all_unread)s
%(fit_inputs)s

%(width_notes)s

%(no_feature_names)s

To convert a fitted ``VUP`` with skl2onnx, import
``kestrix_libs.onnx_converters.ormisk.vup`` first: it registers the
converter (before it, skl2onnx raises ``MissingShapeCalculator``).)"));
    // Every argument is stored as an attribute; a name that is absent falls back through name_or
    // to the __name__ of the __class__ of tans_class.
    def_init(c,
             {"self", "tans_class", "name", "tgraph"_p = py::none(), "apply_all"_p = true, "col_names"_p = py::none(),
              "col_dtypes"_p = py::none(), "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle tans_class, py::handle name, py::handle tgraph, py::handle apply_all,
                py::handle col_names, py::handle col_dtypes, py::handle col_as_json_objects) {
                 set_attrs(self, "col_names", col_names, "col_dtypes", col_dtypes, "col_as_json_objects",
                           col_as_json_objects, "apply_all", apply_all, "tgraph", tgraph, "tans_class", tans_class,
                           "name", name_or(name, [&] { return tans_class.attr("__class__"_id).attr("__name__"_id); }));
                 set_identity(self, "VUP", name);
             });

    def_vup_candidates(c);

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        // The order matters: fit_on reads both trans_class_obj_ and cands, so the clone and the
        // candidates are set before it runs.
        self.attr("trans_class_obj_"_id) = self.attr("get_obj_clone_or_new_class_obj"_id)(self.attr("tans_class"_id));
        self.attr("cands"_id) = self.attr("get_candidates"_id)(X, names, dtypes);
        py::object res;
        try {
            res = fit_on(self, X);
        } catch (py::error_already_set &e) {
            // Only ValueError is handled here; every other error propagates unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            // A ValueError whose message lacks "array must not contain infs or NaNs" is re-raised
            // wrapped; a matching one gets a single retry on a float64 copy, and a second failure
            // propagates.
            if (str(e.value()).find("array must not contain infs or NaNs") == std::string::npos) wrap_value_error(e);
            // One retry on float64 data; the caller's array stays as it was.
            res = fit_on(self, X.attr("astype"_id)("float64"));
        }
        // A fit that returns None leaves the clone in place, so estimators whose fit returns
        // nothing still work.
        if (!res.is_none()) self.attr("trans_class_obj_"_id) = res;
        return py::reinterpret_borrow<py::object>(self);
    }, /*tagged=*/false);

    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [](py::handle self, py::handle X, py::handle, py::handle new_only) -> py::object {
                 return names_explained(self, "transform", [&]() -> py::object {
                     check_transform_input(self, X, "cands"_id);
                     py::object cand = py::object(self.attr("cands"_id))[py::int_(0)];
                     py::object out =
                         sklearn_config::default_transform(self.attr("trans_class_obj_"_id), selection(X, cand));
                     // The return of replace_nan_and_inf is dropped, so out is cleaned only as far
                     // as that call changes it in place.
                     module_global("Vortane"_id).attr("replace_nan_and_inf"_id)(out);
                     py::object name = self.attr("name"_id);
                     py::object get_json = module_global("Vortane"_id).attr("get_json_for_name"_id);
                     NewColumns cols(self.attr("col_names_"_id));
                     // shape_entry reads out.shape[1], so the estimator's output must be
                     // two-dimensional.
                     py::ssize_t width = args::shape_entry(out, 1, {"VUP.transform", "the estimator's output"});
                     for (py::ssize_t i = 0; i < width; ++i) {
                         // New names are name + "_" + i, made unique by cols.unique; for name
                         // "pca" and width 2 it proposes "pca_0" and "pca_1".
                         py::object made =
                             cols.unique(kx::add(kx::add(name, py::str("_")), py::str(std::to_string(i))));
                         cols.record(made, out[py::make_tuple(all_rows(), i)].attr("dtype"_id), get_json(made));
                     }
                     // Stored before the branch below, so both return paths record the new
                     // columns.
                     cols.store(self);
                     if (truthy(new_only)) return out;
                     // Concatenates along axis 1, so the input columns come first and the
                     // estimator's outputs follow.
                     return module_global("np"_id).attr("concatenate"_id)(py::make_tuple(X, out), 1);
                 });
             }).doc(shared_doc(R"(Append the output columns of the fitted estimator to ``X``.

%(sets_new_columns)s

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
    Only the columns seen at fit go to the estimator.
n_jobs : ignored
%(return_new_cols_only)s

Returns
-------
ndarray)"));

    c.finish();
}

}  // namespace kx::velkari
