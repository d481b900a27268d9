// TransformBase: the transform registry's name lists.
#include "blocks.hpp"
#include "velkari.hpp"

namespace kx::velkari {

namespace {

// Builds a list of exactly the given size and fills each preallocated slot with PyList_SET_ITEM,
// which takes over the reference that release() gives up; every slot is set, so none is left
// empty.
py::list str_list(std::initializer_list<const char *> names) {
    py::list out(names.size());
    size_t i = 0;
    for (const char *n : names) PyList_SET_ITEM(out.ptr(), i++, py::str(n).release().ptr());
    return out;
}

}  // namespace

void def_TransformBase(py::module_ &m) {
    ClassBuilder c(m, "TransformBase");
    c.doc("Registry of the feature-engineering transforms: their names, and the factory that builds them.");

    c.staticmethod("ValidatedTransformNames", {"list_names"}, [](py::object list_names) {
        // Distinct names in the set's own order, then only the known ones.
        py::set distinct(list_names);
        // The set drops duplicates, and listing it fixes the set's own iteration order, so ["log",
        // "log", "foo"] gives ["log"] if "foo" is unknown.
        py::list candidates(distinct);
        // Looks up the module's current TransformBase on each call, so the known names come from
        // whatever GetAllTransformNames is bound to at call time.
        py::object known = module_global("TransformBase"_id).attr("GetAllTransformNames"_id)();
        py::list out;
        // Each candidate is kept only if the known list contains it; names outside that list are
        // dropped.
        for (py::handle name : candidates)
            if (contains(known, name)) out.append(name);
        return out;
    }).doc(R"(The distinct items of ``list_names`` that are known transform names.

Parameters
----------
list_names : iterable of str

Returns
-------
list of str
    In no defined order.)");

    // Each call returns a new list, so a caller may change it without affecting later calls.
    c.staticmethod("GetAllTransformNames", {}, []() {
        return str_list({"sqrt",
                         "log",
                         "round",
                         "square",
                         "cbrt",
                         "sin",
                         "cos",
                         "tan",
                         "abs",
                         "sigmoid",
                         "freq",
                         "product",
                         "max",
                         "diff",
                         "sum",
                         "divide",
                         "stdscaler",
                         "minmaxscaler",
                         "pca",
                         "groupbymean",
                         "groupbystd",
                         "groupbymin",
                         "groupbymax",
                         "groupbymedian",
                         "nxor",
                         "cube",
                         "nystroem",
                         "featureagglomeration",
                         "binning",
                         "clusterdbscan",
                         "isoforestanomaly"});
    }).doc("A new list of the transform names that ``ValidatedTransformNames`` accepts.");

    c.staticmethod("GetAllUnaryTransformNames", {}, []() {
        return str_list(
            {"sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq"});
    }).doc("A new list of the one-column transform names.");

    c.staticmethod("GetAllBinaryTransformNames", {}, []() {
        return str_list({"product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
                         "groupbymax", "groupbymedian"});
    }).doc("A new list of the two-column transform names.");

    // These names are a subset of the binary names above.
    c.staticmethod("GetCommutativeTransformNames", {}, []() { return str_list({"product", "min", "max", "sum"}); })
        .doc("A new list of the two-column transform names whose result does not depend on the column order.");

    // Adds the factory method to the same builder, before the class is finished.
    def_GetTransformObj(c);

    // Called last, once every static method and the factory are on the builder.
    c.finish();
}

}  // namespace kx::velkari
