# Sourced by the other scripts: makes .venv in the checkout and installs the
# package with its test dependencies into it. Safe to run again: it reinstalls
# the package from the current sources and leaves the rest as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PYTHON="${PYTHON:-python3}"
if [ ! -x "$VENV/bin/python" ]; then
  echo "creating $VENV" >&2
  "$PYTHON" -m venv "$VENV"
fi
# The calling script names the extras it needs (comma-separated).
EXTRAS="${TAVRO_EXTRAS:-dev}"
echo "building and installing tavro[$EXTRAS] into $VENV" >&2
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "$ROOT[$EXTRAS]"
