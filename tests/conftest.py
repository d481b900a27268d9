import os
import sys

# Test doubles of outside libraries that can't be installed here.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "stand_ins"))
# Reference renderings of the kernels and the hypothesis strategies, shared with bench/.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "references"))

from hypothesis import HealthCheck, settings  # noqa: E402

# Instrumented (sanitizer) builds run many times slower: no deadlines or
# speed checks there (.ci/run passes --hypothesis-profile=sanitize).
settings.register_profile("sanitize", deadline=None, suppress_health_check=list(HealthCheck))
# The suite runs one worker per core (pytest-xdist): a loaded machine must not
# turn a slow example into a failure.
settings.register_profile("parallel", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("parallel")
