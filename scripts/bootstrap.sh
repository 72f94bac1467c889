# Sourced by the other scripts: makes .venv in the checkout and installs the
# package with its test dependencies into it. Safe to run again: it rebuilds the
# package only when the sources changed since the last install (or other extras
# are asked for), and leaves the rest as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"
PYTHON="${PYTHON:-python3}"
# The conversion modules link libjpeg and libpng: install their headers on a
# fresh Debian machine when we may, otherwise say what is missing.
if ! printf '#include <stdio.h>\n#include <jpeglib.h>\n#include <png.h>\n' |
    "${CXX:-c++}" -E -x c++ - >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing the libjpeg and libpng headers (apt-get)" >&2
    apt-get update -qq && apt-get install -y -qq libjpeg62-turbo-dev libpng-dev >/dev/null
  else
    echo "bootstrap: need the libjpeg and libpng headers (Debian: apt-get install libjpeg62-turbo-dev libpng-dev)" >&2
    exit 1
  fi
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "== creating $VENV" >&2
  "$PYTHON" -m venv "$VENV"
fi
# The calling script names the extras it needs (comma-separated).
EXTRAS="${TAVRO_EXTRAS:-dev}"
# What the installed package was built from: the files that go into it
# (tracked, or new and not ignored, as they are on disk). Outside a git
# checkout there is no such key, and the package is always rebuilt. The stamp
# holds the key, then the extras installed with that build.
STAMP="$VENV/.tavro-build"
sources_key() {
  git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
  git -C "$ROOT" ls-files -z --cached --others --exclude-standard -- \
      src CMakeLists.txt pyproject.toml README.md |
    (cd "$ROOT" && xargs -0 -r sha256sum 2>/dev/null || true) | sha256sum | cut -d' ' -f1
}
up_to_date() {
  [ -n "$KEY" ] && [ -f "$STAMP" ] && [ "$(head -n 1 "$STAMP")" = "$KEY" ] || return 1
  local extra installed
  installed="$(tail -n +2 "$STAMP" | tr ',' '\n')"
  for extra in ${EXTRAS//,/ }; do
    grep -qxF "$extra" <<<"$installed" || return 1
  done
  # the stamp outlives a package removed by hand
  "$VENV/bin/python" -c 'import tavro.data_feeder.engine' 2>/dev/null
}
KEY="$(sources_key || true)"
if up_to_date; then
  echo "== tavro[$EXTRAS] in $VENV is built from the current sources: not rebuilt" >&2
else
  # extras installed with an earlier build of the same sources stay installed
  EARLIER=""
  if [ -n "$KEY" ] && [ -f "$STAMP" ] && [ "$(head -n 1 "$STAMP")" = "$KEY" ]; then
    EARLIER="$(tail -n +2 "$STAMP")"
  fi
  rm -f "$STAMP"
  echo "== building tavro and installing tavro[$EXTRAS] into $VENV (the C++ modules take a minute or two)" >&2
  "$VENV/bin/python" -m pip install --disable-pip-version-check "$ROOT[$EXTRAS]"
  [ -z "$KEY" ] || printf '%s\n%s\n' "$KEY" "$EXTRAS${EARLIER:+
$EARLIER}" >"$STAMP"
fi
