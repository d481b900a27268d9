"""Plain numpy renderings of the distinct-count predicates of gadrim and of
FCplus.is_num_column_categorical, as their algorithms are written: numpy's
unique of the column, then the rule on its length."""
import numpy as np


def is_categorical(dfc):
    u, n = len(np.unique(dfc)), len(dfc)
    r = u / n
    return (u <= 19 and r < 0.1) or u == 2


def is_lt80pc_unique_int(dfc):
    # Integers take the unique that counts (a sort): numpy's hashed one, which
    # it takes without counts, spends a second on a million spread keys.
    if np.asarray(dfc).dtype.kind in "iu":
        return len(np.unique(dfc, return_counts=True)[0]) / len(dfc) < 0.8
    return len(np.unique(dfc)) / len(dfc) < 0.8


def is_constant(dfc):
    return len(np.unique(dfc)) == 1


def is_num_column_categorical(dfc, uni_max=100, uni_ratio=0.1):
    u, n = len(np.unique(dfc)), len(dfc)
    if u < uni_max and u / n < uni_ratio:
        return True
    return u == 2 or (u <= 4 and n <= 29)
