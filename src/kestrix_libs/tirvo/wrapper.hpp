// What the operator wrappers of kestrix_libs.tirvo share: schema literals in
// their key order, the schema forms and skeleton, the imports every wrapper
// makes at load, the lookup of the wrapped class at each construction and
// the forwarding bodies. The bodies are in wrapper.cpp, compiled once into the
// core library (kx_core), whose parts a module's link keeps only where it
// calls them.
#pragma once

#include "kx/core.hpp"
#include "kx/imports.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace kx::tirvo {

// One key of a schema mapping with its value.
struct Entry {
    const char *key;
    py::object value;
    Entry(const char *k, py::object v) : key(k), value(std::move(v)) {}
    Entry(const char *k, const char *text) : key(k), value(py::str(text)) {}
    Entry(const char *k, bool b) : key(k), value(py::bool_(b)) {}
    Entry(const char *k, int i) : key(k), value(py::int_(i)) {}
};

// A new dict with the entries in the order given.
py::dict dict(std::initializer_list<Entry> entries);

py::list list(std::initializer_list<py::object> items);

py::list strings(std::initializer_list<const char *> items);

// Schema forms; every call makes new mappings.
py::dict anything();
py::dict vector();
py::dict matrix();
py::dict vector_or_matrix();
py::dict null_choice();
// The word-embedding operator's output_dim, also reachable through the
// text entry point's options: one PCA component per feature column, at most
// the 50 dimensions of the word vectors.
py::dict output_dim_schema();

inline constexpr const char *kConstructorArguments =
    "This first object lists all constructor arguments with their types, but omits constraints for conditional "
    "hyperparameters.";
// The operator text of the word-embedding operator, also that of the text entry point.
inline constexpr const char *kText =
    "Converts text columns to numeric features using a combination of word2vec and SVD.";
inline constexpr const char *kFeatures = "Features; the outer array is over samples.";

py::dict hyperparams_schema(py::object description, py::list required, py::list relevant, py::dict properties);

py::dict input_schema(py::list required, py::dict properties);

py::dict output_matrix();

py::dict output_vector_or_matrix();

// Build the schema and bind it on the module under its name at once.
void bind_schema(py::module_ &m, const char *name, py::dict schema);

// The operator description: the four module-level mappings looked up by name.
py::dict combined_schemas(py::module_ &m, const std::string &sentence, int line_feeds, const char *doc_module,
                          const char *import_from);

// import tirvo.docstrings, tirvo.operators (tirvo.datasets.data_schemas first where asked).
void import_tirvo(py::module_ &m, bool data_schemas = false);

// import <dotted>, bound as `kestrix_libs`.
void import_wrapped_module(py::module_ &m, const char *dotted);

// from ._zundral import <names>
void import_pieces(py::module_ &m, const std::vector<const char *> &names);

// make_operator(impl, _combined_schemas), bound under `name`, then set_docstrings.
void publish(py::module_ &m, const char *name, py::handle impl);

// The wrapped class as the module global that starts `dotted` reaches it
// now ("kestrix_libs.<path>.<Class>", or a global bound to the class), so a
// class put on the package before construction is the one wrapped.
py::object wrapped_class(const std::string &dotted);

py::object call_with_keywords(py::handle callable, py::handle kwargs);

// A private copy of the keyword mapping, so the caller's mapping stays as it was.
py::dict copy_keywords(py::handle kwargs);

// Set key to a new empty list/dict when absent or None.
void fill_if_none(py::dict &kw, const char *key, py::object fresh);

py::object forward_fit(py::handle self, py::handle X, py::handle y);

py::object forward_transform(py::handle self, py::handle X);

// A keyword the wrapped class gets as a new empty list (or dict) when it is
// absent or None.
struct Fresh {
    const char *key;
    bool dict = false;
};

// __init__(self, **hyperparams): the wrapped class built from the keywords
// (a private copy when some get fresh defaults; kept as _hyperparams first
// when asked).
void def_keyword_init(ClassBuilder &c, std::string wrapped, std::vector<Fresh> fresh = {},
                      bool keep_hyperparams = false);

// What fit does with keywords after X and y: refuses them, accepts and drops
// them, or hands them on to the wrapped fit.
enum class FitKeywords { refused, dropped, forwarded };

// fit(self, X, y=None[, **fit_params]) calling the wrapped fit.
void def_fit(ClassBuilder &c, FitKeywords keywords = FitKeywords::refused);

