# Sourced by the other scripts: makes .venv in the checkout and installs the
# package with its test dependencies into it. Safe to run again: it reinstalls
# the package from the current sources and leaves the rest as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
PYTHON="${PYTHON:-python3}"
# The conversion modules link libjpeg and libpng: install their headers on a
# fresh Debian machine when we may, otherwise say what is missing.
if ! printf '#include <stdio.h>\n#include <jpeglib.h>\n#include <png.h>\n' |
    "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing libjpeg and libpng headers" >&2
    apt-get update -qq && apt-get install -y -qq libjpeg62-turbo-dev libpng-dev >/dev/null
  else
    echo "bootstrap: need the libjpeg and libpng headers (Debian: apt-get install libjpeg62-turbo-dev libpng-dev)" >&2
    exit 1
  fi
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "creating $VENV" >&2
  "$PYTHON" -m venv "$VENV"
fi
# The calling script names the extras it needs (comma-separated).
EXTRAS="${TAVRO_EXTRAS:-dev}"
echo "building and installing tavro[$EXTRAS] into $VENV" >&2
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "$ROOT[$EXTRAS]"
