// YEL: one fitted estimator per eligible ordered column pair of a frame; the
// outputs are appended under pair names and the whole frame is cleaned.
#include "blocks.hpp"
#include "kx/arg_checks.hpp"
#include "kx/docs.hpp"
#include "kx/releases.hpp"

namespace kx::velkari {

namespace {

// Compares the column dtype's string form, such as "float64", against the entries of datatypes.
bool dtype_in(py::handle column, py::handle datatypes) {
    return contains(datatypes, py::str(column.attr("dtype"_id)));
}

// Labels whose column passes one argument's dtype and constraint tests.
py::list passing(py::handle self, py::handle df, py::handle labels, int arg) {
    // An arg of 1 selects the first argument's dtypes and constraints; any other value selects the
    // second's.
    py::object datatypes = self.attr(arg == 1 ? "datatypes1" : "datatypes2");
    py::object check = self.attr(arg == 1 ? "all_fc1_satisifed" : "all_fc2_satisifed");
    py::list out;
    for (py::handle label : labels) {
        py::object col = df[label];
        // The dtype test runs first, so constraint predicates see only columns of a listed dtype;
        // the order of labels is kept.
        if (dtype_in(col, datatypes) && truthy(check(col))) out.append(label);
    }
    return out;
}

// Per-pair inputs: one-column frames over a private Fortran-ordered copy of
// X, so no estimator can write into the caller's array, and each frame is a
// view of one contiguous column.
class PairInputs {
 public:
    // The Fortran-ordered copy is made only for a two-dimensional ndarray X; any other input
    // leaves fortran_ empty and column() reads through the frame instead.
    PairInputs(py::handle X, py::handle frame) : frame_(py::reinterpret_borrow<py::object>(frame)) {
        if (isinstance_of(X, module_global("np"_id).attr("ndarray"_id)) && py::len(X.attr("shape"_id)) == 2)
            fortran_ = module_global("np"_id).attr("array"_id)(X, py::arg("order") = "F");
        index_ = frame.attr("index"_id);
        labels_ = frame.attr("columns"_id);
    }
    py::object column(py::handle pos) const {
        // The fallback wraps frame.iloc[:, pos] as a one-column DataFrame.
        if (!fortran_) return module_global("pd"_id).attr("DataFrame"_id)(frame_.attr("iloc"_id)[py::make_tuple(all_rows(), pos)]);
        // pos serves both as a position in the copy and as an index into the column labels; for a
        // frame built from an ndarray the labels are 0..n-1, so label and position agree.
        py::ssize_t p = py::cast<py::ssize_t>(pos);
        // The slice p:p+1 keeps the block two-dimensional (rows by 1); in Fortran order that
        // column is one contiguous run, and copy=False asks pandas to wrap it without copying.
        py::object block = fortran_[py::make_tuple(all_rows(), py::slice(p, p + 1, 1))];
        py::list label;
        label.append(labels_[pos]);
        return module_global("pd"_id).attr("DataFrame"_id)(block, py::arg("index") = index_, py::arg("columns") = label,
                                      py::arg("copy") = false);
    }

