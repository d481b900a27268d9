"""The loops over a column's cells that run Python code on the way (a cell's
__eq__, __hash__, __float__ or __str__, a marker's ==, a collection) read the
caller's column again, or give an ordinary error, when that code resized or
reshaped it: never the cells after it out of a freed buffer."""
import numpy as np
import pytest
from checks import outcome, swapped_at_each_collection

from kestrix_libs.utils import drimosa


class Moves:
    """A value that, compared, hashed or converted for the first time, runs
    `act`; equal only to itself."""
    act = None

    def _once(self):
        act, Moves.act = Moves.act, None
        if act is not None:
            act()

    def __eq__(self, other):
        self._once()
        return self is other

    def __hash__(self):
        self._once()
        return 7

    def __float__(self):
        self._once()
        return 1.0

    def __str__(self):
        self._once()
        return "moves"


ACTS = {
    "grown": lambda X: X.resize((40000,) + X.shape[1:], refcheck=False),  # a new buffer elsewhere
    "shrunk": lambda X: X.resize((1,) + X.shape[1:], refcheck=False),     # the tail freed
    "reshaped": lambda X: setattr(X, "shape", (2, X.size // 2)),         # the same buffer, two dimensions
}

N = 4000


def texts_with_mover():
    X = np.array([str(i % 7) for i in range(N)], dtype=object)
    X[1] = Moves()
    return X


CALLS = {
    # The cell's __str__ runs before its text is written into X.
    "float2str": (texts_with_mover, lambda X: drimosa.numpy_column_float2str(X, fast_conversion_flag=False)),
    # Its __eq__ against the marker, then its __float__.
    "trumvel objects": (texts_with_mover, lambda X: drimosa.numpy_trumvel(X, ["?"])),
    # A marker's __eq__ against each text.
    "trumvel texts": (lambda: np.array([str(i % 7) for i in range(N)]),
                      lambda X: drimosa.numpy_trumvel(X, [Moves()])),
    # Its __hash__ in a set of texts.
    "isin by text": (texts_with_mover, lambda X: drimosa.indicator_mask({"1", "2"}, X)),
    # Its __eq__ against a list's entries.
    "isin objects": (texts_with_mover, lambda X: drimosa.indicator_mask(["1", "2"], X)),
    "isin numbers": (lambda: np.arange(float(N)), lambda X: drimosa.indicator_mask([Moves()], X)),
    # Before any cell: the list asked once for True and once for False.
    "isin bools": (lambda: np.arange(N) % 3 == 0, lambda X: drimosa.indicator_mask([Moves()], X)),
    "isin texts": (lambda: np.array([str(i % 7) for i in range(N)]),
                   lambda X: drimosa.indicator_mask([Moves()], X)),
    # Its __hash__ in the markers' set.
    "whatis": (texts_with_mover, lambda X: drimosa.numpy_whatis(X, ["?"])),
}


@pytest.mark.parametrize("act", list(ACTS))
@pytest.mark.parametrize("call", list(CALLS))
def test_column_moved_while_a_cell_runs_code(call, act):
    make, fn = CALLS[call]
    X = make()
    junk = []

    def moved():
        ACTS[act](X)
        junk.extend(bytearray(b"\x01" * 4000) for _ in range(50))  # what now sits where the cells were

    Moves.act = moved
    _, error = outcome(fn, X)
    assert Moves.act is None, "the call ran no code of the cell"
    assert error is not None and error[0] is ValueError, error


class MovesWhenFreed:
    """A cell whose text is plain, but whose release, once its text replaces
    it, runs `act`."""
    act = None

    def __str__(self):
        return "freed"

    def __del__(self):
        act, MovesWhenFreed.act = MovesWhenFreed.act, None
        if act is not None:
            act()


@pytest.mark.parametrize("act", list(ACTS))
def test_float2str_column_moved_by_a_replaced_cell_going(act):
    X = np.full(N, 2.0, dtype=object)  # after the first, each cell's text is one already made
    X[1] = MovesWhenFreed()  # X holds the only reference
    MovesWhenFreed.act = lambda: ACTS[act](X)
    _, error = outcome(drimosa.numpy_column_float2str, X, False)
    assert MovesWhenFreed.act is None, "the cell was not released"
    assert error is not None and error[0] is ValueError, error


def own_texts(X):
    """X with each text a new str object that only it holds."""
    return np.array([s[:1] + s[1:] for s in X], dtype=object)


def test_classes_held_while_their_list_is_made():
    """The target's classes are read out of the column's cells: a cell
    replaced at a collection while the list of them is made is not read
    after it was freed."""
    before = np.array([f"class {i}" for i in range(40)], dtype=object)
    after = before.copy()
    after[39] = "x"
    answers = [drimosa.FCplus.getClasses(X.copy(), False) for X in (before, after)]
    got = swapped_at_each_collection(lambda X: drimosa.FCplus.getClasses(X, False), before, 39, "x",
                                     samples=1000, fresh=own_texts)
    for at, (classes, error) in got:
        assert error is None and classes in answers, at



class ResizingIndex(np.int64):
    """An integer marker whose __index__ runs `act` once."""
    act = None

    def __index__(self):
        act, ResizingIndex.act = ResizingIndex.act, None
        if act is not None:
            act()
        return int(self)


@pytest.mark.parametrize("act", list(ACTS))
def test_column_moved_while_a_marker_is_read(act):
    """The markers are read after the column's length: one that resizes the
    column leaves the masks of the column as it became, or an error."""
    X = np.arange(float(N))
    ResizingIndex.act = lambda: ACTS[act](X)
    got, error = outcome(drimosa.numpy_compute_missing_indicator, X, [ResizingIndex(3)])
    assert ResizingIndex.act is None
    assert error is not None or len(got[0]) == len(X)
