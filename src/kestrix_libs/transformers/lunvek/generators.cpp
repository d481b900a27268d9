// SmallDataSarneth, the base of the text feature generators, and Hulvesh,
// which embeds each text column with its own word2vec model and projects the
// mean word vectors of its cells onto principal components.
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/docs.hpp"
#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/hash.hpp"
#include "kx/objects.hpp"
#include "kx/numpy.hpp"
#include "kx/sklearn_config.hpp"
#include "lunvek.hpp"

namespace kx::lunvek {

namespace {

py::slice rows(Py_ssize_t start, Py_ssize_t end) {
    return py::slice(py::int_(start), py::int_(end), py::none());
}

py::object format(const char *pattern, const py::tuple &args) {
    return py::str(pattern).attr("format"_id)(*args);
}

// --- SmallDataSarneth --------------------------------------------------------------

void base_init(py::handle self, py::handle transformer_name) {
    self.attr("drop_columns"_id) = py::bool_(false);
    self.attr("transformer_name"_id) = transformer_name;
    self.attr("additional_columns"_id) = py::dict();
    self.attr("first_time"_id) = py::bool_(true);
    self.attr("columns_added_flag"_id) = py::bool_(false);
}

void set_text_columns(py::handle self, py::handle value) {
    self.attr("_text_columns"_id) = value;
    if (!value.is_none() && py::len(value) != 0) self.attr("columns_added_flag"_id) = py::bool_(true);
}

py::list numbers(Py_ssize_t from, Py_ssize_t to) {
    py::list out;
    for (Py_ssize_t x = from; x < to; ++x) out.append(py::int_(x));
    return out;
}

std::string transform_call(py::handle self) {
    return str(py::type::handle_of(self).attr("__name__"_id)) + ".transform";
}

py::object base_transform(py::handle self, py::handle X) {
    py::object numpy = module_global("np"_id);
    py::list prev = self.attr("column_headers_list"_id).attr("copy"_id)();
    py::object text_columns = self.attr("text_columns"_id);
    if (prev.empty())
        for (Py_ssize_t i = 0, t = static_cast<Py_ssize_t>(py::len(text_columns)); i < t; ++i) prev.append(py::str(""));
    const bool first_time = truthy(self.attr("first_time"_id));
    py::list new_names;
    py::object new_data = py::reinterpret_borrow<py::object>(X);
    const bool drop = truthy(self.attr("drop_columns"_id));
    py::object name = self.attr("transformer_name"_id);
    py::object additional = self.attr("additional_columns"_id);
    Py_ssize_t index = 0;
    for (py::handle col : text_columns) {
        Py_ssize_t last_col = new_data.attr("shape"_id)[py::int_(1)].cast<Py_ssize_t>();
        py::object feature = self.attr("generate_feature"_id)(py::int_(index), column_of(X, col));
        py::object col_index = compare(col, py::int_(prev.size()), Py_LT) ? py::reinterpret_borrow<py::object>(col)
                                                                          : py::object(py::int_(index));
        py::object header = prev[col_index];
        new_data = numpy.attr("hstack"_id)(py::make_tuple(new_data, feature));
        Py_ssize_t width = new_data.attr("shape"_id)[py::int_(1)].cast<Py_ssize_t>();
        Py_ssize_t shift = drop ? static_cast<Py_ssize_t>(py::len(text_columns))
                                : args::shape_entry(X, 1, {transform_call(self).c_str()});
        py::list nums = numbers(last_col - shift, width - shift);
        additional[format("{}_{}_{}({})", py::make_tuple("NewTextFeature", col, name, header))] = nums;
        if (first_time)
            for (py::handle x : nums)
                new_names.append(format("{}_{}_{}({})_{}", py::make_tuple("NewTextFeature", x, name, header, x)));
        ++index;
    }
    if (first_time) {
        self.attr("column_headers_list"_id) = steal(PyNumber_Add(prev.ptr(), new_names.ptr()));
        self.attr("first_time"_id) = py::bool_(false);
    }
    if (drop) {
        py::object s_ = numpy.attr("s_"_id);
        new_data = numpy.attr("delete"_id)(new_data, s_[text_columns], py::arg("axis") = 1);
    }
    return new_data;
}

// --- the mean word vector kernel --------------------------------------------------

// Words to their rows in the vector table. The vocabulary comes from the
// texts the model was trained on, so words are hashed with the process's
// keyed text hash (kx/hash.hpp): words chosen to collide under a fixed hash
// are spread. A word whose whole hash another word has goes to an ordered
// map, as do all of them once every round of the draw overran.
class WordIndex {
 public:
    // The first row given for a word is kept, as a map's emplace keeps it.
    void add(std::string_view w, Py_ssize_t row) {
        if (!ordered_) {
            bool added;
            const int32_t id = ids_.insert<hash::MatchPlain>(bits(w), added);
            if (added) {
                entries_.emplace_back(w, row);
                return;
            }
            if (id >= 0 && entries_[static_cast<size_t>(id)].first == w) return;
            if (id < 0) {
                ordered_ = true;
                for (const auto &[word, r] : entries_) others_.emplace(word, r);
                entries_.clear();
            }
        }
        others_.emplace(w, row);
    }
    const Py_ssize_t *find(std::string_view w) const {
        if (!ordered_) {
            const int32_t id = ids_.lookup().find<hash::MatchPlain>(bits(w));
            if (id >= 0 && entries_[static_cast<size_t>(id)].first == w) return &entries_[static_cast<size_t>(id)].second;
            if (others_.empty()) return nullptr;
        }
        const auto it = others_.find(w);
        return it == others_.end() ? nullptr : &it->second;
    }

