"""Distinct-count predicates against the numpy rendering of the same rules
(np.unique, a sort) and the strongest plain call (the faster of a sort and a
hash count), on arrays and on a pd.Series."""
import numpy as np
import pandas as pd

from common import compare_both, header_both, label, rows
from kestrix_libs.utils import gadrim


def rule_is_categorical(u, n):
    return (u <= 19 and u / n < 0.1) or u == 2


RULES = {
    "is_categorical": rule_is_categorical,
    "is_lt80pc_unique_int": lambda u, n: u / n < 0.8,
    "is_constant": lambda u, n: u == 1,
}


def distinct_sorted(c):
    return len(np.unique(np.asarray(c)))


def distinct_hashed(c):
    return len(pd.unique(np.asarray(c)))


def main():
    n = rows(1_000_000)
    rng = np.random.default_rng(1)
    columns = {
        f"float64 {label(n)} continuous": rng.random(n),
        f"int64 {label(n)}, 100 distinct": rng.integers(0, 100, n),
    }
    columns[f"int64 {label(n)}, 100 distinct, pd.Series"] = pd.Series(columns[f"int64 {label(n)}, 100 distinct"])
    # Columns no early exit answers: read in full, contiguous and as a column of a wide matrix.
    wide = np.column_stack([rng.integers(0, 1000, n).astype(float), np.full(n, 2.5), rng.random((n, 19))])
    columns[f"float64 {label(n)}, 1000 whole values"] = wide[:, 0].copy()
    columns[f"float64 {label(n)}, 1000 whole values, strided column of 21"] = wide[:, 0]
    columns[f"float64 {label(n)} continuous, strided column of 21"] = wide[:, 2]
    for tag, c in columns.items():
        for name, rule in RULES.items():
            native = getattr(gadrim, name)
            strongest = [lambda: rule(distinct_sorted(c), len(c)), lambda: rule(distinct_hashed(c), len(c))]
            if name == "is_constant":  # one pass answers: no NaN in these columns
                strongest += [lambda: bool(c.min() == c.max()), lambda: bool((c == c[0]).all())]
            compare_both(f"gadrim.{name} [{tag}]", lambda: bool(native(c)), lambda: rule(distinct_sorted(c), len(c)),
                         strongest, repeat=5)
    for tag, c in ((f"float64 {label(n)}", np.full(n, 2.5)), (f"int64 {label(n)}", np.full(n, 7, dtype=np.int64)),
                   (f"float64 {label(n)}, strided column of 21", wide[:, 1])):
        # A constant column must be read in full; the plain test is one comparison pass.
        compare_both(f"gadrim.is_constant [constant {tag}]", lambda: bool(gadrim.is_constant(c)),
                     lambda: distinct_sorted(c) == 1,
                     [lambda: bool(c.min() == c.max()), lambda: bool((c == c[0]).all())], repeat=7)

    # Near-whole and tiny floats: distinct values the whole-number table must not merge.
    whole = rng.integers(0, 1000, n).astype(float)
    residue = whole.copy()
    residue[::2] += np.spacing(residue[::2])  # the float just above, as arithmetic leaves it
    tiny = rng.uniform(1e-20, 5e-17, n)
    near = {
        f"float64 {label(n)}, 1000 whole values and the float above each": residue,
        f"float32 {label(n)}, 1000 whole values and the float above each": residue.astype(np.float32) +
        np.where(np.arange(n) % 2 == 0, np.spacing(residue.astype(np.float32)), np.float32(0)),
        f"float64 {label(n)}, tiny values 1e-20..5e-17": tiny,
        f"float32 {label(n)}, tiny values 1e-20..5e-17": tiny.astype(np.float32),
    }
    for tag, c in near.items():
        for name in ("is_categorical", "is_lt80pc_unique_int"):
            rule, native = RULES[name], getattr(gadrim, name)
            compare_both(f"gadrim.{name} [{tag}]", lambda: bool(native(c)), lambda: rule(distinct_sorted(c), len(c)),
                         [lambda: rule(distinct_sorted(c), len(c)), lambda: rule(distinct_hashed(c), len(c))],
                         repeat=5)

    # is_constant where one comparison pass answers: one text in an object
    # column (one shared object, and equal texts as separate objects), and
    # numeric columns whose one different value is the last.
    one_text = np.full(n, "category_a", dtype=object)
    equal_texts = np.array(["category_a"] * n).astype(object)  # a new str per cell
    late = {
        f"object {label(n)}, one text": one_text,
        f"object {label(n)}, one text in separate objects": equal_texts,
        f"object {label(n)}, one text, Series": pd.Series(one_text),
    }
    late_text = one_text.copy()
    late_text[-1] = "category_b"
    late[f"object {label(n)}, another text last"] = late_text
    for dtype in (np.float64, np.int64):
        c = np.full(n, 7, dtype=dtype)
        c[-1] = 8
        late[f"{np.dtype(dtype).name} {label(n)}, another value last"] = c
    for tag, c in late.items():
        values = np.asarray(c)
        compare_both(f"gadrim.is_constant [{tag}]", lambda: bool(gadrim.is_constant(c)),
                     lambda: distinct_sorted(c) == 1, lambda: bool((values == values[0]).all()), repeat=7)

    # A Series of pandas' text dtype kept by pyarrow (pandas 3's default for
    # texts; asked for by name on pandas 2.2), beside pyarrow's own compare
    # and pandas' (one pass each, pyarrow's on the array pandas hands it).
    import pyarrow as pa
    import pyarrow.compute as pc
    for m in sorted({max(10_000, rows(10_000)), n}):
        s = pd.Series(["category_a"] * m)
        if not isinstance(s.dtype, pd.StringDtype):
            s = s.astype("string[pyarrow]")
        compare_both(f"gadrim.is_constant [text Series {label(m)}, one text]", lambda: bool(gadrim.is_constant(s)),
                     lambda: distinct_sorted(s) == 1,
                     [lambda: pc.all(pc.equal(pa.array(s), s.iloc[0])).as_py(), lambda: bool((s == s.iloc[0]).all())],
                     repeat=7)


if __name__ == "__main__":
    header_both()
    main()
