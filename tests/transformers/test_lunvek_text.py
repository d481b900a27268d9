"""Module functions of lunvek: distinct counts, blanking of missing texts,
batch arithmetic, ASCII filtering, and the cleaning of a block of text
columns (native path against the column-by-column numpy rendering)."""
import numpy as np
import lunvek_reference as ref
import pytest
from checks import unaligned

from kestrix_libs.transformers import lunvek as L


def test_module_constants():
    assert L.SEED == 33
    assert isinstance(L.gensim_major_version, int) and L.gensim_major_version >= 4
    assert L.LunvekList.word2vec == "word2vec"
    assert L.LunvekList.__bases__ == (object,)


@pytest.mark.parametrize(
    "values, counts, sorted_values",
    [
        (np.array(["b", "a", "b", "c", "b"], dtype=object), [1, 3, 1], ["a", "b", "b", "b", "c"]),
        (np.array(["b", "a", "b", "c", "b"]), [1, 3, 1], ["a", "b", "b", "b", "c"]),
        (np.array(["é", "e", "z", "é", "ü"], dtype=object), [1, 1, 2, 1], ["e", "z", "é", "é", "ü"]),
        (np.array([], dtype=object), [], []),
    ],
)
def test_custom_unique_sorts_in_place_and_counts(values, counts, sorted_values):
    out = L.custom_unique(values)
    assert out.dtype == np.int64
    assert out.tolist() == counts
    assert values.tolist() == sorted_values


def test_custom_unique_counts_each_nan_and_sorts_strided_views():
    assert L.custom_unique(np.array([2.0, np.nan, np.nan])).tolist() == [1, 1, 1]
    block = np.array([["b", 0], ["a", 1], ["b", 2]], dtype=object)
    column = block[:, 0]
    assert L.custom_unique(column).tolist() == [1, 2]
    assert block[:, 0].tolist() == ["a", "b", "b"] and block[:, 1].tolist() == [0, 1, 2]


def test_custom_unique_stable_order_keeps_equal_objects_in_place():
    first, second = "".join(["a", "b"]), "".join(["a", "b"])
    values = np.array(["z", first, second], dtype=object)
    L.custom_unique(values)
    assert values[0] is first and values[1] is second


def test_custom_unique_unorderable_raises():
    with pytest.raises(TypeError):
        L.custom_unique(np.array(["a", 1, "b"], dtype=object))


def test_replace_nan_short_column_is_a_new_string_array():
    column = np.array(["x", np.nan, "nan"], dtype=object)
    out = L.replace_nan(column)
    assert out.dtype.kind == "U" and out.tolist() == ["x", "", ""]
    assert column[1] != column[1] and column[2] == "nan"
    empty = L.replace_nan(np.array([], dtype=object))
    assert empty.dtype.kind == "U" and empty.shape == (0,)


@pytest.mark.parametrize("rows", [10000, 25000])
def test_replace_nan_long_column_works_in_place(rows):
    column = np.array(["word"] * rows, dtype=object)
    column[[0, 9998, rows - 1]] = [np.nan, None, "nan"]
    out = L.replace_nan(column)
    assert out is column and column.dtype == object
    assert column[0] == "" and column[9998] == "None" and column[rows - 1] == ""
    assert all(type(v) is str for v in column[::997])


def test_replace_nan_long_numeric_column_fails_on_the_blank():
    column = np.ones(10000)
    column[5] = np.nan
    with pytest.raises(ValueError):
        L.replace_nan(column)


@pytest.mark.parametrize("rows, batches", [(0, 0), (1, 1), (10000, 1), (10001, 2), (25000, 3)])
def test_compute_num_batches(rows, batches):
    assert L._compute_num_batches(range(rows), 10000) == batches


def test_compute_end_index_and_zero_batch_size():
    column = range(25000)
    assert [L._compute_end_index(column, i, 3, 10000) for i in range(3)] == [10000, 20000, 25000]
    with pytest.raises(ZeroDivisionError):
        L._compute_num_batches(column, 0)


