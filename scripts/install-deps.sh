#!/usr/bin/env bash
# Installs the Debian packages the project needs. As root it calls apt-get
# directly; otherwise through sudo.
#   install-deps.sh        everything: the builds, tests, fuzzers, benchmarks,
#                          the Windows cross build with Wine, and the oracles
#   install-deps.sh demo   only what the main job (scripts/demo.sh) needs
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# The release preset configures the tests too, so GoogleTest's sources are
# needed even for the main job.
demo=(ca-certificates cmake ninja-build g++ gcc libpng-dev zlib1g-dev libtiff-dev libjpeg62-turbo-dev pkg-config googletest)
full=("${demo[@]}" clang libclang-rt-14-dev llvm
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine64 imagemagick python3 python3-pil libopenimageio-dev openimageio-tools netpbm ffmpeg file util-linux
  libtiff-tools python3-dev python3-pip python3-numpy python3-pytest pybind11-dev python3-pybind11
  python3-setuptools python3-matplotlib strace python3-venv e2fsprogs python3-dask python3-distributed)

if [[ "${1:-}" == "demo" ]]; then packages=("${demo[@]}"); else packages=("${full[@]}"); fi
as_root=()
if [[ "$(id -u)" != 0 ]]; then as_root=(sudo -E); fi
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
