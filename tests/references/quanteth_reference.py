"""Plain-Python renderings of the StringLabeler kernels."""
import numpy as np


def label_map(column):
    """Each distinct cell mapped to its rank of first appearance."""
    out = {}
    for v in column:
        if v not in out:
            out[v] = len(out)
    return out


def labels(column, label_map):
    """The label of each cell, -1 for a cell outside the map."""
    return np.vectorize(lambda v: label_map[v] if v in label_map else -1)(column)