 private:
    static uint64_t bits(std::string_view w) { return hash::bytes(w.data(), w.size(), 0); }
    hash::Buckets<uint64_t> ids_;
    std::vector<std::pair<std::string_view, Py_ssize_t>> entries_;  // by id
    std::map<std::string_view, Py_ssize_t, std::less<>> others_;
    bool ordered_ = false;
};

// A trained model's vocabulary and vector table, when the lookup `word in
// wv` / `wv[word]` is the plain keyed-vectors one and every key is a str.
struct Vocabulary {
    std::vector<std::string> keys;
    WordIndex index;
    py::array table;  // kept alive while read
    const char *data = nullptr;
    Py_ssize_t row_stride = 0, col_stride = 0;
    bool single = false;

    template <class T>
    void add_row(double *acc, Py_ssize_t row) const {
        // Loads through np::load: a table built over a byte buffer may be unaligned.
        const char *p = data + row * row_stride;
        if (col_stride == static_cast<Py_ssize_t>(sizeof(T))) {
            for (int k = 0; k < embedding_size; ++k) acc[k] += static_cast<double>(np::load<T>(p + k * sizeof(T)));
        } else {
            for (int k = 0; k < embedding_size; ++k) acc[k] += static_cast<double>(np::load<T>(p + k * col_stride));
        }
    }
    void add(double *acc, Py_ssize_t row) const {
        if (single)
            add_row<float>(acc, row);
        else
            add_row<double>(acc, row);
    }
};
std::optional<Vocabulary> vocabulary_of(py::handle model) {
    py::object wv = model.attr("wv"_id);
    py::object plain = module_global("gensim"_id).attr("models"_id).attr("keyedvectors"_id).attr("KeyedVectors"_id);
    if (!py::type::handle_of(wv).is(plain)) return std::nullopt;
    py::object key_to_index = wv.attr("key_to_index"_id);
    py::object vectors = wv.attr("vectors"_id);
    if (!PyDict_CheckExact(key_to_index.ptr())) return std::nullopt;
    auto gated = np::gate<np::Floats>(vectors, 2);
    if (!gated || gated->shape(1) != embedding_size) return std::nullopt;
    py::array table = *gated;
    Vocabulary v;
    v.table = table;
    v.data = static_cast<const char *>(table.data());
    v.row_stride = table.strides(0);
    v.col_stride = table.strides(1);
    v.single = np::elem(table) == np::Elem::f4;
    const Py_ssize_t rows = table.shape(0);
    v.keys.reserve(py::len(key_to_index));
    std::vector<Py_ssize_t> slots;
    for (auto item : py::reinterpret_borrow<py::dict>(key_to_index)) {
        PyObject *key = item.first.ptr(), *val = item.second.ptr();
        if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(val)) return std::nullopt;
        int overflow = 0;
        long long slot = PyLong_AsLongLongAndOverflow(val, &overflow);
        if (overflow) return std::nullopt;
        // A key whose slot is negative is not held; one past the table fails
        // its lookup, which the per-word guard skips.
        if (slot < 0 || slot >= rows) continue;
        Text t(key);
        std::string utf8;
        append_utf8(utf8, t, 0, t.length);
        v.keys.push_back(std::move(utf8));
        slots.push_back(static_cast<Py_ssize_t>(slot));
    }
    for (size_t i = 0; i < v.keys.size(); ++i) v.index.add(v.keys[i], slots[i]);
    return v;
}

double finite(double x) {
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? DBL_MAX : -DBL_MAX;
    return x;
}

// The whitespace of str.split() among the ASCII characters.
constexpr bool ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// Calls word(view) for every word of a cell, split as str.split() does.
template <class F>
void for_each_word(PyObject *cell, std::string &scratch, F &&word) {
    Text t(cell);
    if (PyUnicode_IS_ASCII(cell)) {
        const char *p = static_cast<const char *>(t.data);
        Py_ssize_t i = 0;
        while (i < t.length) {
            while (i < t.length && ascii_space(static_cast<unsigned char>(p[i]))) ++i;
            if (i == t.length) break;
            Py_ssize_t start = i;
            while (i < t.length && !ascii_space(static_cast<unsigned char>(p[i]))) ++i;
            word(std::string_view(p + start, static_cast<size_t>(i - start)));
        }
        return;
    }
    Py_ssize_t i = 0;
    while (i < t.length) {
        while (i < t.length && is_space(t[i])) ++i;
        if (i == t.length) break;
        Py_ssize_t start = i;
        while (i < t.length && !is_space(t[i])) ++i;
        scratch.clear();
        append_utf8(scratch, t, start, i);
        word(std::string_view(scratch));
    }
}

// Mean vector of the held words of one cell, written to `out` with NaN and
// infinities made finite.
void mean_word_vector(const Vocabulary &v, PyObject *cell, std::string &scratch, double *out) {
    double acc[embedding_size] = {0.0};
    long count = 0;
    for_each_word(cell, scratch, [&](std::string_view word) {
        const Py_ssize_t *row = v.index.find(word);
        if (!row) return;
        v.add(acc, *row);
        ++count;
    });
    const double divisor = static_cast<double>(count == 0 ? 1 : count);
    for (int k = 0; k < embedding_size; ++k) out[k] = finite(acc[k] / divisor);
}

// The checks of the buffer made in generate_feature, again after Python code ran.
void recheck(const py::array &w2v) {
    np::checked_buffer(w2v, {w2v.shape(0), embedding_size}, py::str("float64"), "Hulvesh.generate_feature");
}

void write_row(py::array &w2v, Py_ssize_t r, py::handle vector) {
    py::array row = module_global("np"_id).attr("nan_to_num"_id)(vector);
    py::array_t<double, py::array::c_style | py::array::forcecast> values(row);
    if (values.size() != embedding_size) {
        // Not a vector of 50: let numpy's own assignment report it.
        w2v[py::int_(r)] = row;
        return;
    }
    recheck(w2v);
    if (r >= w2v.shape(0)) raise(PyExc_IndexError, "Hulvesh.generate_feature: row out of range of the buffer");
    auto *dst = static_cast<double *>(w2v.mutable_data()) + r * embedding_size;
    std::copy(values.data(), values.data() + embedding_size, dst);
}

// Embedding pass over a column as generic code: per batch, tokenise every
// cell, then embed every token list through the object's own method.
void embed_generic(py::handle self, py::handle model, py::handle column, py::array &w2v, Py_ssize_t n) {
    py::object numpy = module_global("np"_id);
    for (Py_ssize_t start = 0; start < n; start += embed_batch) {
        Py_ssize_t end = std::min(n, start + embed_batch);
        py::list tokens;
        for (py::handle cell : column[rows(start, end)]) tokens.append(cell.attr("split"_id)());
        py::list vectors;
        py::object embed = self.attr("w2v_for_sentence"_id);
        for (py::handle words : tokens) vectors.append(embed(model, words));
        w2v[rows(start, end)] = numpy.attr("nan_to_num"_id)(vectors);
    }
}

// The native pass: cells that are str are embedded without the GIL; any
// other cell goes through split() and the object's method, in row order.
bool embed_native(py::handle self, py::handle model, py::handle column, py::array &w2v, Py_ssize_t n,
                  py::handle own_method) {
    py::object bound = self.attr("w2v_for_sentence"_id);
    if (!bound_method_is(self, "w2v_for_sentence"_id, own_method)) return false;
    // Exactly an ndarray whose buffer holds n cells: a subclass's len() or
    // shape may not be its buffer's.
    auto gated = np::gate<np::Any>(column, 1);
    if (!gated || gated->shape(0) != n) return false;
    py::array arr = *gated;
    if (np::kind(arr) == 'U') arr = arr.attr("astype"_id)(builtin("object"));
    if (np::kind(arr) != 'O') return false;
    auto vocabulary = vocabulary_of(model);
    if (!vocabulary) return false;

    std::vector<py::object> cells;  // strong references while the GIL is released
    std::vector<Py_ssize_t> at;
    const np::View1D<PyObject *> slots(arr);
    for (Py_ssize_t r = 0; r < n; ++r) {
        // Held, and the buffer checked unchanged: split() and the method may run Python code.
        if (arr.shape(0) != n || arr.data() != slots.data())
            raise_value_error("Hulvesh.generate_feature: the column changed while it was read");
        py::object held = slots.object(r);
        PyObject *c = held.ptr();
        if (c && is_plain_str(c)) {
            cells.push_back(py::reinterpret_borrow<py::object>(c));
            at.push_back(r);
        } else {
            py::object words = py::handle(c).attr("split"_id)();
            write_row(w2v, r, bound(model, words));
        }
    }
    recheck(w2v);
    if (w2v.shape(0) != n) raise_value_error("Hulvesh.generate_feature: the buffer changed shape");
    auto *out = static_cast<double *>(w2v.mutable_data());
    {
        // Ctrl-C stops a long column; the cells are held, the output is w2v's own buffer.
        const np::Unmoved written(w2v, "Hulvesh.generate_feature");
        SignalWatch unlocked([&] { written.check(); });
        std::string scratch;
        polled_rows(0, static_cast<py::ssize_t>(cells.size()), [&](py::ssize_t from, py::ssize_t to) {
            for (py::ssize_t i = from; i < to; ++i)
                mean_word_vector(*vocabulary, cells[static_cast<size_t>(i)].ptr(), scratch, out + at[static_cast<size_t>(i)] * embedding_size);
        });
    }
    return true;
}

py::object w2v_for_sentence(py::handle train_w2v, py::handle words) {
    py::object vec = module_global("np"_id).attr("zeros"_id)(embedding_size);
    long count = 0;
    for (py::handle word : words) {
        try {
            py::object wv = train_w2v.attr("wv"_id);
            if (contains(wv, word)) {
                vec = steal(PyNumber_InPlaceAdd(vec.ptr(), py::object(wv[word]).ptr()));
                ++count;
            }
        } catch (py::error_already_set &) {
            // Any failure of one word leaves it out of the mean.
        }
    }
    if (count == 0) count = 1;
    return steal(PyNumber_TrueDivide(vec.ptr(), py::int_(count).ptr()));
}

py::array embed_column(py::handle self, py::handle index, py::handle column, py::handle own_method);

// Named in the messages of output_dim: where Sarneth users set it.
constexpr const char *output_dim_origin = " (through Sarneth: text_processing_options['word2vec']['output_dim'])";

// An output_dim that is no int cannot shape the block (np.zeros would refuse it).
void check_output_dim_type(py::handle output_dim) {
    args::require_int(output_dim, {"Hulvesh.transform", "output_dim"},
                      "an int from 1 to " + std::to_string(embedding_size) + output_dim_origin);
}

// An int above the embedding size is more components than the PCA can give;
// one below 1 would make no feature column at all (0) or fail on the shape.
void check_output_dim_range(py::handle output_dim) {
    if (!PyLong_Check(output_dim.ptr()) || PyBool_Check(output_dim.ptr())) return;
    if (compare(output_dim, py::int_(1), Py_LT))
        raise(PyExc_ValueError, "Hulvesh.fit: output_dim " + args::shown(output_dim) +
                                    " must be at least 1, the number of feature columns made per text column" +
                                    output_dim_origin);
    if (!compare(output_dim, py::int_(embedding_size), Py_GT)) return;
    raise(PyExc_ValueError, "Hulvesh.fit: output_dim " + args::shown(output_dim) + " must be at most " +
                                std::to_string(embedding_size) + ", the size of the word vectors" + output_dim_origin);
}

py::object generate_feature(py::handle self, py::handle index, py::handle column_val, py::handle own_method) {
    check_output_dim_type(self.attr("output_dim"_id));
    py::object numpy = module_global("np"_id);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(column_val));
    py::object reduced = numpy.attr("zeros"_id)(py::make_tuple(n, self.attr("output_dim"_id)));
    py::array w2v = embed_column(self, index, column_val, own_method);
    // Fitted once by fit: applying it never depends on the batches before.
    py::object projection = self.attr("truncated_svd"_id)[index];
    for (Py_ssize_t start = 0; start < n; start += embed_batch) {
        py::slice batch = rows(start, std::min(n, start + embed_batch));
        py::object block = w2v[batch];
        py::object part =
            sklearn_config::with_default_output([&] { return projection.attr("transform"_id)(block); });
        py::object width = part.attr("shape"_id)[py::int_(1)];
        reduced[py::make_tuple(batch, py::slice(py::none(), width, py::none()))] = part;
    }
    return reduced;
}

