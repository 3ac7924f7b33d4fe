#!/usr/bin/env bash
# Builds the release preset's benchmarks and runs every row once, briefly, on
# small images: it shows that the benchmarks build and run, and measures
# nothing. A row of the module that reports an error fails the run; rows of
# the rival library only warn. One case of the thread matrix runs as well, and
# the table script is run over both outputs.
#
#   SGI_BENCH_BUILD   build folder (default build/release; configured with the
#                     release preset when it has not been)
#   SGI_BENCH_SIZE    image size for the run (default 64); the extra sizes
#                     (SGI_BENCH_EXTRA_SIZES, default 512,1024) run as well
#   SGI_BENCH_JOBS    parallel build jobs (default the processors, at most 6:
#                     the machine is shared)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SGI_BENCH_BUILD:-build/release}"
size="${SGI_BENCH_SIZE:-64}"
jobs="${SGI_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [[ -z "${SGI_BENCH_JOBS:-}" && "$jobs" -gt 6 ]]; then jobs=6; fi

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  echo "== bench: configure $build"
  cmake --preset release -B "$build" >/dev/null
fi
echo "== bench: build"
cmake --build "$build" -j "$jobs" --target sgi_bench

bench="$build/bin/sgi_bench"
if [[ ! -x "$bench" ]]; then
  echo "== bench: $bench was not built (Google Benchmark missing?)" >&2
  exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "== bench: smoke run, ${size} x ${size} images"
"$bench" --size="$size" --benchmark_min_time=0.01 \
  --benchmark_out="$out/smoke.json" --benchmark_out_format=json >"$out/console.txt"

# One case of the thread matrix (off in the run above), so that its rows and
# table are run too.
echo "== bench: one case of the thread matrix"
"$bench" --matrix="$size" --benchmark_filter="^matrix/(read|write)/$size/photo8-p3/" \
  --benchmark_min_time=0.01 --benchmark_out="$out/matrix.json" --benchmark_out_format=json \
  >"$out/matrix-console.txt"

# Rows that failed, as "name<TAB>message".
failed="$(awk '
  /"name":/ { name = $0; sub(/.*"name": *"/, "", name); sub(/",? *$/, "", name) }
  /"error_message":/ { msg = $0; sub(/.*"error_message": *"/, "", msg); sub(/",? *$/, "", msg);
                       print name "\t" msg }
' "$out/smoke.json" "$out/matrix.json")"
rows="$(cat "$out/smoke.json" "$out/matrix.json" | grep -c '"run_name"' || true)"
status=0
if [[ -n "$failed" ]]; then
  while IFS=$'\t' read -r name msg; do
    if [[ "$name" == */oiio* || "$name" == */pillow* ]]; then
      echo "== bench: warning: $name: $msg"
    else
      echo "== bench: FAILED: $name: $msg" >&2
      status=1
    fi
  done <<<"$failed"
fi

if command -v python3 >/dev/null 2>&1; then
  python3 scripts/bench-table.py "$out/smoke.json" >"$out/table.md"
  echo "== bench: table of $(grep -c '^|' "$out/table.md") lines"
  python3 scripts/bench-table.py "$out/matrix.json" >"$out/matrix.md"
  echo "== bench: matrix table of $(grep -c '^|' "$out/matrix.md") lines"
fi
if [[ "$status" -ne 0 ]]; then
  echo "== bench: smoke run failed"
  exit "$status"
fi
echo "== bench: $rows rows ran"
