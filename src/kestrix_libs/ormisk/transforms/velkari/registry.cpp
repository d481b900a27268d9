// TransformBase: the transform registry's name lists.
#include "blocks.hpp"
#include "velkari.hpp"

namespace kx::velkari {

namespace {

py::list str_list(std::initializer_list<const char *> names) {
    py::list out(names.size());
    size_t i = 0;
    for (const char *n : names) PyList_SET_ITEM(out.ptr(), i++, py::str(n).release().ptr());
    return out;
}

}  // namespace

void def_TransformBase(py::module_ &m) {
    ClassBuilder c(m, "TransformBase");

    c.staticmethod("ValidatedTransformNames", {"list_names"}, [](py::object list_names) {
        // Distinct names in the set's own order, then only the known ones.
        py::set distinct(list_names);
        py::list candidates(distinct);
        py::object known = module_global("TransformBase").attr("GetAllTransformNames")();
        py::list out;
        for (py::handle name : candidates)
            if (contains(known, name)) out.append(name);
        return out;
    });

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
    });

    c.staticmethod("GetAllUnaryTransformNames", {}, []() {
        return str_list(
            {"sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq"});
    });

    c.staticmethod("GetAllBinaryTransformNames", {}, []() {
        return str_list({"product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
                         "groupbymax", "groupbymedian"});
    });

    c.staticmethod("GetCommutativeTransformNames", {}, []() { return str_list({"product", "min", "max", "sum"}); });

    def_GetTransformObj(c);

    c.finish();
}

}  // namespace kx::velkari
