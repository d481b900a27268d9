"""The input explanation of a failed call reads the caller's X again after
each test of a cell that can run Python code: a cell whose class, asked by
isinstance, resizes X (its buffer moved, the old one freed) or reshapes it
leaves an ordinary error, with or without its explanation."""
import numpy as np
import pytest

from checks import outcome
from kestrix_libs.ormisk.transforms.velkari import ZAV


class Moves:
    """A number of no log method whose class, asked once, runs `act` on the
    array it sits in."""
    act = None

    @property
    def __class__(self):
        act, Moves.act = Moves.act, None
        if act is not None:
            act()
        return float


@pytest.mark.parametrize("act", [
    lambda X: X.resize((4000, 3), refcheck=False),   # a larger buffer elsewhere, None in its new cells
    lambda X: X.resize((1, 3), refcheck=False),      # a smaller one
    lambda X: X.resize((0, 3), refcheck=False),      # none at all
    lambda X: X.resize((12,), refcheck=False),       # one dimension
    lambda X: setattr(X, "shape", (3, 4)),           # the same buffer, another shape
    lambda X: setattr(X, "shape", (1, 3, 4)),        # three dimensions
], ids=["grown", "shrunk", "emptied", "flattened", "reshaped", "3-D"])
def test_x_moved_while_its_cells_are_tested(act):
    zav = ZAV(np.log, "log", ["numeric"], []).fit(np.ones((4, 3)), None, ["a", "b", "c"], ["float64"] * 3)
    X = np.array([[1.0, 2.0, 3.0]] * 4).astype(object)
    X[0, 0] = Moves()
    Moves.act = lambda: act(X)
    _, error = outcome(zav.transform, X)
    assert error is not None and error[0] is TypeError, error
    assert Moves.act is None  # the explanation asked the cell
