// Model-backed transforms: NXOR, ClusterDBSCAN, IsolationForestAnomaly, and ToValues.
#include "kx/arg_checks.hpp"
#include "kx/imports.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {

namespace {

// Registers four Python transform classes whose fit stores what it learns as attributes of the
// instance and whose transform reads them back. For NXOR, ClusterDBSCAN and
// IsolationForestAnomaly, transform first checks for the attribute fit sets last and raises the
// not-fitted error without it, so fit must run before transform. ClusterDBSCAN's transform reuses
// the fit's scaler and a classifier trained on the fit's cluster labels, so new rows are scaled
// and labelled by the fitted data. ToValues holds no learnt state and passes a frame's values
// through.
void def_NXOR(py::module_ &m) {
    ClassBuilder c(m, "NXOR");
    c.doc("Interaction of two numeric columns: the product of the two mean-centred columns.");
    c.method("fit", {"self", "X", "y"_p = py::none()}, keeping_state([](py::object self, py::handle X, py::handle) {
        py::object np = module_global("np"_id);
        self.attr("m1"_id) = np.attr("mean"_id)(column_at(X, py::int_(0)));
        self.attr("m2"_id) = np.attr("mean"_id)(column_at(X, py::int_(1)));
        return self;
    })).doc(R"(Learn the means of columns 0 and 1 of ``X`` as ``m1`` and ``m2``.

Parameters
----------
X : array-like of shape (n_samples, 2)
    The two numeric columns.
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        // Only m2 is checked: fit sets m1 first, so an instance holding m2 also holds m1.
        if (!py::hasattr(self, "m2"_id)) args::not_fitted("NXOR");
        py::object c0 = column_at(X, py::int_(0)), c1 = column_at(X, py::int_(1));
        // Worked example: columns [1, 3] and [2, 6] give means 2 and 4, deviations [-1, 1] and
        // [-2, 2], and products [2, 2]; a negative product means the two columns sit on opposite
        // sides of their means.
        py::object d0 = steal(PyNumber_Subtract(c0.ptr(), self.attr("m1"_id).ptr()));
        py::object d1 = steal(PyNumber_Subtract(c1.ptr(), self.attr("m2"_id).ptr()));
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
    c.method("fit", {"self", "X", "y"_p = py::none()}, keeping_state([](py::object self, py::handle X, py::handle) {
        py::object scaler = module_global("StandardScaler"_id)();
        scaler.attr("fit"_id)(X);
        // The scaler is fitted on X before transforming it, and kept, so transform later scales
        // new rows with the fit's means and scales rather than their own.
        py::object scaled = sklearn_config::default_transform(scaler, X);
        // With min_samples=10 a row needs ten rows in its neighbourhood to be a core point; rows
        // in no cluster get DBSCAN's noise label -1, which the classifier then learns like any
        // other label.
        py::object db = module_global("DBSCAN"_id)(py::arg("min_samples") = 10);
        db.attr("fit"_id)(scaled);
        self.attr("scaler"_id) = scaler;
        py::object labels = db.attr("labels_"_id);
        // DBSCAN gives labels only for the rows it was fitted on, so seven nearest neighbours
        // among the scaled fit rows vote the label of each row at transform.
        self.attr("knn"_id) = module_global("KNeighborsClassifier"_id)(py::arg("n_neighbors") = 7);
        self.attr("knn"_id).attr("fit"_id)(scaled, labels);
        return self;
    })).doc(R"(Standardise ``X``, cluster it and train the neighbour classifier on the cluster labels.

Parameters
----------
X : array-like of shape (n_samples, n_features)
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) {
        if (!py::hasattr(self, "knn"_id)) args::not_fitted("ClusterDBSCAN");
        py::object scaled = sklearn_config::default_transform(self.attr("scaler"_id), X);
        return as_column(self.attr("knn"_id).attr("predict"_id)(scaled));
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
    c.method("fit", {"self", "X", "y"_p = py::none()}, keeping_state([](py::object self, py::handle X, py::handle) {
        // The fixed random_state makes two fits on the same X build the same forest and so the
        // same flags.
        self.attr("isoforest"_id) = module_global("IsolationForest"_id)(py::arg("random_state") = 0);
        self.attr("isoforest"_id).attr("fit"_id)(X);
        return self;
    })).doc(R"(Fit an isolation forest (``random_state=0``) on ``X``.

Parameters
----------
X : array-like of shape (n_samples, n_features)
y : ignored

Returns
-------
self)");
    c.method("transform", {"self", "X"},
             [](py::handle self, py::handle X) {
                 if (!py::hasattr(self, "isoforest"_id)) args::not_fitted("IsolationForestAnomaly");
                 return as_column(self.attr("isoforest"_id).attr("predict"_id)(X));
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
    ClassBuilder c(m, "ToValues", py::make_tuple(module_global("OrmiskTransformer"_id)));
    c.doc("Transform that returns the array of values of a data frame.");
    auto cls = c.ref();
    c.method("__init__", {"self"}, [cls](py::handle self) {
        // The base class's __init__ runs first, through super on the captured class, before the
        // name attributes are set.
        builtin("super")(*cls, self).attr("__init__"_id)();
        // One random uid, prefixed TV-_, serves as uid, long_name and name alike.
        self.attr("uid"_id) = random_uid("TV-_");
        self.attr("long_name"_id) = self.attr("uid"_id);
        self.attr("name"_id) = self.attr("long_name"_id);
    });
    // Unlike the other fits here, y has no default, so a caller must pass it.
    c.method("fit", {"self", "X", "y"}, [](py::object self, py::handle, py::handle) { return self; })
        .doc(R"(Nothing to learn.

Parameters
----------
X : ignored
y : ignored

Returns
-------
self)");
    // No fitted check is made, since fit learns nothing; X must have a values attribute, as a
    // pandas DataFrame does.
    c.method("transform", {"self", "X"}, [](py::handle, py::handle X) -> py::object { return X.attr("values"_id); })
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
