// Type inference on object columns: marker masks and the sorted distinct
// strings with their counts, natively where the values allow it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <string_view>

#include "kx/text_codes.hpp"
#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

std::vector<uint8_t> flags_of(py::handle mask, Py_ssize_t n) {
    py::array a = np::asarray(mask);
    if (a.ndim() != 1 || a.shape(0) != n || np::kind(a) != 'b') raise_value_error("unexpected null mask");
    np::View1D<uint8_t> v(a);
    std::vector<uint8_t> out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = v[i] != 0;
    return out;
}

namespace {

// Equal texts: str keeps one canonical kind per text, so kind and bytes decide.
bool unicode_eq(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}

inline bool plain_builtin(PyObject *x) {
    return PyUnicode_CheckExact(x) || PyFloat_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) || x == Py_None;
}

// Rows of an object column where `x in {marker}` holds.
bool object_marker_hits(const np::View1D<PyObject *> &v, PyObject *m, std::vector<uint8_t> &hit,
                        const np::Unmoved &unmoved) {
    const Py_ssize_t n = v.size();
    const bool str_marker = PyUnicode_CheckExact(m);
    py::object set = steal(PySet_New(nullptr));
    if (PySet_Add(set.ptr(), m) < 0) throw py::error_already_set();
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Held: __eq__/__hash__ may rebind the slot while they run.
        py::object held = v.object(i);
        PyObject *x = held.ptr();
        bool h;
        if (x == m) {
            h = true;
        } else if (plain_builtin(x)) {
            if (str_marker)
                h = PyUnicode_CheckExact(x) && unicode_eq(x, m);
            else if (PyUnicode_CheckExact(x) || x == Py_None)
                h = false;
            else {
                int r = PyObject_RichCompareBool(x, m, Py_EQ);
                if (r < 0) throw py::error_already_set();
                h = r == 1;
            }
        } else {
            int r = PySet_Contains(set.ptr(), x);
            if (r < 0) throw py::error_already_set();
            h = r == 1;
            unmoved.check();  // the cell's __hash__ and __eq__ ran
        }
        hit[i] = h;
        any |= h;
    }
    return any;
}

bool simple_object_marker(PyObject *m) {
    return m == Py_None || PyFloat_Check(m) || PyUnicode_CheckExact(m) || PyLong_CheckExact(m) || PyBool_Check(m);
}

}  // namespace

// The marker step for an object column; false when a marker needs the kernel.
bool object_markers(Call &c, const py::array &X, std::vector<uint8_t> &cum) {
    const Py_ssize_t n = X.shape(0);
    std::vector<py::object> markers;
    for (py::handle m : c.markers) {
        if (!simple_object_marker(m.ptr())) return false;
        markers.push_back(py::reinterpret_borrow<py::object>(m));
    }
    np::View1D<PyObject *> v(X);
    const np::Unmoved unmoved(X, "numpy_whatis");
    cum.assign(n, 0);
    std::vector<uint8_t> hit(n);
    py::list exist;
    std::vector<uint8_t> nulls;
    for (py::object &m : markers) {
        bool any = false;
        if (is_null_scalar(m.ptr())) {
            if (nulls.empty()) nulls = flags_of(module_global("pd"_id).attr("isnull"_id)(X), n);
            unmoved.check();  // isnull asks the cells' classes
            hit = nulls;
            for (uint8_t h : hit) any |= h != 0;
        } else {
            any = object_marker_hits(v, m.ptr(), hit, unmoved);
        }
        if (!any) continue;
        exist.append(m);
        for (Py_ssize_t i = 0; i < n; ++i) cum[i] |= hit[i];
        if (c.stop_at_one) break;
    }
    Py_ssize_t masked = 0;
    for (uint8_t b : cum) masked += b;
    c.cum_mask = bool_array(cum);
    c.exist = exist;
    c.n_rows = n;
    c.n_non_missing = n - masked;
    return true;
}

