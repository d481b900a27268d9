"""Plain numeric arrays take the native table and lookup; a frame of the
same data takes pandas' group-by and label lookup. Both must give the same
series, bit for bit (signed zeros, NaN, key spelling, dtypes, names)."""
import contextlib
import os
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from checks import layout, outcome, releases, road_taken
from strategies import Folded, StrSub
import hash_reference as hash_ref
import quanteth_reference as ref

from kestrix_libs.ormisk.transforms import quanteth as q

FITTED = [q.Frequency, q.GroupByMean, q.GroupByStd, q.GroupByMedian, q.GroupByMin, q.GroupByMax]
TABLE = {cls: "aggs" for cls in FITTED}
TABLE[q.Frequency] = "hsh_"
STAT = {q.Frequency: "count", q.GroupByMean: "mean", q.GroupByStd: "std", q.GroupByMedian: "median",
        q.GroupByMin: "min", q.GroupByMax: "max"}
# The element types the native tables take besides float64 and int64.
NARROW = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "uint64", "bool", "float32"]

# Whole keys in a short span go through a direct index, the rest through a hash.
KEY_POOLS = {
    "small whole": [0.0, -0.0, 1.0, 2.0, 7.0, -3.0, np.nan],
    "fractions": [0.5, -0.0, 0.0, 1e-300, -2.25, np.inf, -np.inf, np.nan],
    "wide": [0.0, 1e15, -1e15, 2.0**53, 2.0**60, -(2.0**52), np.nan],
}
VALUES = [0.0, -0.0, 1.0, -1.0, 2.5, 1e308, -1e308, 1e-308, np.inf, -np.inf, np.nan, 3.0, 0.1]
PANDAS_2 = not releases()["pandas_3"]
I64 = np.iinfo(np.int64)


def assert_bits_equal(got, want):
    assert type(got) is type(want)
    pd.testing.assert_series_equal(got, want, check_exact=True, check_index_type=True)
    for g, w in ((got.to_numpy(), want.to_numpy()), (got.index.to_numpy(), want.index.to_numpy())):
        assert g.dtype == w.dtype
        if g.dtype.kind == "f":
            np.testing.assert_array_equal(np.isnan(g), np.isnan(w))
            np.testing.assert_array_equal(np.signbit(g), np.signbit(w))


@st.composite
def inputs(draw):
    pool = KEY_POOLS[draw(st.sampled_from(sorted(KEY_POOLS)))]
    n = draw(st.integers(1, 40))
    keys = draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n))
    values = draw(st.lists(st.sampled_from(VALUES), min_size=n, max_size=n))
    X = np.column_stack([keys, values, np.ones(n)])
    dtype = draw(st.sampled_from(["float64", "int64", "float16"] + NARROW))
    X = as_dtype(X, dtype)
    return layout(X, draw(st.sampled_from(["c", "fortran", "backwards", "strided", "unaligned", "big-endian"])))


def as_dtype(X, dtype):
    """X in another element type: whole numbers clipped into an integer type's range."""
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        lo, hi = max(info.min, -(2**40)), min(info.max, 2**40)
        return np.nan_to_num(X, nan=5.0, posinf=9.0, neginf=-9.0).clip(lo, hi).astype(dtype)
    if dtype == "bool":
        return np.nan_to_num(X, nan=1.0) > 0.7
    with np.errstate(over="ignore"):
        return X.astype(dtype)


@pytest.mark.parametrize("cls", FITTED)
@settings(max_examples=150, deadline=None)
@given(X=inputs())
def test_native_table_and_lookup_match_pandas(cls, X):
    generic, error = outcome(lambda: cls().fit(pd.DataFrame(X)))
    if error:  # big-endian keys, float16: pandas refuses them, and so must the array path
        assert outcome(lambda: cls().fit(X))[1] == error
        return
    native = cls().fit(X)
    attr = TABLE[cls]
    assert_bits_equal(getattr(native, attr), getattr(generic, attr))
    assert_bits_equal(getattr(native, attr), ref.table(X, STAT[cls]))
    keys = X[:, :1]
    got, want = outcome(native.transform, keys), outcome(generic.transform, pd.DataFrame(keys))
    assert got[1] == want[1]  # a missing key: KeyError on both roads
    if want[1] is None:
        assert_bits_equal(got[0], want[0])


@pytest.fixture
def no_frames(monkeypatch):
    """pandas' road builds a data frame first: with frames refused, only the native road answers."""
    def refuse(*args, **kw):
        raise AssertionError("the pandas road ran")
    monkeypatch.setattr(pd.DataFrame, "__init__", refuse)


@pytest.mark.parametrize("dtype", ["float64", "int64"] + NARROW)
@pytest.mark.parametrize("cls", FITTED)
def test_plain_arrays_take_the_native_road(cls, dtype, request):
    rng = np.random.default_rng(8)
    X = as_dtype(np.column_stack([rng.integers(-4, 5, 300) * 0.5, rng.normal(size=300) * 50]), dtype)
    if dtype == "float32":
        X[::7, 1] = np.nan
    want = ref.table(X, STAT[cls])
    looked_up = cls().fit(X).transform(pd.DataFrame(X))
    request.getfixturevalue("no_frames")
    with road_taken(q, "native table"):
        o = cls().fit(X)
    assert_bits_equal(getattr(o, TABLE[cls]), want)
    with road_taken(q, "native lookup"):
        assert_bits_equal(o.transform(X), looked_up)


def test_float16_keys_take_pandas_road_and_its_error():
    X = np.array([[1.5, 2.0], [2.0, 3.0], [1.5, 4.0]], dtype=np.float16)
    for cls in FITTED:
        with road_taken(q, "native table", taken=False):
            got = outcome(lambda: cls().fit(X))[1]
        # pandas' own error, whichever it raises (pandas 3.1 refuses the std
        # of float16 with a TypeError before it builds the index)
        want = outcome(lambda: ref.table(X, STAT[cls]))[1]
        assert want is not None and got == want


@contextlib.contextmanager
def direct_steps_off(step):
    """The direct steps turned off: pandas 2.2 under another data manager,
    or a step the constructors take rebound (to a wrapper that does the
    same)."""
    if step == "data manager":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # the option is deprecated
            with pd.option_context("mode.data_manager", "array"):
                yield
        return
    from pandas.core.flags import Flags
    from pandas.core.generic import NDFrame
    from pandas.core.internals import SingleBlockManager
    cls, name = {"from_array": (SingleBlockManager, "from_array"), "frame init": (NDFrame, "__init__"),
                 "index identity": (pd.Index, "_reset_identity"), "flags init": (Flags, "__init__")}[step]
    real = cls.__dict__[name]
    if isinstance(real, classmethod):
        setattr(cls, name, classmethod(lambda c, *a, **k: real.__func__(c, *a, **k)))
    else:
        setattr(cls, name, lambda self, *a, **k: real(self, *a, **k))
    try:
        yield
    finally:
        setattr(cls, name, real)


# The roads over pandas' constructors and arrays that its anatomy admitted
# when quanteth was imported (none where it differs from what was read).
DIRECT = "direct series" in q._pandas_roads
HELD = "held arrays" in q._pandas_roads
PANDAS_ROADS = {"direct series", "direct frame", "direct index", "direct flags", "held arrays"}

