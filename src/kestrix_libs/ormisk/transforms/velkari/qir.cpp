// QIR: applies one two-argument function to ordered (or, for the commutative
// transforms, unordered) pairs of eligible columns.
#include "appliers.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

// One plain scan for each argument, index 0 for the first and index 1 for the second. Both stay
// null until def_QIR fills them after the class is finished, and while null, plain() returns
// nothing and the per-column checks are used instead.
PlainScan *g_scans[2] = {nullptr, nullptr};

// The plain scan of argument `arg` (1 or 2), or nothing.
std::optional<std::vector<bool>> plain(py::handle self, int arg, py::handle df, py::handle col_names,
                                       py::handle col_dtypes) {
    if (!g_scans[arg - 1]) return {};
    return plain_admission(self, *g_scans[arg - 1], df, col_names, col_dtypes);
}

// Whether column k is admitted to argument `arg` (1 or 2). A first-argument
// dtype that cannot be read logs the names and the column.
bool admitted(py::handle self, int arg, py::handle df, py::handle col_names, py::handle col_dtypes, py::ssize_t k) {
    py::object text = dtype_text(df, col_dtypes, k, arg == 1 ? col_names : py::handle());
    // The tag and constraint-check attribute names follow the argument number. The constraint
    // checks are the methods def_constraint_check defines.
    py::object tags = self.attr(arg == 1 ? "datatypes1" : "datatypes2");
    py::object check = self.attr(arg == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed");
    return column_passes(df, k, text, tags, col_names, check);
}

py::list admitted_columns(py::handle self, int arg, py::handle df, py::handle col_names, py::handle col_dtypes) {
    // When a plain scan is available, its per-column flags become positions. Otherwise each column
    // is checked one by one.
    if (auto found = plain(self, arg, df, col_names, col_dtypes)) return admitted_positions(*found);
    return positions(df, [&](py::ssize_t k) { return admitted(self, arg, df, col_names, col_dtypes, k); });
}

// fit's pairs as tuples of their first two entries.
py::object as_pairs(py::handle found) {
    py::list pairs;
    // Only the first two entries of each found item are kept, as a tuple.
    for (py::handle p : found) pairs.append(py::make_tuple(p[py::int_(0)], p[py::int_(1)]));
    return pairs;
}

// The candidate search of QIR: ordered pairs of eligible columns.
void def_qir_candidates(ClassBuilder &c) {
    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::object desc = module_global("CandidatesSpaceDescriptor"_id)();
                 py::list first = admitted_columns(self, 1, df, col_names, col_dtypes);
                 py::list second = admitted_columns(self, 2, df, col_names, col_dtypes);
                 // The first argument's columns are added as the first dimension and the second
                 // argument's columns as the second.
                 desc.attr("add_dimension_spec"_id)(first);
                 desc.attr("add_dimension_spec"_id)(second);
                 return desc;
             }).doc(shared_doc(R"(Candidate space of the eligible column pairs of ``df``.

%(candidate_parameters)s

Returns
-------
CandidatesSpaceDescriptor
    Two dimensions: the columns eligible for each argument.)"));

    c.method("get_candidates", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) -> py::object {
                 py::list pairs;
                 py::ssize_t n = column_count(df, self, "get_candidates", "df");
                 // Each column's admission is found once when the scans are plain.
                 auto first = plain(self, 1, df, col_names, col_dtypes);
                 // The second scan is tried only when the first exists, because the fast loop
                 // needs both.
                 auto second = first ? plain(self, 2, df, col_names, col_dtypes) : std::nullopt;
                 // Exactly one of the two loops runs its body: this one when both scans exist, the
                 // next one otherwise. Both produce ordered pairs in i-major order.
                 for (py::ssize_t i = 0; first && second && i < n; ++i) {
                     if (!(*first)[i]) continue;
                     for (py::ssize_t j = 0; j < n; ++j)
                         if (j != i && (*second)[j]) pairs.append(py::make_tuple(i, j));
                 }
                 for (py::ssize_t i = 0; !(first && second) && i < n; ++i) {
                     if (!admitted(self, 1, df, col_names, col_dtypes, i)) continue;
                     for (py::ssize_t j = 0; j < n; ++j)
                         if (j != i && admitted(self, 2, df, col_names, col_dtypes, j))
                             pairs.append(py::make_tuple(i, j));
                 }
                 py::object desc = self.attr("get_candidates_space_descriptor"_id)(df, col_names, col_dtypes);
                 // The descriptor's size is compared with the ordered pair count before any
                 // merging for commutative transforms.
                 py_assert(compare(desc.attr("get_size"_id)(), py::int_(pairs.size()), Py_EQ));
                 py::object commutative = module_global("TransformBase"_id).attr("GetCommutativeTransformNames"_id)();
                 // A non-commutative transform returns the ordered pairs as they were built.
                 if (!contains(commutative, self.attr("name"_id))) return pairs;
                 py::set merged;
                 for (py::handle p : pairs) {
                     py::ssize_t a = py::cast<py::ssize_t>(p[py::int_(0)]), b = py::cast<py::ssize_t>(p[py::int_(1)]);
                     // Each pair is normalised to (smaller, larger), and the set drops duplicates.
                     // Example: (0,1) and (1,0) both become (0,1).
                     merged.add(a < b ? py::make_tuple(a, b) : py::make_tuple(b, a));
                 }
                 py::list out = steal(PySequence_List(merged.ptr()));
                 // Set order is arbitrary, so the list is sorted. Tuples compare by first
                 // position, then by second.
                 if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
                 return out;
             }).doc(shared_doc(R"(The pairs of distinct columns of ``df`` eligible for the two arguments.

For a commutative transform each pair appears once, as (smaller,
larger) position, in sorted order.

%(candidate_parameters)s

Returns
-------
list of tuple)"));
}

