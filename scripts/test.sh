#!/usr/bin/env bash
# Builds and installs the package into .venv, then runs the whole test suite.
# Extra arguments go to pytest. With CI=true or TAVRO_ALL_PYTHONS=1 it goes on
# to every other supported Python found on the machine (pythonX.Y on PATH, else
# under pyenv), each in its own .venv-X.Y, and fails if any run failed.
# (PYTHON names the first interpreter, python3 by default.)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUPPORTED="3.11 3.12 3.13"

if [ -n "${TAVRO_ONE_PYTHON:-}" ] || { [ "${CI:-}" != true ] && [ "${TAVRO_ALL_PYTHONS:-}" != 1 ]; }; then
  TAVRO_EXTRAS=dev,examples,beam,aws,gcp,dask source "$HERE/bootstrap.sh"
  cd "$ROOT"
  # the C++ core's sanitizer builds, kept by a hash of their inputs: every
  # interpreter's run shares them, and a change to a source rebuilds its tests
  export TAVRO_NATIVE_TEST_CACHE="${TAVRO_NATIVE_TEST_CACHE:-$ROOT/.venv/native-test-cache}"
  echo "== running the tests" >&2
  # The pytest script (not `python -m pytest`) keeps the source tree off
  # sys.path, so the tests import the installed, compiled package.
  exec "$VENV/bin/pytest" "$@"
fi

# The interpreter of a minor version: pythonX.Y on PATH, else pyenv's newest
# (a pyenv shim of a version that is not selected runs nothing: it must start).
find_python() {
  local version="$1" found
  for found in "$(command -v "python$version" || true)" \
      "$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$version".*/bin/"python$version" 2>/dev/null |
        sort -V | tail -n 1)"; do
    if [ -n "$found" ] && "$found" -c '' 2>/dev/null; then
      echo "$found"
      return
    fi
  done
  return 1
}

ROOT="$(cd "$HERE/.." && pwd)"
default="${PYTHON:-python3}"
default_version="$("$default" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
status=0
for version in "$default_version" $SUPPORTED; do
  if [ "$version" = "$default_version" ]; then
    [ -n "${done_default:-}" ] && continue
    done_default=1
    python="$default" venv="$ROOT/.venv"
  elif ! python="$(find_python "$version")"; then
    echo "== Python $version: not found on this machine, skipped" >&2
    continue
  else
    venv="$ROOT/.venv-$version"
  fi
  echo "== Python $version ($python)" >&2
  TAVRO_ONE_PYTHON=1 PYTHON="$python" VENV="$venv" bash "$HERE/test.sh" "$@" || status=1
done
exit "$status"