# pandas' anatomy changed before quanteth's import: the roads that read the
# changed part stay off, the others are kept.
PANDAS_ANATOMY = {
    "as installed": ("", PANDAS_ROADS),
    "index step takes more": ("""
        real = pd.Index._simple_new.__func__
        def _simple_new(cls, values, name=None, refs=None, extra=None):
            return real(cls, values, name, refs)
        pd.Index._simple_new = classmethod(_simple_new)
    """, {"held arrays"}),
    "frame sets one more attribute": ("""
        from pandas.core.generic import NDFrame
        real = NDFrame.__init__
        def __init__(self, data):
            real(self, data)
            object.__setattr__(self, "_more", None)
        NDFrame.__init__ = __init__
    """, {"direct series", "direct index", "held arrays"}),
    "values no property": ("""
        class Values:
            def __init__(self, held):
                self.held = held
            def __get__(self, obj, cls=None):
                return self if obj is None else self.held.__get__(obj, cls)
        pd.Series._values = Values(pd.Series.__dict__["_values"])
    """, PANDAS_ROADS - {"held arrays"}),
}


@pytest.mark.skipif(not releases()["pandas_read"], reason="the roads were not read on this pandas")
@pytest.mark.parametrize("change", sorted(PANDAS_ANATOMY))
def test_the_pandas_roads_are_kept_wherever_their_anatomy_reads_as_read(change):
    # Every release read (the package's range) keeps them all as installed.
    code, kept = PANDAS_ANATOMY[change]
    script = "import pandas as pd\n" + textwrap.dedent(code) + textwrap.dedent("""
        from kestrix_libs.ormisk.transforms import quanteth
        print(sorted(quanteth._pandas_roads))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == repr(sorted(kept))


@pytest.mark.parametrize("step", ["data manager", "from_array", "frame init", "index identity", "flags init"])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMedian])
def test_off_the_block_manager_pandas_constructors_make_the_same_series(cls, step):
    # The direct steps hold for the block manager of the pandas releases read
    # for them; off them the tables stay native and the series come from the
    # constructors.
    X = np.column_stack([np.arange(12) % 4 * 1.5, np.linspace(-3, 3, 12)])
    if not DIRECT:
        with road_taken(q, "direct series", taken=False), road_taken(q, "native table"):
            fitted = cls().fit(X)
        assert_bits_equal(getattr(fitted, TABLE[cls]), ref.table(X, STAT[cls]))
        return
    with road_taken(q, "direct series"):
        fitted = cls().fit(X)
        want = fitted.transform(X)
    if step == "data manager" and "data_manager" not in dir(pd.options.mode):
        pytest.skip("this pandas has one data manager")
    with direct_steps_off(step):
        with road_taken(q, "direct series", taken=False), road_taken(q, "native table"):
            refit = cls().fit(X)
            got = refit.transform(X)
    assert_bits_equal(getattr(refit, TABLE[cls]), getattr(fitted, TABLE[cls]))
    assert_bits_equal(got, want)
    with road_taken(q, "direct series"):  # the step put back: the road again
        cls().fit(X)


def anatomy(s):
    """What a series is made of besides its values: its classes, dtypes and
    names, flags, the manager's shape and blocks, the arrays' write flags and
    copy-on-write references."""
    mgr, index = s._mgr, s.index
    block = mgr.blocks[0]
    refs = getattr(block, "refs", None)
    index_held = [(k, type(v)) for k, v in vars(index).items()]  # before a read fills its cache
    index_refs = getattr(index, "_references", None)
    return dict(
        index_held=index_held, flags_held=[(k, type(v)) for k, v in vars(s.flags).items()],
        index_registered=None if index_refs is None else [r() is index for r in index_refs.referenced_blocks],
        types=(type(s), type(index), type(mgr), type(block), type(index._data)),
        dtypes=(s.dtype, index.dtype), names=(s.name, index.name), attrs=s.attrs,
        held=[(k, type(v)) for k, v in vars(s).items()],
        flags=(s.flags.allows_duplicate_labels, s.flags._obj() is s), shape=(mgr.shape, len(mgr.blocks), block.shape,
                                                      str(block.mgr_locs)),
        writeable=(block.values.flags.writeable, index._data.flags.writeable,
                   s.to_numpy().flags.writeable, index.to_numpy().flags.writeable),
        shared=(np.shares_memory(block.values, index._data), index._data.base is None, block.values.base is None),
        references=None if refs is None else (len(refs.referenced_blocks), mgr._has_no_reference(0),
                                              len(index._references.referenced_blocks)),
        view_of_index=index._view()._references is index._references,
    )


def public_series(s):
    """The series the public constructors make of fresh copies of s's arrays."""
    keys, values = s.index.to_numpy().copy(), s.to_numpy().copy()
    dtype = None if PANDAS_2 else "object"
    index = pd.Index(keys, name=s.index.name, copy=False, dtype=dtype if keys.dtype == object else None)
    return pd.Series(values, index=index, name=s.name, copy=False, dtype=dtype if values.dtype == object else None)


@pytest.mark.skipif(not DIRECT, reason="this pandas' anatomy differs from what the direct steps were read on")
@pytest.mark.parametrize("dtype", ["float64", "int64", "uint8", "bool", "float32", "text"])
def test_direct_series_are_what_the_public_constructors_make(dtype):
    if dtype == "text":
        X, classes = text_matrix(n=300, keys=20), [q.Frequency, q.GroupByMean, q.GroupByMax]
    else:
        rng = np.random.default_rng(3)
        X = as_dtype(np.column_stack([rng.integers(-4, 5, 300) * 0.5, rng.normal(size=300) * 50]), dtype)
        classes = FITTED
    for cls in classes:
        with road_taken(q, "direct series"), road_taken(q, "direct frame"), road_taken(q, "direct index"), \
                road_taken(q, "direct flags"):
            fitted = cls().fit(X)
            looked_up = fitted.transform(X[:, :1]) if dtype != "text" else None
        for s in filter(lambda o: isinstance(o, pd.Series), (getattr(fitted, TABLE[cls]), looked_up)):
            public = public_series(s)
            assert anatomy(s) == anatomy(public)
            assert_bits_equal(s, public)
            # a view written to changes the table as it changes the public
            # one (not at all under copy-on-write)
            for series in (s, public):
                view = series[:]
                view.iloc[0] = view.iloc[1]
            assert_bits_equal(s, public)


@contextlib.contextmanager
def held_arrays_off():
    """The series' `_values` rebound (to a property that does the same): the
    fitted tables are read through the public accessors."""
    real = pd.Series.__dict__["_values"]
    pd.Series._values = property(real.fget)
    try:
        yield
    finally:
        pd.Series._values = real


def written_after_fit(t):
    """The table with one count changed in place, a view of it held (under
    copy-on-write the write moves the table to a new array)."""
    held = t[:]
    t.iloc[0] = 99
    return t, held


HELD_CASES = {
    # name: (class, fit input, the table as fit made it or as changed, held arrays read)
    "whole counts": (q.Frequency, np.arange(40, dtype=np.uint64)[:, None] % 7, None, True),
    "float means": (q.GroupByMean, np.column_stack([np.arange(40) % 5 * 0.5, np.linspace(-1, 1, 40)]), None, True),
    "text counts": (q.Frequency, "text", None, True),
    "written after fit": (q.Frequency, np.arange(40.0)[:, None] % 7, written_after_fit, True),
    "nullable counts": (q.Frequency, np.arange(40.0)[:, None] % 7, lambda t: (t.astype("Int64"),), False),
    "nullable keys": (q.Frequency, np.arange(40.0)[:, None] % 7,
                      lambda t: (t.set_axis(t.index.astype("Float64")),), False),
}


@pytest.mark.parametrize("case", sorted(HELD_CASES))
def test_tables_read_through_held_arrays_look_up_as_the_public_reads(case):
    cls, X, change, held = HELD_CASES[case]
    if isinstance(X, str):
        X = text_matrix(n=60, keys=6)
    fitted = cls().fit(X)
    if change:
        table, *_ = change(getattr(fitted, TABLE[cls]))
        setattr(fitted, TABLE[cls], table)
    with road_taken(q, "held arrays", taken=held and HELD):
        want = fitted.transform(X)
    if case == "written after fit":
        assert want.iloc[0] == 99
    with held_arrays_off(), road_taken(q, "held arrays", taken=False):
        got = fitted.transform(X)
    assert_bits_equal(got, want)
    with road_taken(q, "held arrays", taken=held and HELD):  # the property put back: the road again
        fitted.transform(X)


@pytest.mark.parametrize("cls", [q.GroupByMean, q.GroupByStd, q.GroupByMedian])
def test_pair_batches_take_their_roads(cls):
    from kestrix_libs.ormisk.transforms import velkari
    rng = np.random.default_rng(9)
    X = np.column_stack([rng.integers(0, 9, 200).astype(float), rng.normal(size=(200, 2))])
    names, dtypes = ["k", "a", "b"], ["float64"] * 3
    z = velkari.Zobr(cls, "gb", 2, [["numeric"], ["numeric"]], [[], []])
    with road_taken(q, "pair tables"):
        z.fit(X, None, names, dtypes)
    with road_taken(q, "pair columns"):
        z.transform(X)


@pytest.mark.parametrize("cls", FITTED)
def test_bool_bytes_other_than_0_and_1_go_pandas_way(cls):
    # numpy and pandas read such a byte apart from True in some calls.
    X = np.array([[1, 0], [2, 1], [1, 2], [0, 1]], dtype=np.uint8).view(bool)
    generic = outcome(lambda: getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))
    native = outcome(lambda: getattr(cls().fit(X), TABLE[cls]))
    assert native[1] == generic[1]
    if generic[1] is None:
        assert_bits_equal(native[0], generic[0])


