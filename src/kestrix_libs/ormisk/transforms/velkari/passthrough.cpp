// Pass-through transforms: TNoOp changes nothing; Tproxy re-exposes the new
// columns of a transform that was fitted elsewhere.
#include "velkari.hpp"

namespace kx::velkari {

namespace {

void base_init(const std::shared_ptr<py::object> &cls, py::handle self) {
    py::module_::import("builtins").attr("super")(*cls, self).attr("__init__")();
}

}  // namespace

void def_Tproxy(py::module_ &m) {
    ClassBuilder c(m, "Tproxy", py::make_tuple(global("OrmiskTransformer")));
    auto cls = c.ref();
    c.method("__init__", {"self", "trobj"}, [cls](Args &a) {
        py::handle self = a[0];
        base_init(cls, self);
        self.attr("trobj") = a[1];
        self.attr("long_name") = a[1].attr("long_name");
        self.attr("uid") = self.attr("long_name");
        self.attr("name") = a[1].attr("name");
        return py::none();
    });
    c.method("fit", {"self", "X", "y", "col_names", "col_dtypes"},
             [](Args &a) { return py::reinterpret_borrow<py::object>(a[0]); });
    c.method("transform", {"self", "X", "n_jobs"_p = 1}, [](Args &a) {
        py::handle self = a[0];
        py::object trobj = self.attr("trobj");
        py::object result = trobj.attr("transform")(a[1]);
        for (const char *name : {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"})
            self.attr(name) = trobj.attr(name);
        return result;
    });
    c.finish();
}

void def_TNoOp(py::module_ &m) {
    ClassBuilder c(m, "TNoOp", py::make_tuple(global("OrmiskTransformer")));
    auto cls = c.ref();
    c.method("__init__", {"self", "fun", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none()},
             [cls](Args &a) {
                 py::handle self = a[0];
                 base_init(cls, self);
                 self.attr("tgraph") = a[5];
                 self.attr("fun") = py::none();
                 self.attr("name") = a[2];
                 self.attr("datatypes") = a[3];
                 self.attr("feat_constraints") = a[4].is_none() ? py::object(py::list()) : a[4];
                 // Joined as str objects: any name text (surrogates too) goes through.
                 py::object uid = add(add(add(py::str("TNoOp-"), py::str(a[2])), py::str("_")),
                                      py::str(global("uuid").attr("uuid4")()));
                 self.attr("uid") = uid;
                 self.attr("long_name") = uid;
                 return py::none();
             });
    c.method("transform", {"self", "df", "n_jobs"_p = 1}, [](Args &a) { return a[1]; });
    c.method("fit", {"self", "X", "y"}, [](Args &a) {
        a[0].attr("colids_") = py::list();
        return py::reinterpret_borrow<py::object>(a[0]);
    });
    c.finish();
}

}  // namespace kx::velkari
