// The bodies of wrapper.hpp, compiled once in the core library rather than in
// each wrapper module that includes the header.
#include "wrapper.hpp"

namespace kx::tirvo {

// Keys are inserted in argument order. A repeated key keeps its first position but takes the later
// value.
py::dict dict(std::initializer_list<Entry> entries) {
    py::dict d;
    for (const Entry &e : entries) d[e.key] = e.value;
    return d;
}

py::list list(std::initializer_list<py::object> items) {
    py::list l;
    for (const py::object &o : items) l.append(o);
    return l;
}

py::list strings(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(py::str(s));
    return l;
}

py::dict anything() {
    return dict({{"tirvoType", "Any"}});
}

py::dict vector() {
    return dict({{"type", "array"}, {"items", anything()}});
}

py::dict matrix() {
    return dict({{"type", "array"}, {"items", dict({{"type", "array"}, {"items", anything()}})}});
}

py::dict vector_or_matrix() {
    return dict({{"anyOf", list({vector(), matrix()})}});
}

py::dict null_choice() {
    return dict({{"enum", list({py::none()})}});
}

// An integer from 1 to 50, with a default of 30.
py::dict output_dim_schema() {
    return dict({{"description", "Number of numeric features generated per text column."},
                 {"type", "integer"},
                 {"minimum", 1},
                 {"maximum", 50},
                 {"default", 30}});
}

// The `allOf` list holds a single object. With `additionalProperties` false, a key that is not in
// `properties` fails validation.
py::dict hyperparams_schema(py::object description, py::list required, py::list relevant, py::dict properties) {
    return dict({{"allOf", list({dict({{"description", std::move(description)},
                                       {"type", "object"},
                                       {"additionalProperties", false},
                                       {"required", std::move(required)},
                                       {"relevantToOptimizer", std::move(relevant)},
                                       {"properties", std::move(properties)}})})}});
}

py::dict input_schema(py::list required, py::dict properties) {
    return dict({{"type", "object"},
                 {"required", std::move(required)},
                 {"additionalProperties", false},
                 {"properties", std::move(properties)}});
}

py::dict output_matrix() {
    return dict(
        {{"description", kFeatures}, {"type", "array"}, {"items", dict({{"type", "array"}, {"items", anything()}})}});
}

py::dict output_vector_or_matrix() {
    return dict({{"description", kFeatures}, {"anyOf", list({vector(), matrix()})}});
}

void bind_schema(py::module_ &m, const char *name, py::dict schema) {
    m.attr(name) = std::move(schema);
}

// The description is the fixed lead, then the sentence, then `line_feeds` newlines (two by
// default, which leaves one blank line), then the link target. The four `properties` entries are
// read from module attributes, so all four schemas must already be bound when this runs.
py::dict combined_schemas(py::module_ &m, const std::string &sentence, int line_feeds, const char *doc_module,
                          const char *import_from) {
    std::string description = "Operator from `kestrix_libs`_. " + sentence + std::string(line_feeds, '\n') +
                              ".. _`kestrix_libs`: https://pypi.org/project/kestrix_libs";
    std::string url =
        std::string("https://tirvo.readthedocs.io/en/latest/modules/tirvo.lib.kestrix_libs.") + doc_module + ".html";
    return dict({{"$schema", "http://json-schema.org/draft-04/schema#"},
                 {"description", py::str(description)},
                 {"documentation_url", py::str(url)},
                 {"import_from", import_from},
                 {"type", "object"},
                 {"tags", dict({{"pre", py::list()}, {"op", strings({"transformer"})}, {"post", py::list()}})},
                 {"properties", dict({{"hyperparams", m.attr("_hyperparams_schema"_id)},
                                      {"input_fit", m.attr("_input_fit_schema"_id)},
                                      {"input_transform", m.attr("_input_transform_schema"_id)},
                                      {"output_transform", m.attr("_output_transform_schema"_id)}})}});
}

// When asked, the data-schemas module is imported before docstrings and operators.
void import_tirvo(py::module_ &m, bool data_schemas) {
    if (data_schemas) kx::imports(m, "import tirvo.datasets.data_schemas");
    kx::imports(m, "import tirvo.docstrings", "import tirvo.operators");
}

void import_wrapped_module(py::module_ &m, const char *dotted) {
    kx::imports(m, std::string("import ") + dotted);
}

// Builds one statement, for example `from ._zundral import a, b, c`, with no separator after the
// last name. The caller must pass a non-empty list; `define_operator` only calls this when the
// operator has pieces.
void import_pieces(py::module_ &m, const std::vector<const char *> &names) {
    std::string statement = "from ._zundral import ";
    for (const char *n : names) statement += std::string(n) + (n == names.back() ? "" : ", ");
    kx::imports(m, statement);
}

// `_combined_schemas` must already be bound. The docstrings are set on the operator object after
// it is bound under `name`.
void publish(py::module_ &m, const char *name, py::handle impl) {
    py::object tirvo = m.attr("tirvo"_id);
    py::object op = tirvo.attr("operators"_id).attr("make_operator"_id)(impl, m.attr("_combined_schemas"_id));
    m.attr(name) = op;
    tirvo.attr("docstrings"_id).attr("set_docstrings"_id)(op);
}

// The first segment comes from the module globals and each later segment is an attribute lookup.
// For example, `kestrix_libs.transformers.exportable.Oxtarn` resolves `kestrix_libs`, then
// `.transformers`, then `.exportable`, then `.Oxtarn`, where the last segment runs to the end of
// the string. A name with no dot returns the global itself.
py::object wrapped_class(const std::string &dotted) {
    size_t dot = dotted.find('.');
    py::object o = module_global(dotted.substr(0, dot).c_str());
    while (dot != std::string::npos) {
        size_t start = dot + 1;
        dot = dotted.find('.', start);
        o = o.attr(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str());
    }
    return o;
}

// Calls the callable with an empty positional tuple, so every argument must be a keyword.
py::object call_with_keywords(py::handle callable, py::handle kwargs) {
    return steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// `PyDict_Copy` makes a shallow copy: the new dict shares its values, but keys added later land
// only in the copy.
py::dict copy_keywords(py::handle kwargs) {
    return py::reinterpret_steal<py::dict>(steal(PyDict_Copy(kwargs.ptr())).release());
}

// `PyDict_GetItemString` returns a borrowed pointer or null. Only a missing key or None is
// replaced, so an empty list or 0 that the caller passed stays as given.
void fill_if_none(py::dict &kw, const char *key, py::object fresh) {
    PyObject *v = PyDict_GetItemString(kw.ptr(), key);
    if (!v || v == Py_None) kw[key] = std::move(fresh);
}

// The wrapped fit's return value is dropped. The wrapper returns itself so that calls can be
// chained.
py::object forward_fit(py::handle self, py::handle X, py::handle y) {
    self.attr("_wrapped_model"_id).attr("fit"_id)(X, y);
    return py::reinterpret_borrow<py::object>(self);
}

py::object forward_transform(py::handle self, py::handle X) {
    return self.attr("_wrapped_model"_id).attr("transform"_id)(X);
}

// The lambda captures by value, so `wrapped` and `fresh` outlive this call. The empty defaults are
// built inside each `__init__` call, so two instances never share one list or dict. `_hyperparams`
// holds the filled keywords and is set before the wrapped class is constructed, so it exists even
// when construction raises.
void def_keyword_init(ClassBuilder &c, std::string wrapped, std::vector<Fresh> fresh,
                      bool keep_hyperparams) {
    c.method("__init__", {"self", "**hyperparams"},
             [wrapped, fresh, keep_hyperparams](py::handle self, py::dict hyperparams) {
                 py::dict kw = hyperparams;
                 if (!fresh.empty()) {
                     kw = copy_keywords(hyperparams);
                     for (const Fresh &f : fresh)
                         fill_if_none(kw, f.key, f.dict ? py::object(py::dict()) : py::object(py::list()));
                 }
                 if (keep_hyperparams) self.attr("_hyperparams"_id) = kw;
                 self.attr("_wrapped_model"_id) = call_with_keywords(wrapped_class(wrapped), kw);
             });
}

// `refused` registers a signature with no `**fit_params`. `dropped` accepts the extra keywords and
// ignores them. `forwarded` passes them to the wrapped fit.
void def_fit(ClassBuilder &c, FitKeywords keywords) {
    if (keywords == FitKeywords::refused) {
        c.method("fit", {"self", "X", "y"_p = py::none()},
                 [](py::handle self, py::handle X, py::handle y) { return forward_fit(self, X, y); });
        return;
    }
    bool forward = keywords == FitKeywords::forwarded;
    c.method("fit", {"self", "X", "y"_p = py::none(), "**fit_params"},
             [forward](py::handle self, py::handle X, py::handle y, py::dict fit_params) {
                 if (!forward) return forward_fit(self, X, y);
                 py::object fit = self.attr("_wrapped_model"_id).attr("fit"_id);
                 // The wrapped fit is called with X and y as positional arguments and `fit_params`
                 // as keywords. Its result is dropped and self is returned, as in `forward_fit`.
                 steal(PyObject_Call(fit.ptr(), py::make_tuple(X, y).ptr(), fit_params.ptr()));
                 return py::reinterpret_borrow<py::object>(self);
             });
}

}  // namespace kx::tirvo

namespace kx::tirvo::meta {

// For example, `column_names` becomes `_given_column_names`.
std::string given_attr(const char *key) {
    return std::string("_given_") + key;
}

std::string narrowed_attr(const char *key) {
    return std::string("_narrowed_") + key;
}

// Only the keys in `kKeys` that the mapping contains are copied, and any other key is ignored.
// Each value is stored both publicly and under its `_given_` name, so `narrow` can later tell
// whether the public value is still the one handed in.
void set_meta_data(py::handle self, py::handle meta_data_dict) {
    for (const char *key : kKeys) {
        py::str k(key);
        if (!contains(meta_data_dict.attr("keys"_id)(), k)) continue;
        py::object value = meta_data_dict[k];
        self.attr(key) = value;
        self.attr(given_attr(key).c_str()) = value;
    }
}

// Only the keys whose attribute exists are returned, so before `set_meta_data` the result is an
// empty dict.
py::dict get_transform_meta_output(py::handle self) {
    py::dict out;
    for (const char *key : kKeys)
        if (py::hasattr(self, key)) out[key] = self.attr(key);
    return out;
}

// Example: given `[a,b,c,d]` and keep `[0,2]`, the result is `[a,c]`. On a second transform,
// `current` is that narrowed list, so the source goes back to the given list and the result is
// `[a,c]` again. A list with neither identity, or one stored without a given copy, is narrowed as
// it is and then recorded as the new given list.
void narrow(py::handle self, const char *key, py::handle keep) {
    py::object current = self.attr(key);
    std::string given = given_attr(key), narrowed = narrowed_attr(key);
    py::object source = current;
    if (py::hasattr(self, given.c_str())) {
        py::object g = self.attr(given.c_str());
        bool ours = current.is(g) || (py::hasattr(self, narrowed.c_str()) && current.is(self.attr(narrowed.c_str())));
        if (ours) source = g;
    }
    py::list out;
    for (py::handle i : keep) out.append(source[i]);
    self.attr(key) = out;
    self.attr(narrowed.c_str()) = out;
    if (source.is(current)) self.attr(given.c_str()) = current;
}

// `cols_to_keep_final_` is read lazily, only once some key is stored, so an instance without meta
// data never touches it. If the second key fails, the first stays narrowed. Level 30 is Python's
// WARNING level. `BaseException` subclasses outside `Exception`, such as `KeyboardInterrupt`, are
// rethrown.
void narrow_stored(py::handle self) {
    try {
        py::object keep;
        for (const char *key : kKeys) {
            if (!py::hasattr(self, key)) continue;
            if (!keep) keep = self.attr("_wrapped_model"_id).attr("cols_to_keep_final_"_id);
            narrow(self, key, keep);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        Logger log;
        if (log.enabled(30))
            log.warning("Column names and dtypes not narrowed to the kept columns; they stay as stored: " +
                        str(e.type().attr("__name__"_id)) + ": " + str(e.value()));
    }
}

// The wrapped transform runs first because it is the step that yields `cols_to_keep_final_`. If it
// raises, nothing is narrowed.
py::object transform(py::handle self, py::handle X) {
    py::object result = forward_transform(self, X);
    narrow_stored(self);
    return result;
}

void define(ClassBuilder &c) {
    c.method("set_meta_data", {"self", "meta_data_dict"},
             [](py::handle self, py::handle d) { set_meta_data(self, d); });
    c.method("get_transform_meta_output", {"self"}, [](py::handle self) { return get_transform_meta_output(self); });
}

}  // namespace kx::tirvo::meta

namespace kx::tirvo {

// With narrowing off, the class gets only a forwarding transform and no meta-data methods.
void def_transform(ClassBuilder &c, bool narrowed) {
    if (!narrowed) {
        c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return forward_transform(self, X); });
        return;
    }
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return meta::transform(self, X); });
    meta::define(c);
}