 private:
    py::object frame_, fortran_, index_, labels_;
};

struct NewColumn {
    py::object name;
    py::object values;
};

// The per-pair output's columns: (label, values by position), by the exact
// name of its class.
std::vector<std::pair<py::object, py::object>> output_columns(py::handle out) {
    // Chooses by the exact class name, so subclasses fall to the general DataFrame route.
    std::vector<std::pair<py::object, py::object>> cols;
    std::string kind = type_name(out);
    // An ndarray of one or two dimensions is split directly: a 1-D array becomes column 0, and a
    // (100, 3) array becomes columns 0, 1 and 2.
    if (kind == "ndarray" && py::len(out.attr("shape"_id)) <= 2) {
        auto a = py::reinterpret_borrow<py::array>(out);
        if (a.ndim() == 1) {
            cols.emplace_back(py::int_(0), a);
        } else {
            for (py::ssize_t j = 0; j < a.shape(1); ++j)
                cols.emplace_back(py::int_(j), a[py::make_tuple(all_rows(), j)]);
        }
        return cols;
    }
    py::object frame;
    // A Series is rebuilt from its values (label 0), a csr_matrix is densified first, and anything
    // else goes straight to pd.DataFrame, with labels taken from the resulting frame.
    if (kind == "Series")
        frame = module_global("pd"_id).attr("DataFrame"_id)(out.attr("values"_id));
    else if (kind == "csr_matrix")
        frame = module_global("pd"_id).attr("DataFrame"_id)(out.attr("todense"_id)());
    else
        frame = module_global("pd"_id).attr("DataFrame"_id)(out);
    py::object labels = frame.attr("columns"_id);
    py::object iloc = frame.attr("iloc"_id);
    py::ssize_t k = py::len(labels);
    for (py::ssize_t j = 0; j < k; ++j)
        cols.emplace_back(labels[py::int_(j)], iloc[py::make_tuple(all_rows(), j)].attr("values"_id));
    return cols;
}

bool is_float64(py::handle a) {
    return isinstance_of(a, module_global("np"_id).attr("ndarray"_id)) && str(a.attr("dtype"_id)) == "float64";
}

// The input's columns and the new ones as one float64 frame, cleaned in one
// native pass; used when every column is float64, where it equals pandas'
// column inserts followed by replace.
py::object float_frame(py::handle X, py::handle frame, const std::vector<NewColumn> &added) {
    // Lays out one Fortran-ordered block of rows by (input columns plus new columns); an X of 100
    // by 3 with two new columns gives a 100 by 5 block labelled [0, 1, 2, first name, second
    // name].
    py::ssize_t rows = py::len(frame.attr("index"_id));
    py::ssize_t ncols = py::len(frame.attr("columns"_id));
    py::ssize_t total = ncols + static_cast<py::ssize_t>(added.size());
    py::object block = module_global("np"_id).attr("empty"_id)(py::make_tuple(rows, total), py::arg("order") = "F");
    py::object all = all_rows();
    block[py::make_tuple(all, py::slice(0, ncols, 1))] = X;
    // PySequence_List returns a new list, which steal takes ownership of, so appending never
    // touches the frame's own labels.
    py::list labels = steal(PySequence_List(py::object(frame.attr("columns"_id)).ptr()));
    for (size_t j = 0; j < added.size(); ++j) {
        block[py::make_tuple(all, py::int_(ncols + static_cast<py::ssize_t>(j)))] = added[j].values;
        labels.append(added[j].name);
    }
    // The block is a fresh float64 array, so cleaning it in place changes no caller data.
    module_global("Vortane"_id).attr("replace_nan_and_inf"_id)(block);
    // Without new columns the input's own label index stays (a RangeIndex).
    py::object columns = added.empty() ? py::object(frame.attr("columns"_id)) : py::object(labels);
    return module_global("pd"_id).attr("DataFrame"_id)(block, py::arg("index") = frame.attr("index"_id), py::arg("columns") = columns,
                                  py::arg("copy") = false);
}

// A categorical column cleaned as pandas 2's replace cleans it: the markers
// replaced among the categories, which keep their order, a category that
// becomes one already there merged into it.
py::object categories_replaced(py::handle col, const py::list &markers) {
    // Returns the column unchanged when none of its categories is a marker.
    py::object cats = col.attr("cat"_id).attr("categories"_id);
    if (!truthy(cats.attr("isin"_id)(markers).attr("any"_id)())) return py::reinterpret_borrow<py::object>(col);
    py::object pd = module_global("pd"_id), np = module_global("np"_id);
    // ser holds the categories with markers turned into 0; idxr gives where each new value already
    // sits among the old categories, or -1 when it is absent.
    py::object ser = cats.attr("to_series"_id)().attr("replace"_id)(markers, 0);
    py::object all_values = pd.attr("Index"_id)(ser);
    py::object idxr = cats.attr("get_indexer_for"_id)(all_values);
    py::object order = np.attr("arange"_id)(py::len(ser));
    // An absent value keeps its own position and a present one moves to the old category's
    // position; for categories [inf, 3, 0] this gives ser [0, 3, 0], idxr [2, 1, 2], and after
    // take and drop_duplicates the categories [3, 0].
    py::object locs = np.attr("where"_id)(rich_compare(idxr, py::int_(-1), Py_EQ), order, idxr).attr("argsort"_id)();
    py::object categories = ser.attr("take"_id)(locs).attr("drop_duplicates"_id)(py::arg("keep") = "first");
    py::object codes = col.attr("cat"_id).attr("codes"_id).attr("to_numpy"_id)();
    // Cells are mapped through their codes to the replaced values; code -1, a missing cell, is
    // filled with NaN, so NaN cells stay NaN.
    py::object cells = all_values.attr("take"_id)(codes, py::arg("allow_fill") = true,
                                                  py::arg("fill_value") = np.attr("nan"_id));
    py::object values = pd.attr("Categorical"_id)(cells, py::arg("categories") = pd.attr("Index"_id)(categories),
                                                  py::arg("ordered") = col.attr("cat"_id).attr("ordered"_id));
    return pd.attr("Series"_id)(values, py::arg("index") = col.attr("index"_id), py::arg("name") = col.attr("name"_id));
}

// result.replace(markers, 0) as pandas 2 computes it, on any pandas. pandas 2
// replaces values of a categorical column in its categories (a NaN cell stays
// NaN); pandas 3 replaces the cells, and refuses a 0 that is no category, so
// there a frame with a categorical column is cleaned column by column.
py::object replaced(py::handle result, const py::list &markers) {
    // Before pandas 3, and on any frame without a categorical column, the plain replace already
    // behaves as pandas 2 does.
    if (!releases::pandas_3()) return result.attr("replace"_id)(markers, 0);
    py::handle categorical = kept<"pandas", "CategoricalDtype">();
    py::list dtypes(result.attr("dtypes"_id));
    bool any = false;
    for (py::handle d : dtypes) any = any || isinstance_of(d, categorical);
    if (!any) return result.attr("replace"_id)(markers, 0);
    // Works on a shallow copy and writes each cleaned column back by position with isetitem, which
    // also holds when labels repeat.
    py::object out = result.attr("copy"_id)(py::arg("deep") = false);
    py::object iloc = result.attr("iloc"_id);
    for (size_t j = 0; j < dtypes.size(); ++j) {
        py::object col = iloc[py::make_tuple(all_rows(), py::int_(j))];
        py::object clean = isinstance_of(dtypes[j], categorical) ? categories_replaced(col, markers)
                                                                  : col.attr("replace"_id)(markers, 0);
        out.attr("isetitem"_id)(py::int_(j), clean);
    }
    return out;
}

// Any other mix of dtypes: pandas builds and cleans the frame itself.
py::object general_frame(py::handle frame, const std::vector<NewColumn> &added, py::handle name) {
    // A shallow copy is taken so the caller's frame is not the object returned; with no new
    // columns it is just that copy, cleaned.
    py::object working = frame.attr("copy"_id)(py::arg("deep") = false);
    py::object result = working;
    if (!added.empty()) {
        py::dict columns;
        // Names are already unique from the transform's UniqueNames, so no dict key overwrites
        // another.
        for (const NewColumn &c : added) columns[c.name] = c.values;
        py::object extra = module_global("pd"_id).attr("DataFrame"_id)(columns, py::arg("index") = frame.attr("index"_id));
        result = module_global("pd"_id).attr("concat"_id)(py::make_tuple(working, extra), py::arg("axis") = 1);
    }
    py::list markers;
    markers.append(module_global("np"_id).attr("nan"_id));
    markers.append(module_global("np"_id).attr("inf"_id));
    // Added as a Python float, negated from np.inf, so the three markers are NaN, inf and -inf,
    // each replaced by 0.
    markers.append(-py::cast<double>(module_global("np"_id).attr("inf"_id)));
    result = replaced(result, markers);
    // Nulls left after the replace are only logged at debug level; the frame is returned either
    // way.
    py::object nulls = result.attr("isnull"_id)().attr("any"_id)().attr("any"_id)();
    if (truthy(nulls)) {
        std::string msg = "Null values in newly transformed df through " + str(name) + " : " + str(nulls) + " ";
        module_global("logger"_id).attr("debug"_id)(py::str(msg));
    }
    return result;
}

// YEL.transform.
void def_yel_transform(ClassBuilder &c) {
    c.method(
        "transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
        [](py::handle self, py::handle X, py::handle, py::handle) -> py::object {
            // Taken from the type of self, so a subclass's name appears in the errors below.
            std::string cls = str(py::type::handle_of(self).attr("__name__"_id));
            // col_id_pairs_ is set by fit, so its absence raises the not-fitted error.
            if (!py::hasattr(self, "col_id_pairs_"_id)) args::not_fitted(cls.c_str());
            py::object frame = module_global("pd"_id).attr("DataFrame"_id)(X);
            py::ssize_t fitted = args::fitted_width(self);
            // A negative fitted width skips the column-count check.
            if (fitted >= 0) args::require_columns(frame, fitted, {call_name(self, "transform").c_str()}, cls.c_str());
            // Built once per call, so the Fortran copy is shared by every pair.
            PairInputs inputs(X, frame);
            py::object name = self.attr("name"_id);
            py::object tobjects = self.attr("tobjects_"_id);
            py::list taken = steal(PySequence_List(py::object(frame.attr("columns"_id)).ptr()));
            // Seeded with the input's labels, so a new name collides neither with an input column
            // nor with another new one.
            UniqueNames unique(taken);
            py::ssize_t rows = py::len(frame.attr("index"_id));
            std::vector<NewColumn> added;
            py::str open("("), close(")"), sep("__"), under("_");
            // k walks tobjects_ alongside col_id_pairs_, pairing the k-th pair with the k-th
            // fitted object.
            py::ssize_t k = 0;
            for (py::handle pair : py::object(self.attr("col_id_pairs_"_id))) {
                py::object first = pair[py::int_(0)], second = pair[py::int_(1)];
                py::object out = sklearn_config::default_transform(tobjects[py::int_(k++)], inputs.column(first),
                                                                   inputs.column(second));
                auto cols = output_columns(out);
                py::object labels = frame.attr("columns"_id);
                // pair_text is "(first__second)"; for name "ratio" and pair (0, 2), one output
                // column is named "ratio(0__2)", and two outputs labelled 0 and 1 become
                // "ratio_0(0__2)" and "ratio_1(0__2)".
                py::object pair_text = kx::add(kx::add(kx::add(kx::add(open, py::str(py::object(labels[first]))), sep),
                                                       py::str(py::object(labels[second]))),
                                               close);
                for (auto &[label, values] : cols) {
                    py::object proposed = cols.size() == 1
                                              ? kx::add(name, pair_text)
                                              : kx::add(kx::add(kx::add(name, under), py::str(label)), pair_text);
                    // Each output column must have one value per input row, otherwise a ValueError
                    // is raised before anything is assembled.
                    if (static_cast<py::ssize_t>(py::len(values)) != rows)
                        raise_value_error("Length of values (" + std::to_string(py::len(values)) +
                                          ") does not match length of index (" + std::to_string(rows) + ")");
                    added.push_back({unique.make(proposed), values});
                }
            }
            // The native path is taken only when X itself and every new column are float64
            // ndarrays; a DataFrame X or any other dtype takes the pandas path.
            bool all_float = is_float64(X);
            for (const NewColumn &col : added) all_float = all_float && is_float64(col.values);
            if (all_float) return float_frame(X, frame, added);
            return general_frame(frame, added, name);
        }).doc(R"(Append the outputs of every fitted pair's instance to a copy of ``X``.

Parameters
----------
X : array-like of shape (n_samples, n_columns)
    With the column labels of the fitted pairs.
n_jobs : ignored
return_new_cols_only : ignored

Returns
-------
pandas.DataFrame)");
}

// The candidate search of YEL.
void def_yel_candidates(ClassBuilder &c) {
    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [](py::handle self, py::handle df, py::handle, py::handle) {
                 // The descriptor gets two dimensions: first the labels eligible for the first
                 // argument, then those eligible for the second.
                 py::object desc = module_global("CandidatesSpaceDescriptor"_id)();
                 py::list labels = steal(PySequence_List(py::object(df.attr("columns"_id)).ptr()));
                 desc.attr("add_dimension_spec"_id)(passing(self, df, labels, 1));
                 desc.attr("add_dimension_spec"_id)(passing(self, df, labels, 2));
                 return desc;
             }).doc(R"(Candidate space of the columns of ``df`` eligible for the two arguments.

Parameters
----------
df : pandas.DataFrame
col_names : ignored
col_dtypes : ignored

Returns
-------
CandidatesSpaceDescriptor
    Two dimensions.)");

