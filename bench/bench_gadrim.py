"""Distinct-count predicates against the numpy rendering of the same rules."""
import numpy as np

from common import compare
from kestrix_libs.utils import gadrim


def np_is_categorical(c):
    u = len(np.unique(c))
    return (u <= 19 and u / len(c) < 0.1) or u == 2


def np_is_lt80pc(c):
    return len(np.unique(c)) / len(c) < 0.8


def np_is_constant(c):
    return len(np.unique(c)) == 1


def main():
    rng = np.random.default_rng(1)
    columns = {
        "float64 1M continuous": rng.random(1_000_000),
        "int64 1M, 100 distinct": rng.integers(0, 100, 1_000_000),
    }
    for label, c in columns.items():
        for name, native, base in [
            ("is_categorical", gadrim.is_categorical, np_is_categorical),
            ("is_lt80pc_unique_int", gadrim.is_lt80pc_unique_int, np_is_lt80pc),
            ("is_constant", gadrim.is_constant, np_is_constant),
        ]:
            assert native(c) == base(c)
            compare(f"gadrim.{name} [{label}]", lambda: native(c), lambda: base(c))


if __name__ == "__main__":
    main()
