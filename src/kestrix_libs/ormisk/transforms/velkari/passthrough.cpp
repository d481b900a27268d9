// Pass-through transforms: TNoOp changes nothing; Tproxy re-exposes the new
// columns of a transform that was fitted elsewhere.
#include "appliers.hpp"
#include "velkari.hpp"

namespace kx::velkari {

void def_Tproxy(py::module_ &m) {
    ClassBuilder c = transform_class(m, "Tproxy");
    def_init(c, {"self", "trobj"}, [](py::handle self, py::handle trobj) {
        self.attr("trobj") = trobj;
        self.attr("long_name") = trobj.attr("long_name");
        self.attr("uid") = self.attr("long_name");
        self.attr("name") = trobj.attr("name");
    });
    c.method("fit", {"self", "X", "y", "col_names", "col_dtypes"},
             [](py::object self, py::handle, py::handle, py::handle, py::handle) { return self; });
    c.method("transform", {"self", "X", "n_jobs"_p = 1}, [](py::handle self, py::handle X, py::handle) {
        py::object trobj = self.attr("trobj");
        py::object result = trobj.attr("transform")(X);
        for (const char *name : {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"})
            self.attr(name) = trobj.attr(name);
        return result;
    });
    c.finish();
}

void def_TNoOp(py::module_ &m) {
    ClassBuilder c = transform_class(m, "TNoOp");
    def_init(c, {"self", "fun", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none()},
             [](py::handle self, py::handle /*fun*/, py::handle name, py::handle datatypes, py::handle feat_constraints,
                py::handle tgraph) {
                 set_attrs(self, "tgraph", tgraph, "fun", py::none(), "name", name, "datatypes", datatypes,
                           "feat_constraints", list_or_new(feat_constraints));
                 // Joined as str objects: any name text (surrogates too) goes through.
                 py::object uid = add(add(add(py::str("TNoOp-"), py::str(name)), py::str("_")),
                                      py::str(module_global("uuid").attr("uuid4")()));
                 self.attr("uid") = uid;
                 self.attr("long_name") = uid;
             });
    c.method("transform", {"self", "df", "n_jobs"_p = 1}, [](py::handle, py::object df, py::handle) { return df; });
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle, py::handle) {
        self.attr("colids_") = py::list();
        return self;
    });
    c.finish();
}

}  // namespace kx::velkari
