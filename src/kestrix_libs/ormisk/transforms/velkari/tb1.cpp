// TB1: one fitted estimator per eligible column; whatever each returns is
// turned into dense, cleaned, named new columns.
#include <algorithm>
#include <cstring>
#include <vector>

#include "blocks.hpp"
#include "kx/cpu.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

// Columns are copied out of X a group at a time: one pass over the rows per
// group reads each cache line of X about once, where a copy per column
// reads a whole line for every element. The group's buffer is reused while
// nothing kept a column of it, so its pages are touched once per call.
constexpr size_t kGroup = 8;

// X when the native copy takes it: an exact 2-D ndarray of a plain numeric
// dtype (any byte order and strides) with at least one row; every id a
// plain int naming one of its columns.
bool gatherable(py::handle X, const py::list &ids, std::vector<int64_t> &pos) {
    auto gated = np::gate<np::Any>(X, 2);  // any dtype: the gather copies bytes of the sizes below
    if (!gated || gated->shape(0) == 0) return false;
    const py::array &arr = *gated;
    char k = np::kind(arr);
    py::ssize_t size = arr.itemsize();
    if (std::strchr("biufc", k) == nullptr || !(size == 1 || size == 2 || size == 4 || size == 8 || size == 16))
        return false;
    pos.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        if (!read_index(ids[i], pos[i]) || pos[i] < 0 || pos[i] >= arr.shape(1)) return false;
    return true;
}

// Columns j and j + 1 of 8-byte elements that sit side by side in X's rows,
// n rows from src: two rows at a time, transposed in registers.
inline py::ssize_t copy_pair(const char *src, py::ssize_t rs, py::ssize_t n, char *d0, char *d1) {
    py::ssize_t r = 0;
#if KX_X86  // SSE2 is part of x86-64
    for (; r + 2 <= n; r += 2) {
        __m128d a = _mm_loadu_pd(reinterpret_cast<const double *>(src + r * rs));
        __m128d b = _mm_loadu_pd(reinterpret_cast<const double *>(src + (r + 1) * rs));
        _mm_storeu_pd(reinterpret_cast<double *>(d0 + r * 8), _mm_unpacklo_pd(a, b));
        _mm_storeu_pd(reinterpret_cast<double *>(d1 + r * 8), _mm_unpackhi_pd(a, b));
    }
#endif
    return r;
}

// Row j of dst (m rows of `rows` elements) = column ids[j] of X, a block of
// rows at a time: the block stays in cache while each column is read from it.
template <size_t Size>
void copy_columns(const char *x, py::ssize_t rows, py::ssize_t rs, py::ssize_t cs, const int64_t *ids, size_t m,
                  char *dst) {
    constexpr py::ssize_t kBlock = 128;
    constexpr py::ssize_t size = static_cast<py::ssize_t>(Size);
    const py::ssize_t line = rows * size;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += kBlock) {
        const py::ssize_t n = std::min(kBlock, rows - r0);
        for (size_t j = 0; j < m; ++j) {
            const char *src = x + r0 * rs + ids[j] * cs;
            char *d = dst + j * line + r0 * size;
            py::ssize_t done = 0;
            if constexpr (Size == 8) {
                if (cs == 8 && j + 1 < m && ids[j + 1] == ids[j] + 1) {
                    done = copy_pair(src, rs, n, d, d + line);
                    for (py::ssize_t r = done; r < n; ++r) std::memcpy(d + line + r * size, src + r * rs + 8, Size);
                    for (py::ssize_t r = done; r < n; ++r) std::memcpy(d + r * size, src + r * rs, Size);
                    ++j;
                    continue;
                }
            }
            for (py::ssize_t r = done; r < n; ++r) std::memcpy(d + r * size, src + r * rs, Size);
        }
    }
}

void gather_into(const py::array &X, const int64_t *ids, size_t m, char *dst) {
    const char *x = static_cast<const char *>(X.data());
    py::ssize_t rows = X.shape(0), rs = X.strides(0), cs = X.strides(1), size = X.itemsize();
    py::gil_scoped_release release;
    switch (size) {
        case 1: copy_columns<1>(x, rows, rs, cs, ids, m, dst); break;
        case 2: copy_columns<2>(x, rows, rs, cs, ids, m, dst); break;
        case 4: copy_columns<4>(x, rows, rs, cs, ids, m, dst); break;
        case 8: copy_columns<8>(x, rows, rs, cs, ids, m, dst); break;
        default: copy_columns<16>(x, rows, rs, cs, ids, m, dst); break;
    }
}

