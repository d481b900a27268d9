// Sarneth: the entry point that finds the text columns, cleans them in the
// caller's array, fits one generator per option key and appends their columns.
#include <algorithm>
#include <set>
#include <vector>

#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "lunvek.hpp"

namespace kx::lunvek {

namespace {

py::object all_rows_of(py::handle cols) {
    return py::make_tuple(py::slice(py::none(), py::none(), py::none()), cols);
}

// The text columns of the caller's X replaced by their cleaned texts; the
// array written is returned. A read-only X (pandas' copy-on-write hands them
// out) cannot take them: a private copy is cleaned instead, so the work goes
// on with the same texts it would have.
py::object clean_in_place(py::handle self, py::handle X, py::handle text_columns) {
    py::object target = py::reinterpret_borrow<py::object>(X);
    if (py::isinstance<py::array>(X) && !py::reinterpret_borrow<py::array>(X).writeable())
        target = X.attr("copy"_id)();
    py::object at = all_rows_of(text_columns);
    target[at] = self.attr("replace_special_chars"_id)(target[at]);
    return target;
}

bool is_true(py::handle v) {
    return v.ptr() == Py_True;
}

void sarneth_init(py::handle self, py::handle options, py::handle headers, py::handle drop_columns,
                  py::handle min_num_words, py::handle to_delete, py::handle text_columns, py::handle activate_flag) {
    self.attr("text_processing_options"_id) = options;
    self.attr("column_headers_list"_id) = headers;
    self.attr("drop_columns"_id) = drop_columns;
    self.attr("is_first"_id) = py::bool_(true);
    self.attr("text_columns"_id) = text_columns;
    self.attr("columns_added_flag"_id) = py::bool_(false);
    self.attr("min_num_words"_id) = min_num_words;
    self.attr("columns_to_be_deleted"_id) = to_delete;
    self.attr("activate_flag"_id) = activate_flag;
    py::dict map;
    map[module_global("LunvekList"_id).attr("word2vec"_id)] = module_global("Hulvesh"_id);
    self.attr("transformer_map"_id) = map;
    self.attr("transformer_objs"_id) = py::list();
    self.attr("text_detector"_id) = module_global("SmallDataTextDetector"_id)();
}

py::object sarneth_fit(py::handle self, py::handle X) {
    args::refuse_frame_or_path(X, {"Sarneth.fit"});
    args::refuse_list(X, {"Sarneth.fit"});
    args::require_counted_shape(X, {"Sarneth.fit"});
    py::object me = py::reinterpret_borrow<py::object>(self);
    self.attr("transformer_objs"_id) = py::list();
    if (self.attr("text_columns"_id).is_none())
        self.attr("text_columns"_id) =
            self.attr("text_detector"_id).attr("detect_sentence_type"_id)(X, self.attr("min_num_words"_id));
    py::object text_columns = self.attr("text_columns"_id);
    // No text column, found or given: nothing to clean or fit.
    if (py::len(text_columns) == 0) return me;

    py::object to_delete = self.attr("columns_to_be_deleted"_id);
    if (!to_delete.is_none() && is_true(self.attr("drop_columns"_id)))
        self.attr("columns_to_be_deleted"_id) =
            builtin("list")(builtin("set")(to_delete).attr("union"_id)(text_columns));
    else if (is_true(self.attr("drop_columns"_id)))
        self.attr("columns_to_be_deleted"_id) = text_columns;

    py::object cleaned = clean_in_place(self, X, text_columns);

    py::object options = self.attr("text_processing_options"_id);
    py::object map = self.attr("transformer_map"_id);
    for (py::handle key : options.attr("keys"_id)()) {
        if (!contains(map, key)) {
            std::string known;
            for (py::handle k : map.attr("keys"_id)()) known += (known.empty() ? "" : ", ") + args::shown(k);
            raise(PyExc_KeyError, "Sarneth.fit: text_processing_options key " + args::shown(key) +
                                      " is not a text feature generator; the keys are " + known);
        }
        py::object generator_class = map[key];
        py::dict settings = builtin("dict")(options[key]);
        settings["text_columns"] = text_columns;
        settings["column_headers_list"] = self.attr("column_headers_list"_id);
        settings["drop_columns"] = py::bool_(false);
        py::object generator = generator_class(py::arg("text_processing_options") = settings);
        generator.attr("fit"_id)(cleaned);
        self.attr("transformer_objs"_id).attr("append"_id)(generator);
    }
    return me;
}

// The header list less the names at the deleted positions, removed by
// position (duplicate names stay aligned with their columns); each position
// counts once, as np.delete takes it. A position past the names (a caller
// that gave fewer names than columns) has no name to remove.
void delete_headers(py::list headers, py::handle positions) {
    const Py_ssize_t size = static_cast<Py_ssize_t>(headers.size());
    std::set<Py_ssize_t> at;
    for (py::handle p : positions) {
        // A position past 64 bits is past the names too.
        const long long i = *args::reported_int(steal(PyNumber_Index(p.ptr())));
        if (i >= -size && i < size) at.insert(static_cast<Py_ssize_t>(i < 0 ? i + size : i));
    }
    for (auto it = at.rbegin(); it != at.rend(); ++it)
        if (PySequence_DelItem(headers.ptr(), *it) < 0) throw py::error_already_set();
}

py::object sarneth_transform(py::handle self, py::handle X_in) {
    py::object numpy = module_global("np"_id);
    const bool first = truthy(self.attr("is_first"_id));
    py::list new_names;
    args::refuse_frame_or_path(X_in, {"Sarneth.transform"});
    args::require_counted_shape(X_in, {"Sarneth.transform"});
    // The text columns are found by fit unless the constructor was given them.
    if (truthy(self.attr("activate_flag"_id)) && self.attr("text_columns"_id).is_none()) args::not_fitted("Sarneth");
    if (!truthy(self.attr("activate_flag"_id)) || py::len(self.attr("text_columns"_id)) == 0)
        return py::reinterpret_borrow<py::object>(X_in);
    args::refuse_list(X_in, {"Sarneth.transform"});
    // From here on X is the cleaned array: the caller's, or a copy of a read-only one.
    py::object X = clean_in_place(self, X_in, self.attr("text_columns"_id));

    py::object data = py::reinterpret_borrow<py::object>(X);
    py::object width = X.attr("shape"_id)[py::int_(1)];
    py::slice from_width(width, py::none(), py::none());
    for (py::handle generator : self.attr("transformer_objs"_id)) {
        py::object out = generator.attr("transform"_id)(X);
        data = numpy.attr("hstack"_id)(py::make_tuple(data, out[all_rows_of(from_width)]));
        if (first) new_names.attr("extend"_id)(generator.attr("column_headers_list"_id)[from_width]);
    }
    // Everything that can fail runs before the state changes: a failed call
    // leaves the object as it found it.
    py::object to_delete = self.attr("columns_to_be_deleted"_id);
    const bool deleting = py::len(to_delete) != 0;
    py::list headers;
    if (first) {
        headers = builtin("list")(self.attr("column_headers_list"_id));
        headers.attr("extend"_id)(new_names);
        if (deleting) delete_headers(headers, to_delete);
    }
    if (deleting) data = numpy.attr("delete"_id)(data, numpy.attr("s_"_id)[to_delete], py::arg("axis") = 1);
    if (first) {
        self.attr("is_first"_id) = py::bool_(false);
        self.attr("columns_added_flag"_id) = py::bool_(true);
        self.attr("column_headers_list"_id) = headers;
    }
    return data;
}

}  // namespace

void def_sarneth(py::module_ &m) {
    ClassBuilder c(m, "Sarneth", py::make_tuple(module_global("BaseEstimator"_id), module_global("TransformerMixin"_id)));
    c.doc(shared_doc(R"(
    This class is the point of entry from kestrix_core. Its output is transforming the text columns.

    Parameters
    ----------
    text_processing_options : dict
        The feature generator and its options, e.g. ``{"word2vec": {"output_dim": 3}}``.
    column_headers_list : list of str, default=[]
        The names of the columns of ``X``; the generated columns' names are added at
        ``transform``.
    drop_columns : bool, default=False
        Whether the text columns are deleted from the output.
    min_num_words : int, default=3
        The number of words from which a text column counts as sentences.
    columns_to_be_deleted : list of int, default=[]
        Further columns to delete from the output.
    text_columns : list of int, default=None
        The text columns; None detects them at ``fit``.
    activate_flag : bool, default=True
        When false, ``transform`` returns ``X`` unchanged.

    Attributes
    ----------
    text_columns : ndarray or list of int
        The text columns, detected at ``fit`` when not given.
    transformer_objs : list
        The fitted feature generators.
    columns_added_flag : bool
        Whether the last ``transform`` added columns.

    Notes
    -----
    %(no_feature_names_out)s.
    )"));
    c.method("__init__",
             {"self", "text_processing_options", "column_headers_list"_p = py::list(), "drop_columns"_p = false,
              "min_num_words"_p = 3, "columns_to_be_deleted"_p = py::list(), "text_columns"_p = py::none(),
              "activate_flag"_p = true},
             sarneth_init);
    c.method("replace_special_chars", {"self", "X"}, [](py::handle, py::handle X) { return clean_block(X); })
        .doc("A new array of the shape of ``X`` with the text of every cell cleaned.");
    c.method("fit", {"self", "X", "y"_p = py::none()},
             keeping_state([](py::handle self, py::handle X, py::handle) { return sarneth_fit(self, X); }))
        .doc(R"(Detect the text columns (unless given) and fit a feature generator on them.

Cleans the text columns of ``X`` in place (a read-only ``X``, as pandas' copy-on-write
hands out, is left as it is and a copy of it is cleaned); ``y`` is ignored. Returns self.)");
    c.method("transform", {"self", "X", "y"_p = py::none()},
             [](py::handle self, py::handle X, py::handle) { return sarneth_transform(self, X); })
        .doc(R"(The columns of ``X`` (less the deleted ones) followed by the generated text features.

Returns ``X`` itself when switched off, when there are no text columns, or when no
column is added or deleted (the cleaned copy of a read-only ``X``); ``y`` is ignored.)");
    c.finish();
}

}  // namespace kx::lunvek
