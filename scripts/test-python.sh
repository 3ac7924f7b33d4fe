#!/usr/bin/env bash
# Installs the release build into a temporary prefix, builds and installs
# the Python package from it offline (pip, no build isolation, Debian's
# Python 3, NumPy and pybind11, in a venv that sees the system's packages),
# and runs its tests with pytest.
#
#   SGI_PYTHON_BUILD   the build folder to install (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SGI_PYTHON_BUILD:-build/release}"
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== python: install $build into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
echo "== python: pip install ./python (offline)"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# Built from a copy, so the tree keeps no build folders.
mkdir "$work/python"
cp -r python/pyproject.toml python/setup.py python/src "$work/python/"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" "$work/venv/bin/pip" install --quiet \
  --no-build-isolation --no-index --no-deps "$work/python"
echo "== python: pytest"
cd "$work"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