    // Lists ordered pairs of distinct labels, first over the first argument's tests and then the
    // second's; three labels all eligible both ways give six pairs, from (0, 1) to (2, 1).
    c.method("get_candidates", {"self", "df"}, [](py::handle self, py::handle df) {
        py::list labels = steal(PySequence_List(py::object(df.attr("columns"_id)).ptr()));
        py::object datatypes1 = self.attr("datatypes1"_id), datatypes2 = self.attr("datatypes2"_id);
        py::object check1 = self.attr("all_fc1_satisifed"_id), check2 = self.attr("all_fc2_satisifed"_id);
        py::list pairs;
        for (py::handle c1 : labels) {
            py::object col1 = df[c1];
            if (!dtype_in(col1, datatypes1) || !truthy(check1(col1))) continue;
            for (py::handle c2 : labels) {
                // Skips pairing a column with itself by equality of labels; the second column's
                // tests rerun for every first column.
                if (compare(c2, c1, Py_EQ)) continue;
                py::object col2 = df[c2];
                if (dtype_in(col2, datatypes2) && truthy(check2(col2))) pairs.append(py::make_tuple(c1, c2));
            }
        }
        return pairs;
    }).doc(R"(The ordered pairs of distinct column labels of ``df`` eligible for the two arguments.

Parameters
----------
df : pandas.DataFrame

Returns
-------
list of tuple)");
}

// YEL.fit and the constraint checks of its two columns.
void def_yel_fitting(ClassBuilder &c) {
    c.method("fit", {"self", "X", "y"}, keeping_state([](py::handle self, py::handle X, py::handle) {
        py::object resolve = module_global("resolve_basic_datatypes"_id);
        // Resolved values are stored back on self, so a later fit resolves the already-resolved
        // lists again.
        self.attr("datatypes1"_id) = resolve(self.attr("datatypes1"_id));
        self.attr("datatypes2"_id) = resolve(self.attr("datatypes2"_id));
        py::object df = module_global("pd"_id).attr("DataFrame"_id)(X);
        self.attr("col_id_pairs_"_id) = self.attr("get_candidates"_id)(df);
        py::object tgraph = self.attr("tgraph"_id);
        if (!tgraph.is_none()) {
            // With a tgraph that sets max_feature_generate_one_node, the pair list is cut down by
            // reduce_count_of_candidates; otherwise every pair is kept.
            py::object limit = tgraph.attr("max_feature_generate_one_node"_id);
            if (!limit.is_none())
                self.attr("col_id_pairs_"_id) = self.attr("reduce_count_of_candidates"_id)(self.attr("col_id_pairs_"_id), limit);
        }
        py::object tans_class = self.attr("tans_class"_id);
        py::object iloc = df.attr("iloc"_id);
        // Each pair gets a fresh tans_class() fitted on the two columns taken through iloc, so
        // pair labels are used as positions.
        fit_per_candidate(
            self, self.attr("col_id_pairs_"_id), [&] { return tans_class(); },
            [&](py::handle pair) -> py::object {
                py::list positions;
                positions.append(pair[py::int_(0)]);
                positions.append(pair[py::int_(1)]);
                return iloc[py::make_tuple(all_rows(), positions)];
            });
        // Records the width that transform later requires of its input.
        record_width(self, df);
        return py::reinterpret_borrow<py::object>(self);
    })).doc(R"(Find the eligible column pairs of ``X`` and fit one new ``tans_class()`` per pair.

Parameters
----------
X : array-like of shape (n_samples, n_columns)
    Turned into a data frame; labels serve as positions.
y : object
    Required and not read.

Returns
-------
self)");

    // Hands the column and its name to all_fc_satisfied with feat_constraints1; all_fc2_satisifed
    // does the same with feat_constraints2.
    c.method("all_fc1_satisifed", {"self", "dfc"}, [](py::handle self, py::handle dfc) {
        py::object name = dfc.attr("name"_id);
        return py::bool_(all_fc_satisfied(self, self.attr("feat_constraints1"_id), dfc, name));
    }).doc(R"(Whether every predicate of ``feat_constraints1`` accepts the column ``dfc`` (named ``dfc.name``).

Returns
-------
bool)");

    c.method("all_fc2_satisifed", {"self", "dfc"}, [](py::handle self, py::handle dfc) {
        py::object name = dfc.attr("name"_id);
        return py::bool_(all_fc_satisfied(self, self.attr("feat_constraints2"_id), dfc, name));
    }).doc(R"(Whether every predicate of ``feat_constraints2`` accepts the column ``dfc`` (named ``dfc.name``).

Returns
-------
bool)");
}

}  // namespace