// Mean word vectors of the cells of one column (rows by 50) under the model
// of position `index`.
py::array embed_column(py::handle self, py::handle index, py::handle column, py::handle own_method) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(column));
    // Written natively row by row: asked of numpy and checked.
    py::array w2v = np::new_buffer(module_global("np"_id).attr("zeros"_id), {n, embedding_size}, py::str("float64"),
                                   "Hulvesh.generate_feature");
    if (n > 0) {
        py::object model = self.attr("w2v_models"_id)[index];
        if (!embed_native(self, model, column, w2v, n, own_method)) embed_generic(self, model, column, w2v, n);
    }
    return w2v;
}

// The projection of position i, fitted once on the fit data (all rows, or
// pca_max_size rows drawn by the object's generator): transform only applies
// it, so a row's features never depend on the batches seen before.
void fit_projection(py::handle self, Py_ssize_t i, py::handle column, py::handle own_method) {
    py::object output_dim = self.attr("output_dim"_id);
    // Not a count: generate_feature reports it when it shapes its block.
    if (!PyIndex_Check(output_dim.ptr())) return;
    py::int_ rows_now(py::len(column));
    if (!compare(rows_now, py::int_(0), Py_GT)) return;
    py::object max_size = self.attr("pca_max_size"_id);
    py::object sample = py::reinterpret_borrow<py::object>(column);
    if (!compare(rows_now, max_size, Py_LT)) {
        py::object idx = self.attr("rng"_id).attr("choice"_id)(rows_now, max_size, py::arg("replace") = false);
        sample = sample[idx];
    }
    py::int_ index(i);
    py::array w2v = embed_column(self, index, sample, own_method);
    py::int_ fit_rows(w2v.shape(0));
    py::object projection = self.attr("truncated_svd"_id)[index];
    // Fewer rows than output_dim: one component per row, and generate_feature
    // leaves the remaining columns zero. A count above the embedding size
    // stays the library's error.
    if (compare(fit_rows, output_dim, Py_LT) && compare(output_dim, py::int_(embedding_size), Py_LE))
        projection.attr("n_components"_id) = fit_rows;
    projection.attr("fit"_id)(w2v);
    self.attr("is_svd_fit"_id)[index] = py::bool_(true);
    self.attr("prev_fit_size"_id)[index] = fit_rows;
}

