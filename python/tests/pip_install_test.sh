#!/bin/sh
# pip_install_test.sh PYTHON SOURCE WORK
# Installs the package as a user does, `pip install --no-build-isolation`
# into a fresh virtual environment of PYTHON (offline: the package's own
# backend needs nothing), then runs the suite against the installed copy.
set -eu
py=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
"$py" -m venv "$work/venv"
v="$work/venv/bin/python"
"$v" -m pip install -q --no-index --no-build-isolation --disable-pip-version-check "$src"
# pytest: the interpreter's own when it has one, else Debian's (pure
# Python), read after the environment's own packages.
if ! "$v" -c "import pytest" 2>/dev/null; then
  site=$("$v" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  echo /usr/lib/python3/dist-packages > "$site/zz_debian_packages.pth"
fi
cd "$work"
# The installed copy, not the source tree, is the one under test, and the
# pytest plugin comes in through its entry point.
"$v" -c 'import iaxkit, sys; sys.exit(0 if "/venv/" in iaxkit.__file__ else "imported " + iaxkit.__file__)'
exec "$v" -m pytest -p no:cacheprovider -q -W error::pytest.PytestUnraisableExceptionWarning -m "not browser and not locust" "$src/tests"
