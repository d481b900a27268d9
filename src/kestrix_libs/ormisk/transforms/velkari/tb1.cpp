// TB1: one fitted estimator per eligible column; whatever each returns is
// turned into dense, cleaned, named new columns.
#include "blocks.hpp"

namespace kx::velkari {

namespace {

py::object logger() {
    return module_global("logger");
}

std::string class_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"));
}

py::object all_rows() {
    return py::slice(py::none(), py::none(), py::none());
}

// Column c of X as an array of one column (rows by 1). A contiguous copy:
// estimators work on it at full speed and can never write into X.
py::object one_column(py::handle X, py::handle c) {
    py::list at;
    at.append(c);
    return column(X, at);
}

bool shares_memory(py::handle a, py::handle b) {
    return truthy(module_global("np").attr("may_share_memory")(a, b));
}

py::object replace_nan_and_inf(py::handle col) {
    return module_global("Vortane").attr("replace_nan_and_inf")(col);
}

// A 1-D column of a converted output, cleaned in place; copied first when it
// may be the caller's own memory.
py::object cleaned(py::object col, py::handle X) {
    if (shares_memory(col, X)) col = col.attr("copy")();
    return replace_nan_and_inf(col);
}

// Eligible positions, ascending: the dtype text is one of the datatypes and
// every constraint holds for the column under its own name.
py::list eligible_columns(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
    py::list out;
    py::ssize_t ncols = column_count(df);
    py::object resolve = module_global("resolve_basic_datatypes");
    for (py::ssize_t i = 0; i < ncols; ++i) {
        py::int_ pos(i);
        py::str text(py::object(col_dtypes[pos]));
        if (!contains(resolve(self.attr("datatypes")), text)) continue;
        py::object ok = self.attr("all_fc_satisifed")(column(df, pos), py::object(col_names[pos]));
        if (truthy(ok)) out.append(pos);
    }
    return out;
}

// The estimator's output as a dense array, by the exact name of its type.
py::object as_dense(py::handle self, py::handle out) {
    std::string kind = class_name(out);
    if (kind == "csr_matrix") return out.attr("toarray")();
    if (kind == "tuple") {
        py::list two;
        two.append(out[py::int_(0)]);
        two.append(out[py::int_(1)]);
        return module_global("Zobr").attr("get_df_from_tuple_of_series")(two).attr("values");
    }
    if (kind == "ndarray") return py::reinterpret_borrow<py::object>(out);
    if (kind == "DataFrame") return out.attr("values");
    if (kind == "Series") return py::object(out.attr("values"))[py::make_tuple(py::ellipsis(), py::none())];
    return out.attr("toarray")();
}

}  // namespace

