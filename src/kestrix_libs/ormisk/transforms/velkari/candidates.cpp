// Candidate-space descriptors. CandidatesSpaceDescriptor answers get_size and
// get_candidate with the native int64 tree when every dimension is a list or
// tuple of plain ints and the index is an integer; other ids and indexes (and
// subclasses, which may override the tree methods) go through the tree methods
// themselves, which work on any hashable, sortable ids.
#include <algorithm>

#include "candidate_tree.hpp"
#include "kx/cpython.hpp"
#include "kx/entries.hpp"
#include "kx/objects.hpp"
#include "velkari.hpp"

namespace kx::velkari {

namespace {

// --- small interpreter helpers ----------------------------------------------

[[noreturn]] void overflow(const CountOverflow &e) {
    // Turns the tree's CountOverflow into the interpreter's OverflowError with the same message,
    // so a count past int64 reaches the caller as a Python exception.
    raise(PyExc_OverflowError, std::string(e.what()));
}

// Picks the result type the generic tree methods would produce: a numpy int64 scalar where branch
// arithmetic made the value, otherwise a plain Python int.
py::object num(int64_t v, bool as_int64) {
    return as_int64 ? int64_scalar(v) : py::object(py::int_(v));
}

// An int64 from any object with __index__ (Python int, numpy integer).
int64_t to_int64(py::handle o) {
    // PyNumber_Index accepts anything with __index__; a value outside int64 is refused with
    // OverflowError instead of being truncated.
    auto i = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!i) throw py::error_already_set();
    int over = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
    if (over) raise(PyExc_OverflowError, std::string("candidate count exceeds the 64-bit integer range"));
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// path + (n,), with the interpreter's own error for a path that is no tuple.
py::object extend_path(py::handle path, uint64_t n) {
    // A path that is not an exact tuple goes through path + (n,), so it fails or succeeds exactly
    // as that expression would; an exact tuple is copied with new references and n appended, e.g.
    // (0,) and 3 give (0, 3).
    if (!PyTuple_CheckExact(path.ptr())) return steal(PyNumber_Add(path.ptr(), py::make_tuple(n).ptr()));
    const Py_ssize_t len = PyTuple_GET_SIZE(path.ptr());
    py::tuple out(len + 1);
    for (Py_ssize_t i = 0; i < len; ++i) PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(path.ptr(), i)));
    PyTuple_SET_ITEM(out.ptr(), len, py::int_(n).release().ptr());
    return out;
}

