import os
import sys

# Test doubles of outside libraries that can't be installed here.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "stand_ins"))
# Reference renderings of the kernels and the hypothesis strategies, shared with bench/.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "references"))
