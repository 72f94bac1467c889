#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the main job on
# scikit-learn's handwritten digits (under example/, brought up to date each run).
TAVRO_EXTRAS=dev,examples source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$ROOT"
echo "== running the main job (tools/run_example.py)" >&2
exec "$VENV/bin/python" tools/run_example.py "$@"
