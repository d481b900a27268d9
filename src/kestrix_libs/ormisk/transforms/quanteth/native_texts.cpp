// Tables and lookups of object arrays whose keys are all exact str: found by
// their text (kind, length and code units, which decide str equality), sorted
// by code point as the group-by sorts them. The values a table is taken over
// natively are exact floats, compared as the group-by compares them (NaN left
// out), and their mean is the group-by's Python fallback's. Any other cell (None, NaN, a subclass of str, bool keys looked up by
// label) goes the pandas way. Nothing here calls into Python between reading
// the cells and holding what it keeps but a poll for Ctrl-C, before which
// the cells are copied (np::HeldCells), so the array's own references, or
// the copy's, keep every cell it reads alive.
#include "kx/objects.hpp"
#include "kx/text_codes.hpp"
#include "native_tables.hpp"

namespace kx::quanteth {

Road g_fitted_texts_road("fitted texts");

namespace tables {

namespace {

// Column c of an object matrix.
struct Cells {
    np::View2D<PyObject *> view;
    Ssize c;
    PyObject *operator[](Ssize i) const { return view(i, c); }
};

bool all_texts(Cells cells, Ssize n) {
    for (Ssize i = 0; i < n; ++i) {
        PyObject *o = cells[i];
        if (!o || !PyUnicode_CheckExact(o)) return false;
    }
    return true;
}

bool all_floats(Cells cells, Ssize n) {
    for (Ssize i = 0; i < n; ++i) {
        PyObject *o = cells[i];
        if (!o || !PyFloat_CheckExact(o)) return false;
    }
    return true;
}

bool all_floats_1d(const py::array &a) {
    np::View1D<PyObject *> cells(a);
    for (Ssize i = 0; i < cells.size(); ++i)
        if (!cells[i] || !PyFloat_CheckExact(cells[i])) return false;
    return true;
}

// The group-by matches str keys by their UTF-8 text up to the first NUL
// character (and fails on a lone surrogate): keys holding either go its way.
bool groups_as_text(PyObject *s) {
    const Ssize n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Ssize i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == 0 || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
    }
    return true;
}

// The rows grouped by key text: per row its group, the groups in ascending
// key order, each group's key as first met (held) and its row count.
struct TextGroups {
    std::vector<int32_t> code;
    std::vector<py::object> keys;
    std::vector<int64_t> rows;
};

// The numbers of distinct exact str in code point order. Texts of one byte
// a character (the usual keys) are ordered by their first eight bytes read
// as one big-endian number (a shorter text padded with zeros, which sort
// first: the keys hold no NUL), and by their bytes where those agree;
// others by str comparison, which runs no Python code on exact str.
std::vector<int32_t> sorted_texts(const std::vector<PyObject *> &texts) {
    std::vector<int32_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    const bool bytes = std::all_of(texts.begin(), texts.end(),
                                   [](PyObject *s) { return PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND; });
    if (!bytes) {
        std::sort(order.begin(), order.end(),
                  [&](int32_t a, int32_t b) { return PyUnicode_Compare(texts[a], texts[b]) < 0; });
        return order;
    }
    std::vector<std::pair<uint64_t, int32_t>> heads(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto *p = static_cast<const unsigned char *>(PyUnicode_DATA(texts[i]));
        const auto len = static_cast<size_t>(std::min<Ssize>(PyUnicode_GET_LENGTH(texts[i]), 8));
        uint64_t head = 0;
        for (size_t j = 0; j < 8; ++j) head = head << 8 | (j < len ? p[j] : 0);
        heads[i] = {head, static_cast<int32_t>(i)};
    }
    std::sort(heads.begin(), heads.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        PyObject *x = texts[a.second], *y = texts[b.second];
        const Ssize lx = PyUnicode_GET_LENGTH(x), ly = PyUnicode_GET_LENGTH(y);
        const int c = std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<size_t>(std::min(lx, ly)));
        return c != 0 ? c < 0 : lx < ly;
    });
    for (size_t r = 0; r < heads.size(); ++r) order[r] = heads[r].second;
    return order;
}

// A poll that runs a handler reads on from a copy of the cells (`held`):
// the texts checked before the loop are the ones it reads.
std::optional<TextGroups> group_texts(np::HeldCells &held, Ssize n) {
    TextGroups g;
    g.code.resize(static_cast<size_t>(n));
    // Sized for up to 1024 distinct texts: more rows than that may hold few.
    TextCodes ids(static_cast<size_t>(std::min<Ssize>(n, 1024)));
    std::vector<PyObject *> first;  // held by ids
    Cells keys{np::View2D<PyObject *>(held.array()), 0};
    // Ctrl-C stops the grouping (the GIL kept)
    SignalPoll poll([&] { held.hold(); }, [&] { keys.view = np::View2D<PyObject *>(held.array()); });
    const bool texts = polled_rows(0, n, [&](Ssize from, Ssize to) {
        for (Ssize i = from; i < to; ++i) {
            if (i + prefetch_distance < n) prefetch(keys[i + prefetch_distance]);
            PyObject *o = keys[i];
            auto found = ids.find(o);
            if (found.code) {
                g.code[i] = static_cast<int32_t>(*found.code);
                continue;
            }
            if (!groups_as_text(o)) return false;
            auto id = static_cast<int32_t>(first.size());
            ids.add(o, found.hash, id);
            first.push_back(o);
            g.code[i] = id;
        }
        return true;
    });
    if (!texts) return std::nullopt;
    std::vector<int32_t> order = sorted_texts(first);
    std::vector<int32_t> rank(first.size());
    for (size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = static_cast<int32_t>(r);
        g.keys.push_back(py::reinterpret_borrow<py::object>(first[order[r]]));
    }
    g.rows.assign(first.size(), 0);
    for (int32_t &c : g.code) {
        c = rank[c];
        ++g.rows[c];
    }
    return g;
}

