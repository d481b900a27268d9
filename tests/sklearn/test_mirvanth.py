"""Mirvanth and its column encoding functions, against the installed
scikit-learn OrdinalEncoder (1.5 to 1.10) whose private _transform hook it replaces."""
import inspect
import re

import numpy as np
import pytest
import sklearn
from checks import outcome, requirement, road_taken
from hypothesis import assume, given, settings, strategies as st
from sklearn.preprocessing import OrdinalEncoder
from strategies import Folded, StrSub, text_cells

from kestrix_libs.sklearn import mirvanth as mv
from kestrix_libs.sklearn.mirvanth import Mirvanth

O = object


def obj(*values):
    return np.array(values, dtype=object)


def test_pinned_to_the_installed_release(monkeypatch):
    # _transform is private: Mirvanth relies on OrdinalEncoder.transform calling it
    # with keywords the override takes, as every release the package reads does. It
    # reads past its range's end (1.10, which the range leaves out for skl2onnx's sake).
    first, last = mv._sklearn_releases()
    assert first <= tuple(int(p) for p in sklearn.__version__.split(".")[:2]) <= last
    floor, end = re.fullmatch(r"scikit-learn>=(\d+\.\d+),<(\d+\.\d+)", requirement("scikit-learn")).groups()
    end_major, end_minor = map(int, end.split("."))
    assert first == tuple(map(int, floor.split("."))) and last >= (end_major, end_minor - 1)
    own, calls = Mirvanth._transform, []

    def spy(self, X, *args, **kwargs):
        inspect.signature(own).bind(self, X, *args, **kwargs)
        calls.append(sorted(kwargs))
        return own(self, X, *args, **kwargs)

    monkeypatch.setattr(Mirvanth, "_transform", spy)
    X = DATA["strings"]
    np.testing.assert_array_equal(Mirvanth().fit(X).transform(X), OrdinalEncoder().fit(X).transform(X))
    assert len(calls) == 1 and "handle_unknown" in calls[0]


DATA = {
    "strings": np.array([["b", "x"], ["a", "y"], ["b", "z"], ["c", "x"]], dtype=object),
    "numbers": np.array([[3, 1.5], [1, 2.5], [2, 1.5], [3, 0.5]]),
    "fixed width": np.array([["bb", "x"], ["a", "yy"], ["bb", "x"]]),
    "mixed objects": np.array([[1, "x"], [2.5, "y"], [1, None], [True, "x"]], dtype=object)[:, :1],
}


@pytest.mark.parametrize("X", DATA.values(), ids=DATA.keys())
def test_transform_matches_the_parent(X):
    ours, theirs = Mirvanth().fit(X), OrdinalEncoder().fit(X)
    with road_taken(mv, "fused codes", taken=X.dtype == object and isinstance(X[0, 0], str)):
        got = ours.transform(X)
    np.testing.assert_array_equal(got, theirs.transform(X))
    for got, want in zip(ours.categories_, theirs.categories_):
        np.testing.assert_array_equal(got, want)
    X_int, X_mask = ours._transform(X)
    assert X_int.dtype == np.int_ and X_mask.dtype == bool and X_int.shape == X_mask.shape == X.shape
    assert X_mask.all()


def test_constructor_and_tables():
    # The parent's fit reads unknown_value and encoded_missing_value: its defaults are set too.
    assert vars(Mirvanth()) == {"categories": "auto", "dtype": np.float64, "handle_unknown": "error",
                                "unknown_value": None, "encoded_missing_value": np.nan}
    assert vars(Mirvanth(handle_unknown="use_encoded_value")) == {
        "categories": "auto", "dtype": np.float64, "handle_unknown": "use_encoded_value", "unknown_value": None,
        "encoded_missing_value": np.nan}
    est = Mirvanth().fit(DATA["strings"], y=[0, 1, 0, 1])
    assert est.ordinalEncodingTables_ == {0: {"a": 0, "b": 1, "c": 2}, 1: {"x": 0, "y": 1, "z": 2}}
    est.fit(np.array([["q"], ["p"]], dtype=object))
    assert est.ordinalEncodingTables_ == {0: {"p": 0, "q": 1}}


