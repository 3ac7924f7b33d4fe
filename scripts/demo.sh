#!/usr/bin/env bash
# The main job: builds sgitool with the module (release), converts the
# shipped sample images to SGI and back, describes the results, and installs
# the tool into a temporary prefix to show that it finds the module beside
# itself. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== build (release)"
cmake --preset release >/dev/null
cmake --build --preset release --target sgitool SGI U
tool="$PWD/build/release/bin/sgitool"
samples="$PWD/tools/sgitool/samples"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }

echo
echo "== $("$tool" --version)"
echo
echo "== encode: PNG to SGI, run-length and verbatim"
"$tool" encode "$samples/gradient.png" "$work/gradient.sgi"
"$tool" encode --verbatim "$samples/gradient.png" "$work/gradient-verbatim.sgi"
"$tool" encode "$samples/ramp16.png" "$work/ramp16.sgi"
echo "gradient.png $(size "$samples/gradient.png") bytes; gradient.sgi $(size "$work/gradient.sgi") bytes" \
  "(run-length); gradient-verbatim.sgi $(size "$work/gradient-verbatim.sgi") bytes"

echo
echo "== check"
"$tool" check "$work/gradient.sgi"
"$tool" check "$samples/gradient.png" || echo "(exit status $?: not an SGI image)"

echo
echo "== info gradient.sgi"
"$tool" info "$work/gradient.sgi"
echo
echo "== info ramp16.sgi"
"$tool" info "$work/ramp16.sgi"

echo
echo "== decode: SGI back to PNG, PPM and PAM"
"$tool" decode "$work/gradient.sgi" "$work/gradient-back.png"
"$tool" decode "$work/gradient-verbatim.sgi" "$work/gradient-back.ppm"
"$tool" decode "$work/ramp16.sgi" "$work/ramp16-back.pam"
"$tool" decode "$work/ramp16.sgi" "$work/ramp16-back.png"

echo
echo "== compare"
# Both storage methods hold the same samples.
"$tool" decode -q "$work/gradient.sgi" "$work/a.ppm"
if cmp -s "$work/a.ppm" "$work/gradient-back.ppm"; then
  echo "run-length and verbatim files decode to the same samples"
else
  echo "run-length and verbatim files DIFFER" && exit 1
fi
# 8-bit samples come back exactly; netpbm, when installed, reads the PNG.
if command -v pngtopnm >/dev/null 2>&1; then
  if pngtopnm "$samples/gradient.png" 2>/dev/null | cmp -s - "$work/gradient-back.ppm"; then
    echo "gradient: the decoded image equals the original PNG, sample for sample"
  else
    echo "gradient: the decoded image DIFFERS from the original" && exit 1
  fi
else
  echo "(pngtopnm not installed: skipping the comparison with the original PNG)"
fi
# 16-bit samples pass through the host range 0..32768 on the way in; the
# decoded PAM carries the stored values with the file's pixmax as MAXVAL.
head -c 80 "$work/ramp16-back.pam" | sed -n '1,6p'

echo
echo "== pipes, a batch, a deep check, JSON"
cat "$samples/gradient.png" | "$tool" encode - - | "$tool" decode - - --to pam >"$work/piped.pam"
head -c 70 "$work/piped.pam" | sed -n '1,6p'
mkdir -p "$work/batch"
"$tool" encode -o "$work/batch" "$samples/gradient.png" "$samples/ramp16.png"
"$tool" check --deep "$work/batch/gradient.sgi" "$work/batch/ramp16.sgi"
"$tool" info --json "$work/gradient.sgi"

echo
echo "== image names, an SGI file the module refuses, no clobbering"
"$tool" encode -q --imagename "gradient sample" "$samples/gradient.png" "$work/named.sgi"
"$tool" encode -q --verbatim "$work/named.sgi" "$work/renamed.sgi"   # keeps the name
"$tool" info "$work/renamed.sgi" | grep '^imagename'
head -c 300 "$work/gradient.sgi" >"$work/cut.sgi"
"$tool" info "$work/cut.sgi" || echo "(exit status $?: the header it holds, then why)"
"$tool" encode -n "$samples/gradient.png" "$work/gradient.sgi" || echo "(exit status $?: kept)"

echo
echo "== install into a temporary prefix; run without LD_LIBRARY_PATH"
cmake --install build/release --prefix "$work/prefix" >/dev/null
ls "$work/prefix/bin" "$work/prefix/lib" "$work/prefix/share/man/man1"
env -u LD_LIBRARY_PATH "$work/prefix/bin/sgitool" check "$work/gradient.sgi"
env -u LD_LIBRARY_PATH "$work/prefix/bin/sgitool" decode "$work/gradient.sgi" "$work/installed.png"

echo
echo "== demo finished"
