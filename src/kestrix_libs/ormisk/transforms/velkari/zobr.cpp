// Zobr: applies an n-argument function, or one fitted object per candidate,
// to tuples of distinct eligible columns.
#include "appliers.hpp"

namespace kx::velkari {

namespace {

// getattr(o, name, None), swallowing AttributeError only.
py::object optional_attr(py::handle o, const char *name) {
    PyObject *r = PyObject_GetAttrString(o.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool is_callable(py::handle o) {
    return PyCallable_Check(o.ptr()) == 1;
}

std::string class_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"));
}

// Eligible columns of argument position k, ascending.
py::list eligible(py::handle self, py::handle df, py::handle k, py::handle col_names, py::handle col_dtypes) {
    py::list out;
    py::ssize_t n = column_count(df);
    py::object tags = py::object(self.attr("datatypes_list"))[k];
    py::object fcs = py::object(self.attr("feat_constraints_list"))[k];
    py::object resolve = module_global("resolve_basic_datatypes");
    for (py::ssize_t c = 0; c < n; ++c) {
        py::int_ ci(c);
        py::str text(py::object(col_dtypes[ci]));
        if (!contains(resolve(tags), text)) continue;
        if (truthy(self.attr("all_fc_satisifed")(fcs, column(df, ci), py::object(col_names[ci])))) out.append(ci);
    }
    return out;
}

// numpy array of an output, by the exact name of its class.
py::object as_array(py::handle self, py::handle out) {
    std::string kind = class_name(out);
    if (kind == "csr_matrix") return out.attr("toarray")();
    if (kind == "tuple") {
        auto items = py::reinterpret_borrow<py::tuple>(out);
        if (class_name(py::object(out[py::int_(0)])) == "Series") {
            py::list two;
            two.append(out[py::int_(0)]);
            two.append(out[py::int_(1)]);
            return self.attr("get_df_from_tuple_of_series")(two).attr("values");
        }
        py::list parts;
        for (py::handle e : items) {
            if (py::len(e.attr("shape")) == 1)
                parts.append(e[py::make_tuple(py::ellipsis(), py::none())]);
            else
                parts.append(e);
        }
        return module_global("np").attr("concatenate")(parts, py::arg("axis") = 1);
    }
    if (kind == "ndarray") return py::reinterpret_borrow<py::object>(out);
    if (kind == "DataFrame") return out.attr("values");
    if (kind == "Series") return py::object(out.attr("values"))[py::make_tuple(py::ellipsis(), py::none())];
    return out.attr("toarray")();
}

py::object selection(py::handle X, py::handle cand) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), steal(PySequence_List(cand.ptr())))];
}

}  // namespace

