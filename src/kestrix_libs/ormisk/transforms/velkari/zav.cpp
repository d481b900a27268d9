// ZAV: applies one unary function to every eligible column.
#include "appliers.hpp"
#include "kx/docs.hpp"

#include "kx/arg_checks.hpp"

namespace kx::velkari {

namespace {

PlainScan *g_scan = nullptr;

// Eligible column positions, ascending: the dtype fits the tags and every
// constraint holds for the column under its own name (position i). A dtype
// that cannot be read logs the column count and the column.
py::list eligible_columns(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
    if (g_scan)
        if (auto plain = plain_admission(self, *g_scan, df, col_names, col_dtypes)) return admitted_positions(*plain);
    py::int_ ncols(column_count(df, self, "get_candidates", "df"));
    py::object check = self.attr("all_fc_satisifed"_id);
    return positions(df, [&](py::ssize_t i) {
        py::object text = dtype_text(df, col_dtypes, i, ncols);
        return column_passes(df, i, text, self.attr("datatypes"_id), col_names, check);
    });
}

// ZAV.transform: the native run when admitted, else the per-column road;
// then the new columns' names and lineage.
py::object zav_transform(const OwnRoad &road, py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) {
    // The array type is looked up once when np is a plain module (the lookup
    // then has no effects of its own), else at each test.
    py::object np_mod = module_global("np"_id);
    py::object nd = PyModule_CheckExact(np_mod.ptr()) ? attr_of(np_mod, "ndarray"_id) : py::object();
    auto ndarray = [&] { return nd ? nd : attr_of(module_global("np"_id), "ndarray"_id); };
    if (asserts_enabled() && !isinstance_of(X, ndarray()))
        args::require_ndarray(X, {call_name(self, "transform").c_str()}, PyExc_AssertionError);
    py_assert(isinstance_of(X, ndarray()));
    // A matrix's columns stay 2-D and the join fails on them: with numpy
    // 1.x's TypeError, numpy 2's ValueError. Refused at once, as then named.
    if (isinstance_of(X, kept<"numpy", "matrix">()))
        raise(PyExc_TypeError, call_name(self, "transform") + ": X is a numpy.matrix, whose rows and columns stay 2-D "
                                                              "where an array's become 1-D, so it does not work here; "
                                                              "pass np.asarray(X)");
    const py::ssize_t fitted = check_transform_input(self, X, "colids_"_id, true);
    if (!admissible_width(self, X)) return py::none();
    py::object name = attr_of(self, "name"_id);
    py::list colids = steal(PySequence_List(attr_of(self, "colids_"_id).ptr()));

    // An admitted run is computed natively into one output; any
    // other call takes the per-column road below.
    std::optional<NativeRun> run = admit_native_run(self, road, colids, X, new_only);
    if (run && !run_width_holds(self, *run, fitted, "colids_"_id, true)) return py::none();
    py::object fused = run ? run_native(*run) : py::object();
    // After numpy's own error in a run, the per-column road raises it on the
    // run's view: X itself may have taken another shape since.
    if (run && !fused) run->buffer.check();
    py::handle input = run ? py::handle(run->X) : X;
    py::list results = fused ? py::list() : explained_exec(self, input, [&] {
        return run_exec_tr(self, n_jobs, colids, input);
    });
    return applied_output(road, self, name, colids, run, fused, results, input, new_only,
                          [&](py::handle names, py::handle jsons, size_t k) {
                              py::handle cid = colids[k];
                              py::object in_name = names[cid];
                              py::list parameter;
                              parameter.append(jsons[cid]);
                              return std::pair{py::object(py::str(in_name)), parameter};
                          });
}

}  // namespace

void def_ZAV(py::module_ &m) {
    ClassBuilder c = transform_class(m, "ZAV");
    c.doc(shared_doc(R"(Apply a one-argument function to each eligible column and append the results.

``fit`` chooses the columns whose dtype fits ``datatypes`` and that pass
every predicate of ``feat_constraints``; ``transform`` computes the new
columns, sets NaN and infinite values to 0, names each new column
``name(column)`` and describes its lineage.

Parameters
----------
fun : callable
    The one-argument function.
name : str, optional
    The transform name, prefix of the new column names.
datatypes : list, optional
    Datatype tags or dtype names the column must have.
feat_constraints : list of callable, optional
    Predicates the column must pass.
%(tgraph)s
apply_all : bool, default True
    False restricts the transform to column 0 of a one-column input.
%(fit_inputs)s

%(width_notes)s

%(no_feature_names)s

To convert a fitted ``ZAV`` with skl2onnx, import
``kestrix_libs.onnx_converters.ormisk.zav`` first: it registers the
converter (before it, skl2onnx raises ``MissingShapeCalculator``).)"));
    auto road = own_road(c, 1);

    def_init(c,
             {"self", "fun", "name"_p = py::none(), "datatypes"_p = py::none(), "feat_constraints"_p = py::none(),
              "tgraph"_p = py::none(), "apply_all"_p = true, "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle fun, py::handle name, py::handle datatypes, py::handle feat_constraints,
                py::handle tgraph, py::handle apply_all, py::handle col_names, py::handle col_dtypes,
                py::handle col_as_json_objects) {
                 set_attrs(self, "fun", fun, "tgraph", tgraph, "apply_all", apply_all, "col_names", col_names,
                           "col_dtypes", col_dtypes, "col_as_json_objects", col_as_json_objects, "name", name,
                           "datatypes", datatypes, "feat_constraints", feat_constraints);
                 if (name.is_none()) self.attr("name"_id) = fun.attr("__name__"_id);
                 if (feat_constraints.is_none()) self.attr("feat_constraints"_id) = py::list();
                 set_identity(self, "ZAV", self.attr("name"_id));
             });

    def_applied_transform(c, road, zav_transform).doc(shared_doc(R"(Apply the function to each fitted column of ``X``.

%(applied_transform)s; None
    when ``apply_all`` is False and ``X`` has more than one column.)"));

    def_single_dimension_candidates(c, eligible_columns);

    def_namestr(c);
    def_lazy_lineage(c);

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        if (!fit_column_ids(self, X, names, dtypes)) return py::none();
        return py::reinterpret_borrow<py::object>(self);
    });

    def_constraint_check(c, "all_fc_satisifed", "feat_constraints", "col_name");

    c.method("exec_tr", {"self", "colid", "df_"}, [](py::handle self, py::handle colid, py::handle df_) {
        return clean_column(self.attr("fun"_id)(column(df_, colid)), df_);
    }).doc(R"(The new column computed from column ``colid`` of ``df_``; the unit of work of the worker pool.

Parameters
----------
colid : int
df_ : ndarray of shape (n_samples, n_columns)

Returns
-------
ndarray of shape (n_samples, 1))");

    c.finish();
    unwrap_applied_transform(*road->cls, road, zav_transform);
    road->keep();
    g_scan = new PlainScan{road->cls, "all_fc_satisifed", "feat_constraints", "datatypes", {}};
    g_scan->keep();
    keep_resolution(m);
}

}  // namespace kx::velkari
