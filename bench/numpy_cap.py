"""numpy capped at the package's vector level, so that both sides of a case
run at the same level.

numpy names its dispatch targets its own way: numpy 1.26 by instruction set
(AVX512F, AVX512CD, AVX512_SKX, ...), numpy 2.4 and later by the x86-64
levels, X86_V4 grouping AVX-512 F, CD, VL, BW and DQ, and by later CPUs
(AVX512_ICL, AVX512_SPR). The cap turns off the targets numpy reports
(`__cpu_dispatch__`) that need AVX-512, through NPY_DISABLE_CPU_FEATURES,
which numpy reads once, when it is first imported: bench/run.py sets it
before any numpy import and hands it to every process it starts, and
`check()`, run by bench/common.py at import, asserts in each bench process
(run.py's own, and the children of --compare) that numpy runs no loop the
cap turned off."""
import os
import re

# The level numpy was capped at, for check() in the processes that inherit it.
CAP = "KX_BENCH_NUMPY_CAP"


def needs_avx512(target):
    level = re.fullmatch(r"X86_V(\d+)", target)
    return target.startswith("AVX512") or (level is not None and int(level[1]) >= 4)


def above(level, dispatch):
    """numpy's dispatch targets above the package's `level`: those needing
    AVX-512 under avx2, every one under scalar, none under avx512."""
    if level == "scalar":
        return list(dispatch)
    if level == "avx2":
        return [t for t in dispatch if needs_avx512(t)]
    return []


def cap(level, dispatch):
    """Turn numpy's targets above `level` off, before numpy is imported.
    Only names numpy dispatches are given: it accepts any of them, present on
    the machine or not, and warns about any other."""
    off = above(level, dispatch)
    if off:
        given = os.environ.get("NPY_DISABLE_CPU_FEATURES", "").split()
        os.environ["NPY_DISABLE_CPU_FEATURES"] = " ".join(dict.fromkeys(given + off))
        os.environ[CAP] = level
    else:
        os.environ.pop(CAP, None)
    return off


def umath():
    try:
        import numpy._core._multiarray_umath as u
    except ImportError:  # numpy 1
        import numpy.core._multiarray_umath as u
    return u


def left_on(off):
    """The targets of `off` numpy still runs: on among its features, or the
    target a loop dispatched to (numpy 2 reports each loop's,
    `__cpu_targets_info__`)."""
    u = umath()
    on = {t for t in off if u.__cpu_features__.get(t)}
    for loops in getattr(u, "__cpu_targets_info__", {}).values():
        on |= {info["current"] for info in loops.values() if info["current"] in off}
    return sorted(on)


def check():
    """Assert that numpy runs no target above the level it was capped at
    (none needing AVX-512 under avx2): numpy was imported after the cap was
    set, and the cap names every such target numpy has."""
    level = os.environ.get(CAP)
    if level is None:
        return
    on = left_on(above(level, umath().__cpu_dispatch__))
    assert not on, (f"numpy runs {' '.join(on)} under the {level} cap (NPY_DISABLE_CPU_FEATURES="
                    f"{os.environ.get('NPY_DISABLE_CPU_FEATURES', '')!r}): imported before it was set, "
                    f"or the cap misses targets")