@pytest.mark.parametrize("cls", [q.GroupByStd, q.GroupByMedian])
@pytest.mark.parametrize("third", [1.0, 1e30])
def test_float32_std_and_median_keep_float32_as_the_whole_block_allows(cls, third):
    # pandas computes these in float64 and casts every value column back to
    # float32 only when all of them round to within 5e-4.
    X = np.array([[1, 1.0, third], [1, 2.0, 3.0], [2, 3.0, 7.0], [2, 5.0, 0.5]], dtype=np.float32)
    for Y in (X, X[:, :2], np.column_stack([X[:, :2], [1e30, 3, 4, 5]]).astype(np.float32)):
        assert_bits_equal(cls().fit(Y).aggs, ref.table(Y, STAT[cls]))


@pytest.mark.parametrize(
    "keys, error",
    [
        ([1.0, 2.0, 9.0], "[9.0] not in index"),  # unseen whole key in the direct-index span
        ([1.5], "None of"),  # a fraction between whole keys
        ([1e-300], "None of"),  # rounds onto a whole key if looked up loosely
        ([np.nan, 1.0], "[nan] not in index"),
    ],
)
def test_lookup_misses_raise_pandas_error(keys, error):
    o = q.GroupByMean().fit(np.array([[1.0, 1.0], [2.0, 2.0], [0.0, 3.0]]))
    with pytest.raises(KeyError, match=error.replace("[", r"\[").replace("]", r"\]")):
        o.transform(np.array(keys)[:, None])


# Rows looked up in a table of whole keys in a short span: each row's key is
# compared with its slot's, so a row outside the span (clamped into it), not
# whole, missing or of the other zero finds what pandas' lookup finds.
EDGE_ROWS = {
    "f": [0.0, -0.0, 3.0, -2.0, 8.0, 9.0, -3.0, 0.5, -0.5, 1 + 2.0**-52, 5e-324, np.nan, np.inf, -np.inf,
          2.0**31, -(2.0**31), 2.0**53, -(2.0**53), 2.0**63, 1e300],
    "i": [0, 3, -2, 8, 9, -3, I64.min, I64.max],
    "u": [0, 3, 8, 9, 2**63, 2**64 - 1],
}


def edge_table(layout, zero, dtype):
    """Table keys with gaps, consecutive ones (a table that is its own
    layout by slot), or consecutive ones up to the type's greatest."""
    kind = np.dtype(dtype).kind
    if layout == "top":
        top = np.iinfo(dtype).max if kind in "iu" else 2.0**52
        return [top - 3, top - 2, top - 1, top]
    if layout == "gaps":
        return [zero, 1, 2, 5, 8] + ([] if kind == "u" else [-2])
    return [zero, 1, 2, 3, 4, 5] + ([] if kind == "u" else [-2, -1])