// Sorting needs mutually comparable ids; a TypeError from the comparison propagates unchanged.
py::list sorted_list(py::handle iterable) {
    auto out = py::reinterpret_steal<py::list>(PySequence_List(iterable.ptr()));
    if (!out) throw py::error_already_set();
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// The dict from argument index to that argument's id list; __init__ creates it and
// add_dimension_spec fills it.
py::object dims_of(py::handle self) {
    return self.attr("matching_colids_by_arg"_id);
}

// Number of children a node of this path can have: the rows of the branch
// table of the next argument (one above the root).
uint64_t child_slots(size_t path_len) {
    // A node whose path holds path_len ids has one branch row per in/out pattern over them:
    // 2^path_len slots, e.g. 3 gives 8; 63 or more is refused before the shift.
    if (path_len >= 63) raise(PyExc_OverflowError, std::string("too many candidate-space dimensions"));
    return uint64_t(1) << path_len;
}

// --- native path ----------------------------------------------------------------

// An exact int as int64; false when it does not fit. Column indices are
// one-digit ints, whose value is read straight from the object.
inline bool read_int64(PyObject *o, int64_t &v) {
    // The one-digit fast path reads small ints directly; a larger int goes through the full
    // conversion, and one outside int64 returns false so the caller takes the generic path.
    if (cpython::one_digit_int(o, v)) return true;
    int over = 0;
    long long r = PyLong_AsLongLongAndOverflow(o, &over);
    if (over) return false;
    v = r;
    return true;
}

// The dimensions as int64 lists, or false when some id is not a plain int
// (or a dimension is not a list or tuple): those take the generic path.
bool read_dims(py::handle dims_dict, std::vector<CandidateTree::Ids> &dims, size_t &n_dims) {
    // Keys are looked up as 0, 1, 2, ... up to the dict's size and reading stops at the first
    // missing one, so dims ends up shorter than n_dims when the keys have a gap. Any non-exact
    // dict, non-list/tuple dimension, non-exact int id or id past int64 returns false; dims may
    // then be half filled, but the caller builds no tree from it.
    if (!PyDict_CheckExact(dims_dict.ptr())) return false;
    n_dims = static_cast<size_t>(PyDict_Size(dims_dict.ptr()));
    dims.resize(n_dims);
    size_t found = 0;
    for (; found < n_dims; ++found) {
        py::int_ key(found);
        PyObject *list = PyDict_GetItemWithError(dims_dict.ptr(), key.ptr());
        if (!list) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (found == 0) return false;  // the generic path fails as the lookup does
            break;
        }
        // PySequence_Fast_ITEMS reads the item array directly, which is only valid for exact lists
        // and tuples.
        if (!PyList_CheckExact(list) && !PyTuple_CheckExact(list)) return false;
        PyObject **items = PySequence_Fast_ITEMS(list);
        const Py_ssize_t len = PySequence_Fast_GET_SIZE(list);
        CandidateTree::Ids &ids = dims[found];
        ids.resize(static_cast<size_t>(len));
        for (Py_ssize_t i = 0; i < len; ++i) {
            if (!PyLong_CheckExact(items[i])) return false;
            if (!read_int64(items[i], ids[i])) return false;
        }
    }
    // Keeps only the dimensions before the first missing key.
    dims.resize(found);
    return true;
}

// The int64 dimension lists together with the tree built from them.
struct NativeSpace {
    std::vector<CandidateTree::Ids> dims;
    size_t n_dims = 0;
    CandidateTree tree;
};

// Storage reused between queries (they hold the GIL); every query still reads
// the lists and builds both trees afresh. A nested query gets its own.
class Scratch {
 public:
    // The first live Scratch takes the process-wide shared_ space and sets busy_; one made while
    // another is alive allocates and later deletes its own space. Only the Scratch that took the
    // shared space clears busy_, so a nested query never overwrites the outer query's lists and
    // tree.
    Scratch() : own_(busy_ ? new NativeSpace() : nullptr) { busy_ = true; }
    ~Scratch() {
        if (own_)
            delete own_;
        else
            busy_ = false;
    }
    NativeSpace &get() { return own_ ? *own_ : shared_; }

 private:
    static inline bool busy_ = false;
    static inline NativeSpace &shared_ = *new NativeSpace();
    NativeSpace *own_;
};

// The native tree is used only for an exact instance of the class: a subclass may override the
// tree methods. It returns false with no error set, so callers fall back to those methods.
bool native_tree(py::handle self, py::handle cls, NativeSpace &s) {
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(cls.ptr())) return false;
    if (!read_dims(dims_of(self), s.dims, s.n_dims)) return false;
    try {
        s.tree.build(s.dims, s.n_dims);
    } catch (const CountOverflow &e) {
        overflow(e);
    }
    return true;
}

// The count as the tree methods hand it out: a plain int for one dimension, a
// numpy int64 once branch arithmetic produced it.
py::object native_count(const NativeSpace &s) {
    // A plain int for one dimension or an empty space, matching the generic root entry; otherwise
    // the count came from int64 branch products.
    int64_t total = s.tree.total();
    return num(total, s.n_dims >= 2 && total > 0);
}

py::object native_candidate(const CandidateTree::Ids &ids) {
    // One dimension yields the bare id, as the generic decoder does; otherwise a tuple in argument
    // order.
    if (ids.size() == 1) return py::int_(ids[0]);
    py::tuple out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) PyTuple_SET_ITEM(out.ptr(), i, PyLong_FromLongLong(ids[i]));
    return out;
}

