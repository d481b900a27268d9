// SmallDataTextDetector: which columns hold free text, judged on a seeded
// sample of each column. Samples are drawn by numpy's generator (the answers
// depend on its stream); the per-value work on object samples is native.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/numpy.hpp"
#include "lunvek.hpp"

namespace kx::lunvek {

namespace {

// The column at k positions drawn without replacement, k = min(n, max_sentences).
py::object draw_sample(py::handle self, py::handle column, py::handle max_sentences) {
    py::int_ n(py::len(column));
    // k is min(n, max_sentences): for a 5-value column and the default 10000, k is 5, so the draw
    // is a random permutation of the whole column.
    py::object k = compare(n, max_sentences, Py_LE) ? py::object(n) : py::reinterpret_borrow<py::object>(max_sentences);
    // Each draw advances self.rng, so a detector's answers depend on how many draws came before on
    // the same instance.
    py::object idx = self.attr("rng"_id).attr("choice"_id)(n, k, py::arg("replace") = false);
    return column[idx];
}

// The cells of a one-dimensional object array, when every one is of a kind
// whose missing test and text need no Python code: str, None, float, int.
// Held: asking numpy for the result buffer may run Python code.
std::optional<std::vector<py::object>> simple_cells(py::handle sample) {
    const auto slots = np::gate_view<PyObject *, 1>(sample);
    // Without a one-dimensional view of object slots the callers take their pandas path instead.
    if (!slots) return std::nullopt;
    std::vector<py::object> cells(static_cast<size_t>(slots->size()));
    for (Py_ssize_t i = 0; i < slots->size(); ++i) {
        PyObject *c = (*slots)[i];
        // One unhandled kind, or an empty slot, sends the whole sample to the pandas path; bool is
        // accepted through PyBool_Check, and numpy float64 by its exact type.
        if (!c || !(c == Py_None || PyUnicode_CheckExact(c) || PyFloat_CheckExact(c) || PyLong_CheckExact(c) ||
                    PyBool_Check(c) || Py_TYPE(c) == numpy_float64_type() || PyBytes_CheckExact(c)))
            return std::nullopt;
        // Borrowed slots become owned references, so the cells stay alive while numpy allocates
        // the result buffer.
        cells[i] = py::reinterpret_borrow<py::object>(c);
    }
    return cells;
}

bool is_missing(PyObject *c) {
    // PyFloat_Check also catches float subclasses, so a NaN numpy float64 counts as missing too.
    return c == Py_None || (PyFloat_Check(c) && std::isnan(PyFloat_AS_DOUBLE(c)));
}

// Bytes read as UTF-8, as the frame's str conversion reads them; bytes that
// are not UTF-8 get the replacement character instead of failing the detection.
py::object utf8_text(PyObject *c) {
    return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(c), PyBytes_GET_SIZE(c), "replace"));
}

// Missing values blanked, every value as its text: an object array of str.
py::object sample_texts(py::handle sample) {
    if (auto cells = simple_cells(sample)) {
        const auto n = static_cast<py::ssize_t>(cells->size());
        py::array out = np::new_buffer(module_global("np"_id).attr("empty"_id), {n}, builtin("object"), "SmallDataTextDetector");
        auto **slots = static_cast<PyObject **>(out.mutable_data());
        for (size_t i = 0; i < cells->size(); ++i) {
            PyObject *c = (*cells)[i].ptr();
            // For example None and NaN become "", 3 becomes "3", True becomes "True", and b"ab"
            // becomes "ab".
            py::object text = is_missing(c)             ? py::str("")
                              : PyUnicode_CheckExact(c) ? py::reinterpret_borrow<py::object>(c)
                              : PyBytes_CheckExact(c)   ? utf8_text(c)
                                                        : steal(PyObject_Str(c));
            // The new array's slots may already hold references: the new text is stored first and
            // the old one released after.
            PyObject *old = slots[i];
            slots[i] = text.release().ptr();
            Py_XDECREF(old);
        }
        return out;
    }
    py::object numpy = module_global("np"_id);
    // Missing values are blanked before conversion; the one-column DataFrame with dtype str turns
    // every value into its text.
    py::object blanked = numpy.attr("where"_id)(module_global("pd"_id).attr("isna"_id)(sample), py::str(""), sample);
    py::object frame = module_global("pd"_id).attr("DataFrame"_id)(blanked, py::arg("dtype") = builtin("str"));
    return frame[py::int_(0)].attr("to_numpy"_id)();
}