// The constructor is defined with `keep_hyperparams` false, so these classes have no
// `_hyperparams` attribute.
void def_keyword_impl(py::module_ &m, const char *name, std::string wrapped,
                      FitKeywords keywords, bool narrowed,
                      std::vector<Fresh> fresh) {
    ClassBuilder c(m, name);
    c.without_metadata_routing();  // an operator implementation: its methods are the operator's
    def_keyword_init(c, std::move(wrapped), std::move(fresh));
    def_fit(c, keywords);
    def_transform(c, narrowed);
    c.finish();
}

// Each `x()` call builds a new mapping, so the fit and transform schemas share no object. For
// example, `vector_or_matrix_to_matrix` gives X either form, leaves y unconstrained and not
// required, and makes the output a matrix.
void bind_data_schemas(py::module_ &m, Data data) {
    bool either = data == Data::vector_or_matrix || data == Data::vector_or_matrix_to_matrix;
    bool target_required = data == Data::matrix_and_target;
    auto x = [either] { return either ? vector_or_matrix() : matrix(); };
    py::dict target = target_required
                          ? dict({{"type", "array"}, {"items", anything()}, {"description", "Target values."}})
                          : anything();
    py::list required = target_required ? strings({"X", "y"}) : strings({"X"});
    bind_schema(m, "_input_fit_schema", input_schema(required, dict({{"X", x()}, {"y", target}})));
    bind_schema(m, "_input_transform_schema", input_schema(strings({"X"}), dict({{"X", x()}})));
    bind_schema(m, "_output_transform_schema",
                data == Data::vector_or_matrix ? output_vector_or_matrix() : output_matrix());
}