namespace {

// Code point order of two exact str objects (str's own comparison).
int compare_text(PyObject *a, PyObject *b) {
    if (a == b) return 0;
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    const Py_ssize_t m = std::min(na, nb);
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        if (int r = std::memcmp(da, db, m)) return r;
    } else {
        for (Py_ssize_t i = 0; i < m; ++i) {
            const Py_UCS4 x = PyUnicode_READ(ka, da, i), y = PyUnicode_READ(kb, db, i);
            if (x != y) return x < y ? -1 : 1;
        }
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}
inline bool text_less(PyObject *a, PyObject *b) {
    return compare_text(a, b) < 0;
}

// A one-character mark: what the walk stops at once it has seen a number.
inline bool mark_shaped(PyObject *s) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    return len == 0 || (len == 1 && !Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(s, 0)));
}

// int() and float() of a str need a decimal digit, except for inf/nan, which
// have no dot and so are never taken as float text.
bool has_decimal(PyObject *s) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto *c = static_cast<const unsigned char *>(data);
        for (Py_ssize_t i = 0; i < len; ++i)
            if (c[i] >= '0' && c[i] <= '9') return true;
        return false;
    }
    for (Py_ssize_t i = 0; i < len; ++i)
        if (Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// The scan's word for one string (before any stop).
int text_word(PyObject *s) {
    if (!has_decimal(s)) return CHAR_STR;
    if (PyUnicode_FindChar(s, '.', 0, PyUnicode_GET_LENGTH(s), 1) >= 0) return value_isfloat(s) ? FLOAT_STR : CHAR_STR;
    return value_isint(s) ? INT_STR : CHAR_STR;
}

// The smallest distinct values in order, the first-seen object of each.
class SmallestTexts {
 public:
    void offer(PyObject *x) {
        if (static_cast<Py_ssize_t>(head_.size()) == kHead && !text_less(x, head_.back())) return;
        auto it = std::lower_bound(head_.begin(), head_.end(), x, text_less);
        if (it != head_.end() && compare_text(x, *it) == 0) return;
        head_.insert(it, x);
        if (static_cast<Py_ssize_t>(head_.size()) > kHead) head_.pop_back();
    }
    py::array array() const {
        py::array a = new_array(static_cast<Py_ssize_t>(head_.size()), py::dtype("O"));
        auto **out = static_cast<PyObject **>(a.mutable_data());
        for (size_t i = 0; i < head_.size(); ++i) {
            Py_INCREF(head_[i]);
            Py_XDECREF(out[i]);  // np.empty of object dtype holds None
            out[i] = head_[i];
        }
        return a;
    }

 private:
    std::vector<PyObject *> head_;
};

// Code points of s from `from`, UTF-8 encoded (which keeps their order)
// into 8 big-endian bytes, zero-padded: most comparisons end here.
uint64_t order_prefix(PyObject *s, Py_ssize_t from) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    unsigned char b[12] = {};
    int at = 0;
    for (Py_ssize_t i = from; i < len && at < 8; ++i) {
        const Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (cp < 0x80) {
            b[at++] = static_cast<unsigned char>(cp);
        } else if (cp < 0x800) {
            b[at++] = static_cast<unsigned char>(0xc0 | (cp >> 6));
            b[at++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            b[at++] = static_cast<unsigned char>(0xe0 | (cp >> 12));
            b[at++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
            b[at++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        } else {
            b[at++] = static_cast<unsigned char>(0xf0 | (cp >> 18));
            b[at++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3f));
            b[at++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
            b[at++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
        }
    }
    uint64_t p = 0;
    for (int i = 0; i < 8; ++i) p = (p << 8) | b[i];
    return p;
}

// Length of the prefix that a and b share, up to `limit` code points.
Py_ssize_t shared_length(PyObject *a, PyObject *b, Py_ssize_t limit) {
    limit = std::min({limit, PyUnicode_GET_LENGTH(a), PyUnicode_GET_LENGTH(b)});
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    Py_ssize_t i = 0;
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        const auto *x = static_cast<const unsigned char *>(da), *y = static_cast<const unsigned char *>(db);
        while (i < limit && x[i] == y[i]) ++i;
    } else {
        while (i < limit && PyUnicode_READ(ka, da, i) == PyUnicode_READ(kb, db, i)) ++i;
    }
    return i;
}

struct __attribute__((packed)) SortKey {
    uint64_t head;
    uint32_t index;
};

// Index of distinct texts in first-seen order: the core's text ids.
using TextIndex = hash::TextIds;

}  // namespace

bool distinct_texts(np::HeldCells &cells, const std::vector<uint8_t> &excluded, DistinctTexts &out) {
    np::View1D<PyObject *> v(cells.array());
    const Py_ssize_t n = v.size();
    // The exclusions were found by Python code that may have resized X since.
    if (n >= kMaxRows || static_cast<size_t>(n) != excluded.size()) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!excluded[i] && !PyUnicode_CheckExact(v[i])) return false;
    // Reserved for every row: pages that no distinct text reaches stay unused.
    out.objs.reserve(n);
    out.counts.reserve(n);
    TextIndex index;
    // Ctrl-C stops the count (the GIL kept); the copy a poll takes holds the cells checked above.
    SignalPoll poll([&] { cells.hold(); }, [&] { v = np::View1D<PyObject *>(cells.array()); });
    polled_rows(0, n, [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t i = from; i < to; ++i) {
            if (excluded[i]) continue;
            const size_t j = index.find_or_add(v[i], out.objs);
            if (j == out.counts.size())
                out.counts.push_back(1);
            else
                ++out.counts[j];
        }
    });
    return true;
}