# The unseen values read as their Python values on every numpy (numpy 2's repr is np.int64(7)).
@pytest.mark.parametrize("dtype, bad, shown", [
    (object, ["a", "x", "z"], "['z']"),
    ("U", ["a", "x", "z"], "['z']"),
    (np.int64, [1, 3, 7], "[7]"),
    (np.float64, [1, 3, 2.5], "[2.5]"),
])
def test_unknown_category_error_names_the_column(dtype, bad, shown):
    X = np.array([["a", "x", "u"], ["b", "y", "v"]] if dtype in (object, "U") else [[1, 3, 5], [2, 4, 6]], dtype=dtype)
    est = Mirvanth().fit(X)
    with pytest.raises(ValueError, match="^" + re.escape(f"Found unknown categories {shown} in column 2 during "
                                                         "transform") + "$"):
        est.transform(np.array([bad], dtype=dtype))


# Given categories that miss values of column 2: the values read as numpy 1 writes the
# floor's list of them, on every release (numpy 2 wrote np.int64(7), 1.10 an array's [7 9]).
@pytest.mark.parametrize("dtype, column, shown", [
    (object, ["u", "v", "z", "u"], "['z']"),
    ("U", ["u", "v", "z", "u"], "['z']"),
    (np.int64, [5, 6, 7, 9], "[7, 9]"),
    (np.float64, [5.0, 6.0, 2.5, 9.5], "[2.5, 9.5]"),
])
def test_unknown_given_category_error_at_fit_names_the_column(dtype, column, shown):
    X = np.array([[column[0], column[0], c] for c in column], dtype=dtype)
    est = Mirvanth(categories=[column[:1], column[:1], sorted(column[:2])])
    with pytest.raises(ValueError, match="^" + re.escape(f"Found unknown categories {shown} in column 2 during "
                                                         "fit") + "$"):
        est.fit(X)

def test_other_handle_unknown_masks_and_codes_zero():
    X = DATA["strings"]
    est = Mirvanth().fit(X)
    est.handle_unknown = "anything"
    new = np.array([["c", "w"], ["q", "y"], ["q", "w"]], dtype=object)
    X_int, X_mask = est._transform(new, handle_unknown="error")  # the attribute decides
    np.testing.assert_array_equal(X_int, [[2, 0], [0, 1], [0, 0]])
    np.testing.assert_array_equal(X_mask, [[True, False], [False, True], [False, False]])
    assert new[1, 0] == "q"  # the caller's array is left alone


def test_fixed_width_column_is_widened_before_the_replacement():
    est = Mirvanth().fit(np.array([["long_first"], ["zz"]]))
    est.handle_unknown = "ignore"
    X_int, X_mask = est._transform(np.array([["zz"], ["q"]]))
    np.testing.assert_array_equal(X_int[:, 0], [1, 0])
    np.testing.assert_array_equal(X_mask[:, 0], [True, False])


def test_without_tables_the_codes_are_the_same():
    X = DATA["strings"]
    est = Mirvanth().fit(X)
    with_tables = est.transform(X)
    est.ordinalEncodingTables_ = None
    np.testing.assert_array_equal(est.transform(X), with_tables)


def test_feature_count_messages():
    est = Mirvanth().fit(DATA["strings"])
    with pytest.raises(ValueError, match="^X has 1 features, but Mirvanth is expecting 2 features as input.$"):
        est.transform(DATA["strings"][:, :1])
    del est.n_features_in_
    with pytest.raises(ValueError, match=r"^The number of features in X is different to the number of features "
                                         r"of the fitted data\. The fitted data had 2 features and the X has 1 "
                                         r"features\.$"):
        est._transform(DATA["strings"][:, :1])


def test_unhashable_values_raise_the_interpreters_type_error():
    est = Mirvanth().fit(DATA["strings"][:, :1])
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = "a", ["b"]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        est._transform(X)


# --- the column functions -------------------------------------------------------

def test_check_unknown_object_and_typed():
    assert mv._original_encode_check_unknown(obj("a", "b"), obj("a", "b")) == []
    diff, mask = mv._original_encode_check_unknown(obj("a", "z", "b", "y", "z"), obj("a", "b"), return_mask=True)
    assert sorted(diff) == ["y", "z"]
    np.testing.assert_array_equal(mask, [True, False, True, False, False])
    diff, mask = mv._original_encode_check_unknown(np.array([7, 1, 3]), np.array([1, 2]), return_mask=1)
    assert diff == [3, 7]
    np.testing.assert_array_equal(mask, [False, True, False])
    diff, mask = mv._original_encode_check_unknown(obj(), obj("a"), return_mask=True)
    assert diff == [] and mask.shape == (0,) and mask.dtype == bool