// The unit of work of the pool, QIR.fit and the constraint checks of its two columns.
void def_qir_fitting(ClassBuilder &c) {
    c.method("exec_tr", {"self", "i", "df_"}, [](py::handle self, py::handle i, py::handle df_) {
        // The pair is looked up by its index in colid_pairs_. fun gets the two columns in pair
        // order, and its result goes through clean_column.
        py::object pair = py::object(self.attr("colid_pairs_"_id))[i];
        py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
        return clean_column(self.attr("fun"_id)(column(df_, a), column(df_, b)), df_);
    }).doc(R"(The new column of the pair ``colid_pairs_[i]`` computed from ``df_``; the unit of work of the worker pool.

Parameters
----------
i : int
df_ : ndarray of shape (n_samples, n_columns)

Returns
-------
ndarray of shape (n_samples, 1))");

    def_namestr(c);

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        py::object resolve = module_global("resolve_basic_datatypes"_id);
        // Both tag lists are resolved in place before the candidate search, so admission during
        // fit reads the resolved tags.
        self.attr("datatypes1"_id) = resolve(self.attr("datatypes1"_id));
        self.attr("datatypes2"_id) = resolve(self.attr("datatypes2"_id));
        // The chosen pairs are stored in colid_pairs_, converted by as_pairs.
        fit_candidates(self, X, names, dtypes, "colid_pairs_", nullptr, as_pairs);
        return py::reinterpret_borrow<py::object>(self);
    });

    // These names match the check attributes that admitted() reads for arguments 1 and 2.
    def_constraint_check(c, "all_fc1_satisifed", "feat_constraints1", "dfcname");
    def_constraint_check(c, "all_fc2_satisifed", "feat_constraints2", "dfcname");
}

