#!/bin/sh
# Builds the shipped image alone, the way the build tree does (the cross project firmware/image),
# with the settings the given tarvelo-settings options resolve, without configuring the whole
# project: OUT/image/ then holds Tarvelo.efi, its map, settings.toml and .json (with the image's SHA-256),
# Int15Hook.bin, and the
# volume and FFS files written by the tree's fvtool.
# Usage: build_image.sh SOURCE_DIR TOOLS_DIR OUT [tarvelo-settings options...]
set -eu
src=$1 tools=$2 out=$3
shift 3
mkdir -p "$out/settings" "$out/image"
"$tools/tarvelo-settings" "$@" --header "$out/settings/TarveloSettings.h" --nasm "$out/settings/TarveloSettings.inc" \
  --toml "$out/settings/settings.toml"
cmake -S "$src/firmware/image" -B "$out/efi-tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-efi.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARVELO_IMAGE_OUTPUT_DIR="$out/image" -DTARVELO_SETTINGS_INCLUDE="$out/settings" >/dev/null
cmake --build "$out/efi-tree" >/dev/null
"$tools/tarvelo-settings" --platform "$out/settings/settings.toml" --image "$out/image/Tarvelo.efi" --toml "$out/image/settings.toml" \
  --json "$out/image/settings.json"
nasm -f bin -o "$out/image/Int15Hook.bin" "$src/firmware/hook/Int15Hook.16.asm"
"$tools/fvtool" build --driver "$out/image/Tarvelo.efi" --hook "$out/image/Int15Hook.bin" -o "$out/image/Tarvelo.fv" \
  --ffs-dir "$out/image" >/dev/null