// The order matters. Imports, including the pieces, come before `hyperparams`, which reads them.
// All four schemas must be bound before `combined_schemas` looks them up. Publishing comes last.
// The implementation class is found as `_<name>Impl`, for example `_OxtarnImpl` for `Oxtarn`, so
// the name passed in `def_impl` must follow that form.
void define_operator(py::module_ &m, void (*def_impl)(py::module_ &), py::dict (*hyperparams)(py::module_ &),
                     const Operator &op) {
    if (op.imports) {
        op.imports(m);
    } else {
        import_tirvo(m);
        import_wrapped_module(m, op.wrapped_module);
    }
    if (!op.pieces.empty()) import_pieces(m, op.pieces);
    def_impl(m);
    bind_schema(m, "_hyperparams_schema", hyperparams(m));
    bind_data_schemas(m, op.data);
    std::string module_name = py::str(m.attr("__name__"_id));
    // The default page is the last dotted segment of the module name, for example `oxtarn` from
    // `a.b.oxtarn`. A name without a dot gives `rfind` npos, which plus one is 0, so the whole
    // name is used.
    std::string page = op.doc_page ? op.doc_page : module_name.substr(module_name.rfind('.') + 1);
    bind_schema(m, "_combined_schemas",
                combined_schemas(m, op.sentence, op.line_feeds, page.c_str(), op.wrapped_module));
    publish(m, op.name, m.attr(("_" + std::string(op.name) + "Impl").c_str()));
}