namespace {

// Sorted distinct strings with their counts. Keys are the str objects
// themselves: str caches its hash, and equal texts compare by kind and bytes,
// so no copy of any text is made.
void distinct_strings(Call &c, const DistinctTexts &texts) {
    const std::vector<PyObject *> &objs = texts.objs;
    const size_t d = objs.size();
    std::vector<SortKey> order(d);
    // Keys start after the prefix every text shares (ids like "id0000123"),
    // so that they still tell most texts apart.
    Py_ssize_t shared = d ? PyUnicode_GET_LENGTH(objs[0]) : 0;
    for (size_t i = 1; i < d && shared > 0; ++i) shared = shared_length(objs[0], objs[i], shared);
    for (size_t i = 0; i < d; ++i) order[i] = {order_prefix(objs[i], shared), static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end(), [&](const SortKey &a, const SortKey &b) {
        if (a.head != b.head) return a.head < b.head;
        return text_less(objs[a.index], objs[b.index]);
    });
    py::array XX = new_array(static_cast<Py_ssize_t>(d), py::dtype("O"));
    py::array sorted_counts = new_array(static_cast<Py_ssize_t>(d), py::dtype::of<int64_t>());
    auto **out = static_cast<PyObject **>(XX.mutable_data());
    auto *out_counts = static_cast<int64_t *>(sorted_counts.mutable_data());
    for (size_t i = 0; i < d; ++i) {
        PyObject *o = objs[order[i].index];
        Py_INCREF(o);
        Py_XDECREF(out[i]);  // np.empty of object dtype holds None
        out[i] = o;
        out_counts[i] = texts.counts[order[i].index];
    }
    c.XX = XX;
    c.counts = sorted_counts;
    c.n_distinct = static_cast<Py_ssize_t>(d);
}

// ---------------------------------------------------------------------------
// Types of a string column without its sorted distinct list.
//
// The scan walks the sorted distinct strings; each takes the word of its
// class (integer text, float text, other text) and the walk stops at the
// first one-character mark after the first number text. With the module's own
// isint/isfloat that walk has a closed form over plain passes on the distinct
// strings (or the rows: what it reads of a text is its first-seen object):
//   p  the smallest number text;
//   q  the smallest mark above p, where the walk stops;
//   S  the distinct strings below q, the ones the walk classifies;
// the running type is the word of the largest string of S, and the start
// words are the other texts of S in order (when p exists).
// ---------------------------------------------------------------------------
bool string_types(Call &c, const std::vector<PyObject *> &texts) {
    if (!own(Own::isint, Own::isfloat)) return false;
    // The caller holds a reference to every text and no Python code runs
    // below (int()/float() of a str run none), so plain pointers are safe.
    const size_t d = texts.size();

    // Words of the texts, and p.
    std::vector<uint8_t> word(d);
    PyObject *p = nullptr;
    for (size_t i = 0; i < d; ++i) {
        PyObject *x = texts[i];
        const int w = text_word(x);
        word[i] = static_cast<uint8_t>(w);
        if (w != CHAR_STR && (!p || text_less(x, p))) p = x;
    }
    // q: the smallest mark above p.
    PyObject *q = nullptr;
    if (p)
        for (PyObject *x : texts)
            if (mark_shaped(x) && text_less(p, x) && (!q || text_less(x, q))) q = x;
    // The walk over S, and the head of all distinct values.
    SmallestTexts head;
    bool seen[N_WORDS] = {};
    PyObject *first_text = nullptr, *largest = nullptr;
    int largest_word = CHAR_STR;
    bool two_texts = false;
    std::vector<PyObject *> others;  // the other texts of S, for the start words
    for (size_t i = 0; i < d; ++i) {
        PyObject *x = texts[i];
        head.offer(x);
        if (q && !text_less(x, q)) continue;
        const int w = word[i];
        seen[w] = true;
        if (!largest || text_less(largest, x)) largest = x, largest_word = w;
        if (w != CHAR_STR) continue;
        if (!first_text)
            first_text = x;
        else if (!two_texts && !unicode_eq(first_text, x))
            two_texts = true;
        if (p) others.push_back(x);
    }
    if (d) {
        // Only the presence of each word and whether one text stands alone are read.
        for (int w : {CHAR_STR, INT_STR, FLOAT_STR})
            if (seen[w]) c.cnt[w] = 1;
        if (two_texts) c.cnt[CHAR_STR] = 2;
        c.running = largest_word;
        c.f_int_str = seen[INT_STR];
        c.f_float_str = seen[FLOAT_STR];
    }
    if (!others.empty()) {
        std::stable_sort(others.begin(), others.end(), text_less);
        auto last =
            std::unique(others.begin(), others.end(), [](PyObject *a, PyObject *b) { return compare_text(a, b) == 0; });
        for (auto it = others.begin(); it != last; ++it) c.start_words.append(py::handle(*it));
    }
    c.head = head.array();
    c.n_distinct = d ? 1 : 0;  // only its being non-zero is read
    c.scanned = true;
    if (q) {
        c.weird.append(py::handle(q));
        if (PyList_Check(c.markers.ptr()) && PyList_Append(c.markers.ptr(), q) < 0) throw py::error_already_set();
    }
    return true;
}

// A null cell the one-pass road answers itself: pandas' isnull of None and of
// a float NaN is True whatever its options.
inline bool plain_null(PyObject *x) {
    return x == Py_None || (PyFloat_CheckExact(x) && std::isnan(PyFloat_AS_DOUBLE(x)));
}

// The marker kinds the one-pass road decides from the text alone. A number
// or bool never equals a str and is not None; a float subclass that is not a
// NaN may define its own equality with a NaN cell, so it sends NaN cells
// back to the row-by-row road.
enum class MarkerKind { NULLS, TEXT, NUMBER, FLOAT_SUBCLASS, OTHER };
MarkerKind marker_kind(PyObject *m) {
    if (!simple_object_marker(m)) return MarkerKind::OTHER;
    if (is_null_scalar(m)) return MarkerKind::NULLS;
    if (PyUnicode_CheckExact(m)) return MarkerKind::TEXT;
    return PyFloat_Check(m) && !PyFloat_CheckExact(m) ? MarkerKind::FLOAT_SUBCLASS : MarkerKind::NUMBER;
}

}  // namespace