void def_YEL(py::module_ &m) {
    ClassBuilder c = transform_class(m, "YEL");
    c.doc(shared_doc(R"(Fit one instance of a two-column estimator class per ordered pair of eligible columns.

Works on a data frame and keeps its column labels: ``transform``
appends each pair's output columns, named ``name(first__second)``, with
missing and infinite values set to 0. No lineage is recorded.

Parameters
----------
tans_class : type
    The estimator class, instantiated with no arguments per pair.
name : str
    The transform name, prefix of the new column names.
datatypes1, datatypes2 : list
    Datatype tags or dtype names of the first and second column.
feat_constraints1, feat_constraints2 : list of callable
    Predicates the first and second column must pass.
%(tgraph)s
%(apply_all_unread)s

%(width_notes)s

There is no ``get_feature_names_out`` or ``set_output``: the labels of the
returned frame name the generated columns.)"));
    def_init(c,
             {"self", "tans_class", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2",
              "tgraph"_p = py::none(), "apply_all"_p = true},
             [](py::handle self, py::handle tans_class, py::handle name, py::handle datatypes1, py::handle fcs1,
                py::handle datatypes2, py::handle fcs2, py::handle tgraph, py::handle apply_all) {
                 // A name that is absent falls back through name_or to the __name__ of the type of
                 // tans_class; the constraint lists go through list_or_new.
                 set_attrs(self, "apply_all", apply_all, "tgraph", tgraph, "tans_class", tans_class, "name",
                           name_or(name, [&] { return py::type::handle_of(tans_class).attr("__name__"_id); }),
                           "datatypes1", datatypes1, "datatypes2", datatypes2, "feat_constraints1", list_or_new(fcs1),
                           "feat_constraints2", list_or_new(fcs2));
                 set_identity(self, "YEL", name);
             });

    def_yel_transform(c);
    def_yel_candidates(c);
    def_namestr(c);
    def_yel_fitting(c);

    c.finish();
}

}  // namespace kx::velkari