@pytest.mark.parametrize("table", [None, {}])
def test_encode_builds_the_table_when_none_is_given(table):
    uniques = obj("a", "b", "c")
    got_uniques, codes = mv._fast_encode(obj("c", "a", "c"), uniques, encode=True, table=table)
    assert got_uniques is uniques
    np.testing.assert_array_equal(codes, [2, 0, 2])
    assert codes.dtype == np.int_


@pytest.mark.parametrize("table, expected, dtype", [
    ({"a": 5, "b": 9}, [9, 5], np.int_),
    ({"a": 0.5, "b": 1}, [1.0, 0.5], np.float64),
    ({"a": 1, "b": 2**70}, [2**70, 1], object),
])
def test_given_table_decides_the_codes(table, expected, dtype):
    uniques = obj("a", "b")
    got_uniques, codes = mv._fast_encode(obj("b", "a"), uniques, encode=True, table=table)
    assert got_uniques is uniques and codes.dtype == dtype
    assert codes.tolist() == expected


@pytest.mark.parametrize("missing, shown", [("z", "'z'"), (("a", 1), "('a', 1)"), (None, "None")])
def test_value_missing_from_the_table(missing, shown):
    values = np.empty(3, dtype=object)
    values[:] = ["a", missing, "q"]
    with pytest.raises(ValueError) as info:
        mv._fast_encode(values, obj("a"), True)
    assert str(info.value) == f"y contains previously unseen labels: {shown}"
    assert isinstance(info.value.__context__, KeyError)


def test_type_errors_on_the_object_path_are_reworded():
    with pytest.raises(TypeError, match="^argument must be a string or number$") as info:
        mv._fast_encode(obj("a", 1), encode=True)
    assert isinstance(info.value.__context__, TypeError)
    with pytest.raises(TypeError, match="not supported"):  # called directly it passes unchanged
        mv._fast_encode_python(obj("a", 1))


def test_typed_path():
    uniques, codes = mv._fast_encode(np.array([3, 1, 3]), encode=True)
    assert uniques.tolist() == [1, 3] and codes.tolist() == [1, 0, 1]
    assert mv._original_encode_numpy(np.array([5, 9]), np.array([1, 5]), True, check_unknown=False)[1].tolist() == [1, 2]
    # the labels read as their Python values on every numpy (numpy 2's repr is np.int64(7))
    for values, known, shown in [([9, 1, 7], [1, 5], "[7, 9]"), ([2.5, 1.0], [1.0], "[2.5]"), (["q", "a"], ["a"], "['q']")]:
        with pytest.raises(ValueError, match=r"^y contains previously unseen labels: " + re.escape(shown) + "$"):
            mv._fast_encode(np.array(values), np.array(known), encode=True)
    given = np.array([1, 2])
    assert mv._fast_encode(np.array([8]), given) is given
    assert mv._fast_encode(obj("q"), given, table={"q": 1}) is given


# Categories a caller gives for a text column keep the caller's order (only
# numeric ones must be sorted): a code is the category's position in it.
TEXT = np.array([["c", "y", "k"], ["a", "x", "k"], ["b", "z", "j"], ["c", "x", "j"]])
UNSEEN = np.array([["d", "y", "j"], ["a", "w", "k"]])
TEXT_CATEGORIES = {
    "arrays": lambda kind: [np.array(["c", "a", "b"], dtype=kind), np.array(["z", "x", "y"], dtype=kind),
                            np.array(["j", "k"], dtype=kind)],
    "lists": lambda kind: [["c", "a", "b"], ["y", "z", "x"], ["k", "j"]],
    "a NaN last": lambda kind: [["c", "a", "b", np.nan], ["x", "y", "z"], ["j", "k", np.nan]],
}


@pytest.mark.parametrize("kind, given", [("U", g) for g in TEXT_CATEGORIES] + [("S", "arrays")])
def test_given_text_categories_keep_the_callers_order(kind, given):
    X, unseen, categories = TEXT.astype(kind), UNSEEN.astype(kind), TEXT_CATEGORIES[given](kind)
    ours, theirs = Mirvanth(categories=categories).fit(X), OrdinalEncoder(categories=categories).fit(X)
    got = ours.transform(X)
    np.testing.assert_array_equal(got, theirs.transform(X))
    np.testing.assert_array_equal(ours.inverse_transform(got), theirs.inverse_transform(got))
    # The unseen value as numpy 1 writes it, on every release (1.10 words a list of
    # several otherwise, and numpy 2 writes np.str_('d') in scikit-learn's list up to 1.9).
    shown = f"Found unknown categories [{UNSEEN[0, 0].astype(kind).item()!r}] in column 0 during transform"
    assert outcome(ours.transform, unseen) == (None, (ValueError, shown))
    assert outcome(theirs.transform, unseen)[1][0] is ValueError
    for est in (ours, theirs):
        est.handle_unknown, est.unknown_value = "use_encoded_value", -1
    ours.fit(X)
    theirs.fit(X)
    got = ours.transform(unseen)
    np.testing.assert_array_equal(got, theirs.transform(unseen))
    np.testing.assert_array_equal(ours.inverse_transform(got), theirs.inverse_transform(got))