// --- Hulvesh ---------------------------------------------------------------------

// Word lists of every cell of one column, in row order.
py::list corpus_of(py::handle column) {
    py::list corpus;
    if (const auto slots = np::gate_view<PyObject *, 1>(column)) {
        for (Py_ssize_t r = 0; r < slots->size(); ++r) {
            py::object c = slots->object(r);  // held: a cell's split is Python code
            if (PyUnicode_CheckExact(c.ptr()))
                corpus.append(steal(PyUnicode_Split(c.ptr(), nullptr, -1)));
            else
                corpus.append(c.attr("split"_id)());
        }
        return corpus;
    }
    for (py::handle cell : column) corpus.append(cell.attr("split"_id)());
    return corpus;
}

void hulvesh_init(py::handle self, const std::shared_ptr<py::object> &cls, py::handle output_dim,
                  py::handle column_headers_list, py::handle svd_num_iter, py::handle drop_columns,
                  py::handle activate_flag, py::handle min_count, py::handle text_columns,
                  py::handle text_processing_options) {
    builtin("super")(*cls, self).attr("__init__"_id)("word2vec");
    self.attr("output_dim"_id) = output_dim;
    self.attr("svd_num_iter"_id) = svd_num_iter;
    self.attr("text_columns"_id) = text_columns;
    self.attr("activate_flag"_id) = activate_flag;
    self.attr("w2v_models"_id) = py::list();
    self.attr("truncated_svd"_id) = py::list();
    self.attr("min_count"_id) = min_count;
    self.attr("column_headers_list"_id) = column_headers_list;
    self.attr("is_svd_fit"_id) = py::list();
    self.attr("prev_fit_size"_id) = py::list();
    self.attr("drop_columns"_id) = drop_columns;
    self.attr("rng"_id) = module_global("np"_id).attr("random"_id).attr("default_rng"_id)(py::arg("seed") = module_global("SEED"_id));
    py::object keys = text_processing_options.attr("keys"_id)();
    if (truthy(keys)) {
        static const std::pair<const char *, const char *> options[] = {{"output_dim", "output_dim"},
                                                                        {"column_headers_list", "column_headers_list"},
                                                                        {"svm_num_iter", "svd_num_iter"},
                                                                        {"drop_columns", "drop_columns"},
                                                                        {"text_columns", "text_columns"}};
        for (auto [key, attr] : options) {
            py::str k(key);
            if (contains(text_processing_options, k)) self.attr(attr) = text_processing_options[k];
        }
    }
    // Stored as given, so that the estimator's parameter listing can read it back.
    self.attr("text_processing_options"_id) = text_processing_options;
    self.attr("pca_max_size"_id) = py::int_(50000);
}