// For each entry in order, f(entry, column) with column X[:, [ids[entry]]]
// (rows by 1, X's dtype, contiguous, writeable, never memory of X): copied
// natively a group at a time when X and the ids allow it, otherwise one
// numpy index per entry.
template <class F>
void for_each_column(py::handle X, const py::list &ids, F f) {
    std::vector<int64_t> pos;
    if (!gatherable(X, ids, pos)) {
        for (size_t i = 0; i < ids.size(); ++i) {
            py::list at;
            at.append(ids[i]);
            f(i, column(X, at));
        }
        return;
    }
    auto arr = py::reinterpret_borrow<py::array>(X);
    py::ssize_t rows = arr.shape(0), size = arr.itemsize();
    std::vector<py::ssize_t> one_col{size, size};
    py::object buffer;
    for (size_t start = 0; start < pos.size(); start += kGroup) {
        size_t m = std::min(kGroup, pos.size() - start);
        // A column an estimator kept is a view of the buffer: then a new one.
        if (!buffer || Py_REFCNT(buffer.ptr()) != 1)
            buffer = py::array(arr.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(kGroup), rows});
        char *base = static_cast<char *>(py::reinterpret_borrow<py::array>(buffer).mutable_data());
        gather_into(arr, pos.data() + start, m, base);
        for (size_t j = 0; j < m; ++j) {
            py::array col(arr.dtype(), std::vector<py::ssize_t>{rows, 1}, one_col, base + j * rows * size, buffer);
            f(start + j, col);
        }
    }
}

// np.concatenate([X] + cols, axis=1) for a float64 X laid out by rows and
// (rows, 1) float64 columns, written row by row; a null object for any
// other input (numpy then decides dtype and layout).
py::object join_columns(py::handle X, const py::list &cols) {
    const auto arr = np::gate_view<double, 2>(X);
    if (!arr) return py::object();
    py::ssize_t rows = arr->rows(), d = arr->cols(), rs = arr->row_stride(), cs = arr->col_stride();
    // numpy lays the result out by rows unless X itself runs by columns.
    if (rows == 0 || d == 0 || (rows > 1 && d > 1 && std::abs(rs) <= std::abs(cs))) return py::object();
    std::vector<const char *> src;
    std::vector<py::ssize_t> step;
    for (py::handle c : cols) {
        const auto a = np::gate_view<double, 2>(c);
        if (!a || a->rows() != rows || a->cols() != 1) return py::object();
        src.push_back(a->data());
        step.push_back(a->row_stride());
    }
    size_t k = src.size();
    py::ssize_t width = d + static_cast<py::ssize_t>(k);
    py::array_t<double> out({rows, width});
    char *o = reinterpret_cast<char *>(out.mutable_data());
    const char *x = arr->data();
    py::gil_scoped_release release;  // held again before any object is released
    // Row by row: the output is written in order, and the new columns are
    // read in order side by side.
    for (py::ssize_t r = 0; r < rows; ++r) {
        char *orow = o + r * width * static_cast<py::ssize_t>(sizeof(double));
        const char *xr = x + r * rs;
        if (cs == sizeof(double)) {
            std::memcpy(orow, xr, d * sizeof(double));
        } else {
            for (py::ssize_t c = 0; c < d; ++c) std::memcpy(orow + c * sizeof(double), xr + c * cs, sizeof(double));
        }
        char *onew = orow + d * sizeof(double);
        for (size_t j = 0; j < k; ++j) std::memcpy(onew + j * sizeof(double), src[j] + r * step[j], sizeof(double));
    }
    return out;
}

// Column c of X as an array of one column (rows by 1). A contiguous copy:
// estimators work on it at full speed and can never write into X.
py::object one_column(py::handle X, py::handle c) {
    py::list at;
    at.append(c);
    return column(X, at);
}

// Eligible positions, ascending: the dtype text is one of the datatypes as
// they stand (fit resolves the tags first; none is expanded here) and every
// constraint holds for the column under its own name.
py::list eligible_columns(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
    py::object check = self.attr("all_fc_satisifed"_id);
    return positions(df, [&](py::ssize_t i) {
        py::object text = dtype_text(df, col_dtypes, i);
        if (!contains(self.attr("datatypes"_id), text)) return false;
        py::int_ at(i);
        return truthy(check(column(df, at), py::object(col_names[at])));
    });
}