// Every text reads as a number (the float conversion numpy applies to
// objects); only a ValueError says otherwise.
bool all_numbers(py::handle texts) {
    auto cells = simple_cells(texts);
    if (cells &&
        std::all_of(cells->begin(), cells->end(), [](const py::object &c) { return PyUnicode_CheckExact(c.ptr()); })) {
        for (const py::object &c : *cells) {
            PyObject *f = PyFloat_FromString(c.ptr());
            // A blank (a missing value) fails the float parse, so a numeric column with gaps is
            // not reported as all numbers.
            if (!f) {
                // Only ValueError means "not a number"; any other error propagates.
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                PyErr_Clear();
                return false;
            }
            Py_DECREF(f);
        }
        return true;
    }
    try {
        // The converted array is discarded: only whether astype raises matters.
        texts.attr("astype"_id)("float", py::arg("copy") = false);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// len(text.strip().split(" ")) of an exact str.
long long words_in(PyObject *s) {
    Text t(s);
    Py_ssize_t lo = 0, hi = t.length;
    while (lo < hi && is_space(t[lo])) ++lo;
    while (hi > lo && is_space(t[hi - 1])) --hi;
    // Words start at one, so an empty or all-space text counts 1, as "".split(" ") gives one item.
    long long words = 1;
    if (t.kind == PyUnicode_1BYTE_KIND) {
        const auto *p = static_cast<const unsigned char *>(t.data);
        // Every space inside the trimmed span adds a word, runs included: "a b  c" counts 4,
        // matching split(" ") giving ['a', 'b', '', 'c'].
        for (Py_ssize_t i = lo; i < hi; ++i) words += p[i] == ' ';
    } else {
        for (Py_ssize_t i = lo; i < hi; ++i) words += t[i] == ' ';
    }
    return words;
}

long long words_of_value(py::handle value) {
    py::object s = steal(PyObject_Str(value.ptr()));
    // Text from str() that is not an exact str goes through Python's strip and split instead.
    if (PyUnicode_CheckExact(s.ptr())) return words_in(s.ptr());
    return static_cast<long long>(py::len(s.attr("strip"_id)().attr("split"_id)(" ")));
}

// statistics.mean of whole numbers: an int when the mean is whole, else the
// correctly rounded float.
py::object mean_of_counts(const std::vector<long long> &counts) {
    // With no counts, statistics.mean raises its StatisticsError, as the Python version would.
    if (counts.empty()) return module_global("statistics"_id).attr("mean"_id)(py::list());
    long long total = 0;
    for (long long c : counts) total += c;
    const long long n = static_cast<long long>(counts.size());
    // Counts [2, 3, 4] give int 3; counts [1, 2] give 1.5.
    if (total % n == 0) return py::int_(total / n);
    return py::float_(static_cast<double>(total) / static_cast<double>(n));
}

py::object compute_num_words(py::handle self, py::handle column, py::handle max_sentences) {
    // Draws a new sample, so a call from _is_text shuffles the already drawn sample once more.
    py::object sample = draw_sample(self, column, max_sentences);
    std::vector<long long> counts;
    if (auto cells = simple_cells(sample)) {
        counts.reserve(cells->size());
        for (const py::object &held : *cells)
            if (PyObject *c = held.ptr(); !is_missing(c)) counts.push_back(PyUnicode_CheckExact(c) ? words_in(c) : words_of_value(py::handle(c)));
        return mean_of_counts(counts);
    }
    py::object numpy = module_global("np"_id);
    // Positions where the value is not missing; the inverted isna mask picks them.
    py::object keep = numpy.attr("where"_id)(steal(PyNumber_Invert(module_global("pd"_id).attr("isna"_id)(sample).ptr())));
    for (py::handle v : sample[keep]) counts.push_back(words_of_value(v));
    return mean_of_counts(counts);
}

py::object answer(bool return_counts, bool flag, py::handle mean) {
    // With counts wanted, the answer is (flag, mean); otherwise the flag alone.
    if (return_counts) return py::make_tuple(py::bool_(flag), mean);
    return py::bool_(flag);
}

py::object is_text(py::handle self, py::handle column, py::handle return_counts, py::handle max_sentences) {
    const bool counts_wanted = truthy(return_counts);
    py::object sample = draw_sample(self, column, max_sentences);
    py::object text_col = sample_texts(sample);
    // A sample that reads entirely as numbers is not text, and its word mean is reported as 0.
    if (all_numbers(text_col)) return answer(counts_wanted, false, py::int_(0));
    py::object mean = self.attr("compute_num_words"_id)(text_col);
    py::object counts = module_global("custom_unique"_id)(text_col);
    const double rows = static_cast<double>(py::len(text_col));
    // A sample whose length over five exceeds the length of custom_unique's result is not text:
    // 100 rows against a result of length 15 gives 20 > 15.
    if (rows / 5.0 > static_cast<double>(py::len(counts))) return answer(counts_wanted, false, mean);
    // int() truncates the mean, so 1.9 words counts as one word and takes this test.
    if (compare(py::int_(mean), py::int_(1), Py_EQ)) {
        // When the mean of custom_unique's result also truncates to 1, the single-word column is
        // reported as not text.
        bool identifier = compare(py::int_(module_global("np"_id).attr("mean"_id)(counts)), py::int_(1), Py_EQ);
        return answer(counts_wanted, !identifier, mean);
    }
    return answer(counts_wanted, true, mean);
}

py::object is_sentence(py::handle self, py::handle column, py::handle min_num_words) {
    py::tuple r = self.attr("_is_text"_id)(column, true);
    if (!truthy(r[0])) return py::bool_(false);
    // round() rounds half to even: a mean of 2.5 becomes 2, so with min_num_words 3 a mean of 2.6
    // passes and 2.5 does not.
    py::object rounded = builtin("round")(r[1]);
    return rich_compare(rounded, min_num_words, Py_GE);
}

py::object columns_where(py::handle data, py::handle flags) {
    py::object numpy = module_global("np"_id);
    py::object positions = numpy.attr("arange"_id)(data.attr("shape"_id)[py::int_(1)]);
    // The flags, one per column, become a boolean mask over the column positions.
    return positions[numpy.attr("asarray"_id)(flags, py::arg("dtype") = numpy.attr("bool_"_id))];
}

py::object detect_string_type(py::handle self, py::handle data) {
    // _is_text runs on each column (axis 0) of a two-dimensional array, giving one bool per
    // column.
    py::object flags = module_global("np"_id).attr("apply_along_axis"_id)(self.attr("_is_text"_id), 0, data);
    py::object numpy = module_global("np"_id);
    return numpy.attr("arange"_id)(data.attr("shape"_id)[py::int_(1)])[flags];
}

py::object detect_sentence_type(py::handle self, py::handle data, py::handle min_num_words) {
    py::object head = data[py::slice(py::none(), py::int_(10), py::none())];
    // Date columns are judged on the first ten rows only.
    py::object dates = module_global("DateDatasetDetector"_id)(py::arg("X") = head);
    dates.attr("detect"_id)();
    py::object date_columns = dates.attr("date_columns_indices"_id);
    Py_ssize_t cols = args::shape_entry(data, 1, {"SmallDataTextDetector.detect_sentence_type", "data"});
    py::list flags;
    for (Py_ssize_t col = 0; col < cols; ++col) {
        py::int_ c(col);
        // Date columns are never tested for sentences and get a false flag.
        if (contains(date_columns, c))
            flags.append(py::bool_(false));
        else
            flags.append(self.attr("_is_sentence"_id)(column_of(data, c), min_num_words));
    }
    return columns_where(data, flags);
}

}  // namespace

void def_detector(py::module_ &m) {
    ClassBuilder c(m, "SmallDataTextDetector",
                   py::make_tuple(module_global("BaseEstimator"_id), module_global("TransformerMixin"_id)));
    c.doc("Finds the text columns of a two-dimensional array, and among them the columns of sentences.");
    c.method("__init__", {"self"}, [](py::handle self) {
        // Each instance gets a generator seeded with SEED: a fresh detector repeats its samples,
        // while repeated calls on one instance draw different ones.
        self.attr("rng"_id) = module_global("np"_id).attr("random"_id).attr("default_rng"_id)(py::arg("seed") = module_global("SEED"_id));
    });
    c.method("_is_text", {"self", "column", "return_counts"_p = false, "max_sentences"_p = 10000}, is_text);
    c.method("_is_sentence", {"self", "column", "min_num_words"}, is_sentence);
    c.method("compute_num_words", {"self", "column", "max_sentences"_p = 10000}, compute_num_words)
        .doc("Mean number of words per non-missing value, over a sample of at most ``max_sentences`` values.");
    c.method("detect_string_type", {"self", "data"}, detect_string_type)
        .doc("Positions of the text columns of a two-dimensional array, ascending.");
    c.method("detect_sentence_type", {"self", "data", "min_num_words"}, detect_sentence_type)
        .doc(R"(Positions of the text columns of a two-dimensional array that hold sentences.

A column holds sentences when its values average at least ``min_num_words`` words.

Date columns, judged on the first ten rows, are never reported.)");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::handle self, py::handle X, py::handle) {
        // fit records every text column found by _is_text, not only the sentence columns.
        self.attr("text_columns"_id) = self.attr("detect_string_type"_id)(X);
        return py::reinterpret_borrow<py::object>(self);
    }).doc("Detect the text columns of ``X`` into ``text_columns``; ``y`` is ignored. Returns self.");
    c.finish();
}

}  // namespace kx::lunvek
