#!/bin/sh
# The same sources and settings built in another build directory give the same bytes as this tree:
# every file of the distribution (driver, map, hook image, FFS files, volume, settings, fvtool,
# README, SHA256SUMS). The second tree, in a much longer path, builds its own tools (fvtool and
# tarvelo-settings, configured as this tree is) and the image alone with the settings this tree
# resolved; its fvtool writes its FFS files and volume and is the one its distribution ships.
# Usage: reproducible_build_test.sh SOURCE_DIR BUILD_DIR VERSION SANITIZE
set -eu
src=$1
tree=$2
version=$3
sanitize=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
other=$work/a/much/longer/path/to/the/second/tree
cmake -S "$src" -B "$other/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVELO_SANITIZE="$sanitize" >/dev/null
cmake --build "$other/host" --target fvtool tarvelo-settings >/dev/null
"$src/tests/image/build_image.sh" "$src" "$other/host/bin" "$other" --platform "$tree/image/settings.toml"
for which in tree other; do
  if [ $which = tree ]; then image=$tree/image tools=$tree/bin; else image=$other/image tools=$other/host/bin; fi
  dist=$work/dist-$which
  "$src/scripts/dist.sh" "$version" "$image" "$dist" default "$tools/fvtool" >/dev/null
  (cd "$dist/tarvelo-$version-default" && sha256sum -c --quiet SHA256SUMS && sha256sum * && sha256sum "$image/Int15Hook.bin" \
     | sed "s|$image/||") > "$dist.sums"
  # A sanitizer build names the sources of its lambdas in UBSan's type descriptors: it never ships,
  # and is held to build paths only.
  paths="-e $work -e $tree"
  [ "$sanitize" = 1 ] || paths="$paths -e $src"
  for f in "$dist/tarvelo-$version-default"/*; do
    if grep -q -a $paths "$f"; then echo "FAIL: a build path in $f"; exit 1; fi
  done
done
if ! grep -q ' fvtool$' "$work/dist-tree.sums"; then
  echo "FAIL: fvtool is not among the files compared"
  exit 1
fi
if ! diff "$work/dist-tree.sums" "$work/dist-other.sums"; then
  echo "FAIL: the two builds differ"
  exit 1
fi
cat "$work/dist-tree.sums"
echo "reproducible: PASS"
