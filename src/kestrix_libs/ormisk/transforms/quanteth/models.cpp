// Model-backed transforms: NXOR, ClusterDBSCAN, IsolationForestAnomaly, and ToValues.
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

void def_NXOR(py::module_ &m) {
    ClassBuilder c(m, "NXOR");
    c.doc("Interaction of two numeric columns: the product of the two mean-centred columns.");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        py::object np = mod("np");
        self.attr("m1") = np.attr("mean")(column_at(X, py::int_(0)));
        self.attr("m2") = np.attr("mean")(column_at(X, py::int_(1)));
        return self;
    }).doc(R"(Learn the means of columns 0 and 1 of ``X`` as ``m1`` and ``m2``.

Parameters
----------
X : array-like of shape (n_samples, 2)
    The two numeric columns.
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        if (!py::hasattr(self, "m2")) args::not_fitted("NXOR");
        py::object c0 = column_at(X, py::int_(0)), c1 = column_at(X, py::int_(1));
        py::object d0 = steal(PyNumber_Subtract(c0.ptr(), self.attr("m1").ptr()));
        py::object d1 = steal(PyNumber_Subtract(c1.ptr(), self.attr("m2").ptr()));
        return steal(PyNumber_Multiply(d0.ptr(), d1.ptr()));
    }).doc(R"(Product of the two columns of ``X``, each centred by its fitted mean.

Parameters
----------
X : array-like of shape (n_samples, 2)

Returns
-------
array-like of shape (n_samples,))");
    c.finish();
}

void def_ClusterDBSCAN(py::module_ &m) {
    ClassBuilder c(m, "ClusterDBSCAN");
    c.doc(R"(Density-cluster label per row.

DBSCAN clusters the standardised rows at fit; a 7-nearest-neighbour
classifier trained on those labels labels any rows at transform.)");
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
    }).doc(R"(Standardise ``X``, cluster it and train the neighbour classifier on the cluster labels.

Parameters
----------
X : array-like of shape (n_samples, n_features)
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        if (!py::hasattr(self, "knn")) args::not_fitted("ClusterDBSCAN");
        py::object scaled = self.attr("scaler").attr("transform")(X);
        return as_column(self.attr("knn").attr("predict")(scaled));
    }).doc(R"(Cluster label of each row of ``X``.

Parameters
----------
X : array-like of shape (n_samples, n_features)

Returns
-------
ndarray of shape (n_samples, 1))");
    c.finish();
}

void def_IsolationForestAnomaly(py::module_ &m) {
    ClassBuilder c(m, "IsolationForestAnomaly");
    c.doc("Outlier flag per row from an isolation forest: 1 for an inlier, -1 for an outlier.");
    c.method("fit", {"self", "X", "y"_p = py::none()}, [](py::object self, py::handle X, py::handle) {
        self.attr("isoforest") = mod("IsolationForest")(py::arg("random_state") = 0);
        self.attr("isoforest").attr("fit")(X);
        return self;
    }).doc(R"(Fit an isolation forest (``random_state=0``) on ``X``.

Parameters
----------
X : array-like of shape (n_samples, n_features)
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"},
             [](py::handle self, py::handle X) {
                 if (!py::hasattr(self, "isoforest")) args::not_fitted("IsolationForestAnomaly");
                 return as_column(self.attr("isoforest").attr("predict")(X));
             })
        .doc(R"(Inlier (1) or outlier (-1) flag of each row of ``X``.

Parameters
----------
X : array-like of shape (n_samples, n_features)

Returns
-------
ndarray of shape (n_samples, 1))");
    c.finish();
}

void def_ToValues(py::module_ &m) {
    ClassBuilder c(m, "ToValues", py::make_tuple(mod("OrmiskTransformer")));
    c.doc("Transform that returns the array of values of a data frame.");
    auto cls = c.ref();
    c.method("__init__", {"self"}, [cls](py::handle self) {
        builtin("super")(*cls, self).attr("__init__")();
        self.attr("uid") = random_uid("TV-_");
        self.attr("long_name") = self.attr("uid");
        self.attr("name") = self.attr("long_name");
    });
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle, py::handle) { return self; })
        .doc(R"(Nothing to learn.

Parameters
----------
X : ignored
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle, py::handle X) -> py::object { return X.attr("values"); })
        .doc(R"(The values of ``X``.

Parameters
----------
X : pandas.DataFrame

Returns
-------
ndarray
    ``X.values``.)");
    c.finish();
}

}  // namespace

void def_model_transforms(py::module_ &m) {
    kx::define(m, def_NXOR, def_ClusterDBSCAN, def_IsolationForestAnomaly, def_ToValues);
}

}  // namespace kx::quanteth