@pytest.mark.parametrize("layout", ["gaps", "consecutive", "top"])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "int8", "uint64"])
@pytest.mark.parametrize("zero", [0.0, -0.0])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMean])
def test_direct_lookups_of_edge_rows_match_pandas(cls, zero, dtype, layout):
    kind = np.dtype(dtype).kind
    if layout == "top" and (np.signbit(zero) or dtype == "float32"):
        pytest.skip("one table at the top per dtype")
    table = edge_table(layout, zero, dtype)
    keys = np.array(table * 3, dtype=dtype)
    fitted = cls().fit(np.column_stack([keys, np.arange(len(keys)).astype(dtype)]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # float32 overflow to inf
        edges = [np.array([r]).astype(dtype) for r in EDGE_ROWS[kind] + table[-2:]
                 if kind != "i" or np.can_cast(np.min_scalar_type(r), dtype)]
    many = np.array(([1, 2, 0, 5] if layout != "top" else table) * 2000, dtype=dtype)
    with road_taken(q, "native lookup"):
        fitted.transform(np.column_stack([many, many]))
    # each edge also among found rows: first, amid them and last
    amid = [np.insert(many[:16], at, edge) for edge in edges for at in (0, 5, 16)]
    for rows in edges + amid + [many, np.append(many, np.array([9], dtype=dtype)), np.array([], dtype=dtype)]:
        R = np.column_stack([rows, np.zeros(len(rows), dtype=dtype)])
        want = outcome(fitted.transform, pd.DataFrame(R))
        # rows apart (the row loop) and a contiguous key column (a vector at a time)
        for X in (R, np.asfortranarray(R)):
            got = outcome(fitted.transform, X)
            assert got[1] == want[1], rows
            if want[1] is None:
                assert_bits_equal(got[0], want[0])


@pytest.mark.parametrize("dtype", ["float64", "int64", "uint64"])
@pytest.mark.parametrize("broken", [None, 1, 7, 8, 9, 16, 33, 39])
@pytest.mark.parametrize("how", ["gap", "fraction"])
def test_lookups_in_long_tables_with_one_break(dtype, broken, how):
    # 40 keys in order, one of them off its step: the table is not read as
    # its own layout, whichever lane or tail the break falls in
    if how == "fraction" and dtype != "float64":
        pytest.skip("only a double holds a fraction")
    table = np.arange(100, 140).astype(dtype)
    if broken is not None:
        table[broken:] += 1 if how == "gap" else 0
        if how == "fraction":
            table[broken] += 0.5
    fitted = q.GroupByMean().fit(np.column_stack([np.repeat(table, 3), np.arange(120).astype(dtype)]))
    rows = np.tile(table, 25)
    R = np.asfortranarray(np.column_stack([rows, np.zeros(len(rows), dtype=dtype)]))
    with road_taken(q, "native lookup"):
        got = fitted.transform(R)
    assert_bits_equal(got, fitted.transform(pd.DataFrame(R)))


def test_lookup_of_edited_tables_goes_pandas_way():
    o = q.GroupByMean().fit(np.array([[1.0, 1.0], [2.0, 2.0]]))
    X = np.array([[2.0], [1.0], [2.0]])
    # a repeated key: pandas returns every match
    o.aggs = pd.Series([5.0, 6.0, 7.0], index=pd.Index([1.0, 2.0, 2.0], name=0), name=1)
    assert o.transform(X).tolist() == [6.0, 7.0, 5.0, 6.0, 7.0]
    # attrs and a NaN key in the table ride along as pandas makes them
    o.aggs = pd.Series([5, 6, 7], index=pd.Index([1.0, 2.0, np.nan], name=0), name=1)
    o.aggs.attrs["unit"] = "m"
    out = o.transform(X)
    assert out.tolist() == [6, 5, 6] and out.dtype == np.int64 and out.attrs == {"unit": "m"}
    # a subclass may look keys up its own way
    class Doubled(q.GroupByMean):
        def get_val(self, x):
            return self.aggs[x] * 2
    d = Doubled().fit(np.array([[1.0, 1.0], [2.0, 2.0]]))
    assert d.transform(X).tolist() == [4.0, 2.0, 4.0]


@pytest.mark.parametrize("keys", ["float64 fractions", "int32 sparse", "int64 sparse", "float32 fractions"])
def test_many_keys_grow_the_hash(keys):
    # Thousands of keys: the hash grows and its keys are sorted byte by byte.
    rng = np.random.default_rng(5)
    k = {"float64 fractions": rng.normal(size=5000).round(2),
         "int32 sparse": rng.integers(-2**31, 2**31 - 1, 5000),
         "int64 sparse": rng.integers(-2**62, 2**62, 5000),
         "float32 fractions": rng.normal(size=5000).round(3) * 1e3}[keys]
    dtype = keys.split()[0]
    X = np.column_stack([k, rng.normal(size=5000) * 1e3]).astype(dtype)
    for cls in FITTED:
        with road_taken(q, "native table"):
            native = cls().fit(X)
        with road_taken(q, "native table", taken=False):
            generic = cls().fit(pd.DataFrame(X))
        assert_bits_equal(getattr(native, TABLE[cls]), getattr(generic, TABLE[cls]))
    o = q.GroupByMedian().fit(X)
    with road_taken(q, "native lookup"):
        got = o.transform(X)
    assert_bits_equal(got, o.transform(pd.DataFrame(X)))

# Distinct hashed keys are put in key order by buckets of their leading bits
# below 2**16 of them, by digits of their distance from the least from there:
# both sides of that threshold, keys bunched in a few leading buckets (a
# cluster beside a few far keys, floats of one magnitude) and of both signs.
@pytest.mark.parametrize("distinct", [2**16 - 1, 2**16])
@pytest.mark.parametrize("keys", ["int64 bunched", "uint64 bunched", "float64 one magnitude", "float64 both signs"])
def test_many_hashed_keys_come_out_in_key_order(keys, distinct):
    rng = np.random.default_rng(distinct)
    far = np.array([-(2**62), -5, 2**61, 2**62 + 3], dtype=np.int64)
    bunched = np.concatenate([far, 2**50 + 3 * rng.permutation(2**17)[: distinct - len(far)]])
    k = {"int64 bunched": bunched,
         "uint64 bunched": bunched.view(np.uint64),
         "float64 one magnitude": 1.0 + rng.permutation(2**20)[:distinct] / 2**20,
         "float64 both signs": np.concatenate([[0.0], rng.permutation(2**20)[: distinct - 1] - 2.0**19 + 0.25])}[keys]
    assert len(np.unique(k)) == distinct
    rows = np.concatenate([k, k[rng.integers(0, distinct, 5000)]])[rng.permutation(distinct + 5000)]
    X = np.column_stack([rows, (np.arange(len(rows)) % 11).astype(rows.dtype)])
    for cls in (q.Frequency, q.GroupByMean):
        with road_taken(q, "native table"):
            native = cls().fit(X)
        table = getattr(native, TABLE[cls])
        assert np.array_equal(table.index.to_numpy(), np.sort(k))
        assert_bits_equal(table, getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))


@pytest.mark.parametrize("keys", [
    [2**63 - 2, 2**63 - 1, 2**63, 2**63 + 1, 2**63 + 3],  # a short span across the sign bit of int64
    [0, 2**64 - 1, 2**63, 7, 2**63 - 1],  # as int64 bits a short span too, but out of order
    [2**64 - 1, 2**64 - 2, 2**64 - 3],  # the top of the range
])
def test_uint64_keys_beyond_int64_sort_and_look_up_as_unsigned(keys):
    rng = np.random.default_rng(3)
    k = np.array(keys, dtype=np.uint64)[rng.integers(0, len(keys), 400)]
    X = np.column_stack([k, k[::-1]])  # values of the same range: min and max keep uint64, mean rounds
    for cls in FITTED:
        with road_taken(q, "native table"):
            native = cls().fit(X)
        assert_bits_equal(getattr(native, TABLE[cls]), ref.table(X, STAT[cls]))
        with road_taken(q, "native lookup"):
            got = native.transform(X)
        assert_bits_equal(got, native.transform(pd.DataFrame(X)))


# uint64 keys over the whole range go through the bucketed hash: the edges of
# the range, and key counts around the points where the hash grows (1024)
# and where it outgrows the nearer caches and numbers the rest of the rows
# before visiting them (2048).
UINT64_EDGES = [0, 1, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]


@st.composite
def spread_uint64(draw):
    distinct = draw(st.sampled_from([3, 40, 1024, 1025, 2048, 2049, 3000]))  # never a short span
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    pool = np.unique(np.concatenate([rng.integers(0, 2**64 - 1, distinct, dtype=np.uint64, endpoint=True),
                                     np.array(UINT64_EDGES, dtype=np.uint64)]))
    pool = pool[rng.permutation(len(pool))[:distinct]]
    n = draw(st.sampled_from([distinct, 2 * distinct + 7, 5000]))
    keys = np.concatenate([pool, pool[rng.integers(0, len(pool), max(0, n - len(pool)))]])[rng.permutation(max(n, len(pool)))]
    values = rng.integers(0, 2**64 - 1, len(keys), dtype=np.uint64, endpoint=True)
    if draw(st.booleans()):
        values[:: 3] = np.array(UINT64_EDGES, dtype=np.uint64)[rng.integers(0, len(UINT64_EDGES), len(values[::3]))]
    X = np.column_stack([keys, values])
    return layout(X, draw(st.sampled_from(["c", "fortran", "backwards", "strided", "unaligned"])))


@pytest.mark.parametrize("cls", FITTED)
@settings(max_examples=25, deadline=None)
@given(X=spread_uint64())
def test_spread_uint64_keys_match_pandas(cls, X):
    with road_taken(q, "native table"):
        native = cls().fit(X)
    generic = cls().fit(pd.DataFrame(X))
    attr = TABLE[cls]
    assert_bits_equal(getattr(native, attr), getattr(generic, attr))
    # fit then transform on the same rows: the fitted numbers are followed
    with road_taken(q, "fitted positions"):
        got = native.transform(X)
    assert_bits_equal(got, generic.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
@pytest.mark.parametrize("groups, n", [(40, 5000), (40, 2**17 + 100), (1000, 2**17 + 5000), (2100, 70000)],
                         ids=["one pass after", "in the numbering", "settling midway", "beyond the cache"])
@pytest.mark.parametrize("dtype", ["uint64", "int64"])
@pytest.mark.parametrize("cls", [q.GroupByMin, q.GroupByMax])
def test_whole_extremes_of_long_groups_match_pandas(cls, dtype, groups, n, order):
    """Groups of many rows take each extreme with a store only when it
    changes: values that give a new extreme every row (ascending for max,
    descending for min) or almost never, with the type's own extremes
    among them, in hashed keys, whatever pass updates the groups."""
    rng = np.random.default_rng(groups + n)
    info = np.iinfo(dtype)
    pool = rng.integers(info.min, info.max, groups, dtype=dtype, endpoint=True)
    keys = pool[np.arange(n) % groups][rng.permutation(n)]
    values = np.sort(rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True))
    values[[0, -1]] = info.min, info.max
    values = {"ascending": values, "descending": values[::-1], "shuffled": values[rng.permutation(n)]}[order]
    X = np.column_stack([keys, values])
    with road_taken(q, "native table"):
        native = cls().fit(X)
    generic = cls().fit(pd.DataFrame(X))
    assert_bits_equal(native.aggs, generic.aggs)
    assert_bits_equal(native.transform(X), generic.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("dtype", ["uint64", "int64", "float64", "float32"])
@pytest.mark.parametrize("rows", ["reversed", "shuffled", "one missing key", "one unseen key"])
def test_lookups_in_tables_beyond_the_cache_match_pandas(dtype, rows):
    # 20k distinct spread keys: the positions are found first and the keys
    # and values read after, in any row order; a miss anywhere goes pandas' way
    rng = np.random.default_rng(20)
    keys = rng.integers(-2**40, 2**40, 20_000) if dtype != "uint64" else rng.integers(0, 2**63, 20_000, np.uint64)
    keys = np.unique(keys.astype(dtype))
    if dtype.startswith("float"):
        keys[:2] = [-0.0, 1.5]
    fitted = q.GroupByMean().fit(np.column_stack([keys, np.arange(len(keys)).astype(dtype)]))
    R = keys[::-1].copy() if rows == "reversed" else rng.permutation(keys)
    if rows == "one missing key":
        R = R.astype(np.float64)
        R[len(R) // 2] = np.nan
    elif rows == "one unseen key":
        R[-1] = keys.max() + (2 if dtype.startswith("float") else 1)
    X = np.column_stack([R, np.zeros(len(R), dtype=R.dtype)])
    want = outcome(fitted.transform, pd.DataFrame(X))
    with road_taken(q, "native lookup", taken=want[1] is None):
        got = outcome(fitted.transform, X)
    assert got[1] == want[1]
    if want[1] is None:
        assert_bits_equal(got[0], want[0])


def large_tables(count, dtype="float64", t=20_000):
    """Frequency fitted on `count` sets of t distinct spread keys (the hash
    road, its table beyond the first caches), with the keys of each."""
    rng = np.random.default_rng(21)
    out = []
    for _ in range(count):
        keys = np.unique(rng.integers(-2**40, 2**40, t)).astype(dtype)
        out.append((q.Frequency().fit(keys[:, None]), keys))
    return out


@pytest.mark.parametrize("tables", [1, 6])  # 6: more tables than the lookups keep the hashes of
def test_lookups_in_turn_in_large_tables_match_pandas(tables):
    # Each table's hash is kept for its next lookups: every round answers
    # alike, whatever table was looked up between.
    rng = np.random.default_rng(22)
    fitted = large_tables(tables)
    for _ in range(3):
        for o, keys in fitted:
            X = rng.choice(keys, 3000)[:, None]
            with road_taken(q, "native lookup"):
                got = o.transform(X)
            assert_bits_equal(got, o.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("written", ["a key replaced", "two keys swapped"])
def test_lookup_after_the_table_keys_were_written_in_place(written):
    # The hash kept from the first lookup is of the keys then: rows must
    # answer as the keys are now (pandas' way, where the kept hash misses).
    (o, keys), = large_tables(1)
    table = o.hsh_
    table.iloc[:] = np.arange(len(keys))  # a value per key, so a stale position shows
    X = keys[::-1, None].copy()
    o.transform(X)
    held = table.index._values
    if not held.flags.writeable:
        pytest.skip("this pandas keeps its index read-only")
    if written == "a key replaced":
        held[5] = keys.max() + 1.0
        X[X == keys[5]] = keys.max() + 1.0
        X[:5, 0] = keys[5]  # no longer in the table: pandas' KeyError
    else:
        held[[3, 9]] = held[[9, 3]]
        X[:4, 0] = [keys[3], keys[9], keys[3], keys[9]]
    fresh = pd.Series(table.to_numpy().copy(), index=pd.Index(held.copy(), name=table.index.name),
                      name=table.name)
    want = outcome(lambda: fresh[X[:, 0]])
    got = outcome(o.transform, X)
    assert got[1] == want[1]
    if written == "two keys swapped":
        assert_bits_equal(got[0], want[0])
    X[:5, 0] = X[-1, 0]  # every key in the table now
    assert_bits_equal(o.transform(X), fresh[X[:, 0]])


def test_a_kept_hash_does_not_keep_its_table_alive():
    import gc
    import weakref
    (o, keys), = large_tables(1)
    o.transform(keys[:, None])
    ref = weakref.ref(o.hsh_.index._values)
    del o
    gc.collect()
    assert ref() is None


SEED = 4242  # the draw the bucket-sharing keys are built against


def keys_sharing_a_bucket(count):
    """uint64 keys whose mix in the hash (under KX_HASH_SEED=SEED) agrees in
    the top byte: one home bucket for all, so full buckets hand keys on."""
    return ref.unmix([0xA5 << 56 | j << 20 for j in range(count)], hash_ref.draw(SEED)[0])


@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMean, q.GroupByMax])
def test_keys_of_one_bucket_overflow_into_the_next(cls):
    if os.environ.get("KX_HASH_SEED") == str(SEED):
        bucket_overflow_case(cls.__name__)
        return
    # The case runs in a process of that draw: a plain interpreter that calls
    # it, sparing a second pytest its start-up and the module's collection.
    here = Path(__file__).parent
    paths = [str(here), str(here.parents[1] / "references"), str(here.parents[1] / "stand_ins")]
    code = (f"import sys; sys.path[:0] = {paths!r}\n"
            f"import test_quanteth_native_tables as t; t.bucket_overflow_case({cls.__name__!r})")
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, KX_HASH_SEED=str(SEED)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]


def bucket_overflow_case(name):
    """Run in a process started with KX_HASH_SEED=SEED."""
    cls = getattr(q, name)
    rng = np.random.default_rng(2)
    pool = np.concatenate([keys_sharing_a_bucket(40), rng.integers(0, 2**64 - 1, 200, dtype=np.uint64)])
    k = pool[rng.integers(0, len(pool), 4000)]
    X = np.column_stack([k, rng.integers(0, 1000, len(k)).astype(np.uint64)])
    with road_taken(q, "native table"):
        native = cls().fit(X)
    assert_bits_equal(getattr(native, TABLE[cls]), ref.table(X, STAT[cls]))
    generic = cls().fit(pd.DataFrame(X))
    assert_bits_equal(native.transform(X), generic.transform(pd.DataFrame(X)))
    # Other rows than the fitted ones: the lookup's own hash, keys of the full
    # bucket found in the next, and an unseen key of that bucket missed.
    other = X[::-1].copy()
    with road_taken(q, "native lookup"):
        got = native.transform(other)
    assert_bits_equal(got, generic.transform(pd.DataFrame(other)))
    other[7, 0] = keys_sharing_a_bucket(41)[-1]
    assert outcome(native.transform, other) == outcome(generic.transform, pd.DataFrame(other))


def sparse_keys(dtype, n=3000):
    """Keys spread too wide for the direct index (NaN among the float ones)."""
    rng = np.random.default_rng(11)
    pool = rng.integers(-2**31, 2**31 - 1, 400)
    X = np.column_stack([pool[rng.integers(0, 400, n)], rng.normal(size=n) * 10]).astype(dtype)
    if dtype == "float64":
        X[::97, 0] = np.nan
        X[::89, 0] = -0.0
    return X


def retouch(case, X, o):
    """What happens to the rows or the table between fit and transform: the
    rows as transform gets them, and whether the positions fit found still fit."""
    if case == "same rows":
        return X, True
    if case == "equal copy":
        return X.copy(order="F"), True
    if case == "a key moved":  # in place: another key of the table at one row
        X[5, 0] = X[6, 0] if X[6, 0] != X[5, 0] else X[7, 0]
        return X, False
    if case == "an unseen key":
        X[5, 0] = 12345
        return X, False
    if case == "rows reversed":
        return X[::-1], False
    if case == "another fit since":
        type(o)().fit(X[::-1].copy())
        return X, False
    if case == "index replaced":  # the same series, its keys in another order
        table = getattr(o, TABLE[type(o)])
        table.index = pd.Index(table.index[::-1], name=table.index.name)
        return X, False
    raise AssertionError(case)


@pytest.mark.parametrize("dtype", ["int32", "float64", "uint32", "int64", "uint64"])
@pytest.mark.parametrize("case", ["same rows", "equal copy", "a key moved", "an unseen key", "rows reversed",
                                  "another fit since", "index replaced"])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMin, q.GroupByMedian])
