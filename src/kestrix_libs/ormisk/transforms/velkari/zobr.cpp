// Zobr: applies an n-argument function, or one fitted object per candidate,
// to tuples of distinct eligible columns.
#include "appliers.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

// A null handle counts as not callable, so a missing attribute read through optional_attr simply
// makes the object non-fittable.
bool is_callable(py::handle o) {
    return o && PyCallable_Check(o.ptr()) == 1;
}

// The eligible columns found while an exact Zobr chooses its candidates:
// its candidate space is read once for the draw and twice more by
// get_candidates, and each read runs every constraint over every column
// (counting the distinct values of each). Kept for one choice, for the same
// objects only.
struct EligibleMemo {
    // Borrowed handles compared by identity only, so a memo answers only for the very objects it
    // was opened with; found holds (argument position, eligible columns) pairs, searched linearly.
    py::handle self, df, names, dtypes;
    std::vector<std::pair<py::ssize_t, py::list>> found;
};
// The innermost open memo of this thread, or null when no exact Zobr fit is choosing candidates;
// eligible skips all memo work while it is null.
thread_local EligibleMemo *t_eligible = nullptr;

// Installs a memo for its lifetime and restores the previous one on destruction, so nested fits
// and exceptions leave the outer memo in place.
struct EligibleScope {
    EligibleMemo memo;
    EligibleMemo *outer;
    EligibleScope(py::handle self, py::handle df, py::handle names, py::handle dtypes)
        : memo{self, df, names, dtypes, {}}, outer(t_eligible) {
        t_eligible = &memo;
    }
    ~EligibleScope() { t_eligible = outer; }
    // Copying is refused because two scopes restoring the same outer pointer would leave
    // t_eligible pointing at a dead memo.
    EligibleScope(const EligibleScope &) = delete;
    EligibleScope &operator=(const EligibleScope &) = delete;
};

// A fresh list each time, so a caller that changes the returned columns cannot change what the
// memo hands out next.
py::list copy_of(const py::list &l) {
    return steal(PySequence_List(l.ptr()));
}

// Eligible columns of argument position k, ascending.
py::list eligible(py::handle self, py::handle df, py::handle k, py::handle col_names, py::handle col_dtypes) {
    EligibleMemo *memo = t_eligible;
    py::ssize_t at = -1;
    // The memo is used only for an exact int position; a bool, an int subclass or an overflowing
    // value skips it, and an overflow's error is cleared with at left at -1.
    if (memo && memo->self.is(self) && memo->df.is(df) && memo->names.is(col_names) && memo->dtypes.is(col_dtypes) &&
        PyLong_CheckExact(k.ptr())) {
        at = PyLong_AsSsize_t(k.ptr());
        if (at == -1 && PyErr_Occurred()) PyErr_Clear();
        // Example: the descriptor reads positions 0 and 1, then get_candidates_sub asks for 0
        // again and gets the stored copy instead of rerunning every constraint.
        for (const auto &[position, columns] : memo->found)
            if (at >= 0 && position == at) return copy_of(columns);
    }
    // Tags and predicates are indexed with Python semantics, so k selects the entry of that
    // argument position.
    py::object tags = py::object(self.attr("datatypes_list"_id))[k];
    py::object fcs = py::object(self.attr("feat_constraints_list"_id))[k];
    py::object check = self.attr("all_fc_satisifed"_id);
    // Each argument position has its own predicates, so the check is rebound to fcs rather than
    // using the single constraint list a one-argument transform reads.
    py::list ok = positions(df, [&](py::ssize_t c) {
        py::object text = dtype_text(df, col_dtypes, c);
        return column_passes(df, c, text, tags, col_names,
                             [&](py::handle col, py::handle name) { return check(fcs, col, name); });
    });
    // Stored only for a valid position and only while this memo is still the innermost one, so a
    // result is never filed into a scope other than the current one.
    if (at >= 0 && t_eligible == memo) memo->found.emplace_back(at, copy_of(ok));
    return ok;
}