def test_typed_text_codes_against_unsorted_categories():
    values = np.array(["b", "q", "c", "a"])
    for uniques in (np.array(["c", "a", "b"]), obj("c", None, "a", "b"), obj(np.str_("c"), "a", "b")):
        codes = mv._original_encode_numpy(values, uniques, True, check_unknown=False)[1]
        k = len(uniques)
        assert codes.tolist() == [k - 1, k, 0, k - 2]  # an absent value gets len(uniques)
    sorted_ = np.array(["a", "b", "c"])  # sorted: the plain binary search, absent values at their insertion point
    assert mv._original_encode_numpy(values, sorted_, True, check_unknown=False)[1].tolist() == [1, 3, 2, 0]
    bytes_ = np.array([b"b", b"a"])
    assert mv._original_encode_numpy(bytes_, np.array([b"b", b"a"]), True)[1].tolist() == [0, 1]


def test_empty_object_column():
    uniques, codes = mv._fast_encode(obj(), obj("a"), encode=True)
    assert codes.shape == (0,) and codes.dtype == np.float64


@pytest.mark.parametrize("argv, message", [
    ((), "_fast_encode() missing 1 required positional argument: 'values'"),
    ((obj(), None, 1, 1, None, 6), "_fast_encode() takes from 1 to 5 positional arguments but 6 were given"),
])
def test_argument_binding(argv, message):
    with pytest.raises(TypeError) as info:
        mv._fast_encode(*argv)
    assert str(info.value) == message


values = st.lists(st.one_of(st.sampled_from(["a", "b", "c", "d"]), st.text(max_size=2),
                            st.sampled_from([1, 2.0, float("nan"), None])), max_size=40)


@settings(max_examples=200, deadline=None)
@given(values, st.lists(st.sampled_from(["a", "b", "c", 1, None]), unique=True, max_size=4), st.integers(1, 3))
def test_object_columns_agree_with_plain_set_and_dict_lookups(items, categories, step):
    # Fresh copies of equal strings and a shared NaN object: identity and equality both matter.
    items = [("".join(v) if isinstance(v, str) else v) for v in items]
    column = obj(*items)[::step] if items else obj()
    uniques = obj(*categories) if categories else obj()
    diff, mask = mv._original_encode_check_unknown(column, uniques, return_mask=True)
    known = set(uniques)
    assert set(diff) == set(column) - known and len(diff) == len(set(column) - known)
    assert mask.tolist() == ([v in known for v in column] if diff else [True] * len(column))
    table = {v: i for i, v in enumerate(uniques)}
    if diff:
        first = next(v for v in column if v not in table)
        with pytest.raises(ValueError) as info:
            mv._fast_encode(column, uniques, True)
        assert str(info.value) == f"y contains previously unseen labels: {first!r}"
    elif len(column):
        assert mv._fast_encode(column, uniques, True)[1].tolist() == [table[v] for v in column]


def test_many_distinct_objects_beyond_the_lookup_cache():
    words = [f"w{i}" for i in range(5000)]
    column = obj(*(words * 3))
    uniques = obj(*sorted(words))
    codes = mv._fast_encode(column, uniques, True)[1]
    position = {w: i for i, w in enumerate(sorted(words))}
    assert codes.tolist() == [position[w] for w in words * 3]


