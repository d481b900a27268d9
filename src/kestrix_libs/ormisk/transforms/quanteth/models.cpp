// Model-backed transforms: NXOR, ClusterDBSCAN, IsolationForestAnomaly, and ToValues.
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

py::object self_of(Args &a) {
    return py::reinterpret_borrow<py::object>(a[0]);
}

void def_NXOR(py::module_ &m) {
    ClassBuilder c(m, "NXOR");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](Args &a) -> py::object {
        py::object np = mod("np");
        a[0].attr("m1") = np.attr("mean")(column_at(a[1], py::int_(0)));
        a[0].attr("m2") = np.attr("mean")(column_at(a[1], py::int_(1)));
        return self_of(a);
    });
    c.method("transform", {"self", "X"}, [](Args &a) -> py::object {
        py::object c0 = column_at(a[1], py::int_(0)), c1 = column_at(a[1], py::int_(1));
        py::object d0 = check(PyNumber_Subtract(c0.ptr(), a[0].attr("m1").ptr()));
        py::object d1 = check(PyNumber_Subtract(c1.ptr(), a[0].attr("m2").ptr()));
        return check(PyNumber_Multiply(d0.ptr(), d1.ptr()));
    });
    c.finish();
}

void def_ClusterDBSCAN(py::module_ &m) {
    ClassBuilder c(m, "ClusterDBSCAN");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](Args &a) -> py::object {
        py::object scaler = mod("StandardScaler")();
        scaler.attr("fit")(a[1]);
        py::object scaled = scaler.attr("transform")(a[1]);
        py::object db = mod("DBSCAN")(py::arg("min_samples") = 10);
        db.attr("fit")(scaled);
        a[0].attr("scaler") = scaler;
        py::object labels = db.attr("labels_");
        a[0].attr("knn") = mod("KNeighborsClassifier")(py::arg("n_neighbors") = 7);
        a[0].attr("knn").attr("fit")(scaled, labels);
        return self_of(a);
    });
    c.method("transform", {"self", "X"}, [](Args &a) -> py::object {
        py::object scaled = a[0].attr("scaler").attr("transform")(a[1]);
        return as_column(a[0].attr("knn").attr("predict")(scaled));
    });
    c.finish();
}

void def_IsolationForestAnomaly(py::module_ &m) {
    ClassBuilder c(m, "IsolationForestAnomaly");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](Args &a) -> py::object {
        a[0].attr("isoforest") = mod("IsolationForest")(py::arg("random_state") = 0);
        a[0].attr("isoforest").attr("fit")(a[1]);
        return self_of(a);
    });
    c.method("transform", {"self", "X"},
             [](Args &a) -> py::object { return as_column(a[0].attr("isoforest").attr("predict")(a[1])); });
    c.finish();
}

void def_ToValues(py::module_ &m) {
    ClassBuilder c(m, "ToValues", py::make_tuple(mod("OrmiskTransformer")));
    auto cls = c.ref();
    c.method("__init__", {"self"}, [cls](Args &a) -> py::object {
        py::module_::import("builtins").attr("super")(*cls, a[0]).attr("__init__")();
        a[0].attr("uid") = random_uid("TV-_");
        a[0].attr("long_name") = a[0].attr("uid");
        a[0].attr("name") = a[0].attr("long_name");
        return py::none();
    });
    c.method("fit", {"self", "X", "y"}, [](Args &a) { return self_of(a); });
    c.method("transform", {"self", "X"}, [](Args &a) -> py::object { return a[1].attr("values"); });
    c.finish();
}

}  // namespace

void def_model_transforms(py::module_ &m) {
    def_NXOR(m);
    def_ClusterDBSCAN(m);
    def_IsolationForestAnomaly(m);
    def_ToValues(m);
}

}  // namespace kx::quanteth
