// Frequency and group-by tables of plain numeric arrays, and their row
// lookups, computed natively. They give the very series pandas' group-by and
// label lookup give: keys sorted with the first spelling of a key kept (0.0
// or -0.0), the same summation, update and selection order in each statistic
// (so the same bits), missing keys dropped. Any other input, or a lookup that
// misses, goes the pandas way, which also words the errors.
#include "native_tables.hpp"

namespace kx::quanteth {

namespace tables {

// Columns of wide rows (a column slice of a wider matrix) read together in
// one pass into contiguous buffers: the grouping reads each column several
// times, and each read of such a row costs a cache line of its own.
// numpy's allocator: large buffers come as huge pages, with fewer faults.
template <class K>
py::array_t<K> packed_column(Ssize n, bool wanted) {
    return py::array_t<K>(wanted ? n : 0);
}

template <class K>
void pack(const char *base, Ssize rs, Ssize cs, Ssize n, K *keys, K *values) {
    if (!values) {
        for (Ssize i = 0; i < n; ++i) keys[i] = np::load<K>(base + i * rs);
        return;
    }
    for (Ssize i = 0; i < n; ++i) {
        keys[i] = np::load<K>(base + i * rs);
        values[i] = np::load<K>(base + i * rs + cs);
    }
}

template <class K>
py::object table_of(const py::array &a, NativeStat stat) {
    Ssize n = a.shape(0);
    const char *base = static_cast<const char *>(a.data());
    Column<K> keys{base, a.strides(0)};
    Column<K> values{base + a.strides(1), a.strides(0)};
    py::array_t<K> packed_keys, packed_values;
    if (std::abs(a.strides(0)) > static_cast<Ssize>(4 * sizeof(K))) {
        bool with_values = stat != NativeStat::count;
        packed_keys = packed_column<K>(n, true);
        packed_values = packed_column<K>(n, with_values);
        K *kp = packed_keys.mutable_data(), *vp = with_values ? packed_values.mutable_data() : nullptr;
        {
            py::gil_scoped_release unlocked;
            pack<K>(base, a.strides(0), a.strides(1), n, kp, vp);
        }
        keys = Column<K>{reinterpret_cast<const char *>(kp), sizeof(K)};
        if (with_values) values = Column<K>{reinterpret_cast<const char *>(vp), sizeof(K)};
    }
    if (stat == NativeStat::count) {
        Groups<K> g;
        {
            py::gil_scoped_release unlocked;
            g = group_rows<K, false>(keys, n);
        }
        std::vector<int64_t> counts;
        counts.reserve(g.order.size());
        for (int32_t s : g.order) counts.push_back(g.rows[s]);
        return make_series(to_array(counts), to_array(g.keys), py::int_(0), py::int_(0));
    }
    Groups<K> g;
    std::vector<double> stats;
    {
        py::gil_scoped_release unlocked;
        g = group_rows<K, true>(keys, n);
        size_t slots = g.rows.size();
        switch (stat) {
            case NativeStat::mean:
                stats = means(g.code, values, slots, g.order);
                break;
            case NativeStat::std:
                stats = stds(g.code, values, slots, g.order);
                break;
            default:
                stats = medians(g.code, values, slots, g.order);
                break;
        }
    }
    return make_series(to_array(stats), to_array(g.keys), py::int_(0), py::int_(1));
}

template <size_t Size>
void gather(const char *src, Ssize stride, const std::vector<int32_t> &pos, char *dst) {
    for (size_t i = 0; i < pos.size(); ++i) std::memcpy(dst + i * Size, src + pos[i] * stride, Size);
}

}  // namespace tables

std::optional<py::object> native_table(py::handle X, NativeStat stat) {
    using namespace tables;
    if (!pandas_bound()) return std::nullopt;
    auto a = plain_matrix(X, stat == NativeStat::count ? 1 : 2);
    if (!a) return std::nullopt;
    if (np::elem(*a) == np::Elem::f8) return table_of<double>(*a, stat);
    return table_of<int64_t>(*a, stat);
}

std::optional<py::object> native_lookup(py::handle table, py::handle X) {
    using namespace tables;
    if (!table || !pandas_bound()) return std::nullopt;
    auto a = plain_matrix(X, 1);
    if (!a) return std::nullopt;
    np::Elem ke = np::elem(*a);
    auto plain = plain_table(table, ke);
    if (!plain) return std::nullopt;
    py::array &table_keys = plain->keys, &table_values = plain->values;
    Ssize n = a->shape(0), t = table_keys.shape(0), size = table_values.itemsize();

    py::array out_keys(table_keys.dtype(), std::vector<Ssize>{n});
    py::array out_values(table_values.dtype(), std::vector<Ssize>{n});
    const char *kbase = static_cast<const char *>(table_keys.data());
    const char *vbase = static_cast<const char *>(table_values.data());
    const char *rbase = static_cast<const char *>(a->data());
    char *kout = static_cast<char *>(out_keys.mutable_data());
    char *vout = static_cast<char *>(out_values.mutable_data());
    Ssize kstride = table_keys.strides(0), vstride = table_values.strides(0), rstride = a->strides(0);
    bool found;
    {
        py::gil_scoped_release unlocked;
        std::optional<std::vector<int32_t>> pos;
        if (ke == np::Elem::f8)
            pos = positions(Column<double>{kbase, kstride}, t, Column<double>{rbase, rstride}, n);
        else
            pos = positions(Column<int64_t>{kbase, kstride}, t, Column<int64_t>{rbase, rstride}, n);
        found = pos.has_value();
        if (found) {
            gather<8>(kbase, kstride, *pos, kout);
            switch (size) {
                case 1:
                    gather<1>(vbase, vstride, *pos, vout);
                    break;
                case 2:
                    gather<2>(vbase, vstride, *pos, vout);
                    break;
                case 4:
                    gather<4>(vbase, vstride, *pos, vout);
                    break;
                default:
                    gather<8>(vbase, vstride, *pos, vout);
                    break;
            }
        }
    }
    if (!found) return std::nullopt;
    return make_series(out_values, out_keys, table.attr("index").attr("name"), table.attr("name"));
}

}  // namespace kx::quanteth
