from ._conversion_steps import Trumvel, Wexlin, pindrel  # noqa: F401
from ._cleaning_steps import Blonvik, Oxtarn  # noqa: F401