void text_distinct_step(Call &c, const DistinctTexts &texts) {
    if (!c.want_stats && !c.debug && string_types(c, texts.objs)) return;
    distinct_strings(c, texts);
}

// Rows coded by their text before the road decides whether coding pays.
constexpr Py_ssize_t kTrialRows = Py_ssize_t{1} << 16;

// Every row is coded by its text once (a column of few texts repeated then
// costs one table probe a row); markers, exclusions and the distinct step then
// work on the distinct texts, and only the mask goes back to the rows. What it
// sets is what the row-by-row road sets, because every step there depends on
// a str cell's text alone and keeps the first-seen object of each text.
//
// Without statistics only the words are wanted, and their walk takes rows as
// well as distinct texts: when the trial rows show mostly distinct texts, the
// rows after them enter one entry each, unhashed (what the coding would cost
// them buys nothing there).
namespace {

// The state of the one-pass road over a text column.
struct TextScan {
    static constexpr uint32_t kNoMarker = UINT32_MAX;

    std::vector<MarkerKind> kinds;         // of each marker, in order
    std::vector<PyObject *> marker_texts;  // each text marker once
    TextIndex marker_index;
    bool nan_cells = true;  // NaN cells are nulls (no float-subclass marker)

    // The row's entry, or -1 for a null: left unfilled until the coding loop
    // writes it, so that its pages are first touched there, where Ctrl-C is polled.
    std::unique_ptr<int32_t[]> code;
    Py_ssize_t rows = 0;
    DistinctTexts all;               // the entries
    std::vector<uint32_t> marker_of;  // the marker text each entry equals, if any
    Py_ssize_t nulls = 0;

