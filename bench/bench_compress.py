"""compress_str_column on 1M object strings, native against the plain
rendering and against the strongest plain code: each distinct string
compressed once (pd.factorize), then one take."""

import numpy as np

import pandas as pd

from common import compare_both, header_both, label, rows

import conversions_reference as ref

from kestrix_libs.utils import drimosa



def column(n, seed=0):
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta 2", "new york", "x-ray", "caf\u00e9 au lait", "id42", "  padded  ", "a\tb"])
    X = words[rng.integers(0, len(words), n)].astype(object)
    ids = rng.integers(0, 10_000, n).astype(str)
    X = X + " " + ids.astype(object)
    X[rng.random(n) < 0.3] = "token"  # alphanumeric entries stay as they are
    X[rng.random(n) < 0.05] = "?"
    return X


def strongest(X, misslist, mode):
    codes, uniques = pd.factorize(X.astype(str))
    if mode == "string":
        table = [u if u in misslist or u.isalnum() else ref.compress_string(u, mode) for u in uniques]
    else:
        table = [np.nan if u in misslist else ref.compress_string(u, mode) for u in uniques]
    return np.array(table, dtype=object)[codes]


def main():
    n = rows(1_000_000)
    X = column(n)
    misslist = ["?", "", "-"]
    for mode in ("hash", "string"):
        compare_both(f"compress_str_column object {label(n)} {mode!r}",
                     lambda: drimosa.compress_str_column(X, misslist, mode),
                     lambda: ref.compress_str_column(X, misslist, mode),
                     lambda: strongest(X, misslist, mode), repeat=3)


if __name__ == "__main__":
    header_both()
    main()