// numpy array of an output, by the exact name of its class.
py::object as_array(py::handle self, py::handle out) {
    // dense_result supplies the outputs as items; this callback turns them into one 2-D array.
    return dense_result(out, [&](py::handle items) -> py::object {
        // The exact class name decides, so a Series subclass with another name takes the array
        // branch; only the first two Series are joined.
        if (type_name(py::object(items[py::int_(0)])) == "Series") {
            py::list two;
            two.append(items[py::int_(0)]);
            two.append(items[py::int_(1)]);
            return values_to_clean(self.attr("get_df_from_tuple_of_series"_id)(two));
        }
        py::list parts;
        for (py::handle e : items) {
            // A 1-D output gains a trailing axis: shapes (5,) and (5, 2) become (5, 1) and (5, 2),
            // concatenated into (5, 3).
            if (py::len(e.attr("shape"_id)) == 1)
                parts.append(e[py::make_tuple(py::ellipsis(), py::none())]);
            else
                parts.append(e);
        }
        return module_global("np"_id).attr("concatenate"_id)(parts, py::arg("axis") = 1);
    });
}

// One dimension hands out plain indices: candidates stay tuples.
py::object as_tuples(py::handle drawn) {
    // Example: a draw of 3 becomes (3,), while a drawn (0, 2) stays as it is.
    py::list cands;
    for (py::handle d : drawn)
        cands.append(PyTuple_Check(d.ptr()) ? py::reinterpret_borrow<py::object>(d) : py::object(py::make_tuple(d)));
    return cands;
}

// Zobr itself, once built: the batch of pairs runs for its exact instances.
enum class Own { Zobr, count };
// Set at the end of def_Zobr; until then zobr_class returns null, and no type compares equal to
// it, so every exact-Zobr path stays off.
Snapshot<Own> *g_zobr = nullptr;
PyTypeObject *zobr_class() {
    // Callers compare Py_TYPE with this pointer, so subclasses of Zobr never take the memo or
    // batch paths.
    return g_zobr ? reinterpret_cast<PyTypeObject *>(g_zobr->kept(Own::Zobr).ptr()) : nullptr;
}

// The module of the group-by tables, when `cls` is one of its classes: its
// objects fit and look up all candidate pairs of a matrix in one call.
py::object table_module_of(py::handle cls) {
    static constexpr const char *kTables = "kestrix_libs.ormisk.transforms.quanteth";
    // A non-class, a missing __module__ or a non-exact str module name all give an empty object,
    // meaning no batch.
    if (!cls || !PyType_Check(cls.ptr())) return {};
    py::object where = optional_attr(cls, "__module__"_id);
    if (!where || !PyUnicode_CheckExact(where.ptr()) || str(where) != kTables) return {};
    return import_module(kTables);
}

// fit_per_candidate for the group-by classes, the key columns grouped once
// for all pairs; false when the table module declines (nothing fitted).
bool fit_pairs_at_once(py::handle self, py::handle X) {
    py::object fun = self.attr("fun"_id);
    py::object tables = table_module_of(fun);
    // An empty result here lets the caller fit each candidate on its own.
    if (!tables) return false;
    py::object cands = self.attr("candidates_"_id);
    py::list made;
    // tobjects_ is set before fitting, so the batch fills the same list the transform later reads
    // by candidate index.
    self.attr("tobjects_"_id) = made;
    py::object make = self.attr("get_obj_clone_or_new_class_obj"_id);
    for (py::handle cand : cands) {
        (void)cand;
        made.append(make(fun));
    }
    // With no candidates nothing is fitted; the caller then runs fit_per_candidate over the same
    // empty set.
    if (made.empty()) return false;
    return truthy(tables.attr("_fit_pair_tables"_id)(made, X, cands));
}

// The group-by lookups of every candidate joined to X in one pass, or a
// null object when the table module declines.
py::object pairs_at_once(py::handle self, py::handle X, const py::list &cands, bool new_only) {
    py::object objs = self.attr("tobjects_"_id);
    // tobjects_ must be an exact, non-empty list; the table module is chosen by the class of its
    // first object.
    if (!PyList_CheckExact(objs.ptr()) || py::len(objs) == 0) return {};
    py::object tables = table_module_of(py::type::handle_of(py::object(objs[py::int_(0)])));
    if (!tables) return {};
    py::object out = tables.attr("_pair_table_columns"_id)(objs, X, cands, py::bool_(new_only));
    // None from the table module means it declines, turned into a null object so the caller takes
    // the per-candidate loop.
    return out.is_none() ? py::object() : out;
}