@settings(max_examples=300, deadline=None)
@given(text_cells(), text_cells())
def test_text_cells_agree_with_plain_set_and_dict_lookups(column, seen):
    # str cells are matched by their text, other plain cells by identity, and
    # anything else (numpy strings, str subclasses, bytes) through the set and dict.
    # A case-folding str beside a numpy str or another str subclass compares
    # equal one way only (the other's __eq__ goes first), so set membership
    # then depends on which side is compared first: set(column) and
    # set(column) - set() can differ in size.
    cells = list(column) + list(seen)
    assume(not (any(type(v) is Folded for v in cells) and any(type(v) in (np.str_, StrSub) for v in cells)))
    uniques = obj(*dict.fromkeys(seen)) if len(seen) else obj()
    known = set(uniques)
    diff, mask = mv._original_encode_check_unknown(column, uniques, return_mask=True)
    assert set(diff) == set(column) - known and len(diff) == len(set(column) - known)
    assert mask.tolist() == ([v in known for v in column] if diff else [True] * len(column))
    table = {v: i for i, v in enumerate(uniques)}
    kept = obj(*[v for v in column if v in table]) if len(column) else obj()
    if len(kept):
        assert mv._fast_encode_python(kept, uniques, True, table)[1].tolist() == [table[v] for v in kept]


class Recoder:
    """Hashes like "ab"; comparing it rewrites the code of "ab" in the table."""

    def __init__(self, table):
        self.table = table

    def __hash__(self):
        return hash("ab")

    def __eq__(self, other):
        self.table["ab"] = 5
        return other == "ab"


def test_codes_follow_a_table_changed_by_a_comparison():
    table = {"ab": 0}
    first, second = "".join(["a", "b"]), "".join(["a", "b"])
    codes = mv._fast_encode_python(obj(first, Recoder(table), second), obj("ab"), True, table)[1]
    assert codes.tolist() == [0, 5, 5]


def test_transform_with_missing_values_keeps_the_parents_check():
    # fit accepts None and NaN as categories; the parent's input check of
    # transform, called with its own defaults, refuses NaN.
    X = obj("ab", "cd", "".join(["a", "b"]), None, float("nan")).reshape(-1, 1)
    est = Mirvanth().fit(X)
    np.testing.assert_array_equal(est.transform(X[:4]), OrdinalEncoder().fit(X).transform(X[:4]))
    with pytest.raises(ValueError, match="Input contains NaN"):
        est.transform(X)


def test_codes_of_every_kind_land_in_their_columns():
    # int64 codes are written together at the end; float codes from a table go
    # through numpy's assignment (which truncates them) at once.
    X = np.array([["b", "x", 2.0], ["a", "y", 1.0], ["c", "x", 2.0]], dtype=object)
    est = Mirvanth().fit(X)
    est.ordinalEncodingTables_[0] = {"a": 1.7, "b": 0.2, "c": 2.9}
    X_int, X_mask = est._transform(X)
    np.testing.assert_array_equal(X_int, [[0, 0, 1], [1, 1, 0], [2, 0, 1]])
    assert X_mask.all() and X_int.flags.c_contiguous


class PerColumn(Mirvanth):
    """Mirvanth on its per-column road: the all-columns pass takes Mirvanth itself only."""


_WORDS = ["a", "b", "ab", "\u00e9", "", "zz"]  # "zz" is never fitted
_cell = st.tuples(st.sampled_from(["fresh", "shared"]), st.sampled_from(_WORDS))
_ODD = st.sampled_from([None, np.str_("a"), 1.0, b"a"])


def _table(specs, width, odd=None):
    shared = {w: "".join(list(w)) for w in _WORDS}
    cells = [shared[v] if how == "shared" else "".join(list(v)) for how, v in specs]
    if odd is not None:
        cells.insert(odd[0] % (len(cells) + 1), odd[1])  # one cell of another kind, anywhere
    cells += ["a"] * (-len(cells) % width)
    X = np.empty(len(cells), dtype=object)
    X[:] = cells
    return X.reshape(-1, width)


@settings(max_examples=200, deadline=None)
@given(st.lists(_cell, max_size=24), st.none() | st.tuples(st.integers(0, 30), _ODD),
       st.lists(st.sampled_from(_WORDS[:5]), max_size=12), st.integers(1, 3), st.sampled_from(["error", "other"]),
       st.sampled_from(["none", "recode", "drop", "float", "no tables", "extra key"]))
