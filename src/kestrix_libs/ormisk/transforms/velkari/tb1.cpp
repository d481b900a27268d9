// TB1: one fitted estimator per eligible column; whatever each returns is
// turned into dense, cleaned, named new columns.
#include "blocks.hpp"

namespace kx::velkari {

namespace {

// Column c of X as an array of one column (rows by 1). A contiguous copy:
// estimators work on it at full speed and can never write into X.
py::object one_column(py::handle X, py::handle c) {
    py::list at;
    at.append(c);
    return column(X, at);
}

// Eligible positions, ascending: the dtype text is one of the datatypes and
// every constraint holds for the column under its own name.
py::list eligible_columns(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
    py::object check = self.attr("all_fc_satisifed");
    return positions(df, [&](py::ssize_t i) {
        py::object text = dtype_text(df, col_dtypes, i);
        return column_passes(df, i, text, self.attr("datatypes"), col_names, check);
    });
}

// The estimator's output as a dense array; a tuple's first two entries are
// joined as series.
py::object as_dense(py::handle out) {
    return dense_result(out, [](py::handle items) -> py::object {
        py::list two;
        two.append(items[py::int_(0)]);
        two.append(items[py::int_(1)]);
        return module_global("Zobr").attr("get_df_from_tuple_of_series")(two).attr("values");
    });
}

}  // namespace

void def_TB1(py::module_ &m) {
    ClassBuilder c = transform_class(m, "TB1");
    def_init(
        c,
        {"self", "tans_class", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none(), "apply_all"_p = true,
         "col_names"_p = py::none(), "col_dtypes"_p = py::none(), "col_as_json_objects"_p = py::none()},
        [](py::handle self, py::handle tans_class, py::handle name, py::handle datatypes, py::handle feat_constraints,
           py::handle tgraph, py::handle apply_all, py::handle col_names, py::handle col_dtypes,
           py::handle col_as_json_objects) {
            set_attrs(self, "col_names", col_names, "col_dtypes", col_dtypes, "col_as_json_objects",
                      col_as_json_objects, "tans_class", tans_class, "tgraph", tgraph, "apply_all", apply_all, "name",
                      name_or(name, [&] { return py::type::handle_of(tans_class).attr("__name__"); }), "datatypes",
                      datatypes, "feat_constraints", list_or_new(feat_constraints));
            set_identity(self, "TB1", name);
        });

    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) -> py::object {
                 if (!admissible_width(self, X)) return py::none();
                 py::object name = self.attr("name");
                 py::list colids = steal(PySequence_List(py::object(self.attr("colids_")).ptr()));
                 py::list order;
                 for (size_t i = 0; i < colids.size(); ++i) order.append(py::int_(i));
                 py::list outputs = run_exec_tr(self, n_jobs, order, X);

                 py::object names = self.attr("col_names_");
                 py::object jsons = self.attr("col_as_json_objects_");
                 NewColumns cols(names);
                 for (size_t i = 0; i < colids.size(); ++i) {
                     py::handle cid = colids[i];
                     py::object cname = py::str(py::object(names[cid]));
                     py::list inputs;
                     inputs.append(jsons[cid]);
                     add_result_columns(cols, as_dense(outputs[i]), X, name, cname, inputs, OutputLineage::renamed);
                 }
                 cols.store(self);
                 if (cols.values.size() > 0 && !truthy(new_only)) {
                     // X and every new column in one copy.
                     py::list parts;
                     parts.append(X);
                     for (py::handle col : cols.values) parts.append(col);
                     return module_global("np").attr("concatenate")(parts, py::arg("axis") = 1);
                 }
                 return self.attr("safe_computed_columns")(cols.values, X, new_only);
             });

    def_single_dimension_candidates(c, eligible_columns);

    def_namestr(c);

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        self.attr("datatypes") = module_global("resolve_basic_datatypes")(self.attr("datatypes"));
        if (!fit_column_ids(self, X, names, dtypes)) return py::none();
        py::object tans_class = self.attr("tans_class");
        fit_per_candidate(
            self, self.attr("colids_"), [&] { return tans_class(); }, [&](py::handle c) { return one_column(X, c); });
        return py::reinterpret_borrow<py::object>(self);
    });

    def_constraint_check(c, "all_fc_satisifed", "feat_constraints", "dfcname");

    c.method("exec_tr", {"self", "i", "df_"}, [](py::handle self, py::handle i, py::handle df_) -> py::object {
        py::object c = py::object(self.attr("colids_"))[i];
        py::object out = py::object(self.attr("tobjects_"))[i].attr("transform")(one_column(df_, c));
        if (type_name(out) == "ndarray") return clean_column(out, df_, false);
        // Sparse outputs are cleaned through their stored values; frames,
        // Series, tuples and other kinds go on unchanged and are cleaned
        // column by column once converted.
        if (PyObject_HasAttrString(out.ptr(), "toarray") && PyObject_HasAttrString(out.ptr(), "data")) {
            py::object data = out.attr("data");
            if (isinstance_of(data, module_global("np").attr("ndarray"))) {
                if (truthy(module_global("np").attr("may_share_memory")(data, df_))) {
                    out = out.attr("copy")();
                    data = out.attr("data");
                }
                module_global("Vortane").attr("replace_nan_and_inf")(data);
            }
        }
        return out;
    });

    c.finish();
}

}  // namespace kx::velkari
