"""SmallDataTextDetector: numeric, categorical and identifier tests on a
seeded sample of each column; the native path must give what the pandas
rendering of the same algorithm gives, draw for draw."""
import statistics

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.transformers import lunvek as L


class Reference:
    """The detection algorithm written with pandas, numpy and statistics."""

    def __init__(self):
        self.rng = np.random.default_rng(seed=33)

    def _sample(self, column, max_sentences):
        n = len(column)
        return column[self.rng.choice(n, n if n <= max_sentences else max_sentences, replace=False)]

    def compute_num_words(self, column, max_sentences=10000):
        sample = self._sample(column, max_sentences)
        kept = sample[np.where(~pd.isna(sample))]
        return statistics.mean([len(str(v).strip().split(" ")) for v in kept])

    def _is_text(self, column, return_counts=False, max_sentences=10000):
        sample = self._sample(column, max_sentences)
        text_col = pd.DataFrame(np.where(pd.isna(sample), "", sample), dtype=str)[0].to_numpy()
        try:
            text_col.astype("float", copy=False)
            return (False, 0) if return_counts else False
        except ValueError:
            pass
        mean = self.compute_num_words(text_col)
        counts = np.unique(text_col, return_counts=True)[1]
        if len(text_col) / 5 > len(counts):
            flag = False
        elif int(mean) == 1:
            flag = int(np.mean(counts)) != 1
        else:
            flag = True
        return (flag, mean) if return_counts else flag


def obj(values):
    return np.array(values, dtype=object)


def numbers_with_a_gap(distinct, rows=100):
    values = np.resize(np.arange(distinct, dtype=float) + 0.5, rows)
    values[7] = np.nan
    return values


@pytest.mark.parametrize(
    "column, expected",
    [
        (obj(["1", "2.5", " 3 "]), (False, 0)),
        (np.array([1.0, 2.0, 3.0]), (False, 0)),
        (obj([]), (False, 0)),
        (numbers_with_a_gap(90), (False, 1)),
        (numbers_with_a_gap(40), (True, 1)),
        (numbers_with_a_gap(90).astype(object), (False, 1)),
        (numbers_with_a_gap(40).astype(object), (True, 1)),
        (obj([f"w{i % 19}" for i in range(100)]), (False, 1)),
        (obj([f"w{i % 20}" for i in range(100)]), (True, 1)),
        (obj([f"w{i % 60}" for i in range(100)]), (False, 1)),
        (obj([f"a{i} b{i}" for i in range(100)]), (True, 2)),
        (obj([None] * 6), (False, 1)),
        (obj([None] * 3), (True, 1)),
        (obj([np.nan]), (False, 1)),
    ],
)
def test_is_text_cases(column, expected):
    assert L.SmallDataTextDetector()._is_text(column, True) == expected
    assert L.SmallDataTextDetector()._is_text(column) is expected[0]


def test_compute_num_words_counts_single_spaces():
    assert L.SmallDataTextDetector().compute_num_words(obj(["a b", "a  b", ""])) == 2
    mean = L.SmallDataTextDetector().compute_num_words(obj(["a b", "c d e", None, np.nan]))
    assert mean == 2.5 and type(mean) is float
    with pytest.raises(statistics.StatisticsError):
        L.SmallDataTextDetector().compute_num_words(obj([None, np.nan]))


@pytest.mark.parametrize(
    "column, expected",
    [
        (obj(["a b", "c d", "e f g", "h i j"]), False),
        (obj(["a b", "c d", "e f g", "h i j", "k l m"]), True),
        (obj(["one two three four"] * 20), False),
        (obj(["1", "2", "3"]), False),
    ],
)
def test_is_sentence_rounds_the_mean(column, expected):
    assert L.SmallDataTextDetector()._is_sentence(column, 3) is expected


def mixed_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    words = np.array(["red", "green", "blue", "crème", "teal", "plum", "rose"], dtype=object)
    X = np.empty((rows, 8), dtype=object)
    X[:, 0] = [" ".join(rng.choice(words, rng.integers(1, 5))) for _ in range(rows)]
    X[:, 1] = rng.choice(words, rows)
    X[:, 2] = rng.normal(size=rows)
    X[:, 3] = [f"id{i}" for i in range(rows)]
    X[:, 4] = np.where(rng.random(rows) < 0.1, None, rng.integers(0, 3 * rows, rows))
    X[:, 5] = [f"{a} {b}" for a, b in zip(rng.choice(words, rows), rng.choice(words, rows))]
    X[::3, 5] = np.nan
    X[:, 6] = rng.choice([True, False, 1.5, "x y z", np.float64(2.0)], rows)
    X[:, 7] = [f"{w} {i % 7}".encode() for i, w in enumerate(rng.choice(words, rows))]
    return X


@pytest.mark.parametrize("rows", [30, 12000])
def test_native_detection_matches_the_pandas_rendering_draw_for_draw(rows):
    X = mixed_frame(rows)
    native, ref = L.SmallDataTextDetector(), Reference()
    for repeat in range(2):
        for j in range(X.shape[1]):
            assert native._is_text(X[:, j], True) == ref._is_text(X[:, j], True), (repeat, j)
    assert native.rng.bit_generator.state == ref.rng.bit_generator.state


def test_detect_string_type_and_fit():
    X = mixed_frame(200)
    d = L.SmallDataTextDetector()
    assert d.get_params() == {}
    found = d.detect_string_type(X)
    assert found.dtype.kind == "i" and found.tolist() == [0, 5, 7]
    assert d.fit(X) is d and d.text_columns.tolist() == [0, 5, 7]
    with pytest.raises(ValueError):
        d.detect_string_type(np.empty((4, 0), dtype=object))


def test_bytes_that_are_not_utf8_do_not_fail_detection():
    column = obj([b"\xff one two", b"three four", b"five six"] * 3)
    assert L.SmallDataTextDetector()._is_text(column, True) == (True, 7 / 3)


def test_answers_repeat_for_short_columns():
    d = L.SmallDataTextDetector()
    column = mixed_frame(300)[:, 4]
    assert d._is_text(column, True) == d._is_text(column, True)


def dated_frame(rows=40):
    X = mixed_frame(rows)[:, :3]
    dates = np.array([f"2021-{m:02d}-{d:02d}" for m, d in zip(np.arange(rows) % 12 + 1, np.arange(rows) % 27 + 1)],
                     dtype=object)
    long_text = np.array([f"w{i} and some more words here" for i in range(rows)], dtype=object)
    long_text[:10] = dates[:10]  # dates in the rows the date detector reads
    return np.column_stack([X, long_text])


def test_detect_sentence_type_skips_date_columns_without_sampling_them():
    X = dated_frame()
    d = L.SmallDataTextDetector()
    assert d.detect_sentence_type(X, 1).tolist() == [0]
    ref = L.SmallDataTextDetector()
    for j in range(3):
        ref._is_sentence(X[:, j], 1)
    assert d.rng.bit_generator.state == ref.rng.bit_generator.state
    assert L.SmallDataTextDetector()._is_sentence(X[:, 3], 1) is True


def test_detect_sentence_type_without_columns_or_sentences():
    d = L.SmallDataTextDetector()
    empty = d.detect_sentence_type(np.empty((5, 0), dtype=object), 3)
    assert empty.shape == (0,) and empty.dtype.kind == "i"
    assert d.detect_sentence_type(mixed_frame(50), 9).tolist() == []
