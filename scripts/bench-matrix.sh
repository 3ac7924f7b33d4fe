#!/usr/bin/env bash
# Runs sgi_bench's thread matrix (--matrix) one side a process, each with its
# rows' repetitions randomly interleaved, so that a change of the machine's
# load falls on every thread count of a side alike; writes one JSON file a
# side into DIR and prints the matrix table over all of them.
#
#   scripts/bench-matrix.sh DIR [FILTER]
#
# FILTER narrows the rows (a regular expression after "^matrix/", e.g.
# 'read/512/photo8-p3/rle'); the table lists a filter for the flagged cases.
#   SGI_BENCH          the sgi_bench to run (default build/release/bin/sgi_bench;
#                      it loads the module beside it)
#   SGI_MATRIX_SIDES   the sides (default 64 128 256 512 1024 2048 4096 8192)
#   SGI_MATRIX_REPS    repetitions a row (default 3)
#   SGI_MATRIX_TIME    least seconds a repetition (default 0.03)
# The machine is shared: look at uptime first, and repeat a flagged case
# (bench-table.py RUN --repeat=AGAIN) before calling it a loss.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: scripts/bench-matrix.sh DIR [FILTER]" >&2
  exit 2
fi
dir="$1"
filter="${2:-}"
bench="${SGI_BENCH:-build/release/bin/sgi_bench}"
sides="${SGI_MATRIX_SIDES:-64 128 256 512 1024 2048 4096 8192}"
reps="${SGI_MATRIX_REPS:-3}"
seconds="${SGI_MATRIX_TIME:-0.03}"
if [[ ! -x "$bench" ]]; then
  echo "bench-matrix: $bench is not built" >&2
  exit 1
fi
mkdir -p "$dir"

files=()
for side in $sides; do
  out="$dir/matrix-$side.json"
  echo "== matrix: side $side ($(uptime | sed 's/.*load average/load average/'))" >&2
  "$bench" --matrix="$side" --benchmark_filter="^matrix/${filter:-.*}" \
    --benchmark_repetitions="$reps" --benchmark_min_time="$seconds" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$dir/matrix-$side.err" || true
  # A side the filter leaves without rows writes nothing.
  if grep -q '"run_name"' "$out" 2>/dev/null; then files+=("$out"); else rm -f "$out"; fi
done
if [[ ${#files[@]} -eq 0 ]]; then
  echo "bench-matrix: no rows ran" >&2
  exit 1
fi
python3 scripts/bench-table.py "${files[@]}"
