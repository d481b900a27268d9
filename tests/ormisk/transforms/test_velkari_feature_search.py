"""End to end: registry names built by the factory, fitted and applied one after
another on the growing columns, then the generated columns selected."""
import numpy as np
from search_graph import SearchGraph
from sklearn.ensemble import ExtraTreesClassifier

from kestrix_libs.ormisk.transforms.velkari import VYB, ZEM, TransformBase, Vortane


def roots(lineage):
    if lineage["type"] == "feature":
        return [lineage]
    return [r for p in lineage["parameter"] if "type" in p for r in roots(p)]


def test_factory_appliers_in_sequence_then_selection():
    rng = np.random.default_rng(5)
    n = 200
    x = rng.uniform(1, 5, size=(n, 3))
    key = rng.integers(0, 4, n).astype(float)
    y = (x[:, 0] * x[:, 1] > 6).astype(int)
    data = np.column_stack([x, key])
    names, dtypes = ["a", "b", "c", "k"], ["float64", "float64", "float64", "int64"]
    lineage = [Vortane.get_json_for_name(v) for v in names]
    inputs = list(lineage)
    graph = SearchGraph(max_feature_generate_one_node=4)
    for name in ["log", "product", "stdscaler", "groupbymean", "freq", "pca"]:
        t = TransformBase.GetTransformObj(name, graph)
        t.fit(data, None, names, dtypes, lineage)
        grown = t.transform(data)
        assert grown.shape[1] == data.shape[1] + len(t.new_column_names_) > data.shape[1]
        np.testing.assert_array_equal(grown[:, :data.shape[1]], data)
        data = grown
        names += t.new_column_names_
        dtypes += [str(d) for d in t.new_column_dtypes_]
        lineage += t.new_column_as_json_objects_
    assert len(set(names)) == len(names) == data.shape[1] and np.isfinite(data).all()
    # Derived columns trace back to the input descriptors themselves.
    assert all(any(r is i for i in inputs) for lin in lineage[4:] if lin["type"] == "function" for r in roots(lin))
    assert any(name.startswith("stdscaler(product(") for name in names)
    # The constraint results were computed once per predicate and column name.
    assert ("is_not_categorical", "a") in graph.fc_cache

    for selector in (ZEM([0, 1], 3, "classification"),
                     VYB([0, 1], 3, "classification", ExtraTreesClassifier(n_estimators=20))):
        kept = selector.fit(data, y).transform(data)
        final = selector.cols_to_keep_final_
        assert final[:2] == [0, 1] and len(final) == 5 and final == sorted(set(final))
        np.testing.assert_array_equal(kept, data[:, final])