// Column names and dtypes handed in with set_meta_data and narrowed to the
// kept columns by transform (the two feature-selector wrappers).
namespace meta {

inline constexpr const char *kKeys[] = {"column_names", "column_dtypes"};

std::string given_attr(const char *key);
std::string narrowed_attr(const char *key);

void set_meta_data(py::handle self, py::handle meta_data_dict);

py::dict get_transform_meta_output(py::handle self);

// Narrow one stored list. The source is the list as set_meta_data stored it,
// not the result of an earlier narrowing: narrowing a narrowed list again
// picks wrong entries (negative positions, positions past the kept count).
// A list that the caller put there directly is taken as it is.
void narrow(py::handle self, const char *key, py::handle keep);

// The meta-data step of transform: errors of the Exception family end it
// where they occur and are logged; the stored lists then stay as they are.
void narrow_stored(py::handle self);

py::object transform(py::handle self, py::handle X);

// set_meta_data and get_transform_meta_output on a wrapper class.
void define(ClassBuilder &c);

}  // namespace meta

// transform(self, X) calling the wrapped transform; with `narrowed`, the
// stored column names and dtypes follow the kept columns, and the class gets
// set_meta_data and get_transform_meta_output.
void def_transform(ClassBuilder &c, bool narrowed = false);

// The implementation class `name` of a wrapper over the class at `wrapped`
// (see wrapped_class): keyword constructor, forwarding fit and transform.
void def_keyword_impl(py::module_ &m, const char *name, std::string wrapped,
                      FitKeywords keywords = FitKeywords::refused, bool narrowed = false,
                      std::vector<Fresh> fresh = {});

// The forms of the data schemas: X as a vector or matrix, or a matrix only;
// the target unconstrained, or a required array; the output in X's form,
// or a matrix.
enum class Data { vector_or_matrix, matrix, matrix_and_target, vector_or_matrix_to_matrix };

// The input and output schemas, bound in their order.
void bind_data_schemas(py::module_ &m, Data data);

// What a wrapper module publishes.
struct Operator {
    const char *name;                  // the operator; its implementation class is _<name>Impl
    const char *wrapped_module;        // bound as `kestrix_libs`; the description's import_from
    std::vector<const char *> pieces;  // imported from _zundral, when there are any
    Data data;
    const char *sentence;  // of the operator description
    int line_feeds;
    const char *doc_page;                      // the documentation page, when not the module's own name
    void (*imports)(py::module_ &) = nullptr;  // the module's own imports before the pieces, when set

    Operator(const char *name, const char *wrapped_module, std::vector<const char *> pieces, Data data,
             const char *sentence, int line_feeds = 2, const char *doc_page = nullptr)
        : name(name),
          wrapped_module(wrapped_module),
          pieces(std::move(pieces)),
          data(data),
          sentence(sentence),
          line_feeds(line_feeds),
          doc_page(doc_page) {}

    // For a module that imports more, or otherwise, than tirvo and the wrapped module.
    Operator imported_by(void (*own_imports)(py::module_ &)) && {
        imports = own_imports;
        return std::move(*this);
    }
};

// A wrapper module's body: its imports, then the implementation class, the
// schemas in their order, and the operator made from them.
void define_operator(py::module_ &m, void (*def_impl)(py::module_ &), py::dict (*hyperparams)(py::module_ &),
                     const Operator &op);

// The two feature-selector wrappers: their shared pieces and the
// hyperparameters schema, those pieces followed by `eval_algo` when given.
inline const std::vector<const char *> kSelectorPieces = {
    "_hparam_fs_cols_ids_must_keep", "_hparams_fs_additional_col_count_to_keep", "_hparams_fs_ptype"};

py::dict selector_hyperparams(py::module_ &m, py::object eval_algo = py::object());

// The texts of the datatypes and feat_constraints pieces of a two-argument
// wrapper, for its first and its second argument.
struct ArgumentTexts {
    const char *datatypes1, *constraints1, *datatypes2, *constraints2;
};

// name, datatypes1, feat_constraints1, datatypes2, feat_constraints2, tgraph
// and apply_all of a two-argument wrapper, from one call of each piece.
void two_argument_properties(py::module_ &m, py::dict &properties, const ArgumentTexts &texts);

}  // namespace kx::tirvo

// The entry point of wrapper module `name`: its def_impl and hyperparams (in
// kx::tirvo::<name>) and the Operator expression that follows, read inside
// kx::tirvo.
#define KX_TIRVO_OPERATOR(name, ...)                                        \
    KX_MODULE(name, m) {                                                    \
        using namespace ::kx::tirvo;                                        \
        define_operator(m, name::def_impl, name::hyperparams, __VA_ARGS__); \
    }