def test_lookup_follows_fit_positions_only_where_they_still_hold(cls, case, dtype):
    X = sparse_keys(dtype)
    if dtype == "float64" and case == "an unseen key":
        X[:, 0] = np.nan_to_num(X[:, 0], nan=1.0)  # else the NaN row misses first
    o = cls().fit(X)
    rows, holds = retouch(case, X, o)
    want = outcome(o.transform, pd.DataFrame(rows))
    with road_taken(q, "fitted positions", taken=holds and want[1] is None):
        got = outcome(o.transform, rows)
    assert got[1] == want[1]
    if want[1] is None:
        assert_bits_equal(got[0], want[0])
        # kept for the next lookup only: the same rows again take the hash
        with road_taken(q, "fitted positions", taken=False):
            assert_bits_equal(o.transform(rows), want[0])



def first_rows_then(dtype, first, later):
    """6000 keys: the first 300 drawn from `first`, the rest mostly from it
    too, with the keys of `later` strewn among them."""
    rng = np.random.default_rng(11)
    k = np.array(first, dtype=dtype)[rng.integers(0, len(first), 6000)]
    k[300 + rng.permutation(5700)[:len(later) * 3]] = np.repeat(np.array(later, dtype=dtype), 3)
    return k


# Integer keys are counted in a span guessed from the first rows: keys beyond
# it, at the ends of the type, must still be counted, in ascending order.
@pytest.mark.parametrize("k", [
    pytest.param(first_rows_then("uint64", range(5000, 5010), [0, 1]), id="uint64 below the window"),
    pytest.param(first_rows_then("uint64", range(10), [2**64 - 1]), id="uint64 top after small"),
    pytest.param(first_rows_then("uint64", range(2**64 - 10, 2**64), [0]), id="uint64 zero after top"),
    pytest.param(first_rows_then("int64", range(-5, 5), [I64.min, I64.max]), id="int64 both ends"),
    pytest.param(first_rows_then("int64", range(I64.min, I64.min + 10), [I64.max]), id="int64 at the bottom"),
    pytest.param(first_rows_then("int64", range(I64.min, I64.min + 10), [I64.min + 3000]), id="int64 near the bottom"),
    pytest.param(first_rows_then("int64", range(I64.max - 9, I64.max + 1), [I64.min]), id="int64 at the top"),
    pytest.param(first_rows_then("int32", range(10), [-(2**31), 2**31 - 1, 70000]), id="int32 spread later"),
    pytest.param(np.sort(np.random.default_rng(5).integers(0, 50_000, 20_000)), id="sorted wide"),
    pytest.param(np.sort(np.random.default_rng(5).integers(0, 3000, 20_000)).astype(np.uint16), id="sorted narrow"),
])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMedian])
def test_keys_beyond_the_first_rows_are_counted_in_order(cls, k):
    X = np.column_stack([k, (np.arange(len(k)) % 7).astype(k.dtype)])
    with road_taken(q, "native table"):
        native = cls().fit(X)
    assert_bits_equal(getattr(native, TABLE[cls]), ref.table(X, STAT[cls]))
    assert_bits_equal(getattr(native, TABLE[cls]), getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))
    assert_bits_equal(native.transform(X), native.transform(pd.DataFrame(X)))