py::array object_array(std::vector<py::object> &&objects) {
    py::array out(py::dtype("O"), std::vector<Ssize>{static_cast<Ssize>(objects.size())});
    auto *dst = static_cast<PyObject **>(out.mutable_data());
    for (size_t i = 0; i < objects.size(); ++i) Py_XSETREF(dst[i], objects[i].release().ptr());
    return out;
}

// Each row's position in the last text table fit made: a transform of the
// same rows right after, checking each row's text against the table's key
// there, spares finding it. Bounded: 4 MiB at most.
using FittedTexts = LastFit<std::vector<int32_t>, Ssize{1} << 20>;

// a and b exact str: equal as str (CPython keeps each in its narrowest kind).
bool same_text(PyObject *a, PyObject *b) {
    const Ssize n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// Per group the first smallest (Max: largest) float value, NaN left out, as
// the group-by's strict comparison keeps it; the cell itself is the result.
template <bool Max>
std::vector<py::object> extremes(Cells values, const TextGroups &g) {
    const size_t groups = g.keys.size();
    std::vector<double> best(groups);
    std::vector<PyObject *> held(groups, nullptr);
    for (size_t i = 0; i < g.code.size(); ++i) {
        PyObject *o = values[static_cast<Ssize>(i)];
        double v = PyFloat_AS_DOUBLE(o);
        if (v != v) continue;
        int32_t c = g.code[i];
        if (!held[c] || (Max ? best[c] < v : v < best[c])) {
            best[c] = v;
            held[c] = o;
        }
    }
    std::vector<py::object> out;
    out.reserve(groups);
    for (PyObject *o : held) out.push_back(o ? py::reinterpret_borrow<py::object>(o) : py::float_(kNaN));
    return out;
}

// Per group the mean of object floats as the group-by's Python fallback takes
// it: a left-to-right sum of the group's cells in row order with NaN read as
// 0 (the first cell starts it, so a lone -0.0 stays), over the count of the
// others; NaN for none.
std::vector<py::object> means(Cells values, const TextGroups &g) {
    const size_t groups = g.keys.size();
    std::vector<double> sum(groups, 0.0);
    std::vector<int64_t> count(groups, 0);
    std::vector<char> started(groups, 0);
    for (size_t i = 0; i < g.code.size(); ++i) {
        double v = PyFloat_AS_DOUBLE(values[static_cast<Ssize>(i)]);
        int32_t c = g.code[i];
        if (v == v)
            ++count[c];
        else
            v = 0.0;
        sum[c] = started[c] ? sum[c] + v : v;
        started[c] = 1;
    }
    std::vector<py::object> out;
    out.reserve(groups);
    for (size_t c = 0; c < groups; ++c)
        out.push_back(py::float_(count[c] ? sum[c] / static_cast<double>(count[c]) : kNaN));
    return out;
}

}  // namespace

std::optional<py::object> text_table(const py::array &a, NativeStat stat) {
    const Ssize n = a.shape(0);
    np::HeldCells held(a, "quanteth fit");
    np::View2D<PyObject *> view(a);
    Cells keys{view, 0};
    if (!all_texts(keys, n)) return std::nullopt;
    // std and median refuse object values; a third column would take part in
    // the frame's statistic (and may fail it).
    const bool taken = stat == NativeStat::min || stat == NativeStat::max || stat == NativeStat::mean;
    if (stat != NativeStat::count) {
        if (!taken || a.shape(1) != 2 || !all_floats(Cells{view, 1}, n)) return std::nullopt;
    }
    auto grouped = group_texts(held, n);
    if (!grouped) return std::nullopt;
    TextGroups &g = *grouped;
    py::array values;
    Cells cells{np::View2D<PyObject *>(held.array()), 1};  // the values checked above
    if (stat == NativeStat::count)
        values = to_array(g.rows);
    else if (stat == NativeStat::mean)
        values = object_array(means(cells, g));
    else
        values = object_array(stat == NativeStat::max ? extremes<true>(cells, g) : extremes<false>(cells, g));
    py::array index = object_array(std::move(g.keys));
    py::object table =
        make_series(values, index, py::int_(0), py::int_(stat == NativeStat::count ? 0 : 1), /*exact_texts=*/true);
    FittedTexts::keep(table, n, std::move(g.code));
    return table;
}