// Python ints (bool included) and numpy integers go native; any other index goes through the
// generic methods.
bool is_integer_index(py::handle index) {
    return PyLong_Check(index.ptr()) || isinstance_of(index, kept<"numpy", "integer">());
}

// --- generic path: the tree methods over Python objects ---------------------------

py::object build_tree_desc(py::handle self, py::handle arg_index, py::handle colids_on_path, py::object current_tree,
                           py::handle current_node_id) {
    // No list for this argument index means the path is past the last dimension, so the recursion
    // stops with the tree unchanged.
    py::object L = dims_of(self).attr("get"_id)(arg_index);
    if (L.is_none()) return current_tree;
    // The root is keyed (0,) and records subset size, sub-space size, path subsets and path sizes;
    // its sub-space size equals its subset size because it holds one argument.
    if (compare(arg_index, py::int_(0), Py_EQ)) {
        // Repeated ids count once.
        py::list subset = sorted_list(py::set(L));
        py::list path_subsets;
        path_subsets.append(subset);
        py::int_ n0(subset.size());
        py::tuple root = py::make_tuple(0);
        current_tree[root] = py::make_tuple(n0, n0, path_subsets, py::make_tuple(n0));
        return self.attr("_build_tree_desc"_id)(1, path_subsets, current_tree, root);
    }
    // Argument j places its id relative to the j subsets already on the path, giving 2^j branch
    // rows.
    const size_t j = static_cast<size_t>(to_int64(arg_index));
    const uint64_t rows = child_slots(j);
    // Field 3 of the parent record: how many ids each earlier argument still has to choose from on
    // this path.
    py::object parent_sizes = py::object(current_tree[current_node_id])[py::int_(3)];
    std::vector<int64_t> psizes(j);
    std::vector<py::object> path(j), path_sets(j);
    for (size_t i = 0; i < j; ++i) {
        psizes[i] = to_int64(parent_sizes[py::int_(i)]);
        path[i] = colids_on_path[py::int_(i)];
        path_sets[i] = py::set(path[i]);
    }
    // Bit i of row n says whether argument j's id lies inside path subset i (intersect, and that
    // argument loses one choice) or outside it (subtract). Example: j=1, parent sizes (3,): row 1
    // gives L ∩ P0 with size 2 left for argument 0, and row 0 gives L − P0 with size 3.
    for (uint64_t n = 0; n < rows; ++n) {
        py::object s = py::set(L);
        py::tuple sizes(j + 1);
        bool zero = false;
        for (size_t i = 0; i < j; ++i) {
            const int bit = branch_bit(n, j, i);
            const int64_t q = psizes[i] - bit;
            zero |= q <= 0;
            PyTuple_SET_ITEM(sizes.ptr(), i, int64_scalar(q).release().ptr());
            s = steal(bit ? PyNumber_And(s.ptr(), path_sets[i].ptr()) : PyNumber_Subtract(s.ptr(), path_sets[i].ptr()));
        }
        const size_t s_len = py::len(s);
        PyTuple_SET_ITEM(sizes.ptr(), j, py::int_(s_len).release().ptr());
        // No child is made when an earlier argument would have no choice left or the set is empty.
        // The row number still counts, so later children keep n as their key digit.
        if (zero || s_len == 0) continue;  // the branch number is used up all the same
        // The sub-space size is the product of the reduced path sizes and the new subset size:
        // with sizes (3,), row 1 and |L ∩ P0| = 2, it is 2 · 2 = 4.
        int64_t size = 1;
        try {
            for (size_t i = 0; i < j; ++i) size = checked_mul(size, psizes[i] - branch_bit(n, j, i));
            size = checked_mul(size, static_cast<int64_t>(s_len));
        } catch (const CountOverflow &e) {
            overflow(e);
        }
        // The child is keyed by the parent path plus n. Its record is subset size, sub-space size,
        // path subsets with the new sorted subset appended, and path sizes. The recursion's
        // returned dict replaces current_tree.
        py::object child = extend_path(current_node_id, n);
        py::list child_subsets;
        for (size_t i = 0; i < j; ++i) child_subsets.append(path[i]);
        child_subsets.append(sorted_list(s));
        current_tree[child] = py::make_tuple(py::int_(s_len), int64_scalar(size), child_subsets, sizes);
        current_tree = self.attr("_build_tree_desc"_id)(j + 1, child_subsets, current_tree, child);
    }
    return current_tree;
}

