# Puts the engine stand-in in place in every interpreter started with this
# directory on PYTHONPATH (the pipeline's worker processes too).
import sys

import engine_standin

sys.modules["tavro.data_feeder.engine"] = engine_standin