// The estimator's output as a dense array; a tuple's first two entries are
// joined as series.
py::object as_dense(py::handle out) {
    return dense_result(out, [](py::handle items) -> py::object {
        py::list two;
        two.append(items[py::int_(0)]);
        two.append(items[py::int_(1)]);
        return values_to_clean(module_global("Zobr"_id).attr("get_df_from_tuple_of_series"_id)(two));
    });
}

// What exec_tr returns for the estimator's output `out` on a column of df_.
py::object cleaned_output(py::object out, py::handle df_) {
    if (type_name(out) == "ndarray") return clean_column(out, df_, false);
    // Sparse outputs are cleaned through their stored values; frames,
    // Series, tuples and other kinds go on unchanged and are cleaned
    // column by column once converted.
    if (PyObject_HasAttr(out.ptr(), "toarray"_id.ptr()) && PyObject_HasAttr(out.ptr(), "data"_id.ptr())) {
        py::object data = out.attr("data"_id);
        if (isinstance_of(data, module_global("np"_id).attr("ndarray"_id))) {
            if (truthy(module_global("np"_id).attr("may_share_memory"_id)(data, df_))) {
                out = out.attr("copy"_id)();
                data = out.attr("data"_id);
            }
            module_global("Vortane"_id).attr("replace_nan_and_inf"_id)(data);
        }
    }
    return out;
}

Road g_tb1_road("tb1");

// transform may run exec_tr's steps itself: sequential mode, and exec_tr is
// the class's own as made (no subclass, no instance attribute, no rebinding
// on the class in its place).
bool own_exec_tr(py::handle self, const OwnRoad &road) {
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(road.cls->ptr()) || pool_mode(self)) return false;
    return road.own_exec_tr(self);
}

// TB1.transform.
void def_tb1_transform(ClassBuilder &c, const std::shared_ptr<OwnRoad> &road) {
    c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
             [road](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) -> py::object {
                 return names_explained(self, "transform", [&]() -> py::object {
                     check_transform_input(self, X, "colids_"_id, true);
                     if (!admissible_width(self, X)) return py::none();
                     py::object name = self.attr("name"_id);
                     py::list colids = steal(PySequence_List(py::object(self.attr("colids_"_id)).ptr()));
                     py::list outputs;
                     // Outputs the replacement has cleaned natively, whole: the
                     // second cleaning of a lone column would find nothing.
                     std::vector<char> clean(colids.size(), 0);
                     if (own_exec_tr(self, *road)) {
                         g_tb1_road.taken();
                         // exec_tr's steps, with the columns copied out of X a group at a time.
                         py::object replace = module_global("Vortane"_id).attr("replace_nan_and_inf"_id);
                         const bool own_replace = kx::velkari::own_replace();
                         for_each_column(X, colids, [&](size_t i, py::handle col) {
                             py::object obj = py::object(self.attr("tobjects_"_id))[py::int_(i)];
                             py::object out = sklearn_config::default_transform(obj, col);
                             // Only the type is asked here (cleaned_output's ndarray step); the
                             // native pass gates the array itself and takes the floats of it.
                             if (!own_replace || !np::is_exact_ndarray(out)) {
                                 outputs.append(cleaned_output(out, X));
                                 return;
                             }
                             // cleaned_output's ndarray step, the replacement's native pass seen.
                             if (truthy(module_global("np"_id).attr("may_share_memory"_id)(out, X)))
                                 out = out.attr("copy"_id)();
                             clean[i] = zero_non_finite_native(out);
                             if (!clean[i]) replace(out);
                             outputs.append(out);
                         });
                         if (!kx::velkari::own_replace())
                             std::fill(clean.begin(), clean.end(), 0);
                     } else {
                         py::list order;
                         for (size_t i = 0; i < colids.size(); ++i) order.append(py::int_(i));
                         outputs = run_exec_tr(self, n_jobs, order, X);
                     }

                     py::object names = self.attr("col_names_"_id);
                     py::object jsons = self.attr("col_as_json_objects_"_id);
                     NewColumns cols(names);
                     for (size_t i = 0; i < colids.size(); ++i) {
                         py::handle cid = colids[i];
                         py::object cname = py::str(py::object(names[cid]));
                         py::list inputs;
                         inputs.append(jsons[cid]);
                         add_result_columns(cols, as_dense(outputs[i]), X, name, cname, inputs, OutputLineage::renamed,
                                            !clean[i]);
                     }
                     cols.store(self);
                     if (cols.values.size() > 0 && !truthy(new_only)) {
                         // X and every new column in one copy.
                         if (py::object joined = join_columns(X, cols.values)) return joined;
                         py::list parts;
                         parts.append(X);
                         for (py::handle col : cols.values) parts.append(col);
                         return module_global("np"_id).attr("concatenate"_id)(parts, py::arg("axis") = 1);
                     }
                     return self.attr("safe_computed_columns"_id)(cols.values, X, new_only);
                 });
             }).doc(shared_doc(R"(Run each fitted instance on its column of ``X`` and append the outputs.

%(applied_transform)s; None
    when ``apply_all`` is false and ``X`` has more than one column.)"));
}

}  // namespace

