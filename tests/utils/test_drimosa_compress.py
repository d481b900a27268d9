import hashlib

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix_libs.utils import drimosa

import strategies as S
from checks import outcome, unaligned
import conversions_reference as ref

NAN = float("nan")


def md5_int(s):
    return int(hashlib.md5(s.encode()).hexdigest(), 16)


# --- compress_string -----------------------------------------------------------


@pytest.mark.parametrize(
    "s, want",
    [
        (" a b\tc\n", "abc"),
        ("", ""),
        ("a\u00a0b\u2003c\u3000d\x1ce\x85f", "abcdef"),
        ("\u200bx", "\u200bx"),  # zero-width space is not whitespace to str.split
        ("caf\u00e9 \U0001f600", "caf\u00e9\U0001f600"),
        ("\ud800 x", "\ud800x"),
    ],
)
def test_compress_string_removes_whitespace(s, want):
    assert drimosa.compress_string(s) == want


def test_compress_string_hash():
    h = md5_int("abc")
    assert drimosa.compress_string("abc", "hash") == h
    assert drimosa.compress_string("abc", compress_type="anything") == h
    assert drimosa.compress_string("abc", None) == h
    assert drimosa.compress_string(np.str_("abc"), "hash") == h
    assert drimosa.compress_string("x" * 200 + "\u00e9", "hash") == md5_int("x" * 200 + "\u00e9")


@pytest.mark.parametrize(
    "s, mode, exc",
    [
        (5, "string", AttributeError),
        (5, "hash", AttributeError),
        (b"a b", "hash", AttributeError),
        (b"a b", "string", TypeError),  # bytes split, str join
        ("\ud800", "hash", UnicodeEncodeError),
    ],
)
def test_compress_string_errors(s, mode, exc):
    with pytest.raises(exc) as info:
        drimosa.compress_string(s, mode)
    with pytest.raises(exc) as expected:
        ref.compress_string(s, mode)
    assert str(info.value) == str(expected.value)


@settings(max_examples=300)
@given(st.text(), st.sampled_from(["string", "hash"]))
def test_compress_string_matches_reference(s, mode):
    assert drimosa.compress_string(s, mode) == ref.compress_string(s, mode)


# --- compress_str_column --------------------------------------------------------------


def test_compress_column_non_text_is_returned_itself():
    for X in (np.array([1.0, 2.5]), np.array([1, 2]), np.array([True])):
        for mode in ("string", "hash"):
            assert drimosa.compress_str_column(X, ["?"], mode) is X


def test_compress_column_list_string_mode():
    r = drimosa.compress_str_column(["a b", " ", "?", "ab"], ["?"])
    assert r.dtype.kind == "U" and r.tolist() == ["ab", "", "?", "ab"]
    r = drimosa.compress_str_column(["a b", " ", "?", "ab"], [" "], "string")
    assert r.tolist() == ["ab", " ", "?", "ab"]


def test_compress_column_list_hash_mode():
    r = drimosa.compress_str_column(["a b", " ", "?", "ab"], ["?"], "hash")
    assert r.dtype == object
    assert r[:2].tolist() == [md5_int("a b"), md5_int(" ")] and r[3] == md5_int("ab")
    assert r[2] is np.nan


def test_compress_column_object_nan():
    X = np.array([NAN, "x y", 7, 2.5, None], dtype=object)
    r = drimosa.compress_str_column(X, ["?"])
    assert r[0] is X[0] and r[1:].tolist() == ["xy", 7, "2.5", None]
    assert X[1] == "x y"
    h = drimosa.compress_str_column(X, ["?"], "hash")
    assert h[0] == md5_int("nan") and h[3] == md5_int("2.5")
    h = drimosa.compress_str_column(X, ["nan"], "hash")
    assert np.isnan(h[0])


@pytest.mark.parametrize(
    "X, misslist, want_dtype",
    [
        (np.array([], dtype=object), ["?"], np.float64),
        (np.array([], dtype=str), [], np.float64),
        (np.array(["?", "-"]), ["?", "-"], np.float64),
    ],
)
def test_compress_column_hash_without_digests_is_float(X, misslist, want_dtype):
    r = drimosa.compress_str_column(X, misslist, "hash")
    assert r.dtype == want_dtype and np.isnan(r).all()


@pytest.mark.parametrize(
    "misslist",
    [
        ["?"],
        ("?",),
        {"?"},
        np.array(["?", "x"]),
        np.array(["?", None], dtype=object),
        "?-",  # a string acts as substring test
        [np.str_("?")],
        [np.float64(1.0), "?"],
    ],
)
def test_compress_column_marker_containers(misslist):
    X = np.array(["a b", "?", "-", "c d", "?-"], dtype=object)
    for mode in ("string", "hash"):
        S.assert_same_array(drimosa.compress_str_column(X, misslist, mode), ref.compress_str_column(X, misslist, mode))


@pytest.mark.parametrize(
    "X",
    [
        np.array(["a b", "c\u00a0d", "ab"]).astype(">U4"),
        np.array(["a b", "c d", "e f", "gh"])[::-2],
        np.array([b"a b", b"cd"]),
        np.array(["a b\x00", "\x00x y", "ab"], dtype=object),
        np.array([np.float64(2.5), "a b", (1, 2)], dtype=object)[:2],
        np.array(["a \ud800", "\ud800", "?"], dtype=object),
        np.array(["a \ud800", "\ud800"], dtype="U3"),
        unaligned(np.array(["a b", "?", "cd"], "U3"), packed=True),
        unaligned(np.array(["a b", None, 2.5], "O"), packed=True),
    ],
)
def test_compress_column_layouts(X):
    for mode in ("string", "hash"):
        got, err = outcome(drimosa.compress_str_column, X, ["?", "\ud800"], mode)
        want, want_err = outcome(ref.compress_str_column, X, ["?", "\ud800"], mode)
        assert err == want_err
        if err is None:
            S.assert_same_array(got, want)


@pytest.mark.parametrize(
    "X, misslist, exc",
    [
        ((1, 2), ["?"], AttributeError),  # neither a list nor an array
        (np.array([["a b", "c"], ["d", "e"]]), ["?"], ValueError),  # whole row against the markers
        (np.array(["a", (1, 2)], dtype=object), [], ValueError),  # numpy can't make a text of a sequence
        (np.array(["a \ud800"], dtype=object), [], UnicodeEncodeError),
        (np.array(["a b"]), None, TypeError),
    ],
)
def test_compress_column_errors(X, misslist, exc):
    mode = "hash" if exc is UnicodeEncodeError else "string"
    with pytest.raises(exc):
        drimosa.compress_str_column(X, misslist, mode)


@settings(max_examples=300, deadline=None)
@given(S.columns(kinds="OUS"), st.lists(st.sampled_from(S.MARKERS + ["a", " ", "a b"]), max_size=4),
       st.sampled_from(["string", "hash"]))
def test_compress_column_matches_reference(X, misslist, mode):
    before = X.copy()
    got, err = outcome(drimosa.compress_str_column, X, misslist, mode)
    want, want_err = outcome(ref.compress_str_column, X, misslist, mode)
    assert err == want_err
    if want_err is None:
        S.assert_same_array(got, want)
    S.assert_same_array(X, before)


@pytest.mark.parametrize("n", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000])
def test_hash_across_block_boundaries(n):
    s = "".join(chr(ord("a") + i % 26) for i in range(n))
    assert drimosa.compress_string(s, "hash") == md5_int(s)
    col = drimosa.compress_str_column(np.array([s + "!", "?"]), ["?"], "hash")
    assert col[0] == md5_int(s + "!")
