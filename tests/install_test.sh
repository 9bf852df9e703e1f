#!/usr/bin/env bash
# Installs this build into a scratch prefix, builds the C examples against
# it through pkg-config and through find_package(iaxkit) and runs them, and
# checks that the installed iaxphone starts without LD_LIBRARY_PATH.
set -euo pipefail
build=$1
src=$2
. "$src/tests/examples_lib.sh"
work=$(mktemp -d)
# Installing rewrites the build's install manifest; keep the one of the
# user's own install so that `make uninstall` still removes that one.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp "$manifest" "$work/manifest.saved"
restore() {
  if [ -f "$work/manifest.saved" ]; then cp "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name iaxkit.pc)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
unset LD_LIBRARY_PATH
# A library built with the sanitizers needs their runtime first in the program.
# (grep reads all its input here: with pipefail, `grep -q` quitting early can
# kill the writer with SIGPIPE and fail the pipeline on a match.)
san=""
if ldd "$libdir/libiaxkit.so" | grep libasan >/dev/null; then
  san="-fsanitize=address,undefined"
fi
example_helpers "$src" "$work/helpers"
build_examples_pkgconfig "$src" "$work/pc" shared $san
build_examples_cmake "$src" "$work/cmake" "$prefix" "$san"
for name in $(example_names "$src"); do
  LD_LIBRARY_PATH="$libdir" run_example "$name" "$work/pc"
  LD_LIBRARY_PATH="$libdir" run_example "$name" "$work/cmake/build"
done
# The Python package, installed with the library, finds it beside itself.
pkg=$(find "$prefix" -path '*/iaxkit/_location.py' | head -n 1)
if [ -n "$pkg" ]; then
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  preload=""
  [ -n "$san" ] && preload=$(cc -print-file-name=libasan.so)
  env -u IAXKIT_LIBRARY PYTHONPATH="$(dirname "$(dirname "$pkg")")" LD_PRELOAD="$preload" \
    ASAN_OPTIONS=detect_leaks=0 "$py" - "$prefix" <<'PY'
import importlib.metadata, os, sys
import iaxkit
from iaxkit import _phone
iaxkit.version()
loaded = os.path.realpath(_phone._dll._name)
assert loaded.startswith(os.path.realpath(sys.argv[1])), loaded
eps = [e.value for e in importlib.metadata.entry_points(group="pytest11")]
assert "iaxkit.pytest_plugin" in eps, eps
PY
fi
# iaxphone carries a run path relative to itself.
if [ -e "$prefix/bin/iaxphone" ]; then
  readelf -d "$prefix/bin/iaxphone" | grep -E 'R(UN)?PATH' | grep -F '$ORIGIN/../' >/dev/null ||
    { echo "iaxphone has no \$ORIGIN run path" >&2; exit 1; }
  "$prefix/bin/iaxphone" --help >/dev/null
  # Its man page, written by the program from the tables of its help, is
  # installed beside it, a section for each command.
  page="$prefix/share/man/man1/iaxphone.1"
  [ -f "$page" ] || { echo "no man page at $page" >&2; exit 1; }
  for want in '.TH IAXPHONE 1' 'demo\-received.wav' '\-\-list\-codecs' \
              '.SS "iaxphone register SERVER"' '.SH EXAMPLES' '.SH "EXIT STATUS"'; do
    grep -qF -- "$want" "$page" || { echo "man page lacks $want" >&2; exit 1; }
  done
fi
echo "install test passed"