void def_TB1(py::module_ &m) {
    ClassBuilder c = transform_class(m, "TB1");
    c.doc(shared_doc(R"(Fit one instance of an estimator class per eligible column and append its outputs.

``fit`` chooses the columns whose dtype and feature constraints admit
them and fits a new ``tans_class()`` on each; ``transform`` runs each
instance on its column, turns the output into dense columns, names them
and describes their lineage.

Parameters
----------
tans_class : type
    The estimator class, instantiated with no arguments per column.
name : str
    The transform name, prefix of the new column names.
datatypes : list
    Datatype tags or dtype names the column must have.
feat_constraints : list of callable
    Predicates the column must pass.
%(tgraph)s
apply_all : bool, default True
    False restricts the transform to column 0 of a one-column input.
%(fit_inputs)s

%(width_notes)s

%(no_feature_names)s)"));
    auto road = std::make_shared<OwnRoad>();
    road->cls = c.ref();
    def_init(
        c,
        {"self", "tans_class", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none(), "apply_all"_p = true,
         "col_names"_p = py::none(), "col_dtypes"_p = py::none(), "col_as_json_objects"_p = py::none()},
        [](py::handle self, py::handle tans_class, py::handle name, py::handle datatypes, py::handle feat_constraints,
           py::handle tgraph, py::handle apply_all, py::handle col_names, py::handle col_dtypes,
           py::handle col_as_json_objects) {
            set_attrs(self, "col_names", col_names, "col_dtypes", col_dtypes, "col_as_json_objects",
                      col_as_json_objects, "tans_class", tans_class, "tgraph", tgraph, "apply_all", apply_all, "name",
                      name_or(name, [&] { return py::type::handle_of(tans_class).attr("__name__"_id); }), "datatypes",
                      datatypes, "feat_constraints", list_or_new(feat_constraints));
            set_identity(self, "TB1", name);
        });

    def_tb1_transform(c, road);

    def_single_dimension_candidates(c, eligible_columns);

    def_namestr(c);

    def_column_fit(c, [](py::handle self, py::handle X, py::handle names, py::handle dtypes) -> py::object {
        self.attr("datatypes"_id) = module_global("resolve_basic_datatypes"_id)(self.attr("datatypes"_id));
        if (!fit_column_ids(self, X, names, dtypes)) return py::none();
        py::object tans_class = self.attr("tans_class"_id);
        py::list colids = steal(PySequence_List(py::object(self.attr("colids_"_id)).ptr()));
        py::list fitted;
        self.attr("tobjects_"_id) = fitted;
        for_each_column(X, colids, [&](size_t, py::handle col) {
            py::object obj = tans_class();
            py::object result = obj.attr("fit"_id)(col);
            fitted.append(result.is_none() ? obj : result);
        });
        return py::reinterpret_borrow<py::object>(self);
    });

    def_constraint_check(c, "all_fc_satisifed", "feat_constraints", "dfcname");

    c.method("exec_tr", {"self", "i", "df_"}, [](py::handle self, py::handle i, py::handle df_) -> py::object {
        py::object c = py::object(self.attr("colids_"_id))[i];
        py::object obj = py::object(self.attr("tobjects_"_id))[i];
        return cleaned_output(sklearn_config::default_transform(obj, one_column(df_, c)), df_);
    })
        .doc(R"(The output of the instance fitted for entry ``i`` on its column of ``df_``.

The unit of work of the worker pool.

Parameters
----------
i : int
df_ : ndarray of shape (n_samples, n_columns)

Returns
-------
object
    What the instance's ``transform`` returned, NaN and infinite values
    set to 0.)");

    c.finish();
    road->keep();
}

}  // namespace kx::velkari