namespace {

// The table's keys by text into `ids`: false where one is no exact str, or
// repeats (pandas returns every match of a repeated key).
bool texts_indexed(TextCodes &ids, const py::array &keys, Ssize t) {
    np::View1D<PyObject *> table_keys(keys);
    for (Ssize j = 0; j < t; ++j) {
        PyObject *k = table_keys[j];
        if (!k || !PyUnicode_CheckExact(k)) return false;
        auto found = ids.find(k);
        if (found.code) return false;
        ids.add(k, found.hash, j);
    }
    return true;
}

}  // namespace

std::optional<py::object> text_lookup(py::handle table, const py::array &a) {
    auto plain = plain_text_table(table);
    if (!plain) return std::nullopt;
    const Ssize n = a.shape(0), t = plain->keys.shape(0);
    const bool object_values = np::kind(plain->values) == 'O';
    const Ssize value_size = plain->values.itemsize();
    // Allocated first: past this point nothing runs Python code.
    py::array out_keys(py::dtype("O"), std::vector<Ssize>{n});
    py::array out_values(plain->values.dtype(), std::vector<Ssize>{n});
    TextCodes ids(static_cast<size_t>(t));
    if (!texts_indexed(ids, plain->keys, t)) return std::nullopt;
    np::HeldCells held(a, "quanteth transform");
    Cells rows{np::View2D<PyObject *>(held.array()), 0};
    const char *vbase = static_cast<const char *>(plain->values.data());
    const Ssize vstride = plain->values.strides(0);
    auto **kout = static_cast<PyObject **>(out_keys.mutable_data());
    char *vout = static_cast<char *>(out_values.mutable_data());
    const auto memo = FittedTexts::take(table, n);
    const std::vector<int32_t> no_memo, &kept = memo ? *memo : no_memo;
    auto *const *tkeys = static_cast<PyObject *const *>(plain->keys.data());
    const bool packed = plain->keys.strides(0) == static_cast<Ssize>(sizeof(PyObject *));
    // The value copy of a fixed size (counts and float means are 8 bytes) inlined, not a memcpy call per row.
    bool followed = false;  // every row at its kept position
    // Ctrl-C stops the lookup (the GIL kept); the table's arrays are read in place.
    const np::Unmoved table_keys_kept(plain->keys, "quanteth transform"),
        table_values_kept(plain->values, "quanteth transform");
    SignalPoll poll([&] { held.hold(); },
                    [&] {
                        rows.view = np::View2D<PyObject *>(held.array());
                        table_keys_kept.check();
                        table_values_kept.check();
                    });
    auto each_row = [&](auto copy_value) {
        // Each row's kept position, while the row's text is the table's key there.
        Ssize i = 0;
        if (!kept.empty() && packed) {
            polled_rows(0, n, [&](Ssize from, Ssize to) {
                for (i = from; i < to; ++i) {
                    auto p = static_cast<uint32_t>(kept[static_cast<size_t>(i)]);
                    if (p >= static_cast<uint32_t>(t)) return false;
                    PyObject *o = rows[i], *k = tkeys[p];
                    if (o != k && (!o || !PyUnicode_CheckExact(o) || !same_text(o, k))) return false;
                    Py_XSETREF(kout[i], Py_NewRef(o));
                    copy_value(i, vbase + static_cast<Ssize>(p) * vstride);
                }
                return true;
            });
            followed = i == n;
        }
        return polled_rows(i, n, [&](Ssize from, Ssize to) {
            for (Ssize k = from; k < to; ++k) {
                if (k + prefetch_distance < n) {
                    PyObject *ahead = rows[k + prefetch_distance];
                    if (ahead) prefetch(ahead);
                }
                PyObject *o = rows[k];
                if (!o || !PyUnicode_CheckExact(o)) return false;
                auto found = ids.find(o);
                if (!found.code) return false;  // pandas words the KeyError
                Py_XSETREF(kout[k], Py_NewRef(o));
                copy_value(k, vbase + *found.code * vstride);
            }
            return true;
        });
    };
    bool found_all;
    if (object_values)
        found_all = each_row([&](Ssize i, const char *from) {
            PyObject *v = np::load<PyObject *>(from);
            Py_XSETREF(reinterpret_cast<PyObject **>(vout)[i], Py_NewRef(v ? v : Py_None));
        });
    else if (value_size == 8)
        found_all = each_row([&](Ssize i, const char *from) { std::memcpy(vout + i * 8, from, 8); });
    else
        found_all = each_row([&](Ssize i, const char *from) {
            std::memcpy(vout + i * value_size, from, static_cast<size_t>(value_size));
        });
    if (!found_all) return std::nullopt;
    if (followed) g_fitted_texts_road.taken();
    return make_series(out_values, out_keys, table.attr("index"_id).attr("name"_id), table.attr("name"_id),
                       !object_values || all_floats_1d(plain->values));
}

}  // namespace tables

}  // namespace kx::quanteth