// Zobr.transform.
void def_zobr_transform(ClassBuilder &c, const std::shared_ptr<py::object> &cls) {
    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [cls](py::handle self, py::handle X, py::handle, py::handle new_only) {
                 return names_explained(self, "transform", [&]() -> py::object {
                     check_transform_input(self, X, "candidates_"_id);
                     py::list cands = steal(PySequence_List(py::object(self.attr("candidates_"_id)).ptr()));
                     py::object fun = self.attr("fun"_id);
                     bool type_a = equals(self.attr("transform_type"_id), "A");
                     py::object name = self.attr("name"_id);
                     py::object names = self.attr("col_names_"_id);
                     py::object jsons = self.attr("col_as_json_objects_"_id);
                     NewColumns cols(names);
                     py::object joined;
                     // Only a fittable fun (type "B") on an exact Zobr tries the batch; plain
                     // functions and subclasses always take the loop.
                     if (!type_a && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(cls->ptr()))
                         joined = pairs_at_once(self, X, cands, truthy(new_only));
                     // The batch result is returned as joined, without passing through
                     // safe_computed_columns; each candidate contributes one named column and its
                     // lineage.
                     if (joined) {
                         // Every new column is a float64 lookup, already cleaned and in place.
                         py::object dtype = joined.attr("dtype"_id);
                         for (py::handle cand : cands) {
                             py::object param = self.attr("combined_param_name"_id)(cand, names);
                             py::list inputs;
                             for (py::handle ci : cand) inputs.append(jsons[ci]);
                             cols.add(parenthesized(name, param), dtype, function_lineage(name, inputs));
                         }
                         cols.store(self, true);
                         return joined;
                     }
                     // Candidates and tobjects_ share their order, so index i pairs each candidate
                     // with the object fitted on it.
                     for (size_t i = 0; i < cands.size(); ++i) {
                         py::handle cand = cands[i];
                         py::object out;
                         if (type_a) {
                             py::list args;
                             for (py::handle ci : cand) args.append(column(X, ci));
                             // Type "A" passes the candidate's columns as positional arguments, in
                             // candidate order, to a clone or new instance of fun.
                             out = self.attr("get_obj_clone_or_new_class_obj"_id)(fun)(*py::tuple(args));
                         } else {
                             py::object fitted = py::object(self.attr("tobjects_"_id))[py::int_(i)];
                             out = sklearn_config::default_transform(fitted, selection(X, cand));
                         }
                         py::object arr = as_array(self, out);
                         py::object param = self.attr("combined_param_name"_id)(cand, names);
                         py::list inputs;
                         for (py::handle ci : cand) inputs.append(jsons[ci]);
                         // One candidate may give several columns; indexed lineage tells them
                         // apart.
                         add_result_columns(cols, arr, X, name, param, inputs, OutputLineage::indexed);
                     }
                     cols.store(self, true);
                     // new_only decides whether X is returned with the new columns or only the new
                     // columns.
                     return self.attr("safe_computed_columns"_id)(cols.values, X, new_only);
                 });
             }).doc(shared_doc(R"(Compute the new columns of every fitted candidate of ``X``.

%(applied_transform)s.)"));
}

