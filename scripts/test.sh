#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the whole test suite.
# Extra arguments go to pytest.
TAVRO_EXTRAS=dev,examples,beam source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$ROOT"
# The pytest script (not `python -m pytest`) keeps the source tree off sys.path,
# so the tests import the installed, compiled package.
exec "$VENV/bin/pytest" "$@"
