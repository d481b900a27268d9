from ._conversion_steps import Trumvel, Wexlin, pindrel  # noqa: F401