void def_Zobr(py::module_ &m) {
    ClassBuilder c(m, "Zobr", py::make_tuple(module_global("OrmiskTransformer")));
    auto cls = c.ref();

    c.method("__init__",
             {"self", "fun", "name", "arg_count", "datatypes_list", "feat_constraints_list", "tgraph"_p = py::none(),
              "apply_all"_p = true, "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [cls](py::handle self, py::handle fun, py::handle name, py::handle arg_count, py::handle datatypes_list,
                   py::handle fcs_list, py::handle tgraph, py::handle apply_all, py::handle col_names,
                   py::handle col_dtypes, py::handle col_as_json_objects) {
                 base_init(cls, self);
                 self.attr("col_names") = col_names;
                 self.attr("col_dtypes") = col_dtypes;
                 self.attr("col_as_json_objects") = col_as_json_objects;
                 self.attr("tgraph") = tgraph;
                 self.attr("apply_all") = apply_all;
                 bool fittable = is_callable(optional_attr(fun, "fit")) && is_callable(optional_attr(fun, "transform"));
                 self.attr("transform_type") = py::str(fittable ? "B" : "A");
                 self.attr("fun") = fun;
                 self.attr("name") =
                     name.is_none() ? py::object(fun.attr("__name__")) : py::reinterpret_borrow<py::object>(name);
                 self.attr("arg_count") = arg_count;
                 self.attr("datatypes_list") = datatypes_list;
                 self.attr("feat_constraints_list") = fcs_list;
                 if (compare(arg_count, py::int_(1), Py_LT))
                     raise_value_error("Need at least 1 argument. Provided " + str(arg_count));
                 py::int_ n_types(py::len(datatypes_list));
                 bool mismatch = !compare(n_types, arg_count, Py_EQ);
                 if (!mismatch) mismatch = !compare(py::int_(py::len(fcs_list)), arg_count, Py_EQ);
                 if (mismatch)
                     raise_value_error("Argument count does not match datatype_list (" + str(n_types) +
                                       ") or fc_list (" + std::to_string(py::len(fcs_list)) + ")");
                 set_identity(self, "Zobr", name);
             });

    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [](py::handle self, py::handle X, py::handle, py::handle new_only) {
                 py::list cands = steal(PySequence_List(py::object(self.attr("candidates_")).ptr()));
                 py::object fun = self.attr("fun");
                 bool type_a = equals(self.attr("transform_type"), "A");
                 py::object name = self.attr("name");
                 py::object names = self.attr("col_names_");
                 py::object jsons = self.attr("col_as_json_objects_");
                 py::object np = module_global("np");
                 py::object clean = module_global("Vortane").attr("replace_nan_and_inf");
                 py::list new_names, new_dtypes, new_jsons, new_cols;
                 UniqueNames unique(names);
                 py::str open("("), close(")"), under("_");
                 for (size_t i = 0; i < cands.size(); ++i) {
                     py::handle cand = cands[i];
                     py::object out;
                     if (type_a) {
                         py::list cols;
                         for (py::handle ci : cand) cols.append(column(X, ci));
                         out = self.attr("get_obj_clone_or_new_class_obj")(fun)(*py::tuple(cols));
                     } else {
                         out = py::object(self.attr("tobjects_"))[py::int_(i)].attr("transform")(selection(X, cand));
                     }
                     py::object arr = as_array(self, out);
                     bool flat = py::len(arr.attr("shape")) == 1;
                     py::ssize_t width = flat ? 1 : py::cast<py::ssize_t>(py::object(arr.attr("shape"))[py::int_(1)]);
                     py::object param = self.attr("combined_param_name")(cand, names);
                     py::list inputs;
                     for (py::handle ci : cand) inputs.append(jsons[ci]);
                     if (width == 1) {
                         py::object col = clean_column(arr, X, false);
                         py::object proposed = kx::add(kx::add(kx::add(name, open), param), close);
                         new_names.append(unique.make(proposed));
                         new_dtypes.append(col.attr("dtype"));
                         new_jsons.append(function_lineage(name, inputs));
                         new_cols.append(flat ? py::object(col[py::make_tuple(py::ellipsis(), py::none())]) : col);
                         continue;
                     }
                     // Cleaning works in place: never on memory the caller's input owns.
                     if (truthy(np.attr("may_share_memory")(arr, X))) arr = arr.attr("copy")();
                     for (py::ssize_t k = 0; k < width; ++k) {
                         py::object col = clean(arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)]);
                         new_cols.append(col[py::make_tuple(py::ellipsis(), py::none())]);
                         py::object proposed = kx::add(kx::add(name, under), py::str(std::to_string(k)));
                         proposed = kx::add(kx::add(kx::add(proposed, open), param), close);
                         new_names.append(unique.make(proposed));
                         new_dtypes.append(col.attr("dtype"));
                         py::list parameter;
                         py::dict index;
                         index["output_index"] = py::int_(k);
                         parameter.append(index);
                         for (py::handle j : inputs) parameter.append(j);
                         new_jsons.append(function_lineage(name, parameter));
                     }
                 }
                 self.attr("new_column_dtypes_") = new_dtypes;
                 self.attr("new_column_names_") = new_names;
                 self.attr("new_column_as_json_objects_") = new_jsons;
                 return self.attr("safe_computed_columns")(new_cols, X, new_only);
             });

    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::object desc = module_global("CandidatesSpaceDescriptor")();
                 py::object count = self.attr("arg_count");
                 for (py::int_ k(0); compare(k, count, Py_LT); k = py::int_(py::cast<py::ssize_t>(k) + 1))
                     desc.attr("add_dimension_spec")(eligible(self, df, k, col_names, col_dtypes));
                 return desc;
             });

    c.method("get_candidates", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::object found = self.attr("get_candidates_sub")(df, 0, py::list(), col_names, col_dtypes);
                 py::object desc = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
                 py_assert(compare(desc.attr("get_size")(), py::int_(py::len(found)), Py_EQ));
                 return found;
             });

    c.method("get_candidates_sub", {"self", "df", "current_arg", "colids_tuple_list", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle current_arg, py::handle partial, py::handle col_names,
                py::handle col_dtypes) -> py::object {
                 if (compare(current_arg, self.attr("arg_count"), Py_GE))
                     return py::reinterpret_borrow<py::object>(partial);
                 py::list ok = eligible(self, df, current_arg, col_names, col_dtypes);
                 if (ok.empty()) return py::list();
                 py::list extended;
                 if (compare(current_arg, py::int_(0), Py_EQ)) {
                     for (py::handle ci : ok) extended.append(py::make_tuple(ci));
                 } else {
                     for (py::handle t : partial)
                         for (py::handle ci : ok)
                             if (!contains(t, ci)) extended.append(kx::add(t, py::make_tuple(ci)));
                 }
                 if (extended.empty()) return py::list();
                 return self.attr("get_candidates_sub")(df, kx::add(current_arg, py::int_(1)), extended, col_names,
                                                        col_dtypes);
             });

    c.method("combined_param_name", {"self", "candidate_cols_ids", "col_names"},
             [](py::handle, py::handle ids, py::handle col_names) {
                 std::string out;
                 for (py::handle ci : ids) out += str(py::object(col_names[ci])) + "___";
                 return py::str(out);
             });

    def_namestr(c);

    c.staticmethod("get_df_from_tuple_of_series", {"tofseries"}, [](py::handle tofseries) {
        py::list series;
        py::ssize_t i = 0;
        for (py::handle s : tofseries) {
            s.attr("name") = py::str(std::to_string(i++));
            series.append(s);
        }
        return module_global("pd").attr("concat")(series, py::arg("axis") = 1);
    });

    c.method("fit",
             {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle X, py::handle, py::handle col_names, py::handle col_dtypes,
                py::handle col_as_json_objects) {
                 auto [names, dtypes] = record_fit_columns(self, col_names, col_dtypes, col_as_json_objects);
                 py::object desc = self.attr("get_candidates_space_descriptor")(X, names, dtypes);
                 self.attr("candidates_") = py::none();
                 py::object tgraph = self.attr("tgraph");
                 if (!tgraph.is_none()) {
                     py::object limit = tgraph.attr("max_feature_generate_one_node");
                     if (!limit.is_none()) {
                         py::object drawn =
                             self.attr("reduce_count_of_candidates_from_search_space_descriptor")(desc, limit);
                         if (!drawn.is_none()) {
                             // One dimension hands out plain indices: candidates stay tuples.
                             py::list cands;
                             for (py::handle d : drawn)
                                 cands.append(PyTuple_Check(d.ptr()) ? py::reinterpret_borrow<py::object>(d)
                                                                     : py::object(py::make_tuple(d)));
                             self.attr("candidates_") = cands;
                         }
                     }
                 }
                 if (py::object(self.attr("candidates_")).is_none())
                     self.attr("candidates_") = self.attr("get_candidates")(X, names, dtypes);
                 if (equals(self.attr("transform_type"), "B")) {
                     py::list fitted;
                     self.attr("tobjects_") = fitted;
                     py::object fun = self.attr("fun");
                     for (py::handle cand : self.attr("candidates_")) {
                         py::object obj = self.attr("get_obj_clone_or_new_class_obj")(fun);
                         py::object res = obj.attr("fit")(selection(X, cand));
                         fitted.append(res.is_none() ? obj : res);
                     }
                 }
                 return py::reinterpret_borrow<py::object>(self);
             });

    c.method("all_fc_satisifed", {"self", "fcs", "dfc", "dfcname"},
             [](py::handle self, py::handle fcs, py::handle dfc, py::handle dfcname) {
                 return py::bool_(all_fc_satisfied(self, fcs, dfc, dfcname));
             });

    c.finish();
}

}  // namespace kx::velkari