# Float keys are grouped in a span guessed from the first rows when those are
# whole: a later key that is no whole number, missing, huge, beyond the window
# or a zero of either sign must give the table of the exact road.
@pytest.mark.parametrize("k", [
    pytest.param(first_rows_then("float64", range(10), [2.5]), id="a fraction later"),
    pytest.param(first_rows_then("float64", range(10), [np.nan]), id="NaN later"),
    pytest.param(first_rows_then("float64", range(10), [np.inf, -np.inf]), id="infinities later"),
    pytest.param(first_rows_then("float64", range(10), [2.0**53, -(2.0**53)]), id="2^53 later"),
    pytest.param(first_rows_then("float64", range(10), [1e300]), id="beyond int64 later"),
    pytest.param(first_rows_then("float64", range(-10, 0), [-5000.0, -0.0]), id="negative, below the window"),
    pytest.param(first_rows_then("float64", range(5000, 5010), [0.0, -0.0]), id="zeros below the window"),
    pytest.param(first_rows_then("float64", range(1, 10), [-0.0]), id="only -0.0 later"),
    pytest.param(first_rows_then("float64", [-0.0, 1.0, 2.0], [0.0]), id="-0.0 first"),
    pytest.param(first_rows_then("float64", [np.nan, 3.0, 4.0], [5.0]), id="NaN in the first rows"),
    pytest.param(first_rows_then("float64", [np.nan], [7.0]), id="only NaN in the first rows"),
    pytest.param(first_rows_then("float32", range(10), [0.25, 1.5]), id="float32 steps later"),
    pytest.param(first_rows_then("float32", range(10), [2.0**24, 2.0**30]), id="float32 wide later"),
    pytest.param(np.sort(np.random.default_rng(5).integers(-3000, 3000, 20_000)).astype(float), id="sorted"),
])
@pytest.mark.parametrize("cls", FITTED)
def test_float_keys_beyond_the_first_rows_match_the_exact_road(cls, k):
    X = np.column_stack([k, (np.arange(len(k)) % 7 - 3).astype(k.dtype)])
    with road_taken(q, "native table"):
        native = cls().fit(X)
    assert_bits_equal(getattr(native, TABLE[cls]), ref.table(X, STAT[cls]))
    assert_bits_equal(getattr(native, TABLE[cls]), getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))
    got, want = outcome(native.transform, X), outcome(native.transform, pd.DataFrame(X))
    assert got[1] == want[1]
    if want[1] is None:
        assert_bits_equal(got[0], want[0])


@pytest.mark.parametrize("cls", FITTED)
@pytest.mark.parametrize("view", ["wide", "wide reversed", "wide int64"])
def test_wide_row_views_match_a_contiguous_copy(cls, view):
    # Columns of a wider matrix are read once into contiguous buffers.
    rng = np.random.default_rng(4)
    n = 5000
    W = np.column_stack([rng.integers(-20, 20, n) * 0.5, rng.normal(size=n), rng.normal(size=(n, 6))])
    W[rng.random(W.shape) < 0.03] = np.nan
    W[rng.random(n) < 0.01, 0] = -0.0
    if view == "wide int64":
        W = np.nan_to_num(W * 4).astype(np.int64)
    X = W[::-1, :2] if view == "wide reversed" else W[:, :2]
    attr = TABLE[cls]
    with road_taken(q, "native table"):
        got = cls().fit(X)
    assert_bits_equal(getattr(got, attr), getattr(cls().fit(np.ascontiguousarray(X)), attr))


