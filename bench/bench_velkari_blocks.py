"""Fitted blocks, selectors and the transform factory.

TB1 "stdscaler" against fitting and applying the scaler per column directly
(straightforward) and one scaler over the gathered columns (strongest);
YEL against the column-at-a-time pandas rendering and against computing every
pair into one preallocated array; ZEM and VYB against SelectKBest and the
model's own fit; the factory against calling the constructors directly."""
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.preprocessing import StandardScaler
from sklearn.ensemble import ExtraTreesClassifier

from common import compare_both, header_both, label, rows

from kestrix_libs.ormisk.transforms import plavik, quanteth, velkari
from kestrix_libs.utils import gadrim as FC


class Product:
    """Per-pair estimator of the benchmark: the product of the two columns."""

    def fit(self, df):
        return self

    def transform(self, a, b):
        return a.values[:, 0] * b.values[:, 0]


def tb1_per_column(X, colids):
    cols = [StandardScaler().fit(X[:, [c]]).transform(X[:, [c]]) for c in colids]
    return np.hstack([X] + cols)


def tb1_strongest(X, colids):
    return np.hstack([X, StandardScaler().fit_transform(X[:, colids])])


def yel_column_at_a_time(yel, X):
    df = pd.DataFrame(X)
    work = df.copy(deep=False)
    for (c1, c2), obj in zip(yel.col_id_pairs_, yel.tobjects_):
        out = pd.DataFrame(obj.transform(pd.DataFrame(df.iloc[:, c1]), pd.DataFrame(df.iloc[:, c2])))
        for j, label in enumerate(out.columns):
            work[f"{yel.name}({c1}__{c2})"] = out.iloc[:, j].values
    return work.replace([np.nan, np.inf, -np.inf], 0)


def yel_strongest(yel, X):
    pairs = yel.col_id_pairs_
    n, d = X.shape
    out = np.empty((n, d + len(pairs)), order="F")
    out[:, :d] = X
    for k, (c1, c2) in enumerate(pairs):
        np.multiply(X[:, c1], X[:, c2], out=out[:, d + k])
    out[~np.isfinite(out)] = 0
    names = list(range(d)) + [f"{yel.name}({c1}__{c2})" for c1, c2 in pairs]
    return pd.DataFrame(out, columns=names, copy=False)


def direct_constructors():
    """The registry's 36 objects made by calling the classes directly."""
    num, nc = ["numeric"], [FC.is_not_categorical]
    out = [velkari.ZAV(np.sqrt, "sqrt", list(num), [FC.is_non_negative, FC.is_not_categorical]),
           velkari.ZAV(np.log, "log", list(num), [FC.is_positive, FC.is_not_categorical])]
    for name, fun, tags in (("exp", np.exp, num), ("round", np.rint, num), ("square", np.square, num),
                            ("cube", plavik.cube, num), ("cbrt", np.cbrt, num), ("tanh", np.tanh, ["float"]),
                            ("sin", np.sin, ["float"]), ("cos", np.cos, ["float"]), ("tan", np.tan, ["float"]),
                            ("abs", np.absolute, num), ("sigmoid", plavik.sigmoid, num)):
        out.append(velkari.ZAV(fun, name, list(tags), list(nc)))
    out.append(velkari.TB1(quanteth.Frequency, "freq", ["int"], [FC.is_lt80pc_unique_int]))
    for name, fun in (("product", np.multiply), ("sum", np.add), ("diff", np.subtract), ("min", np.fmin),
                      ("max", np.fmax), ("divide", np.true_divide)):
        out.append(velkari.QIR(fun, name, list(num), list(nc), list(num), list(nc)))
    from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OneHotEncoder
    from sklearn.cluster import FeatureAgglomeration
    from sklearn.decomposition import PCA, FastICA
    from sklearn.kernel_approximation import Nystroem
    out.append(velkari.TB1(OneHotEncoder, "onehot", ["int"], [FC.is_categorical, FC.is_positive]))
    out.append(velkari.TB1(StandardScaler, "stdscaler", list(num), list(nc)))
    out.append(velkari.TB1(MinMaxScaler, "minmaxscaler", list(num), list(nc)))
    for name, est in (("pca", PCA()), ("ica", FastICA()), ("nystroem", Nystroem(n_components=10)),
                      ("featureagglomeration", FeatureAgglomeration())):
        out.append(velkari.VUP(est, name))
    for name, cls in (("groupbymean", quanteth.GroupByMean), ("groupbystd", quanteth.GroupByStd),
                      ("groupbymin", quanteth.GroupByMin), ("groupbymax", quanteth.GroupByMax),
                      ("groupbymedian", quanteth.GroupByMedian)):
        out.append(velkari.Zobr(cls, name, 2, [["int"], list(num)], [[FC.is_lt80pc_unique_int], list(nc)]))
    out.append(velkari.Zobr(quanteth.NXOR, "nxor", 2, [list(num), list(num)], [list(nc), list(nc)]))
    out.append(velkari.Zobr(KBinsDiscretizer(n_bins=10, encode="ordinal", strategy="uniform"), "binning", 1,
                            [list(num)], [list(nc)]))
    out.append(velkari.VUP(quanteth.ClusterDBSCAN, "clusterdbscan"))
    out.append(velkari.VUP(quanteth.IsolationForestAnomaly, "isoforestanomaly"))
    return out


