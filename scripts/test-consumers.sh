#!/usr/bin/env bash
# Installs the release build into a temporary prefix and builds the README's
# C example outside the tree twice against it, once with pkg-config and once
# with find_package(SgiImage), then runs both on an image ImageMagick wrote
# and on each other's output.
#
#   SGI_CONSUMER_BUILD   the build folder to install (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SGI_CONSUMER_BUILD:-build/release}"
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
PREFIX="$work/prefix"
export PREFIX

echo "== consumers: install $build into a temporary prefix"
cmake --install "$build" --prefix "$PREFIX" >/dev/null
for f in include/sgiimage.h lib/libsgiimage.so.1 lib/pkgconfig/sgiimage.pc \
  lib/cmake/SgiImage/SgiImageConfig.cmake lib/libSGI.so lib/libU.so; do
  [[ -e "$PREFIX/$f" ]] || { echo "== consumers: $f was not installed" >&2; exit 1; }
done

src="$work/src"
mkdir -p "$src"
python3 scripts/readme-example.py C >"$src/sgicopy.c"
python3 scripts/readme-example.py CMake >"$src/CMakeLists.txt"
python3 scripts/readme-example.py pkg-config >"$work/pkg-config.sh"

# The input: a 40 x 30 RGB image from ImageMagick.
magick=/usr/bin/convert-im6.q16
[[ -x "$magick" ]] || magick=/usr/bin/convert
[[ -x "$magick" ]] || magick=convert
"$magick" -size 40x30 gradient:red-blue -depth 8 "SGI:$src/photo.sgi"

# The header and the example as strict C and C++, beside the example's own
# build (the C++ build is linked and run below).
for std in c99 c11; do
  cc -std=$std -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$PREFIX/include" "$src/sgicopy.c"
done
for std in c++11 c++17 c++20; do
  c++ -x c++ -std=$std -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$PREFIX/include" \
    "$src/sgicopy.c"
done
printf '#include <sgiimage.h>\nint main() { return sgi_status_text(SGI_OK) == nullptr; }\n' >"$work/cpp.cpp"
c++ -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$PREFIX/include" "$work/cpp.cpp"

echo "== consumers: pkg-config"
mkdir -p "$work/pc"
cp "$src/sgicopy.c" "$src/photo.sgi" "$work/pc/"
(cd "$work/pc" && bash -euo pipefail "$work/pkg-config.sh") | tee "$work/pc.out"

echo "== consumers: find_package"
cmake -S "$src" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/sgicopy" "$work/pc/copy.sgi" "$work/cm/copy.sgi" | tee "$work/cm.out"

echo "== consumers: the example as C++"
PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # pkg-config's flags are words
c++ -x c++ -std=c++17 -Wall -Wextra -Werror "$src/sgicopy.c" -x none \
  $(pkg-config --cflags --libs sgiimage) -Wl,-rpath,"$(pkg-config --variable=libdir sgiimage)" \
  -o "$work/sgicopy-cxx"
"$work/sgicopy-cxx" "$src/photo.sgi" "$work/cxx-copy.sgi" | tee "$work/cxx.out"
cmp "$work/pc/copy.sgi" "$work/cxx-copy.sgi"

expected="40 x 30, 3 planes of 8 bits"
for out in pc cm cxx; do
  [[ "$(cat "$work/$out.out")" == "$expected" ]] || {
    echo "== consumers: $out printed '$(cat "$work/$out.out")', not '$expected'" >&2
    exit 1
  }
done
# The two copies hold the same pixels: both went through the same module.
cmp "$work/pc/copy.sgi" "$work/cm/copy.sgi"
# The copies keep the input's image name (the header's bytes 24 to 103).
name_of() { head -c 104 "$1" | tail -c 80 | od -An -tx1; }
for copy in "$work/pc/copy.sgi" "$work/cm/copy.sgi"; do
  [[ "$(name_of "$copy")" == "$(name_of "$src/photo.sgi")" ]] || {
    echo "== consumers: $copy lost the image name of photo.sgi" >&2
    exit 1
  }
done
# A damaged input fails with the library's words.
head -c 600 "$work/pc/copy.sgi" >"$work/cut.sgi"
if "$work/cm/sgicopy" "$work/cut.sgi" "$work/never.sgi" 2>"$work/cut.err"; then
  echo "== consumers: a cut file was copied" >&2
  exit 1
fi
grep -q "cut.sgi" "$work/cut.err"
[[ ! -e "$work/never.sgi" ]]
grep -q "cannot read .*cut.sgi: truncated: the file ends inside its tables" "$work/cut.err" || {
  echo "== consumers: the cut file's words were '$(cat "$work/cut.err")'" >&2
  exit 1
}

echo "== consumers: one version"
version="$(sed -n 's/^project(SgiModule VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || { echo "== consumers: no version in CMakeLists.txt" >&2; exit 1; }
cat >"$work/version.c" <<'C'
#include <sgiimage.h>
#include <stdio.h>
int main(void) {
  printf("%s %d.%d.%d\n", sgi_version(), SGIIMAGE_VERSION_MAJOR, SGIIMAGE_VERSION_MINOR,
         SGIIMAGE_VERSION_PATCH);
  return 0;
}
C
export PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc "$work/version.c" $(pkg-config --cflags --libs sgiimage) \
  -Wl,-rpath,"$(pkg-config --variable=libdir sgiimage)" -o "$work/version"
seen="$("$work/version") pkg-config $(pkg-config --modversion sgiimage)"
seen="$seen cmake $(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")/\1/p' \
  "$PREFIX/lib/cmake/SgiImage/SgiImageConfigVersion.cmake")"
wanted="$version $version pkg-config $version cmake $version"
[[ "$seen" == "$wanted" ]] || {
  echo "== consumers: versions '$seen', not '$wanted'" >&2
  exit 1
}
echo "== consumers: both builds ran, version $version everywhere"