// QIR.transform: the native run when admitted, else the per-column road;
// then the new columns' names and lineage.
py::object qir_transform(const OwnRoad &road, py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) {
    const py::ssize_t fitted = check_transform_input(self, X, "colid_pairs_"_id);
    // The fitted pairs are copied into a new list that the run, the per-column road and the naming
    // all use.
    py::list pairs = steal(PySequence_List(attr_of(self, "colid_pairs_"_id).ptr()));
    // An admitted run is computed natively into one output; any
    // other call takes the per-column road below.
    std::optional<NativeRun> run = admit_native_run(self, road, pairs, X, new_only);
    if (run) run_width_holds(self, *run, fitted, "colid_pairs_"_id);  // raises as a plain call with X as it is
    // An empty object means no fused result: either no run was admitted or the native run gave
    // nothing, and in both cases the per-column road follows.
    py::object fused = run ? run_native(*run) : py::object();
    // After numpy's own error in a run, the per-column road raises it on the
    // run's view: X itself may have taken another shape since.
    if (run && !fused) run->buffer.check();
    // The per-column road reads the run's view when a run exists, so it sees the same data the run
    // saw.
    py::handle input = run ? py::handle(run->X) : X;
    py::list results;
    if (!fused) {
        py::list order;
        // Every pair index from 0 up to the number of pairs is sent to run_exec_tr in order, with
        // n_jobs.
        for (size_t k = 0; k < pairs.size(); ++k) order.append(py::int_(k));
        results = explained_exec(self, input, [&] { return run_exec_tr(self, n_jobs, order, input); });
    }
    return applied_output(road, self, attr_of(self, "name"_id), pairs, run, fused, results, input, new_only,
                          [&](py::handle names, py::handle jsons, size_t k) {
                              py::object pair = pairs[k];
                              py::object a = pair[py::int_(0)], b = pair[py::int_(1)];
                              // The inner name is the two input names joined by "__". Example:
                              // names ["x", "y"] with pair (0, 1) give "x__y".
                              py::object inner = kx::add(py::str(py::object(names[a])), py::str("__"));
                              inner = kx::add(inner, py::str(py::object(names[b])));
                              py::list parameter;
                              // The lineage parameter holds the two input columns' JSON objects,
                              // first argument first.
                              parameter.append(jsons[a]);
                              parameter.append(jsons[b]);
                              return std::pair{inner, parameter};
                          });
}

}  // namespace

void def_QIR(py::module_ &m) {
    ClassBuilder c = transform_class(m, "QIR");
    c.doc(shared_doc(R"(Apply a two-argument function to ordered pairs of eligible columns and append the results.

``fit`` chooses the pairs of distinct columns admitted to the first and
second argument by ``datatypes1``/``feat_constraints1`` and
``datatypes2``/``feat_constraints2`` (one order only for a commutative
transform), all of them or a seeded random subset; ``transform``
computes one new column per pair, sets NaN and infinite values to 0,
names it and describes its lineage.

Parameters
----------
fun : callable
    The two-argument element-wise function.
name : str
    The transform name, prefix of the new column names.
datatypes1, datatypes2 : list
    Datatype tags or dtype names of the first and second column.
feat_constraints1, feat_constraints2 : list of callable
    Predicates the first and second column must pass.
%(tgraph)s
%(apply_all_unread)s
%(fit_inputs)s

%(width_notes)s

%(no_feature_names)s)"));
    auto road = own_road(c, 2);

    def_init(c,
             {"self", "fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2",
              "tgraph"_p = py::none(), "apply_all"_p = true, "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             [](py::handle self, py::handle fun, py::handle name, py::handle datatypes1, py::handle fcs1,
                py::handle datatypes2, py::handle fcs2, py::handle tgraph, py::handle apply_all, py::handle col_names,
                py::handle col_dtypes, py::handle col_as_json_objects) {
                 // A missing name falls back to fun.__name__, and both constraint lists go through
                 // list_or_new. _datatypes_converted starts as false.
                 set_attrs(self, "col_names", col_names, "col_dtypes", col_dtypes, "col_as_json_objects",
                           col_as_json_objects, "apply_all", apply_all, "fun", fun, "tgraph", tgraph, "name",
                           name_or(name, [&] { return fun.attr("__name__"_id); }), "_datatypes_converted",
                           py::bool_(false), "datatypes1", datatypes1, "datatypes2", datatypes2, "feat_constraints1",
                           list_or_new(fcs1), "feat_constraints2", list_or_new(fcs2));
                 set_identity(self, "QIR", name);
             });

    def_applied_transform(c, road, qir_transform)
        .doc(shared_doc(R"(Apply the function to each fitted pair of columns of ``X``.

%(applied_transform)s.)"));

    def_qir_candidates(c);
    def_qir_fitting(c);
    def_lazy_lineage(c);

    c.finish();
    // The applied transform is unwrapped on the finished class held by the road, with the same
    // qir_transform callback that def_applied_transform received.
    unwrap_applied_transform(*road->cls, road, qir_transform);
    road->keep();
    // The scans refer to the finished class and its fc1/fc2 check, constraint and tag names. From
    // here on, plain() can take the fast path.
    g_scans[0] = new PlainScan{road->cls, "all_fc1_satisifed", "feat_constraints1", "datatypes1", {}};
    g_scans[1] = new PlainScan{road->cls, "all_fc2_satisifed", "feat_constraints2", "datatypes2", {}};
    g_scans[0]->keep();
    g_scans[1]->keep();
}

}  // namespace kx::velkari
