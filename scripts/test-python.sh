#!/usr/bin/env bash
# Builds, installs and tests the Python package both ways it is installed,
# offline (pip, no build isolation, Debian's Python 3, NumPy and pybind11, in
# venvs that see the system's packages), running its tests with pytest
# against each install:
#
#   1. from an installed prefix: the release build installed into a
#      temporary prefix, the package built from a copy of python/ and found
#      through the prefix's sgiimage.pc;
#   2. from a fresh checkout with no installed prefix: the package builds the
#      module, U and the library from the checkout's own CMake files and
#      carries them.
#
#   SGI_PYTHON_BUILD   the build folder to install for 1 (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SGI_PYTHON_BUILD:-build/release}"
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_tests() {
  (cd "$work" && "$1/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
}

echo "== python: install $build into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
echo "== python: pip install ./python (offline) from the prefix"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# Built from a copy, so the tree keeps no build folders.
mkdir "$work/python"
cp -r python/pyproject.toml python/setup.py python/src "$work/python/"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" SGIIMAGE_LIBRARY=pkg-config \
  "$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps "$work/python"
echo "== python: pytest"
run_tests "$work/venv"

echo "== python: pip install ./python (offline) from a fresh checkout, no prefix"
# The tracked files as they stand in the working tree.
mkdir "$work/checkout"
git ls-files -z | tar --null -T - -cf - | tar -C "$work/checkout" -xf -
/usr/bin/python3 -m venv --system-site-packages "$work/venv-checkout"
(cd "$work/checkout" && env -u PKG_CONFIG_PATH -u SGIIMAGE_LIBRARY \
  "$work/venv-checkout/bin/pip" install --quiet --no-build-isolation --no-index --no-deps ./python)
echo "== python: pytest"
run_tests "$work/venv-checkout"