NAMES = ["sqrt", "log", "exp", "round", "square", "cube", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid",
         "freq", "product", "sum", "diff", "min", "max", "divide", "onehot", "stdscaler", "minmaxscaler", "pca",
         "ica", "nystroem", "featureagglomeration", "groupbymean", "groupbystd", "groupbymin", "groupbymax",
         "groupbymedian", "nxor", "binning", "clusterdbscan", "isoforestanomaly"]


def main():
    rng = np.random.default_rng(0)

    # TB1 "stdscaler", fit and transform, 100k x 50
    n = rows(100_000)
    X = rng.normal(size=(n, 50))
    names, dtypes = [f"c{i}" for i in range(50)], ["float64"] * 50

    def tb1():
        t = velkari.TransformBase.GetTransformObj("stdscaler").fit(X, None, names, dtypes)
        return t.transform(X)

    colids = list(range(50))
    out = tb1()
    assert np.array_equal(out, tb1_per_column(X, colids)) and np.allclose(out, tb1_strongest(X, colids))
    compare_both(f"TB1 stdscaler fit+transform {label(n)} x 50", tb1, lambda: tb1_per_column(X, colids),
                 lambda: tb1_strongest(X, colids), repeat=3, check=False)

    # YEL, product of every ordered pair of 20 columns, 100k rows (380 pairs)
    X = rng.normal(size=(n, 20))
    X[rng.random(X.shape) < 0.01] = np.nan
    y = velkari.YEL(Product, "product", ["float"], None, ["float"], None).fit(X, None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas' fragmentation warning of the column inserts
        ref = yel_column_at_a_time(y, X)
        pd.testing.assert_frame_equal(y.transform(X), ref)
        pd.testing.assert_frame_equal(y.transform(X), yel_strongest(y, X))
        del ref
        compare_both(f"YEL product {label(n)} x 20, 380 pairs", lambda: y.transform(X),
                     lambda: yel_column_at_a_time(y, X), lambda: yel_strongest(y, X), repeat=2, check=False)

    # ZEM and VYB, 100k x 200
    X = rng.normal(size=(n, 200))
    target = (X[:, 3] + X[:, 17] > 0).astype(int)

    def skb():
        s = SelectKBest(f_classif, k="all").fit(X, target)
        return sorted(np.argsort(-s.scores_, kind="stable")[:10].tolist())

    z = velkari.ZEM([], 10, "classification")
    assert z.fit(X, target).cols_to_keep_final_ == skb()
    compare_both(f"ZEM fit {label(n)} x 200, keep 10 (vs SelectKBest)", lambda: z.fit(X, target).cols_to_keep_final_,
                 None, skb, repeat=3)

    def forest():
        m = ExtraTreesClassifier(n_estimators=10, max_depth=4, random_state=7).fit(X, target)
        return sorted(np.argsort(-m.feature_importances_, kind="stable")[:5].tolist())

    v = velkari.VYB([], 5, "classification", ExtraTreesClassifier(n_estimators=10, max_depth=4, random_state=7))
    assert v.fit(X, target).cols_to_keep_final_ == forest()
    compare_both(f"VYB fit {label(n)} x 200, extra trees (vs the model's own fit)",
                 lambda: v.fit(X, target).cols_to_keep_final_, None, forest, repeat=3)

    # The factory: all 36 registry objects
    velkari.TransformBase.GetTransformObj("sqrt")  # loads quanteth

    def factory():
        return [velkari.TransformBase.GetTransformObj(n) for n in NAMES]

    assert [type(o) for o in factory()] == [type(o) for o in direct_constructors()]
    compare_both("GetTransformObj all 36 names (vs direct constructors)", factory, None, direct_constructors,
                 repeat=20, check=False)
    t0 = time.perf_counter()
    for _ in range(50):
        factory()
    per = (time.perf_counter() - t0) / 50 / len(NAMES)
    print(f"{'GetTransformObj per object (microseconds)':<60s} {per * 1e6:10.1f}", flush=True)


if __name__ == "__main__":
    t0 = time.perf_counter()
    header_both()
    main()
    print(f"total {time.perf_counter() - t0:.1f}s")