void def_TB1(py::module_ &m) {
    ClassBuilder c(m, "TB1", py::make_tuple(module_global("OrmiskTransformer")));
    auto cls = c.ref();

    c.method(
        "__init__",
        {"self", "tans_class", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none(), "apply_all"_p = true,
         "col_names"_p = py::none(), "col_dtypes"_p = py::none(), "col_as_json_objects"_p = py::none()},
        [cls](py::handle self, py::handle tans_class, py::handle name, py::handle datatypes,
              py::handle feat_constraints, py::handle tgraph, py::handle apply_all, py::handle col_names,
              py::handle col_dtypes, py::handle col_as_json_objects) {
            base_init(cls, self);
            self.attr("col_names") = col_names;
            self.attr("col_dtypes") = col_dtypes;
            self.attr("col_as_json_objects") = col_as_json_objects;
            self.attr("tans_class") = tans_class;
            self.attr("tgraph") = tgraph;
            self.attr("apply_all") = apply_all;
            self.attr("name") = name.is_none() ? py::object(py::type::handle_of(tans_class).attr("__name__"))
                                               : py::reinterpret_borrow<py::object>(name);
            self.attr("datatypes") = datatypes;
            self.attr("feat_constraints") = feat_constraints.is_none()
                                                ? py::object(py::list())
                                                : py::reinterpret_borrow<py::object>(feat_constraints);
            set_identity(self, "TB1", name);
        });

    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) -> py::object {
                 py::object name = self.attr("name");
                 if (self.attr("apply_all").ptr() == Py_False && column_count(X) != 1) {
                     logger().attr("warning")(
                         kx::add(py::str(" More than admissible number of columns provided for transform with "
                                         "apply_all=False for transform "),
                                 name));
                     return py::none();
                 }
                 py::list colids = steal(PySequence_List(py::object(self.attr("colids_")).ptr()));
                 const size_t m = colids.size();

                 py::list outputs;
                 if (pool_mode(self)) {
                     py::list tasks;
                     for (size_t i = 0; i < m; ++i) tasks.append(py::make_tuple(py::int_(i), X));
                     outputs = steal(PySequence_List(run_in_pool(self, n_jobs, tasks).ptr()));
                 } else {
                     py::object exec_tr = self.attr("exec_tr");
                     for (size_t i = 0; i < m; ++i) outputs.append(exec_tr(py::int_(i), X));
                 }

                 py::object names = self.attr("col_names_");
                 py::object jsons = self.attr("col_as_json_objects_");
                 py::list new_cols, new_names, new_dtypes, new_jsons;
                 UniqueNames unique(names);
                 py::str open("("), close(")"), under("_");
                 for (size_t i = 0; i < m; ++i) {
                     py::handle cid = colids[i];
                     py::object cname = py::str(py::object(names[cid]));
                     py::object cjson = jsons[cid];
                     py::object v = as_dense(self, outputs[i]);
                     const bool one_dim = py::len(v.attr("shape")) == 1;
                     py::ssize_t k = one_dim ? 1 : py::cast<py::ssize_t>(py::object(v.attr("shape"))[py::int_(1)]);
                     if (k == 1) {
                         py::object col = cleaned(v, X);
                         new_names.append(unique.make(kx::add(kx::add(kx::add(name, open), cname), close)));
                         new_dtypes.append(col.attr("dtype"));
                         py::list parameter;
                         parameter.append(cjson);
                         new_jsons.append(function_lineage(name, parameter));
                         new_cols.append(one_dim ? py::object(col[py::make_tuple(py::ellipsis(), py::none())]) : col);
                         continue;
                     }
                     for (py::ssize_t j = 0; j < k; ++j) {
                         py::object col = cleaned(v[py::make_tuple(all_rows(), py::int_(j))], X);
                         new_cols.append(col[py::make_tuple(py::ellipsis(), py::none())]);
                         py::object fname = kx::add(kx::add(name, under), py::str(py::int_(j)));
                         new_names.append(unique.make(kx::add(kx::add(kx::add(fname, open), cname), close)));
                         new_dtypes.append(col.attr("dtype"));
                         py::list parameter;
                         parameter.append(cjson);
                         new_jsons.append(function_lineage(fname, parameter));
                     }
                 }
                 self.attr("new_column_names_") = new_names;
                 self.attr("new_column_dtypes_") = new_dtypes;
                 self.attr("new_column_as_json_objects_") = new_jsons;
                 if (new_cols.size() > 0 && !truthy(new_only)) {
                     // X and every new column in one copy.
                     py::list parts;
                     parts.append(X);
                     for (py::handle col : new_cols) parts.append(col);
                     return module_global("np").attr("concatenate")(parts, py::arg("axis") = 1);
                 }
                 return self.attr("safe_computed_columns")(new_cols, X, new_only);
             });

    def_single_dimension_candidates(c, eligible_columns);

    def_namestr(c);

    c.method("fit",
             {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle X, py::handle, py::handle col_names, py::handle col_dtypes,
                py::handle col_as_json_objects) -> py::object {
                 auto [names, dtypes] = record_fit_columns(self, col_names, col_dtypes, col_as_json_objects);
                 self.attr("datatypes") = module_global("resolve_basic_datatypes")(self.attr("datatypes"));
                 if (truthy(self.attr("apply_all"))) {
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
                 } else {
                     if (column_count(X) != 1) {
                         logger().attr("warning")(kx::add(
                             py::str("More columns than 1 provided for apply_all in transform "), self.attr("name")));
                         return py::none();
                     }
                     py::list only;
                     only.append(py::int_(0));
                     self.attr("colids_") = only;
                 }
                 py::list fitted;
                 self.attr("tobjects_") = fitted;
                 py::object tans_class = self.attr("tans_class");
                 for (py::handle c : py::object(self.attr("colids_"))) {
                     py::object obj = tans_class();
                     py::object result = obj.attr("fit")(one_column(X, c));
                     fitted.append(result.is_none() ? obj : result);
                 }
                 return py::reinterpret_borrow<py::object>(self);
             });

    c.method("all_fc_satisifed", {"self", "dfc", "dfcname"}, [](py::handle self, py::handle dfc, py::handle dfcname) {
        return py::bool_(all_fc_satisfied(self, self.attr("feat_constraints"), dfc, dfcname));
    });

    c.method("exec_tr", {"self", "i", "df_"}, [](py::handle self, py::handle i, py::handle df_) -> py::object {
        py::object c = py::object(self.attr("colids_"))[i];
        py::object out = py::object(self.attr("tobjects_"))[i].attr("transform")(one_column(df_, c));
        std::string kind = class_name(out);
        if (kind == "ndarray") return cleaned(out, df_);
        // Sparse outputs are cleaned through their stored values; frames,
        // Series, tuples and other kinds go on unchanged and are cleaned
        // column by column once converted.
        if (PyObject_HasAttrString(out.ptr(), "toarray") && PyObject_HasAttrString(out.ptr(), "data")) {
            py::object data = out.attr("data");
            if (isinstance_of(data, module_global("np").attr("ndarray"))) {
                if (shares_memory(data, df_)) {
                    out = out.attr("copy")();
                    data = out.attr("data");
                }
                replace_nan_and_inf(data);
            }
            return out;
        }
        return out;
    });

    c.finish();
}

}  // namespace kx::velkari
