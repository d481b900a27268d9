// Pass-through transforms: TNoOp changes nothing; Tproxy re-exposes the new
// columns of a transform that was fitted elsewhere.
#include "appliers.hpp"
#include "velkari.hpp"

namespace kx::velkari {

// Defines two Python transform classes on module m through ClassBuilder, each with a docstring, an
// __init__ from def_init, fit and transform methods, closed by finish(). Tproxy forwards transform
// to the wrapped trobj and afterwards copies its three new-column attributes onto itself; TNoOp
// returns its input unchanged and only records an empty colids_ on fit.
void def_Tproxy(py::module_ &m) {
    ClassBuilder c = transform_class(m, "Tproxy");
    c.doc(R"(Wrap an already fitted transform so that it can stand as a step of a new sequence.

Fitting leaves the wrapped transform as it is; transforming runs it and
exposes its new-column names, dtypes and lineage as the proxy's own.

Parameters
----------
trobj : OrmiskTransformer
    The fitted transform.)");
    def_init(c, {"self", "trobj"}, [](py::handle self, py::handle trobj) {
        self.attr("trobj"_id) = trobj;
        self.attr("long_name"_id) = trobj.attr("long_name"_id);
        // uid is read back from self after long_name is set, so it is the wrapped transform's
        // long_name object.
        self.attr("uid"_id) = self.attr("long_name"_id);
        self.attr("name"_id) = trobj.attr("name"_id);
    });
    // fit never touches trobj, so the proxy keeps whatever fit the wrapped transform already has.
    c.method("fit", {"self", "X", "y", "col_names", "col_dtypes"},
             [](py::object self, py::handle, py::handle, py::handle, py::handle) { return self; })
        .doc(R"(Nothing to learn: the wrapped transform stays as fitted.

Parameters
----------
X, y, col_names, col_dtypes : ignored

Returns
-------
self)");
    // n_jobs is accepted but not passed on: the wrapped transform is called with X alone.
    c.method("transform", {"self", "X", "n_jobs"_p = 1}, [](py::handle self, py::handle X, py::handle) {
        py::object trobj = self.attr("trobj"_id);
        py::object result = trobj.attr("transform"_id)(X);
        // The attributes are copied only after the wrapped call returns, so they are the ones that
        // run left; a missing one raises and the result is not returned.
        for (const char *name : {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"})
            self.attr(name) = trobj.attr(name);
        return result;
    }).doc(R"(Run the wrapped transform on ``X`` and copy its new-column attributes.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
n_jobs : ignored

Returns
-------
object
    What the wrapped transform returned.)");
    c.finish();
}

void def_TNoOp(py::module_ &m) {
    ClassBuilder c = transform_class(m, "TNoOp");
    c.doc(R"(Transform that changes nothing and generates no columns.

Parameters
----------
fun : ignored
name : str
    The transform name.
datatypes : list
    Stored as given.
feat_constraints : list of callable
    Stored as given.
tgraph : object, optional
    Stored as given.)");
    def_init(c, {"self", "fun", "name", "datatypes", "feat_constraints", "tgraph"_p = py::none()},
             [](py::handle self, py::handle /*fun*/, py::handle name, py::handle datatypes, py::handle feat_constraints,
                py::handle tgraph) {
                 // fun is stored as None whatever is passed, and feat_constraints goes through
                 // list_or_new.
                 set_attrs(self, "tgraph", tgraph, "fun", py::none(), "name", name, "datatypes", datatypes,
                           "feat_constraints", list_or_new(feat_constraints));
                 // Joined as str objects: any name text (surrogates too) goes through.
                 py::object uid = add(add(add(py::str("TNoOp-"), py::str(name)), py::str("_")),
                                      py::str(module_global("uuid"_id).attr("uuid4"_id)()));
                 // With name "scale" the uid reads "TNoOp-scale_" plus a fresh uuid4 text, so each
                 // instance gets its own uid, shared with long_name.
                 self.attr("uid"_id) = uid;
                 self.attr("long_name"_id) = uid;
             });
    // df itself is returned, not a copy.
    c.method("transform", {"self", "df", "n_jobs"_p = 1}, [](py::handle, py::object df, py::handle) { return df; })
        .doc(R"(``df`` itself, unchanged.

Parameters
----------
df : object
n_jobs : ignored

Returns
-------
object)");
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle, py::handle) {
        // Each fit replaces colids_ with a new empty list.
        self.attr("colids_"_id) = py::list();
        return self;
    }).doc(R"(Record an empty list of columns, ``colids_``.

Parameters
----------
X : ignored
y : ignored

Returns
-------
self)");
    c.finish();
}

}  // namespace kx::velkari
