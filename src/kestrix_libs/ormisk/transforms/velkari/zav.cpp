// ZAV: applies one unary function to every eligible column.
#include "appliers.hpp"

namespace kx::velkari {

namespace {

py::object logger() {
    return module_global("logger");
}

// str(col_dtypes[i]); on failure the column count and the column go to the
// debug log before the same error goes on.
py::object dtype_text(py::handle df, py::handle col_dtypes, py::ssize_t i, py::ssize_t ncols) {
    try {
        return py::str(py::object(col_dtypes[py::int_(i)]));
    } catch (py::error_already_set &) {
        logger().attr("debug")(ncols);
        logger().attr("debug")(column(df, i));
        throw;
    }
}

// Eligible column positions, ascending: the dtype fits the tags and every
// constraint holds for the column under its own name (position i).
py::list eligible_columns(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
    py::list out;
    py::ssize_t ncols = column_count(df);
    py::object resolve = module_global("resolve_basic_datatypes");
    for (py::ssize_t i = 0; i < ncols; ++i) {
        py::object text = dtype_text(df, col_dtypes, i, ncols);
        if (!contains(resolve(self.attr("datatypes")), text)) continue;
        py::object ok = self.attr("all_fc_satisifed")(column(df, i), py::object(col_names[py::int_(i)]));
        if (truthy(ok)) out.append(py::int_(i));
    }
    return out;
}

}  // namespace

void def_ZAV(py::module_ &m) {
    ClassBuilder c(m, "ZAV", py::make_tuple(module_global("OrmiskTransformer")));
    auto cls = c.ref();

    c.method("__init__",
             {"self", "fun", "name"_p = py::none(), "datatypes"_p = py::none(), "feat_constraints"_p = py::none(),
              "tgraph"_p = py::none(), "apply_all"_p = true, "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [cls](py::handle self, py::handle fun, py::handle name, py::handle datatypes, py::handle feat_constraints,
                   py::handle tgraph, py::handle apply_all, py::handle col_names, py::handle col_dtypes,
                   py::handle col_as_json_objects) {
                 base_init(cls, self);
                 self.attr("fun") = fun;
                 self.attr("tgraph") = tgraph;
                 self.attr("apply_all") = apply_all;
                 self.attr("col_names") = col_names;
                 self.attr("col_dtypes") = col_dtypes;
                 self.attr("col_as_json_objects") = col_as_json_objects;
                 self.attr("name") = name;
                 self.attr("datatypes") = datatypes;
                 self.attr("feat_constraints") = feat_constraints;
                 if (name.is_none()) self.attr("name") = fun.attr("__name__");
                 if (feat_constraints.is_none()) self.attr("feat_constraints") = py::list();
                 set_identity(self, "ZAV", self.attr("name"));
             });

    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [cls](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) -> py::object {
                 py_assert(isinstance_of(X, module_global("np").attr("ndarray")));
                 py::object name = self.attr("name");
                 if (self.attr("apply_all").ptr() == Py_False && column_count(X) != 1) {
                     logger().attr("warning")(
                         kx::add(py::str(" More than admissible number of columns provided for transform with "
                                         "apply_all=False for transform "),
                                 name));
                     return py::none();
                 }
                 py::list colids = steal(PySequence_List(py::object(self.attr("colids_")).ptr()));
                 size_t m = colids.size();

                 // Sequential runs of the class's own exec_tr on a numpy function that
                 // the kernels reproduce are computed in one pass.
                 py::object fused;
                 if (!pool_mode(self) && m > 0 && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls->ptr())) {
                     py::object fun = self.attr("fun");
                     FusedOp op = fused_op(fun, X, 1);
                     std::vector<int64_t> a(m);
                     bool plain = op != FusedOp::none;
                     for (size_t k = 0; plain && k < m; ++k) plain = read_index(colids[k], a[k]);
                     if (plain) fused = fused_columns(op, fun, X, a, {}, truthy(new_only));
                 }

                 py::list results;
                 if (!fused) {
                     if (pool_mode(self)) {
                         py::list tasks;
                         for (py::handle cid : colids) tasks.append(py::make_tuple(cid, X));
                         results = steal(PySequence_List(run_in_pool(self, n_jobs, tasks).ptr()));
                     } else {
                         py::object exec_tr = self.attr("exec_tr");
                         for (py::handle cid : colids) results.append(exec_tr(cid, X));
                     }
                 }

                 py::object names = self.attr("col_names_");
                 py::object jsons = self.attr("col_as_json_objects_");
                 py::list new_names, new_dtypes, new_jsons;
                 UniqueNames unique(names);
                 for (size_t k = 0; k < m; ++k) {
                     py::handle cid = colids[k];
                     py::object in_name = names[cid];
                     py::object in_json = jsons[cid];
                     py::object proposed =
                         kx::add(kx::add(kx::add(name, py::str("(")), py::str(in_name)), py::str(")"));
                     new_names.append(unique.make(proposed));
                     new_dtypes.append(fused ? fused.attr("dtype") : results[k].attr("dtype"));
                     py::list parameter;
                     parameter.append(in_json);
                     new_jsons.append(function_lineage(name, parameter));
                 }
                 self.attr("new_column_names_") = new_names;
                 self.attr("new_column_dtypes_") = new_dtypes;
                 self.attr("new_column_as_json_objects_") = new_jsons;
                 if (fused) return fused;
                 return self.attr("safe_computed_columns")(results, X, new_only);
             });

    def_single_dimension_candidates(c, eligible_columns);

    def_namestr(c);

    c.method("fit",
             {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle X, py::handle, py::handle col_names, py::handle col_dtypes,
                py::handle col_as_json_objects) -> py::object {
                 auto [names, dtypes] = record_fit_columns(self, col_names, col_dtypes, col_as_json_objects);
                 if (!truthy(self.attr("apply_all"))) {
                     if (column_count(X) != 1) {
                         logger().attr("warning")(kx::add(
                             py::str("More columns than 1 provided for apply_all in transform "), self.attr("name")));
                         return py::none();
                     }
                     py::list only;
                     only.append(py::int_(0));
                     self.attr("colids_") = only;
                     return py::reinterpret_borrow<py::object>(self);
                 }
                 py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
                 self.attr("colids_") = py::none();
                 py::object tgraph = self.attr("tgraph");
                 if (!tgraph.is_none()) {
                     py::object limit = tgraph.attr("max_feature_generate_one_node");
                     if (!limit.is_none())
                         self.attr("colids_") =
                             self.attr("reduce_count_of_candidates_from_search_space_descriptor")(desc, limit);
                 }
                 if (py::object(self.attr("colids_")).is_none())
                     self.attr("colids_") = self.attr("get_candidates")(X, names, dtypes);
                 return py::reinterpret_borrow<py::object>(self);
             });

    c.method("all_fc_satisifed", {"self", "dfc", "col_name"}, [](py::handle self, py::handle dfc, py::handle col_name) {
        return py::bool_(all_fc_satisfied(self, self.attr("feat_constraints"), dfc, col_name));
    });

    c.method("exec_tr", {"self", "colid", "df_"}, [](py::handle self, py::handle colid, py::handle df_) {
        return clean_column(self.attr("fun")(column(df_, colid)), df_);
    });

    c.finish();
}

}  // namespace kx::velkari
