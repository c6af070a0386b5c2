#!/bin/sh
# Two builds of the same sources in two different build directories give the same bytes: every file
# of the distribution (driver, map, hook image, FFS files, volume, settings, README, SHA256SUMS).
# Only the image targets are built in the two trees; the build's own fvtool writes the FFS files
# and the volume of each, from that tree's paths.
# Usage: reproducible_build_test.sh SOURCE_DIR BUILD_DIR VERSION
set -eu
src=$1
tools=$2/bin
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tree in "$work/one" "$work/a/much/longer/path/to/the/second/tree"; do
  cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$tree" --target tarvelo_image int15_hook_bin >/dev/null
  "$tools/fvtool" build --driver "$tree/image/Tarvelo.efi" --hook "$tree/image/Int15Hook.bin" -o "$tree/image/Tarvelo.fv" \
                  --ffs-dir "$tree/image"
  "$src/scripts/dist.sh" "$version" "$tree/image" "$tree/dist" >/dev/null
  (cd "$tree/dist/tarvelo-$version" && sha256sum -c --quiet SHA256SUMS && sha256sum * "$tree/image/Int15Hook.bin" \
     | sed "s|$tree/||") > "$tree.sums"
done
if ! diff "$work/one.sums" "$work/a/much/longer/path/to/the/second/tree.sums"; then
  echo "FAIL: the two builds differ"
  exit 1
fi
for f in "$work/one/dist/tarvelo-$version"/*; do
  if grep -q -a "$work" "$f"; then echo "FAIL: the build path in $f"; exit 1; fi
done
cat "$work/one.sums"
echo "reproducible: PASS"