// `if (eval_algo)` tests for a non-null object, not Python truthiness. The default empty object
// leaves three required names, while even a None passed in would add `eval_algo`.
py::dict selector_hyperparams(py::module_ &m, py::object eval_algo) {
    py::list required = strings({"cols_ids_must_keep", "additional_col_count_to_keep", "ptype"});
    py::dict properties = dict({{"cols_ids_must_keep", m.attr("_hparam_fs_cols_ids_must_keep"_id)},
                                {"additional_col_count_to_keep", m.attr("_hparams_fs_additional_col_count_to_keep"_id)},
                                {"ptype", m.attr("_hparams_fs_ptype"_id)}});
    if (eval_algo) {
        required.append(py::str("eval_algo"));
        properties["eval_algo"] = eval_algo;
    }
    return hyperparams_schema(py::str(kConstructorArguments), required, py::list(), properties);
}

// Each datatypes and constraints piece is called twice, once per argument, so the first and second
// argument get separate dicts with their own descriptions. `name`, `tgraph` and `apply_all` are
// bound as the pieces themselves.
void two_argument_properties(py::module_ &m, py::dict &properties, const ArgumentTexts &texts) {
    auto described = [&m](const char *piece, const char *text) { return m.attr(piece)(py::arg("description") = text); };
    properties["name"] = m.attr("_hparams_transformer_name"_id);
    properties["datatypes1"] = described("_hparams_datatypes", texts.datatypes1);
    properties["feat_constraints1"] = described("_hparams_feat_constraints", texts.constraints1);
    properties["datatypes2"] = described("_hparams_datatypes", texts.datatypes2);
    properties["feat_constraints2"] = described("_hparams_feat_constraints", texts.constraints2);
    properties["tgraph"] = m.attr("_hparams_tgraph"_id);
    properties["apply_all"] = m.attr("_hparams_apply_all"_id);
}

}  // namespace kx::tirvo
