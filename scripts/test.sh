#!/usr/bin/env bash
# Builds and tests every build that users get: the native release build, the
# sanitized clang build, the ThreadSanitizer build (the worker pool, reading
# and writing), the fuzz targets for a bounded time, and the Windows DLL under
# Wine. Run from anywhere; set SGI_SKIP to a space-separated list of presets
# to leave out (release asan tsan fuzz bench windows).
set -euo pipefail
cd "$(dirname "$0")/.."

skip=" ${SGI_SKIP:-} "
jobs="$(nproc 2>/dev/null || echo 2)"

run_preset() {
  local preset="$1"
  if [[ "$skip" == *" $preset "* ]]; then
    echo "== $preset: skipped"
    return
  fi
  echo "== $preset: configure"
  cmake --preset "$preset" >/dev/null
  echo "== $preset: build"
  cmake --build --preset "$preset" -j "$jobs"
  if [[ -f "build/$preset/CTestTestfile.cmake" ]]; then
    echo "== $preset: test"
    ctest --preset "$preset"
  fi
}

run_preset release
run_preset asan
run_preset tsan
if [[ -x scripts/fuzz.sh ]]; then
  if [[ "$skip" != *" fuzz "* ]]; then scripts/fuzz.sh; else echo "== fuzz: skipped"; fi
fi
if [[ -x scripts/bench-smoke.sh ]]; then
  if [[ "$skip" != *" bench "* ]]; then scripts/bench-smoke.sh; else echo "== bench: skipped"; fi
fi
if [[ -f cmake/mingw-w64-x86_64.cmake ]]; then
  run_preset windows
fi
echo "== all builds passed"