py::object compute_cumul(py::handle self, py::handle tree_desc, py::handle node, py::object cumul_tree,
                         py::handle current_cumul) {
    // A path as long as the number of dimensions is a leaf. It records the running offset and its
    // sub-space size, and only when the branch tree holds it. A failed containment test reaches
    // the PyErr_Occurred check.
    const size_t path_len = py::len(node);
    if (path_len == py::len(dims_of(self))) {
        if (PySequence_Contains(tree_desc.ptr(), node.ptr()) == 1)
            cumul_tree[node] = py::make_tuple(current_cumul, py::object(tree_desc[node])[py::int_(1)]);
        if (PyErr_Occurred()) throw py::error_already_set();
        return cumul_tree;
    }
    // Children are visited in branch-number order. The first starts at current_cumul, and each
    // later one at first_offset plus the running total. Example: children of 4 and 6 candidates
    // under offset 0 give (0, 4), (4, 6), and (0, 10) for the node.
    py::object first_offset, total;
    const uint64_t slots = child_slots(path_len);
    for (uint64_t n = 0; n < slots; ++n) {
        py::object child = extend_path(node, n);
        int has = PySequence_Contains(tree_desc.ptr(), child.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        if (!first_offset) {
            cumul_tree = self.attr("_compute_cumul_left_tree_size"_id)(tree_desc, child, cumul_tree, current_cumul);
            py::object entry = cumul_tree[child];
            first_offset = entry[py::int_(0)];
            total = entry[py::int_(1)];
            continue;
        }
        // Offsets and counts stay exact: a sum past 2^63 is an error, not a wrap.
        const bool wide = !PyLong_CheckExact(first_offset.ptr()) || !PyLong_CheckExact(total.ptr());
        int64_t offset;
        try {
            offset = checked_add(to_int64(first_offset), to_int64(total));
        } catch (const CountOverflow &e) {
            overflow(e);
        }
        cumul_tree = self.attr("_compute_cumul_left_tree_size"_id)(tree_desc, child, cumul_tree, num(offset, wide));
        py::object count = py::object(cumul_tree[child])[py::int_(1)];
        const bool wide_sum = !PyLong_CheckExact(total.ptr()) || !PyLong_CheckExact(count.ptr());
        try {
            total = num(checked_add(to_int64(total), to_int64(count)), wide_sum);
        } catch (const CountOverflow &e) {
            overflow(e);
        }
    }
    // A node with no surviving children records an empty range at the current offset.
    if (first_offset)
        cumul_tree[node] = py::make_tuple(first_offset, total);
    else
        cumul_tree[node] = py::make_tuple(current_cumul, 0);
    return cumul_tree;
}

py::object get_node_id(py::handle self, py::handle cumul_tree, py::handle node, py::handle index) {
    // Descends to the first child, in branch order, whose half-open range [offset, offset + count)
    // holds index. None means no child covers it, and the caller's lookup of None in the
    // cumulative dict then fails.
    const size_t path_len = py::len(node);
    if (path_len == py::len(dims_of(self))) return py::reinterpret_borrow<py::object>(node);
    const uint64_t slots = child_slots(path_len);
    for (uint64_t n = 0; n < slots; ++n) {
        py::object child = extend_path(node, n);
        py::object entry = cumul_tree.attr("get"_id)(child);
        if (entry.is_none()) continue;
        py::object offset = entry[py::int_(0)];
        py::object end = steal(PyNumber_Add(offset.ptr(), py::object(entry[py::int_(1)]).ptr()));
        if (compare(offset, index, Py_LE) && compare(index, end, Py_LT))
            return self.attr("_get_node_id"_id)(cumul_tree, child, index);
    }
    return py::none();
}

py::object get_candidate_generic(py::handle self, py::handle cumul_tree, py::handle desc_tree, py::handle index) {
    // The index minus the leaf's offset is read as a mixed-radix number over the path subsets,
    // last argument first; each digit picks from the ids not already chosen. Example: subsets [a,
    // b, c] then [b, c], r = 3: 3 % 2 = 1 picks c and leaves r = 1; from [a, b], 1 % 2 = 1 picks
    // b; reversed this gives (b, c).
    py::object leaf = self.attr("_get_node_id"_id)(cumul_tree, py::tuple(), index);
    py::object offset = py::object(cumul_tree[leaf])[py::int_(0)];
    py::object path_subsets = py::object(desc_tree[leaf])[py::int_(2)];
    auto subsets = py::reinterpret_steal<py::list>(PySequence_List(path_subsets.ptr()));
    if (!subsets) throw py::error_already_set();
    if (PyList_Reverse(subsets.ptr()) < 0) throw py::error_already_set();
    py::object r = steal(PyNumber_Subtract(index.ptr(), offset.ptr()));
    py::list chosen;
    for (py::handle subset : subsets) {
        py::list available;
        for (py::handle id : subset) {
            int taken = PySequence_Contains(chosen.ptr(), id.ptr());
            if (taken < 0) throw py::error_already_set();
            if (!taken) available.append(id);
        }
        py::int_ count(available.size());
        py::object pos = steal(PyNumber_Remainder(r.ptr(), count.ptr()));
        chosen.append(available[pos]);
        py::object rest = steal(PyNumber_Subtract(r.ptr(), pos.ptr()));
        r = steal(PyNumber_FloorDivide(rest.ptr(), count.ptr()));
    }
    if (PyList_Reverse(chosen.ptr()) < 0) throw py::error_already_set();
    // A single dimension returns the bare id instead of a one-tuple.
    if (chosen.size() > 1) return py::tuple(chosen);
    return chosen[0];
}

// The class and its own get_candidate, kept once the class is made.
enum class Decoder { cls, get_candidate, count };
Snapshot<Decoder> *g_own_decoder = nullptr;
// Marked once for each positions list decoded in a single native pass.
Road g_decoded_at_once("candidates at");

// get_candidate(p) for every p of positions, as the native get_candidate
// answers each (the tree built once: nothing runs between the calls a
// caller's loop would make). Null without an error where the method is not
// the class's own or the tree is not native; the caller's loop then decodes.
PyObject *candidates_at(PyObject *desc, PyObject *get_candidate, PyObject *positions) {
    try {
        // The batch runs only while the kept snapshot reports intact, get_candidate is desc's own
        // bound get_candidate and positions is an exact list. Otherwise it returns null with no
        // error and the caller's loop decodes one index at a time.
        if (!g_own_decoder || !g_own_decoder->intact()) return nullptr;
        py::handle cls = g_own_decoder->kept(Decoder::cls);
        if (!PyMethod_Check(get_candidate) || PyMethod_GET_SELF(get_candidate) != desc ||
            PyMethod_GET_FUNCTION(get_candidate) != g_own_decoder->kept(Decoder::get_candidate).ptr() || !PyList_CheckExact(positions))
            return nullptr;
        Scratch scratch;
        NativeSpace &s = scratch.get();
        // A space with no dimensions is left to the loop, which raises the per-index error.
        if (!native_tree(desc, cls, s) || s.n_dims == 0) return nullptr;
        const py::ssize_t n = PyList_GET_SIZE(positions);
        py::list out(n);
        CandidateTree::Ids ids;
        for (py::ssize_t j = 0; j < n; ++j) {
            py::handle index = PyList_GET_ITEM(positions, j);
            // One non-integer position hands the whole batch back to the loop; the partly filled
            // list is dropped.
            if (!is_integer_index(index)) return nullptr;
            int over = 0;
            auto i = steal(PyNumber_Index(index.ptr()));
            // A position past int64 or outside the space also returns null, so the loop's own
            // get_candidate raises its KeyError for it.
            long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (over || !s.tree.candidate(v, ids)) return nullptr;  // the loop raises its KeyError
            PyList_SET_ITEM(out.ptr(), j, native_candidate(ids).release().ptr());
        }
        g_decoded_at_once.taken();
        return out.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

}  // namespace

void def_AbstractCandidatesSpaceDescriptor(py::module_ &m) {
    ClassBuilder c(m, "AbstractCandidatesSpaceDescriptor", py::make_tuple(module_global("ABC"_id)));
    c.doc("Interface of a candidate space: its size and random access to its candidates.");
    // Both bodies return None and carry __isabstractmethod__, marking them as the interface a
    // concrete descriptor must define.
    c.method("get_size", {"self"}, [](py::handle) {})
        .attr("__isabstractmethod__", py::bool_(true))
        .doc("Number of candidates in the space.");
    c.method("get_candidate", {"self", "index"}, [](py::handle, py::handle) {
     }).attr("__isabstractmethod__", py::bool_(true))
        .doc("The candidate at ``index``, for 0 <= index < ``get_size()``.");
    c.finish();
}

void def_SingletonCandidateSpaceDescriptor(py::module_ &m) {
    ClassBuilder c(m, "SingletonCandidateSpaceDescriptor", py::make_tuple(module_global("AbstractCandidatesSpaceDescriptor"_id)));
    c.doc(R"(A candidate space of exactly one candidate.

Parameters
----------
candidate : object
    The one candidate.)");
    c.method("__init__", {"self", "candidate"},
             [](py::handle self, py::handle candidate) { self.attr("candidate"_id) = candidate; });
    c.method("get_size", {"self"}, [](py::handle) { return py::int_(1); }).doc("Always 1.");
    c.method("get_candidate", {"self", "index"}, [](py::handle self, py::handle index) -> py::object {
        // Equality with 0 is tested by the interpreter, so any value equal to 0 (False, 0.0, a
        // numpy zero) selects the candidate; anything else raises a bare IndexError.
        if (truthy(rich_compare(index, py::int_(0), Py_EQ))) return self.attr("candidate"_id);
        PyErr_SetNone(PyExc_IndexError);
        throw py::error_already_set();
    }).doc(R"(The candidate, for ``index`` 0.

Raises
------
IndexError
    For any other index.)");
    c.finish();
}

void def_CandidatesSpaceDescriptor(py::module_ &m) {
    ClassBuilder c(m, "CandidatesSpaceDescriptor", py::make_tuple(module_global("AbstractCandidatesSpaceDescriptor"_id)));
    c.doc(R"(Space of all tuples of pairwise distinct column ids with one id from each argument's list.

Add one dimension per argument with ``add_dimension_spec``, then ask
for ``get_size`` and ``get_candidate``; candidates are decoded one at a
time, without listing the space.)");
    // Captured by the methods below so the native tree is used only for exact instances of this
    // class.
    auto cls = c.ref();

    c.method("__init__", {"self"}, [](py::handle self) { self.attr("matching_colids_by_arg"_id) = py::dict(); });

    c.method("get_size", {"self"}, [cls](py::handle self) -> py::object {
        py::object dims = dims_of(self);
        // An empty dict or an empty first list answers 0 before any tree is built; a dict missing
        // key 0 raises KeyError from the lookup.
        if (py::len(dims) == 0) return py::int_(0);
        if (py::len(dims[py::int_(0)]) == 0) return py::int_(0);
        Scratch scratch;
        NativeSpace &s = scratch.get();
        if (native_tree(self, *cls, s)) return native_count(s);
        return self.attr("_get_size"_id)();
    }).doc("Number of candidates in the space.");

    c.method("_get_size", {"self"}, [cls](py::handle self) -> py::object {
        Scratch scratch;
        NativeSpace &s = scratch.get();
        if (native_tree(self, *cls, s)) {
            // With no dimensions the generic path's cumulative tree is empty, so its lookup of ()
            // fails; the native path raises the matching KeyError.
            if (s.n_dims == 0) raise(PyExc_KeyError, py::tuple());
            return native_count(s);
        }
        // The generic path builds the branch tree, cumulates it, and reads the count from the
        // entry above the root, keyed ().
        py::object tree = self.attr("get_tree_desc"_id)();
        py::object cumul = self.attr("compute_cumul_left_tree_size"_id)(tree);
        return py::object(cumul[py::tuple()])[py::int_(1)];
    });

    c.method("add_dimension_spec", {"self", "matching_colids"}, [](py::handle self, py::handle matching_colids) {
        py::object dims = dims_of(self);
        // The new key is the current length, so dimensions are keyed 0, 1, ... in the order they
        // are added.
        dims[py::int_(py::len(dims))] = matching_colids;
    }).doc(R"(Add the next argument's list of eligible column ids.

Parameters
----------
matching_colids : iterable
    Hashable, mutually sortable column ids.)");

    c.method("get_tree_desc", {"self"},
             [](py::handle self) { return self.attr("_build_tree_desc"_id)(0, py::list(), py::dict(), py::none()); })
        .doc(R"(The branch tree of the space.

Maps each path to its node record: subset size, sub-space size, path
subsets and path sizes.

Returns
-------
dict)");

    c.method("_build_tree_desc", {"self", "arg_index", "colids_on_path", "current_tree", "current_node_id"},
             build_tree_desc);

    c.method("compute_cumul_left_tree_size", {"self", "tree"}, [](py::handle self, py::handle tree) {
        // Cumulation starts one above the root, at the empty path, with offset 0.
        return self.attr("_compute_cumul_left_tree_size"_id)(tree, py::tuple(), py::dict(), 0);
    }).doc(R"(The cumulative tree of a branch tree.

Maps each path to the index of its subtree's first candidate and the
subtree's candidate count.

Parameters
----------
tree : dict
    A branch tree, as ``get_tree_desc`` returns it.

Returns
-------
dict)");

    c.method("_compute_cumul_left_tree_size",
             {"self", "tree_desc", "current_node_id", "current_cumul_tree", "current_cumul"}, compute_cumul);

    c.method("_get_node_id", {"self", "cumul_tree", "current_node_id", "index"}, get_node_id);

    c.method("get_candidate", {"self", "index"}, [cls](py::handle self, py::handle index) -> py::object {
        Scratch scratch;
        NativeSpace &s = scratch.get();
        // The native decode needs an integer index and an exact instance; everything else builds
        // both Python trees, which also accept other ids.
        if (is_integer_index(index) && native_tree(self, *cls, s)) {
            if (s.n_dims == 0) raise(PyExc_KeyError, py::tuple());
            int over = 0;
            auto i = steal(PyNumber_Index(index.ptr()));
            long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            CandidateTree::Ids ids;
            // An index past int64 or held by no leaf raises KeyError(None).
            if (over || !s.tree.candidate(v, ids)) raise(PyExc_KeyError, py::none());
            return native_candidate(ids);
        }
        py::object tree = self.attr("get_tree_desc"_id)();
        py::object cumul = self.attr("compute_cumul_left_tree_size"_id)(tree);
        return self.attr("_get_candidate"_id)(cumul, tree, index);
    }).doc(R"(The candidate numbered ``index``.

Parameters
----------
index : int
    0 <= index < ``get_size()``; numpy integers are accepted.

Returns
-------
tuple

Raises
------
KeyError
    For an index outside the space.)");

    c.method("_get_candidate", {"self", "cumul_tree", "desc_tree", "index"}, get_candidate_generic);

    py::object made = c.finish();
    // Keeps the class and its get_candidate as made, then publishes candidates_at, which checks
    // them before decoding a list in one pass.
    g_own_decoder = new Snapshot<Decoder>(
        {{Decoder::cls, m, "CandidatesSpaceDescriptor"}, {Decoder::get_candidate, made, "get_candidate"}});
    entries::publish<entries::CandidatesAt>(&candidates_at);
}

}  // namespace kx::velkari
