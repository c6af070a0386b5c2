#!/bin/sh
# The same sources and settings built in another build directory give the same bytes as this tree:
# every file of the distribution (driver, map, hook image, FFS files, volume, settings, README,
# SHA256SUMS). The second build is the image alone, in a much longer path, with the settings this
# tree resolved; the tree's own fvtool writes its FFS files and volume.
# Usage: reproducible_build_test.sh SOURCE_DIR BUILD_DIR VERSION
set -eu
src=$1
tree=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
other=$work/a/much/longer/path/to/the/second/tree
"$src/tests/image/build_image.sh" "$src" "$tree/bin" "$other" --platform "$tree/image/settings.toml"
for which in tree other; do
  if [ $which = tree ]; then image=$tree/image; else image=$other/image; fi
  dist=$work/dist-$which
  "$src/scripts/dist.sh" "$version" "$image" "$dist" default "$tree/bin/fvtool" >/dev/null
  (cd "$dist/tarvelo-$version-default" && sha256sum -c --quiet SHA256SUMS && sha256sum * && sha256sum "$image/Int15Hook.bin" \
     | sed "s|$image/||") > "$dist.sums"
  for f in "$dist/tarvelo-$version-default"/*; do
    if grep -q -a -e "$work" -e "$tree" "$f"; then echo "FAIL: a build path in $f"; exit 1; fi
  done
done
if ! diff "$work/dist-tree.sums" "$work/dist-other.sums"; then
  echo "FAIL: the two builds differ"
  exit 1
fi
cat "$work/dist-tree.sums"
echo "reproducible: PASS"
