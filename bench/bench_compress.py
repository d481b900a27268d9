"""compress_str_column on 1M object strings, native against the plain rendering."""

import numpy as np

from common import compare

import conversions_reference as ref

from kestrix_libs.utils import drimosa

N = 1_000_000


def column(n=N, seed=0):
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta 2", "new york", "x-ray", "caf\u00e9 au lait", "id42", "  padded  ", "a\tb"])
    X = words[rng.integers(0, len(words), n)].astype(object)
    ids = rng.integers(0, 10_000, n).astype(str)
    X = X + " " + ids.astype(object)
    X[rng.random(n) < 0.3] = "token"  # alphanumeric entries stay as they are
    X[rng.random(n) < 0.05] = "?"
    return X


def main():
    X = column()
    misslist = ["?", "", "-"]
    for mode in ("hash", "string"):
        compare(
            f"compress_str_column object 1M {mode!r}",
            lambda: drimosa.compress_str_column(X, misslist, mode),
            lambda: ref.compress_str_column(X, misslist, mode),
            repeat=3,
        )


if __name__ == "__main__":
    main()