@pytest.mark.parametrize(
    "text, expected", [("café au lait", "caf au lait"), ("plain", "plain"), ("éüß", ""), ("a\x00", "a\x00")]
)
def test_replace_unicode(text, expected):
    assert L.replace_unicode(text) == expected


@pytest.mark.parametrize("value", [None, 3.5, b"bytes"])
def test_replace_unicode_requires_a_string(value):
    with pytest.raises(AttributeError):
        L.replace_unicode(value)


CELLS = ["plain words", "café crème", np.nan, None, "nan", 7, 2.5, True, np.float64(1e20), "", "tail\x00",
         "x\x00é", "\u00e9\u00e8", "nan\u00e9", -0.0]


@pytest.mark.parametrize("rows", [len(CELLS), 10003])
def test_replace_special_chars_matches_the_module_functions(rows):
    X = np.empty((rows, 2), dtype=object)
    X[:, 0] = [CELLS[i % len(CELLS)] for i in range(rows)]
    X[:, 1] = [CELLS[(i * 7) % len(CELLS)] + "" if isinstance(CELLS[(i * 7) % len(CELLS)], str) else 1
               for i in range(rows)]
    expected = ref.clean(X)
    out = L.Sarneth({}).replace_special_chars(X)
    assert out.dtype == object and out.shape == X.shape
    assert out.tolist() == expected.tolist()
    assert all(type(v) is str for v in out.ravel())


def test_replace_special_chars_keeps_longer_texts_of_later_columns_whole():
    X = np.array([["a", "a much longer text than the first column"], ["b", "another long text"]], dtype=object)
    out = L.Sarneth({}).replace_special_chars(X)
    assert out[:, 1].tolist() == X[:, 1].tolist()


@pytest.mark.parametrize(
    "X",
    [
        np.array([["é1", 1.5], ["nan", None]], dtype=object),
        np.array([["é1", "abc"], ["nan", "xyz"]]),
        np.array([[b"bytes", "s"], [[1, 2], "t"]], dtype=object),
    ],
    ids=["object", "unicode", "unusual-cells"],
)
def test_replace_special_chars_other_blocks_follow_numpy(X):
    sarneth = L.Sarneth({})
    try:
        expected = ref.clean(X)
    except Exception as e:
        with pytest.raises(type(e)):
            sarneth.replace_special_chars(X)
        return
    assert sarneth.replace_special_chars(X).tolist() == expected.tolist()


def test_replace_special_chars_reads_bytes_as_ascii_text():
    X = np.array([[b"ab cd"], [b"\xffx\xc3\xa9"], [b"nan"]], dtype=object)
    assert L.Sarneth({}).replace_special_chars(X).ravel().tolist() == ["ab cd", "x", ""]


def test_replace_special_chars_long_block_blanks_its_argument_like_the_batches():
    X = np.array([["x"]] * 10000, dtype=object)
    X[0, 0] = np.nan
    X[1, 0] = "é"
    L.Sarneth({}).replace_special_chars(X)
    assert X[0, 0] == "" and X[1, 0] == "é"


def test_replace_special_chars_without_columns_raises():
    with pytest.raises(ValueError):
        L.Sarneth({}).replace_special_chars(np.empty((3, 0), dtype=object))


def packed(values):
    """The cells in a field of packed records: every object slot sits at an odd address."""
    return unaligned(np.asarray(values, dtype=object))


def test_unaligned_object_slots_are_read_and_written_in_place():
    column = packed(["b", "a", "b", "é"])
    assert L.custom_unique(column).tolist() == [1, 2, 1]
    assert column.tolist() == ["a", "b", "b", "é"]
    X = np.empty((10003, 2), dtype=object)
    X[:, 0] = [CELLS[i % len(CELLS)] for i in range(len(X))]
    X[:, 1] = "x y"
    block = packed(X)
    assert L.Sarneth({}).replace_special_chars(block).tolist() == L.Sarneth({}).replace_special_chars(X).tolist()
    assert block.tolist() == X.tolist()  # the long block's blanked cells written back alike
