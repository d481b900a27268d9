// Model-backed transforms: NXOR, ClusterDBSCAN, IsolationForestAnomaly, and ToValues.
#include "kx/imports.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

void def_NXOR(py::module_ &m) {
    ClassBuilder c(m, "NXOR");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        py::object np = mod("np");
        self.attr("m1") = np.attr("mean")(column_at(X, py::int_(0)));
        self.attr("m2") = np.attr("mean")(column_at(X, py::int_(1)));
        return self;
    });
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        py::object c0 = column_at(X, py::int_(0)), c1 = column_at(X, py::int_(1));
        py::object d0 = steal(PyNumber_Subtract(c0.ptr(), self.attr("m1").ptr()));
        py::object d1 = steal(PyNumber_Subtract(c1.ptr(), self.attr("m2").ptr()));
        return steal(PyNumber_Multiply(d0.ptr(), d1.ptr()));
    });
    c.finish();
}

void def_ClusterDBSCAN(py::module_ &m) {
    ClassBuilder c(m, "ClusterDBSCAN");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        py::object scaler = mod("StandardScaler")();
        scaler.attr("fit")(X);
        py::object scaled = scaler.attr("transform")(X);
        py::object db = mod("DBSCAN")(py::arg("min_samples") = 10);
        db.attr("fit")(scaled);
        self.attr("scaler") = scaler;
        py::object labels = db.attr("labels_");
        self.attr("knn") = mod("KNeighborsClassifier")(py::arg("n_neighbors") = 7);
        self.attr("knn").attr("fit")(scaled, labels);
        return self;
    });
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        py::object scaled = self.attr("scaler").attr("transform")(X);
        return as_column(self.attr("knn").attr("predict")(scaled));
    });
    c.finish();
}

void def_IsolationForestAnomaly(py::module_ &m) {
    ClassBuilder c(m, "IsolationForestAnomaly");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        self.attr("isoforest") = mod("IsolationForest")(py::arg("random_state") = 0);
        self.attr("isoforest").attr("fit")(X);
        return self;
    });
    c.method("transform", {"self", "X"},
             [](py::handle self, py::handle X) { return as_column(self.attr("isoforest").attr("predict")(X)); });
    c.finish();
}

void def_ToValues(py::module_ &m) {
    ClassBuilder c(m, "ToValues", py::make_tuple(mod("OrmiskTransformer")));
    auto cls = c.ref();
    c.method("__init__", {"self"}, [cls](py::handle self) {
        builtin("super")(*cls, self).attr("__init__")();
        self.attr("uid") = random_uid("TV-_");
        self.attr("long_name") = self.attr("uid");
        self.attr("name") = self.attr("long_name");
    });
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle, py::handle) { return self; });
    c.method("transform", {"self", "X"}, [](py::handle, py::handle X) -> py::object { return X.attr("values"); });
    c.finish();
}

}  // namespace

void def_model_transforms(py::module_ &m) {
    kx::define(m, def_NXOR, def_ClusterDBSCAN, def_IsolationForestAnomaly, def_ToValues);
}

}  // namespace kx::quanteth