// The candidate search of Zobr.
void def_zobr_candidates(ClassBuilder &c) {
    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::object desc = module_global("CandidatesSpaceDescriptor"_id)();
                 py::object count = self.attr("arg_count"_id);
                 // Counts with Python ints so arg_count is compared as given; each argument
                 // position adds one dimension holding its eligible columns.
                 for (py::int_ k(0); compare(k, count, Py_LT); k = py::int_(py::cast<py::ssize_t>(k) + 1))
                     desc.attr("add_dimension_spec"_id)(eligible(self, df, k, col_names, col_dtypes));
                 return desc;
             }).doc(shared_doc(R"(Candidate space of ``df``: per argument, the columns its dtype tags and constraints admit.

%(candidate_parameters)s

Returns
-------
CandidatesSpaceDescriptor
    One dimension per argument.)"));

    c.method("get_candidates", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 // Enumeration starts at argument 0 with no partial candidates.
                 py::object found = self.attr("get_candidates_sub"_id)(df, 0, py::list(), col_names, col_dtypes);
                 py::object desc = self.attr("get_candidates_space_descriptor"_id)(df, col_names, col_dtypes);
                 // The descriptor's size and the enumerated count must agree, so both must count
                 // candidates of distinct columns the same way.
                 py_assert(compare(desc.attr("get_size"_id)(), py::int_(py::len(found)), Py_EQ));
                 return found;
             }).doc(shared_doc(R"(Every candidate of ``df``: tuples of distinct eligible columns, one per argument.

%(candidate_parameters)s

Returns
-------
list of tuple)"));

    c.method("get_candidates_sub", {"self", "df", "current_arg", "colids_tuple_list", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle current_arg, py::handle partial, py::handle col_names,
                py::handle col_dtypes) -> py::object {
                 // Every argument filled: the partial candidates are complete and returned as they
                 // are.
                 if (compare(current_arg, self.attr("arg_count"_id), Py_GE))
                     return py::reinterpret_borrow<py::object>(partial);
                 py::list ok = eligible(self, df, current_arg, col_names, col_dtypes);
                 // An argument with no eligible column makes every candidate impossible.
                 if (ok.empty()) return py::list();
                 py::list extended;
                 if (compare(current_arg, py::int_(0), Py_EQ)) {
                     for (py::handle ci : ok) extended.append(py::make_tuple(ci));
                 } else {
                     // Each partial tuple is extended by each eligible column not already in it,
                     // partial-major: with eligible [0, 1] for both of two arguments this gives
                     // (0, 1) then (1, 0).
                     for (py::handle t : partial)
                         for (py::handle ci : ok)
                             if (!contains(t, ci)) extended.append(kx::add(t, py::make_tuple(ci)));
                 }
                 if (extended.empty()) return py::list();
                 // Recursion depth equals arg_count, one level per argument.
                 return self.attr("get_candidates_sub"_id)(df, kx::add(current_arg, py::int_(1)), extended, col_names,
                                                        col_dtypes);
             })
        .doc(shared_doc(R"(Extend partial candidates by the eligible columns of argument ``current_arg`` and the ones after it.

Parameters
----------
df : ndarray of shape (n_samples, n_columns)
current_arg : int
    Position of the first argument still to fill.
colids_tuple_list : list of tuple
    The partial candidates, columns of the earlier arguments.
%(column_inputs)s

Returns
-------
list of tuple)"));

    c.method("combined_param_name", {"self", "candidate_cols_ids", "col_names"},
             [](py::handle, py::handle ids, py::handle col_names) {
                 std::string out;
                 // Example: ids (0, 2) with names ["a", "b", "c"] give "a___c___".
                 for (py::handle ci : ids) out += str(py::object(col_names[ci])) + "___";
                 return py::str(out);
             }).doc(R"(Names of a candidate's columns, each followed by "___", joined.

Parameters
----------
candidate_cols_ids : sequence of int
col_names : sequence

Returns
-------
str
    "" for an empty candidate.)");
}

// What Zobr.fit runs: the frame of its columns, the fit itself and the constraint check.
void def_zobr_fitting(ClassBuilder &c) {
    c.staticmethod("get_df_from_tuple_of_series", {"tofseries"}, [](py::handle tofseries) {
        py::list series;
        py::ssize_t i = 0;
        for (py::handle s : tofseries) {
            // Renaming in place gives the joined frame column labels "0", "1", ... in input order.
            s.attr("name"_id) = py::str(std::to_string(i++));
            series.append(s);
        }
        return module_global("pd"_id).attr("concat"_id)(series, py::arg("axis") = 1);
    }).doc(R"(Join a sequence of pandas Series into a data frame with column labels "0", "1", ...

The series are renamed in place.

Parameters
----------
tofseries : sequence of pandas.Series

Returns
-------
pandas.DataFrame)");

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        // Only an exact Zobr opens the memo, so the draw and both get_candidates reads within this
        // fit share one constraint pass per column; it closes before any object is fitted.
        if (Py_TYPE(self.ptr()) == zobr_class()) {
            EligibleScope once(self, X, names, dtypes);
            fit_candidates(self, X, names, dtypes, "candidates_", as_tuples);
        } else {
            fit_candidates(self, X, names, dtypes, "candidates_", as_tuples);
        }
        // Only a fittable fun needs per-candidate objects; type "A" keeps just its candidates.
        if (equals(self.attr("transform_type"_id), "B")) {
            if (Py_TYPE(self.ptr()) == zobr_class() && fit_pairs_at_once(self, X))
                return py::reinterpret_borrow<py::object>(self);
            py::object fun = self.attr("fun"_id);
            // Each candidate gets its own clone or new instance of fun, fitted on X's columns of
            // that candidate.
            fit_per_candidate(
                self, self.attr("candidates_"_id),
                [&] { return py::object(self.attr("get_obj_clone_or_new_class_obj"_id)(fun)); },
                [&](py::handle cand) { return selection(X, cand); });
        }
        return py::reinterpret_borrow<py::object>(self);
    });

    c.method("all_fc_satisifed", {"self", "fcs", "dfc", "dfcname"},
             [](py::handle self, py::handle fcs, py::handle dfc, py::handle dfcname) {
                 return py::bool_(all_fc_satisfied(self, fcs, dfc, dfcname));
             }).doc(R"(Whether every predicate of ``fcs`` accepts the column.

Results are read from and stored in the constraint cache of ``tgraph``
when the transform has one. Only a predicate result that is ``False``
itself rejects the column.

Parameters
----------
fcs : iterable of callable
    The predicates of one argument position.
dfc : array-like
    The column.
dfcname : object
    The column's name, the cache key.

Returns
-------
bool)");
}

}  // namespace