def test_all_columns_pass_matches_the_per_column_road(specs, odd, fit_words, width, handle_unknown, change):
    X = _table(specs, width, odd)
    X_fit = _table([("fresh", w) for w in fit_words + _WORDS[:3]], width)
    ours, road = Mirvanth().fit(X_fit), PerColumn().fit(X_fit)
    for est in (ours, road):
        est.handle_unknown = handle_unknown
        table = est.ordinalEncodingTables_[0]
        if change == "recode" and "a" in table:
            table["a"] = 7
        elif change == "drop" and "a" in table:
            del table["a"]
        elif change == "float" and "b" in table:
            table["b"] = 1.5
        elif change == "extra key":
            table["zz"] = 3
        elif change == "no tables":
            est.ordinalEncodingTables_ = None

    def codes(est):
        X_int, X_mask = est._transform(X)
        return X_int.dtype, X_int.tolist(), X_mask.tolist()

    assert outcome(codes, ours) == outcome(codes, road)  # both roads must fail alike


class Moves:
    """A value that, hashed for the first time, runs `act` (on the array it
    sits in); equal only to itself."""
    act = None

    def __hash__(self):
        act, Moves.act = Moves.act, None
        if act is not None:
            act()
        return 7

    def __eq__(self, other):
        return self is other


@pytest.mark.parametrize("act", [
    lambda a: a.resize((1,), refcheck=False),      # the buffer's tail freed, and reused at once
    lambda a: a.resize((40000,), refcheck=False),  # a new buffer elsewhere
    lambda a: setattr(a, "shape", (2, 2000)),      # the same buffer, two dimensions
], ids=["shrunk", "grown", "reshaped"])
@pytest.mark.parametrize("call", [
    lambda values, table: mv._original_encode_check_unknown(values, obj("a"), True),
    lambda values, table: mv._fast_encode_python(values, obj("a", "b"), True, table=table),
], ids=["check unknown", "encode"])
def test_values_moved_while_a_cell_is_hashed(act, call):
    """The cells are compared in Python code: an array resized or reshaped
    meanwhile is not read on through its old buffer (an ordinary error)."""
    values = np.array(["a", "b"] * 2000, dtype=object)
    values[0] = moves = Moves()
    junk = []

    def moved():
        act(values)
        junk.extend(bytearray(b"\x01" * 4000) for _ in range(50))  # what now sits where the cells were

    table = {moves: 2, "a": 0, "b": 1}  # hashes `moves` before it may act
    Moves.act = moved
    _, error = outcome(call, values, table)
    assert Moves.act is None and error is not None and error[0] is ValueError, error


class PassesFor:
    """A cell hashed as `like` and, when `equal`, equal to it; its first hash
    or comparison runs `act` (which replaces cells of the array it sits in by
    ordinary assignment, itself among them)."""
    act = None

    def __init__(self, like, equal):
        self.like, self.equal = like, equal

    def _run(self):
        act, PassesFor.act = PassesFor.act, None
        if act is not None:
            act()

    def __hash__(self):
        self._run()
        return hash(self.like)

    def __eq__(self, other):
        self._run()
        return self.equal and other == self.like

    def __repr__(self):
        return f"PassesFor({self.like!r})"


def _replace(values, at, make):
    def act():
        for i in at:
            values[i] = make(i)
    return act


@pytest.mark.parametrize("case", ["found, then freed", "freed, its address reused", "missed, then freed"])
def test_cells_replaced_by_a_cells_python_code(case):
    """A cell's __hash__ or __eq__ assigns new cells to the array: the buffer
    and shape stay, but the cells the array held are freed. The cell under
    test stays held while it is read, and a cell known by its address is not
    taken for a new object made at that address (a float freed to the free
    list comes back as the next float made)."""
    if case == "found, then freed":
        values = obj("b", PassesFor("a", True), "c")
        PassesFor.act = _replace(values, [1], lambda i: "d")
        diff, mask = mv._original_encode_check_unknown(values, obj("a"), True)
        assert sorted(diff) == ["b", "c"] and mask.tolist() == [False, True, False]
    elif case == "freed, its address reused":
        values = obj(float("1.5"), PassesFor("zz", False), "c")
        PassesFor.act = _replace(values, [0, 2], lambda i: None if i == 0 else float("2.5"))
        diff, mask = mv._original_encode_check_unknown(values, obj(1.5, "a"), True)
        assert mask.tolist() == [True, False, False]  # 2.5 is not among them
        assert sorted(map(repr, diff)) == ["2.5", "PassesFor('zz')"]
    else:
        values = obj("a", PassesFor("q", False))
        PassesFor.act = _replace(values, [1], lambda i: "a")
        with pytest.raises(ValueError, match=re.escape("unseen labels: PassesFor('q')")):
            mv._fast_encode_python(values, obj("a"), True, table={"a": 0.5})
    assert PassesFor.act is None
