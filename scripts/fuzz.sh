#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time over
# its committed seed corpus. New inputs go to a scratch folder, never into the
# committed corpus. FUZZ_SECONDS sets the time per target (default 60);
# FUZZ_BUILD the build folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-build/fuzz}"
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== fuzz: configure"
cmake --preset fuzz -B "$build" >/dev/null
echo "== fuzz: build"
cmake --build "$build" -j "$jobs"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}"
# The worker pool on, at a few threads: several targets may run at once.
export SGI_THREADS="${SGI_THREADS:-4}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

shopt -s nullglob
for source in fuzz/*Fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  target="$build/bin/$name"
  corpus="fuzz/corpus/$name"
  [[ -x "$target" ]] || { echo "== fuzz: $name was not built" >&2; exit 1; }
  mkdir -p "$scratch/$name" "$scratch/$name-artifacts"
  seeds=()
  [[ -d "$corpus" ]] && seeds+=("$corpus")
  echo "== fuzz: $name for ${seconds}s"
  log="$scratch/$name.log"
  set +e
  "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$name-artifacts/" \
    "$scratch/$name" "${seeds[@]}" >"$log" 2>&1
  status=$?
  set -e
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
  if [[ "$status" != 0 ]] || compgen -G "$scratch/$name-artifacts/*" >/dev/null; then
    tail -n 60 "$log" >&2
    echo "== fuzz: $name failed (status $status); the inputs that broke it:" >&2
    mkdir -p "$build/fuzz-artifacts"
    cp "$scratch/$name-artifacts/"* "$build/fuzz-artifacts/" 2>/dev/null || true
    ls -l "$build/fuzz-artifacts" >&2
    exit 1
  fi
done
echo "== fuzz: passed"
