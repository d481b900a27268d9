// Small object-protocol helpers that classes built in C++ keep needing:
// the base class's __init__, attributes that may be missing, type names.
#pragma once

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kx/core.hpp"

namespace kx {

// super(cls, self).__init__()
void super_init(py::handle cls, py::handle self);

// getattr(o, name) with hasattr's tolerance: a null object when the lookup
// raises AttributeError; any other error goes on. A literal name is written
// "name"_id; a name known only at run time (a table's entry) as its text.
py::object optional_attr(py::handle o, py::handle name);
py::object optional_attr(py::handle o, const char *name);

// self.<name> = value for each name, value pair, in order: a constructor
// storing its arguments as it received them.
inline void set_attrs(py::handle) {}
template <class Value, class... Rest>
void set_attrs(py::handle self, const char *name, const Value &value, const Rest &...rest) {
    if (PyObject_SetAttrString(self.ptr(), name, py::handle(value).ptr()) < 0) throw py::error_already_set();
    set_attrs(self, rest...);
}

// type(o).__name__, the exact class name some dispatches read.
std::string type_name(py::handle o);

// The guard of the native fast paths against rebinding. A path that stands
// in for Python code (a module's own function, a class's method, a module it
// calls into) keeps the attributes it relies on as they were when it was set
// up; while each still resolves to the same object the path may run,
// otherwise it takes the Python road, so a rebinding always takes effect.
// Kept for the life of the process: create it with new at import. A path
// that reads single entries names them with Snapshot<E> below.
struct AttrSnapshot {
    struct Entry {
        py::object owner, name, value;  // name interned
        // The owner's version (its dict's for a module, its own for a class)
        // at the last lookup that found `value`: while it stands, nothing
        // the lookup reads has changed. 0: none seen.
        mutable uint64_t seen = 0;
    };
    std::vector<Entry> entries;

    // Keeps owner.<name> as it is now; returns the entry's index. The name
    // as for optional_attr: "name"_id, or a table's text.
    size_t keep(py::handle owner, py::handle name);
    size_t keep(py::handle owner, const char *name);
    // Every entry, or entry i, still the same object.
    bool intact() const;
    bool intact(size_t i) const;
    // The object entry i kept.
    py::handle kept(size_t i) const { return entries[i].value; }

};

// The one form of a guard whose entries are read one by one: an enum class E
// names them, ending in `count`, and a table gives, row by row in E's order,
// where each is kept:
//
//   enum class Np { geterr, ufunc, count };
//   g_numpy = new Snapshot<Np>({{Np::geterr, numpy, "geterr"}, {Np::ufunc, numpy, "ufunc"}});
//   if (g_numpy->intact(Np::geterr)) g_numpy->kept(Np::geterr)();
//
// A table with a row too many or too few fails the build; a row out of
// order fails the import.
template <class E>
class Snapshot {
  public:
    struct Row {
        E which;
        py::handle owner;
        const char *name;
    };
    static constexpr size_t size = static_cast<size_t>(E::count);

    template <size_t N>
    explicit Snapshot(const Row (&rows)[N]) {
        static_assert(N == size, "one row per entry of the enum, in its order");
        for (size_t i = 0; i < N; ++i) {
            if (static_cast<size_t>(rows[i].which) != i)
                throw std::logic_error(std::string("snapshot row out of the enum's order: ") + rows[i].name);
            kept_.keep(rows[i].owner, rows[i].name);
        }
    }
    // Every entry, or each one named, still the same object.
    bool intact() const { return kept_.intact(); }
    template <class... More>
    bool intact(E first, More... more) const {
        return kept_.intact(at(first)) && (kept_.intact(at(more)) && ...);
    }
    // The object kept for `which`, and its interned name (for still_is).
    py::handle kept(E which) const { return kept_.kept(at(which)); }
    py::handle name(E which) const { return kept_.entries[at(which)].name; }

  private:
    static size_t at(E which) { return static_cast<size_t>(which); }
    AttrSnapshot kept_;
};

// The record of the fast roads a module's calls took, which the tests read to
// see that a call ran natively: one Road per road name, at namespace scope,
// bumped by taken() at each admission's yes (under the GIL). The module's
// private `_roads()` answers {name: count} of its roads, in the order they
// were made. Each module links its own core, so the record is per module.
class Road {
  public:
    explicit Road(const char *name);
    Road(const Road &) = delete;
    Road &operator=(const Road &) = delete;
    void taken() { ++count_; }
    // `answer` (an optional or a bool), counted as taken when it holds one.
    template <class T>
    T if_taken(T answer) {
        if (answer) ++count_;
        return answer;
    }
    const char *name() const { return name_; }
    unsigned long long count() const { return count_; }

  private:
    const char *name_;
    unsigned long long count_ = 0;
};

namespace detail {
// Binds the module's `_roads` and `_simd_level` (the kx::cpu level its kernels
// run at; at module creation, by KX_MODULE).
void bind_road_record(PyObject *module);
}  // namespace detail

// The comparisons the guard makes, for a path that keeps its originals itself.
// owner.<name> (name a str) is still `original`; a failed lookup answers false.
bool still_is(py::handle owner, py::handle name, py::handle original);
// self.<name> is `function` bound to self: no instance attribute, subclass
// method or rebinding in its place. The name as for optional_attr.
bool bound_method_is(py::handle self, py::handle name, py::handle function);
bool bound_method_is(py::handle self, const char *name, py::handle function);

}  // namespace kx