# Object keys: all exact str take the native road; the group-by matches them
# by their UTF-8 text up to a NUL (and fails on a lone surrogate), so those,
# like every other cell, go pandas' way.
TEXTS = st.text(alphabet=st.sampled_from("aAb\u00e9\u20ac\U0001f600\x00"), max_size=3)
ODD_KEYS = [None, np.nan, True, 1, np.str_("a"), StrSub("a"), Folded("A"), b"a", "\ud800"]
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    # pandas' own group-by reads freed memory when a key cannot be encoded
    # (a lone surrogate): under AddressSanitizer that stops the process
    ODD_KEYS.remove("\ud800")
ODD_VALUES = [1, None, "x", True, np.float64(2.0)]


def fresh(text):
    """The same text as an object of its own (what astype(object) makes)."""
    return "".join(list(text)) if len(text) > 1 else text


@st.composite
def text_inputs(draw):
    n = draw(st.integers(1, 40))
    keys = [fresh(t) for t in draw(st.lists(TEXTS, min_size=n, max_size=n))]
    values = draw(st.lists(st.sampled_from(VALUES), min_size=n, max_size=n))
    if draw(st.booleans()):
        keys[draw(st.integers(0, n - 1))] = draw(st.sampled_from(ODD_KEYS))
    if draw(st.integers(0, 3)) == 0:
        values[draw(st.integers(0, n - 1))] = draw(st.sampled_from(ODD_VALUES))
    X = np.empty((n, draw(st.sampled_from([1, 2, 3]))), dtype=object)
    X[:, 0] = keys
    if X.shape[1] > 1:
        X[:, 1] = values
    if X.shape[1] > 2:
        X[:, 2] = "z"  # a third column takes part in the frame's min and max
    return layout(X, draw(st.sampled_from(["c", "fortran", "backwards", "strided"])))


def assert_same_objects(got, want):
    """Equal series of object values; float cells also by their sign and NaN."""
    assert_bits_equal(got, want)
    for g, w in zip(got.tolist(), want.tolist()):
        assert type(g) is type(w)
        if isinstance(g, float):
            assert (g != g, np.signbit(g)) == (w != w, np.signbit(w))


@pytest.mark.parametrize("cls", FITTED)
@settings(max_examples=150, deadline=None)
@given(X=text_inputs())
def test_text_keys_match_pandas(cls, X):
    generic = outcome(lambda: getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))
    fitted = outcome(lambda: cls().fit(X))
    assert fitted[1] == generic[1]
    if generic[1] is not None:
        return
    native = fitted[0]
    assert_same_objects(getattr(native, TABLE[cls]), generic[0])
    got, want = outcome(native.transform, X), outcome(native.transform, pd.DataFrame(X))
    assert got[1] == want[1]
    if want[1] is None:
        assert_same_objects(got[0], want[0])


def text_matrix(n=3000, keys=1000, seed=12):
    rng = np.random.default_rng(seed)
    words = np.array([f"w{i}\u00e9" if i % 3 else f"k-{i:04d}" for i in range(keys)], dtype=object)
    X = np.empty((n, 2), dtype=object)
    X[:, 0] = [fresh(w) for w in words[rng.integers(0, keys, n)]]
    v = rng.normal(size=n)
    v[::17] = np.nan
    X[:, 1] = v.tolist()
    return X


# The text tables start with room for 1024 texts (a lookup's for the
# table's): past it they grow while rows are read.
@pytest.mark.parametrize("n, keys", [(3000, 1000), (12000, 5000)])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMean, q.GroupByMin, q.GroupByMax])
def test_text_keys_take_the_native_road(cls, n, keys):
    X = text_matrix(n, keys)
    X[X[:, 0] == X[0, 0], 1] = np.nan  # a group without values: NaN
    want = ref.table(X, STAT[cls])
    with road_taken(q, "native table"):
        o = cls().fit(X)
    assert_same_objects(getattr(o, TABLE[cls]), want)
    looked_up = o.transform(pd.DataFrame(X))
    with road_taken(q, "native lookup"):
        assert_same_objects(o.transform(X), looked_up)


@pytest.mark.parametrize("cls", [q.GroupByMean, q.GroupByMin])
def test_tables_fit_by_pandas_on_text_keys_are_looked_up_natively(cls):
    X = text_matrix()
    frame = pd.DataFrame({0: X[:, 0], 1: X[:, 1].astype(float)})
    o = cls().fit(frame)
    with road_taken(q, "native lookup"):
        got = o.transform(X)
    assert_same_objects(got, o.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("rows, error", [
    (["w1\u00e9", "nope"], r"\['nope'\] not in index"),
    # pandas' own words: pandas 3 names a missing key nan
    (["w1\u00e9", None], r"\[None\] not in index" if PANDAS_2 else r"\[nan\] not in index"),
    (["w1\u00e9\x00"], "None of"),  # the text before a NUL is no match when looking up
])
def test_text_lookup_misses_raise_pandas_error(rows, error):
    o = q.GroupByMax().fit(text_matrix())
    with pytest.raises(KeyError, match=error):
        o.transform(np.array(rows, dtype=object)[:, None])


def test_text_cells_replaced_during_the_run_stay_alive():
    # Fresh key and value objects held only by X: the table and the looked-up
    # series keep their own references once X lets them go.
    X = text_matrix(n=200, keys=20)
    o = q.GroupByMin().fit(X)
    out = o.transform(X)
    want_table, want_out = o.aggs.copy(), out.copy()
    X[:, :] = None
    del X
    import gc
    gc.collect()
    assert_same_objects(o.aggs, want_table)
    assert_same_objects(out, want_out)


def test_text_key_means_sum_long_groups_in_row_order():
    # Thousands of values of mixed magnitudes per group: any other order of
    # summation (pairwise, compensated) ends on other bits.
    rng = np.random.default_rng(13)
    n = 20000
    X = np.empty((n, 2), dtype=object)
    X[:, 0] = np.array(["a", "b", "c", "d"], dtype=object)[rng.integers(0, 4, n)]
    v = rng.normal(size=n) * 10.0 ** rng.integers(-5, 5, n)
    v[::9] = np.nan
    X[:, 1] = v.tolist()
    with road_taken(q, "native table"):
        got = q.GroupByMean().fit(X).aggs
    assert_same_objects(got, ref.table(X, "mean"))


def test_text_roads_leak_no_references():
    import gc
    import sys
    words, floats = [f"alpha{i}" for i in range(5)], [i + 0.5 for i in range(5)]
    X = np.empty((50, 2), dtype=object)
    X[:, 0] = [words[i % 5] for i in range(50)]
    X[:, 1] = [floats[i % 5] for i in range(50)]
    missing = X.copy()
    missing[30, 0] = "zz"  # the lookup stops part way

    def counts():
        gc.collect()
        return [sys.getrefcount(o) for o in words + floats]

    before = counts()
    for cls in [q.Frequency, q.GroupByMean, q.GroupByMin, q.GroupByMax]:
        for _ in range(3):
            o = cls().fit(X)
            o.transform(X)
            with pytest.raises(KeyError):
                o.transform(missing)
    del o
    assert counts() == before


@pytest.mark.parametrize("cow", [False, True])
@pytest.mark.parametrize("keys", ["small whole float64", "spread uint64"])
@pytest.mark.parametrize("cls", FITTED)
def test_series_built_natively_equal_the_public_road_under_copy_on_write(cls, keys, cow):
    """The tables and lookups are built through pandas' internal steps: the
    same series (values, dtype, index, names) as its public constructors and
    group-by give, with copy-on-write on or off, and the tables stay
    independent of each other and of X."""
    rng = np.random.default_rng(5)
    if keys == "spread uint64":
        pool = rng.integers(0, 2**64 - 1, 50, dtype=np.uint64, endpoint=True)
        X = np.column_stack([pool[rng.integers(0, 50, 500)], rng.integers(0, 1000, 500).astype(np.uint64)])
    else:
        X = np.column_stack([rng.integers(-5, 5, 500), rng.normal(size=500)]).astype(float)
    with pd.option_context("mode.copy_on_write", cow):
        with road_taken(q, "native table"):
            o = cls().fit(X)
        table = getattr(o, TABLE[cls])
        assert_bits_equal(table, getattr(cls().fit(pd.DataFrame(X)), TABLE[cls]))
        table.name, table.index.name = "renamed", "key"
        assert_bits_equal(o.transform(X), cls().fit(pd.DataFrame(X)).transform(pd.DataFrame(X))
                          .rename("renamed").rename_axis("key"))
        before = X.copy()
        table.iloc[0] = table.iloc[1]
        assert np.array_equal(X, before)
        assert o.transform(X).iloc[np.flatnonzero(X[:, 0] == table.index[0])[0]] == table.iloc[1]


@pytest.mark.parametrize("cls", [q.GroupByMean, q.GroupByStd])
@pytest.mark.parametrize("n", [5000, 140_000])
def test_float_statistics_of_spread_keys_in_either_pass(cls, n):
    """Mean and std cells take their updates in a pass after the numbering
    while the rows are few and within the numbering past that: the same
    bits as the group-by either way (float values: summation order shows)."""
    rng = np.random.default_rng(8)
    pool = rng.integers(0, 2**63 - 1, 700)
    X = np.column_stack([pool[rng.integers(0, 700, n)], rng.normal(size=n) * 1e6]).astype(float)
    with road_taken(q, "native table"):
        native = cls().fit(X)
    generic = cls().fit(pd.DataFrame(X))
    assert_bits_equal(native.aggs, generic.aggs)
    assert_bits_equal(native.transform(X), generic.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("case", ["same rows", "equal copy", "a key moved", "an unseen key", "rows reversed",
                                  "index replaced"])
@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMean])
def test_text_lookup_after_fit_checks_each_row_against_the_table(cls, case):
    # fit keeps each row's place in the table: the lookup right after must
    # still answer by the rows it is given, whatever changed since.
    X = text_matrix(n=400, keys=50)
    o = cls().fit(X)
    rows = X
    if case == "equal copy":
        rows = X.copy()
        rows[:, 0] = [fresh(s) for s in X[:, 0]]
    elif case == "a key moved":
        rows = X.copy()
        rows[7, 0] = X[X[:, 0] != X[7, 0], 0][0]
    elif case == "an unseen key":
        rows = X.copy()
        rows[200, 0] = "never seen"
    elif case == "rows reversed":
        rows = X[::-1].copy()
    elif case == "index replaced":
        table = getattr(o, TABLE[cls])
        table.index = pd.Index(table.index[::-1], name=table.index.name)
    want = outcome(o.transform, pd.DataFrame(rows))
    got = outcome(o.transform, rows)
    assert got[1] == want[1]
    if want[1] is None:
        assert_same_objects(got[0], want[0])


