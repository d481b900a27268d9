// Feature-constraint checks over the tgraph cache, and namestr.
#include "appliers.hpp"
#include "kx/docs.hpp"

namespace kx::velkari {

namespace {

// Only an explicit false rejects: the interpreter's False, or numpy's false,
// which the comparison predicates (is_positive, is_non_negative) give.
bool rejects(py::handle res) {
    // Python's False is a single object, so an identity test is enough; None, 0 and empty results
    // do not reject here.
    if (res.ptr() == Py_False) return true;
    py::object numpy_bool = module_global("np"_id).attr("bool_"_id);
    // The type test is exact, so a subclass of numpy.bool_ falls through and does not reject;
    // np.bool_ is looked up again on each call.
    if (Py_TYPE(res.ptr()) == reinterpret_cast<PyTypeObject *>(numpy_bool.ptr())) return !truthy(res);
    return false;
}

}  // namespace

// Stops at the first constraint whose result rejects, so later constraints are neither called nor
// cached. An empty fcs returns true without ever reading self.tgraph.
bool all_fc_satisfied(py::handle self, py::handle fcs, py::handle dfc, py::handle dfcname) {
    py::iterator it = py::iter(fcs);
    py::object tgraph;
    bool tgraph_read = false;
    for (; it != py::iterator::sentinel(); ++it) {
        py::handle fc = *it;
        py::object fcname = fc.attr("__name__"_id);
        // tgraph is read at most once, and only when at least one constraint exists.
        if (!tgraph_read) {
            tgraph = self.attr("tgraph"_id);
            tgraph_read = true;
        }
        py::object res;
        // The cache is keyed by the pair (constraint name, dfcname). When tgraph is None, every
        // constraint is called directly and nothing is stored.
        bool have = !tgraph.is_none() && truthy(tgraph.attr("fcache_contains_key"_id)(fcname, dfcname));
        if (have) {
            res = tgraph.attr("does_col_satisfy_fc"_id)(fcname, dfcname);
        } else {
            res = fc(dfc);
            // The raw result is stored, so a later cache hit goes through the same rejects test as
            // a fresh call.
            if (!tgraph.is_none()) tgraph.attr("add_to_fc_cache"_id)(fcname, dfcname, res);
        }
        if (rejects(res)) return false;
    }
    return true;
}

void def_namestr(ClassBuilder &c) {
    c.method("namestr", {"self", "obj", "namespace"}, [](py::handle, py::handle obj, py::handle ns) {
        py::list out;
        py::iterator it = py::iter(ns);
        for (; it != py::iterator::sentinel(); ++it) {
            // Each key is looked up again in ns, and the match is by pointer identity. For
            // example, two names bound to equal but distinct lists do not both match.
            py::object value = ns[*it];
            if (value.ptr() == obj.ptr()) out.append(*it);
        }
        return out;
    }).doc(R"(Names that ``namespace`` binds to the object ``obj`` itself.

Parameters
----------
obj : object
namespace : mapping
    For instance a module's globals.

Returns
-------
list
    The keys whose value is ``obj`` (identity, not equality), in
    iteration order.)");
}

void def_single_dimension_candidates(ClassBuilder &c, EligibleColumns eligible) {
    c.method("get_candidates_space_descriptor", {"self", "df", "col_names", "col_dtypes"},
             [eligible](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::object desc = module_global("CandidatesSpaceDescriptor"_id)();
                 desc.attr("add_dimension_spec"_id)(eligible(self, df, col_names, col_dtypes));
                 return desc;
             }).doc(shared_doc(R"(Candidate space of the columns of ``df`` eligible for the transform's argument.

%(candidate_parameters)s

Returns
-------
CandidatesSpaceDescriptor
    One dimension: the eligible column positions.)"));
    c.method("get_candidates", {"self", "df", "col_names", "col_dtypes"},
             [eligible](py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes) {
                 py::list found = eligible(self, df, col_names, col_dtypes);
                 py::object desc = self.attr("get_candidates_space_descriptor"_id)(df, col_names, col_dtypes);
                 py_assert(compare(desc.attr("get_size"_id)(), py::int_(found.size()), Py_EQ));
                 return found;
             }).doc(shared_doc(R"(Positions of the columns of ``df`` whose dtype and feature constraints admit them.

%(candidate_parameters)s

Returns
-------
list of int)"));
}

}  // namespace kx::velkari