    bool nulls_marked = false, any_marked = false;
    std::vector<uint8_t> marked;  // per entry, when any_marked
    py::list exist;

    // The markers' kinds; false when one is not decided from the text alone.
    bool read_markers(const Call &c) {
        if (!c.have_markers) return true;
        for (py::handle m : c.markers) {
            kinds.push_back(marker_kind(m.ptr()));
            if (kinds.back() == MarkerKind::OTHER) return false;
            if (kinds.back() == MarkerKind::FLOAT_SUBCLASS) nan_cells = false;
            if (kinds.back() == MarkerKind::TEXT) marker_index.find_or_add(m.ptr(), marker_texts);
        }
        return true;
    }

    void add_entry(PyObject *x) {
        all.counts.push_back(1);
        if (!marker_texts.empty()) {
            const size_t k = marker_index.find(x, marker_texts);
            marker_of.push_back(k == TextIndex::kAbsent ? kNoMarker : static_cast<uint32_t>(k));
        }
    }

    // Codes every row; false at the first cell that is neither an exact str
    // nor a null.
    bool code_rows(np::HeldCells &cells, bool words_only) {
        np::View1D<PyObject *> v(cells.array());
        const Py_ssize_t n = v.size();
        code = std::make_unique_for_overwrite<int32_t[]>(static_cast<size_t>(n));
        rows = n;
        all.objs.reserve(n);  // pages that no entry reaches stay unused
        all.counts.reserve(n);
        if (!marker_texts.empty()) marker_of.reserve(n);
        TextIndex index;
        bool by_text = true;
        const Py_ssize_t trial_end = words_only ? kTrialRows : n;
        // Ctrl-C stops the coding (the GIL kept); the entries are cells kept borrowed.
        SignalPoll poll([&] { cells.hold(); }, [&] { v = np::View1D<PyObject *>(cells.array()); });
        return polled_rows(0, n, [&](Py_ssize_t from, Py_ssize_t to) {
            for (Py_ssize_t i = from; i < to; ++i) {
                if (i == trial_end) by_text = static_cast<Py_ssize_t>(all.objs.size()) * 2 <= i;
                if (i + prefetch_distance < n) prefetch(v[i + prefetch_distance]);
                PyObject *x = v[i];
                if (PyUnicode_CheckExact(x)) {
                    size_t j;
                    if (by_text) {
                        j = index.find_or_add(x, all.objs);
                        if (j == all.counts.size())
                            add_entry(x);
                        else
                            ++all.counts[j];
                    } else {
                        j = all.objs.size();
                        all.objs.push_back(x);
                        add_entry(x);
                    }
                    code[i] = static_cast<int32_t>(j);
                } else if (plain_null(x) && (nan_cells || x == Py_None)) {
                    code[i] = -1;
                    ++nulls;
                } else {
                    return false;
                }
            }
            return true;
        });
    }