@pytest.mark.parametrize("rows, kept", [(3000, True), (2**20 + 1, False)])
def test_fitted_text_rows_are_kept_for_the_next_transform_up_to_a_bound(rows, kept):
    # Above the bound a fitted table keeps no four bytes a row until its
    # first transform: that transform finds every key again.
    words = np.array([f"w{i}" for i in range(1000)], dtype=object)
    codes = np.arange(rows) % 1000
    F = words[codes][:, None]
    o = q.Frequency().fit(F)
    with road_taken(q, "fitted texts", taken=kept):
        got = o.transform(F)
    assert np.array_equal(np.asarray(got), np.bincount(codes)[codes])


def index_dtype_or_error(make):
    """The index dtype of the series make() gives, or its error's type."""
    try:
        s = make()
    except ImportError as e:  # the string dtype without pyarrow
        return type(e)
    return s.index.dtype


@pytest.mark.parametrize("infer_string", [False, True])
def test_text_tables_are_the_series_pandas_builds_under_its_string_option(infer_string):
    # Under pandas 2's string option pandas' constructors make (or, without
    # pyarrow, refuse) its string dtype: the tables then go through them.
    # pandas 3's str is its default (the option deprecated): the tables keep
    # the keys as objects, as pandas 2 does by default.
    X = text_matrix(n=200, keys=20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas 3 deprecates the option
        option = pd.option_context("future.infer_string", infer_string)
    with option:
        want = index_dtype_or_error(lambda: pd.Series(np.ones(2), index=pd.Index(np.array(["a", "b"], dtype=object))))
        if not PANDAS_2:
            want = np.dtype(object)
        for cls in (q.Frequency, q.GroupByMean):
            o = cls()
            assert index_dtype_or_error(lambda: getattr(o.fit(X), TABLE[cls])) == want
            if want is not ImportError:
                assert index_dtype_or_error(lambda: o.transform(X)) == want


def sorted_groups(dtype):
    """Rows in key order with no missing value: pandas 3 reduces such groups
    its own way (pairwise, in float64); a long lone group of mixed
    magnitudes ends on other bits there, and zeros of both signs tell
    whether the first of equal values is kept."""
    rng = np.random.default_rng(21)
    v = rng.normal(size=3000) * 10.0 ** rng.integers(-6, 6, 3000)
    X = np.column_stack([np.zeros(3000), v])
    X[:4] = [[-1.0, 0.0], [-1.0, -0.0], [2.0, -0.0], [2.0, 0.0]]
    return X[np.argsort(X[:, 0], kind="stable")].astype(dtype)


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "bool"])
@pytest.mark.parametrize("cls", [q.GroupByMean, q.GroupByMin, q.GroupByMax])
def test_frames_in_key_order_give_what_the_arrays_give(cls, dtype):
    X = sorted_groups(dtype)
    frame = pd.DataFrame(X)
    with road_taken(q, "native table", taken=False):
        generic = cls().fit(frame)
    assert_bits_equal(generic.aggs, cls().fit(X).aggs)
    assert_bits_equal(generic.aggs, ref.table(X, STAT[cls]))
    one_group = frame[frame[0] == 0].reset_index(drop=True)
    assert_bits_equal(cls().fit(one_group).aggs, cls().fit(one_group.to_numpy()).aggs)


def test_a_frame_of_object_numbers_means_in_row_order():
    X = text_matrix(n=4000, keys=3)
    X[X[:, 0] == X[0, 0], 1] = -0.0  # a sum of negative zeros stays negative
    X[:5, 1] = [1e16, 1.0, -1e16, 1.0, None]  # ints among them too
    X[5, 1] = 3
    frame = pd.DataFrame(X, dtype=object)
    with road_taken(q, "native table", taken=False):
        generic = q.GroupByMean().fit(frame).aggs
    assert_same_objects(generic, ref.table(X, "mean"))


@pytest.mark.parametrize("cls", [q.Frequency, q.GroupByMean, q.GroupByMax])
def test_text_keys_stay_objects_in_tables_and_lookups(cls):
    # pandas 3 makes text its str dtype (a missing cell NaN): tables and
    # lookups keep objects, as pandas 2 does.
    frame = pd.DataFrame({"k": ["b", "a", "b", None], "v": [1.0, 2.0, 3.0, 4.0]})
    X = frame.to_numpy(dtype=object)
    for fitted in (cls().fit(frame), cls().fit(X)):
        table = getattr(fitted, TABLE[cls])
        assert table.index.dtype == object and table.index.tolist() == ["a", "b"]
        for keys in (frame, X, pd.DataFrame(X)):
            got = fitted.transform(keys[:3])
            assert got.index.dtype == object and got.index.tolist() == ["b", "a", "b"]
    missing = np.array([["a"], [None]], dtype=object)
    with pytest.raises(KeyError, match=r"\[None\] not in index" if PANDAS_2 else r"\[nan\] not in index"):
        cls().fit(X).transform(missing)