// Word2Vec(corpus, **kw); an empty vocabulary (no word of the column occurs
// min_count times) is named with its column.
py::object train_model(py::handle self, const py::list &corpus, const py::dict &kw, py::handle col) {
    try {
        return module_global("Word2Vec"_id)(corpus, **kw);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError) || str(e.value()).find("vocabulary") == std::string::npos) throw;
        std::string msg = "Hulvesh.fit: text column " + str(col) + " has no word that occurs min_count (" +
                          str(self.attr("min_count"_id)) +
                          ") times or more, so no word vector can be trained (is the column empty?); pass a smaller "
                          "min_count or leave the column out of text_columns";
        py::raise_from(e, PyExc_RuntimeError, msg.c_str());
        throw py::error_already_set();
    }
}

}  // namespace

namespace {

py::object hulvesh_fit(py::handle self, py::handle X, py::handle own_method) {
    check_output_dim_range(self.attr("output_dim"_id));
    if (self.attr("text_columns"_id).is_none())
        self.attr("text_columns"_id) = module_global("SmallDataTextDetector"_id)().attr("detect_string_type"_id)(X);
    py::object text_columns = self.attr("text_columns"_id);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(text_columns));
    py::list models, projections, fitted, sizes;
    for (Py_ssize_t i = 0; i < n; ++i) {
        models.append(py::none());
        projections.append(py::none());
        fitted.append(py::bool_(false));
        sizes.append(py::int_(0));
    }
    self.attr("w2v_models"_id) = models;
    self.attr("truncated_svd"_id) = projections;
    self.attr("is_svd_fit"_id) = fitted;
    self.attr("prev_fit_size"_id) = sizes;
    py::object pca = module_global("PCA"_id);
    for (Py_ssize_t i = 0; i < n; ++i)
        self.attr("truncated_svd"_id)[py::int_(i)] = pca(py::arg("n_components") = self.attr("output_dim"_id));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object col = text_columns[py::int_(i)];
        py::object column = column_of(X, col);
        py::list corpus = corpus_of(column);
        py::dict kw;
        kw["min_count"] = self.attr("min_count"_id);
        kw["workers"] = py::int_(4);
        const bool v4 = compare(module_global("gensim_major_version"_id), py::int_(4), Py_GE);
        kw[v4 ? "vector_size" : "size"] = py::int_(embedding_size);
        self.attr("w2v_models"_id)[py::int_(i)] = train_model(self, corpus, kw, col);
        fit_projection(self, i, column, own_method);
    }
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