    // Markers, in order: a text marker applies when an entry equals its text.
    void apply_markers(const Call &c) {
        std::vector<uint8_t> present(marker_texts.size(), 0), applied(marker_texts.size(), 0);
        for (uint32_t k : marker_of)
            if (k != kNoMarker) present[k] = 1;
        if (c.have_markers) {
            size_t at = 0;
            for (py::handle m : c.markers) {
                bool any = false;
                switch (kinds[at++]) {
                    case MarkerKind::NULLS:
                        any = nulls > 0;
                        nulls_marked |= any;
                        break;
                    case MarkerKind::TEXT: {
                        const size_t k = marker_index.find(m.ptr(), marker_texts);
                        any = present[k];
                        applied[k] |= any;
                        any_marked |= any;
                        break;
                    }
                    default:  // a number or bool equals no str and no null here
                        break;
                }
                if (!any) continue;
                exist.append(m);
                if (c.stop_at_one) break;
            }
        }
        if (any_marked) {
            const size_t d = all.objs.size();
            marked.resize(d);
            for (size_t j = 0; j < d; ++j) marked[j] = marker_of[j] != kNoMarker && applied[marker_of[j]];
        }
    }

    // The mask back on the rows.
    void write_mask(Call &c) {
        const Py_ssize_t n = rows;
        if (c.have_markers) {
            py::array mask = new_array(n, py::dtype::of<bool>());
            auto *out = static_cast<uint8_t *>(mask.mutable_data());
            Py_ssize_t masked = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                const int32_t j = code[i];
                const uint8_t b = j < 0 ? nulls_marked : any_marked && marked[j];
                out[i] = b;
                masked += b;
            }
            c.cum_mask = mask;
            c.exist = exist;
            c.n_non_missing = n - masked;
        } else {
            // Without markers the rows stay and the nulls are left out of the distinct values.
            c.cum_mask = no_rows_mask(n);
            c.exist = py::list();
            c.n_non_missing = n;
            nulls_marked = true;
        }
        c.n_rows = n;
    }

    // The entries no marker applied to.
    void drop_marked() {
        if (!any_marked) return;
        DistinctTexts kept;
        for (size_t j = 0; j < all.objs.size(); ++j)
            if (!marked[j]) kept.objs.push_back(all.objs[j]), kept.counts.push_back(all.counts[j]);
        all = std::move(kept);
    }
};

}  // namespace

TextColumn text_column(Call &c, const py::array &X, bool unique_native) {
    if (X.shape(0) >= kMaxRows) return TextColumn::NOT_TAKEN;
    np::HeldCells cells(X, "numpy_whatis");  // outlives the entries the scan keeps borrowed
    TextScan scan;
    if (!scan.read_markers(c)) return TextColumn::NOT_TAKEN;
    // The nulls are pandas' isnull of the column: taken here only while the
    // module's pd.isnull is pandas' own.
    if (!own(Own::pd, Own::isnull)) return TextColumn::NOT_TAKEN;
    const bool words_only = unique_native && !c.want_stats && !c.debug && own(Own::isint, Own::isfloat);
    if (!scan.code_rows(cells, words_only)) return TextColumn::NOT_TAKEN;
    scan.apply_markers(c);
    scan.write_mask(c);
    // A kept null is not a str: numpy's ordering decides what follows.
    if (!unique_native || (scan.nulls > 0 && !scan.nulls_marked)) return TextColumn::MARKED;
    scan.drop_marked();
    if (words_only)
        string_types(c, scan.all.objs);  // entries past the trial may repeat a text: it takes rows too
    else
        text_distinct_step(c, scan.all);
    return TextColumn::DONE;
}

}  // namespace kx::drimosa::whatis
