"""Helpers the tests and the benchmarks share: an array in other memory
layouts, strict comparisons of results, and the test that an error raised
on odd input is an ordinary one."""
import math

import numpy as np


def unaligned(a, packed=False):
    """A copy of `a` whose items start one byte past their alignment.

    Contiguous by default; `packed=True` puts a pad byte before every item
    (strided), which is also the only way for object arrays."""
    a = np.asarray(a)
    if packed or a.dtype == object:
        out = np.zeros(a.shape, dtype=[("pad", "u1"), ("v", a.dtype)])["v"]
    else:
        out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert a.size == 0 or a.dtype.alignment == 1 or not out.flags.aligned
    return out


def layout(a, how):
    """`a` in another memory layout: "fortran"; "strided" (every other row of
    a copy with each row twice); "backwards" (the same values read through
    negative strides); "unaligned"; "big-endian". "reversed" reverses the
    rows; anything else ("plain", "c") leaves `a` as it is."""
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "strided":
        return np.repeat(a, 2, axis=0)[::2]
    if how == "backwards":
        return a[::-1].copy()[::-1]
    if how == "reversed":
        return a[::-1]
    if how == "unaligned":
        return unaligned(a)
    if how == "big-endian":
        return a.astype(a.dtype.newbyteorder(">"))
    return a


def same(a, b, rtol=0.0, exact=False):
    """Equal results: sequences and dicts item by item (of one type, keys in
    the same order), arrays by shape, dtype (byte order aside) and values,
    NaN equal to NaN. Floats of arrays within `rtol` when it is given;
    `exact` also wants one byte order and every item of one type and one
    text (0.0 is not -0.0)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)) or a.shape != b.shape:
            return False
        if not exact:
            a, b = (x.astype(x.dtype.newbyteorder("=")) if x.dtype.byteorder not in "=|" else x for x in (a, b))
        if a.dtype != b.dtype:
            return False
        if exact or a.dtype == object:
            items = (lambda x: x.ravel()) if a.dtype == object else (lambda x: x.ravel().tolist())
            return all(same(x, y, rtol, exact) for x, y in zip(items(a), items(b)))
        if a.dtype.kind in "fc":
            if rtol:
                return np.allclose(a, b, rtol=rtol, atol=0, equal_nan=True)
            return np.array_equal(a, b, equal_nan=True)
        return np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y, rtol, exact) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k], rtol, exact) for k in a)
    if isinstance(a, type):
        return a is b
    if exact and type(a) is not type(b):
        return False
    try:
        if a != a and b != b:  # NaN, of any float type
            return True
        return a is b or (bool(a == b) and (not exact or str(a) == str(b)))
    except Exception:  # noqa: BLE001 - objects that refuse comparison
        return a is b


def same_value(a, b):
    """One value of one type, NaN equal to NaN."""
    if isinstance(a, (float, np.floating)) and isinstance(b, (float, np.floating)) and math.isnan(a) and math.isnan(b):
        return type(a) is type(b)
    return type(a) is type(b) and a == b


def check_ordinary_error(e, own=()):
    """Fail on an error no caller should ever see.

    SystemError means a C function returned a result with an exception set (or
    none without one); a C++ exception that escaped its binding reaches Python
    as a plain RuntimeError. `own` holds the texts of the RuntimeErrors the
    test's own objects raise on purpose."""
    assert not isinstance(e, SystemError), repr(e)
    assert type(e) is not RuntimeError or str(e) in own, repr(e)
