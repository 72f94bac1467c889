#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the main job on a small
# generated example dataset (under example/, made afresh each run).
TAVRO_EXTRAS=dev,examples source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
cd "$ROOT"
exec "$VENV/bin/python" tools/run_example.py "$@"