void def_generators(py::module_ &m) {
    py::tuple sk_bases = py::make_tuple(module_global("BaseEstimator"_id), module_global("TransformerMixin"_id));
    {
        ClassBuilder c(m, "SmallDataSarneth", sk_bases);
        c.doc("Every text transformer must extend from this class.");
        c.method("__init__", {"self", "transformer_name"}, [](py::handle self, py::handle name) {
             base_init(self, name);
         }).doc(":param transformer_name: Name of the child transformer for which fit and transform is being run");
        c.property(
            "column_headers_list", [](py::handle self) { return py::object(self.attr("_column_headers_list"_id)); },
            [](py::handle self, py::handle value) {
                self.attr("_column_headers_list"_id) =
                    truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::list();
            })
            .doc("Names of the data's columns, then of the generated ones; a false value is stored as [].");
        c.property(
            "text_columns", [](py::handle self) { return py::object(self.attr("_text_columns"_id)); },
            [](py::handle self, py::handle value) { set_text_columns(self, value); })
            .doc("Positions of the text columns to expand, in processing order.");
        c.method("fit", {"self", "X", "y"_p = py::none()},
                 [](py::handle self, py::handle, py::handle) { return py::reinterpret_borrow<py::object>(self); })
            .doc("Return self: the base learns nothing.");
        c.method("transform", {"self", "X", "y"_p = py::none()},
                 [](py::handle self, py::handle X, py::handle) { return base_transform(self, X); })
            .doc(R"(The columns of ``X`` followed by one block of new columns per text column.

The text columns are left out when ``drop_columns`` is true. The first call extends
``column_headers_list`` with the new columns' names; ``y`` is ignored.)");
        c.method("generate_feature", {"self", "index", "column"}, [](py::handle, py::handle, py::handle) -> py::object {
            raise(PyExc_NotImplementedError, "Please Implement this method");
        }).doc(R"(The block of new columns for one text column; subclasses implement it.

Parameters
----------
index : int
    Position of the column within ``text_columns``.
column : numpy.ndarray
    The text column.

Raises
------
NotImplementedError
    In the base class.)");
        c.finish();
    }
    ClassBuilder c(m, "Hulvesh", py::make_tuple(m.attr("SmallDataSarneth"_id)));
    c.doc(shared_doc(R"(Text features from word embeddings: one word2vec model and one PCA per text column.

    Parameters
    ----------
    output_dim : int, default=30
        The number of features generated per text column.
    column_headers_list : list of str, default=[]
        The names of the columns of ``X``.
    svd_num_iter : int, default=5
        The iterations of the randomised SVD of the projection.
    drop_columns : bool, default=False
        Whether the text columns are deleted from the output.
    activate_flag : bool, default=True
        When false, ``transform`` returns ``X`` unchanged.
    min_count : int, default=5
        Words seen fewer times are left out of the embedding model.
    text_columns : list of int, default=None
        The text columns; None detects them at ``fit``.
    text_processing_options : dict, default={}
        Further options of the generator.

    Attributes
    ----------
    text_columns : ndarray or list of int
        The text columns, detected at ``fit`` when not given.
    columns_added_flag : bool
        Whether the last ``transform`` added columns.

    Notes
    -----
    %(no_feature_names_out)s: the first ``transform`` extends ``column_headers_list``
    with the names of the new columns.
    )"));
    auto cls = c.ref();
    auto own_method = std::make_shared<py::object>();
    c.method("__init__",
             {"self", "output_dim"_p = 30, "column_headers_list"_p = py::list(), "svd_num_iter"_p = 5,
              "drop_columns"_p = false, "activate_flag"_p = true, "min_count"_p = 5, "text_columns"_p = py::none(),
              "text_processing_options"_p = py::dict()},
             [cls](py::handle self, py::handle output_dim, py::handle headers, py::handle svd_num_iter,
                   py::handle drop_columns, py::handle activate_flag, py::handle min_count, py::handle text_columns,
                   py::handle options) {
                 hulvesh_init(self, cls, output_dim, headers, svd_num_iter, drop_columns, activate_flag, min_count,
                              text_columns, options);
             });
    c.method("fit", {"self", "X", "y"_p = py::none()},
             keeping_state([own_method](py::handle self, py::handle X, py::handle) {
                 return hulvesh_fit(self, X, *own_method);
             }))
        .doc(R"(Train one word-embedding model per text column of ``X``. Returns self.

The text columns are detected first when ``text_columns`` is None; ``y`` is ignored.)");
    c.method("generate_feature", {"self", "index", "column_val"},
             [own_method](py::handle self, py::handle index, py::handle column_val) {
                 return generate_feature(self, index, column_val, *own_method);
             }).doc(R"(The word-embedding features of one text column.

Averages each cell's word vectors and projects them with a PCA of ``output_dim``
components, fitted on a sample of at most ``pca_max_size`` rows.

Returns
-------
numpy.ndarray
    float64, one row per cell, ``output_dim`` columns.

Raises
------
IndexError
    Before ``fit`` or for a position that was not fitted.)");
    *own_method =
        c.method("w2v_for_sentence", {"self", "train_w2v", "words"},
                 [](py::handle, py::handle train_w2v, py::handle words) { return w2v_for_sentence(train_w2v, words); })
            .doc("The mean of the model's vectors of the words it knows (zeros when it knows none).")
            .object();
    c.finish();
}

}  // namespace kx::lunvek