void def_Zobr(py::module_ &m) {
    ClassBuilder c = transform_class(m, "Zobr");
    // The class reference is captured by transform so it can test for the exact Zobr type.
    auto cls = c.ref();
    c.doc(shared_doc(R"(Apply an n-argument function, or a fittable object per candidate, to tuples of eligible columns.

``fit`` chooses the candidates, tuples of distinct columns with one
column per argument admitted by that argument's dtype tags and feature
constraints, and fits a fresh copy of ``fun`` on each when it is
fittable. ``transform`` computes one or more new columns per candidate,
sets NaN and infinite values to 0, names them and describes their
lineage.

Parameters
----------
fun : callable or estimator
    The n-argument function, or a fittable object (class or template)
    fitted once per candidate.
name : str or None
    The transform name, prefix of the new column names.
arg_count : int
    Number of arguments.
datatypes_list : list of list
    Per argument, the datatype tags or dtype names its column must have.
feat_constraints_list : list of list of callable
    Per argument, the predicates its column must pass.
%(tgraph)s
%(apply_all_unread)s
%(fit_inputs)s

%(width_notes)s

%(no_feature_names)s

To convert a fitted ``Zobr`` with skl2onnx, import
``kestrix_libs.onnx_converters.ormisk.zobr`` first: it registers the
converter (before it, skl2onnx raises ``MissingShapeCalculator``).)"));
    def_init(c,
             {"self", "fun", "name", "arg_count", "datatypes_list", "feat_constraints_list", "tgraph"_p = py::none(),
              "apply_all"_p = true, "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle fun, py::handle name, py::handle arg_count, py::handle datatypes_list,
                py::handle fcs_list, py::handle tgraph, py::handle apply_all, py::handle col_names,
                py::handle col_dtypes, py::handle col_as_json_objects) {
                 set_attrs(self, "col_names", col_names, "col_dtypes", col_dtypes, "col_as_json_objects",
                           col_as_json_objects, "tgraph", tgraph, "apply_all", apply_all);
                 // fun counts as fittable only when both fit and transform are present and
                 // callable; it then selects transform type "B".
                 bool fittable =
                     is_callable(optional_attr(fun, "fit"_id)) && is_callable(optional_attr(fun, "transform"_id));
                 set_attrs(self, "transform_type", py::str(fittable ? "B" : "A"), "fun", fun, "name",
                           name_or(name, [&] { return fun.attr("__name__"_id); }), "arg_count", arg_count,
                           "datatypes_list", datatypes_list, "feat_constraints_list", fcs_list);
                 // Attributes are set before these checks, so the error reports the values as
                 // passed.
                 if (compare(arg_count, py::int_(1), Py_LT))
                     raise_value_error("Need at least 1 argument. Provided " + str(arg_count));
                 py::int_ n_types(py::len(datatypes_list));
                 bool mismatch = !compare(n_types, arg_count, Py_EQ);
                 // Both lists must have exactly one entry per argument; the message shows both
                 // lengths.
                 if (!mismatch) mismatch = !compare(py::int_(py::len(fcs_list)), arg_count, Py_EQ);
                 if (mismatch)
                     raise_value_error("Argument count does not match datatype_list (" + str(n_types) +
                                       ") or fc_list (" + std::to_string(py::len(fcs_list)) + ")");
                 set_identity(self, "Zobr", name);
             });

    def_zobr_transform(c, cls);
    def_zobr_candidates(c);
    def_namestr(c);
    def_zobr_fitting(c);

    c.finish();
    // Built after finish, once Zobr is on the module; from here on zobr_class returns its type.
    g_zobr = new Snapshot<Own>({{Own::Zobr, m, "Zobr"}});
}

}  // namespace kx::velkari
