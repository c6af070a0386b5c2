#!/usr/bin/env bash
# Writes the integrators' distribution: DIST/tarvelo-VERSION-PLATFORM/ with the driver, its FFS files,
# the volume holding both, the linker map, the build settings used, fvtool (stripped: it needs only the
# C and C++ runtime), SHA256SUMS and a README. PLATFORM names the settings the image was built with,
# so that the distributions of two platforms never overwrite each other.
# Usage: scripts/dist.sh VERSION IMAGE_DIR DIST_DIR PLATFORM FVTOOL [PLATFORM_FILE]
set -euo pipefail
version=$1 image=$2 platform=$4 fvtool=$5
out=$3/tarvelo-$version-$platform
# The folder takes the platform file's name, so two files of one name in different folders would
# write one folder, the second over the first: beside the folder (not in it, which ships) stands the
# file it was written from, and another file of the same name is refused.
from=${6:-the default settings}
record=$3/.tarvelo-$version-$platform.from
if [ -d "$out" ] && [ -f "$record" ] && [ "$(cat "$record")" != "$from" ]; then
  echo "dist: $out was written from $(cat "$record"), not from $from: two platform files of one name write one folder;" \
       "rename one of them (the folder takes its name) or remove the folder" >&2
  exit 2
fi
files=(Tarvelo.efi Tarvelo.ffs Int15Hook.ffs Tarvelo.fv Tarvelo.map settings.toml settings.json)
# The folder is where integrators make their volumes (docs/integration.md: NEW.fv): only the files
# written here are replaced, every other file stays. Each is removed before it is written, so that a
# link the user put in its place is replaced, not written through.
mkdir -p "$out"
printf '%s\n' "$from" > "$record"
for f in "${files[@]}" fvtool README SHA256SUMS; do
  rm -f "$out/$f"
done
for f in "${files[@]}"; do
  cp "$image/$f" "$out/$f"
done
strip -o "$out/fvtool" "$fvtool"
files+=(fvtool)
port=$(sed -n 's/^sw_smi_command_port = \(0x[0-9A-Fa-f]*\).*/\1/p' "$out/settings.toml")
cat > "$out/README" <<TEXT
Tarvelo $version: an SMM driver for UEFI platforms with a CSM, and its INT 15h hook image.

Files
  Tarvelo.efi     the driver, a PE32+ image (EFI boot-service driver subsystem, no imports)
  Tarvelo.ffs     the driver as an FFS file: D1F9F6EE-5CBF-4F19-948C-EA5EAA859985, type 0x0A (MM driver),
                  sections: MM dependency (TRUE), PE32, user interface "Tarvelo"
  Int15Hook.ffs   the 16-bit INT 15h hook image as an FFS file: EB23A319-F996-428B-BEDF-DCDE9575D883,
                  type 0x02 (free-form), one Compatibility16 section
  Tarvelo.fv      a firmware volume (FFS2, erase polarity 1) holding both files
  Tarvelo.map     the linker map of Tarvelo.efi (symbols; not part of the image)
  settings.toml   the build settings this image was made with (platform $platform), every setting resolved,
                  the image's SHA-256 and its Authenticode digest, the same once signed (also settings.json)
  fvtool          adds the FFS files to a volume and lists volumes (fvtool --help)
  SHA256SUMS      the SHA-256 of every file above: sha256sum -c SHA256SUMS

Both FFS files go into the same firmware volume: the driver reads the hook image out of the volume
it was loaded from. Add them with your firmware tools, or to a volume with free space:
  ./fvtool add YOUR.fv Tarvelo.ffs Int15Hook.ffs -o NEW.fv
The driver raises and serves software SMI 0xC1 through command port $port; check that no other
SMI handler of the platform uses value 0xC1. The platform provides the SMM, CSM (Legacy BIOS, Legacy
Region2) and firmware volume protocols and the Setup variable (A04A27F4-DF00-4D42-B552-39511302113D,
bytes 68 and 69: hook parameters 8 and 7). The whole list and how to try the files in the simulator
before flashing anything: docs/integration.md of the sources. A driver signed with the platform's key
goes back into a volume with ./fvtool build --driver signed.efi --hook Int15Hook.ffs -o signed.fv. A new make dist writes the files above
anew and leaves every other file of this folder as it is.
TEXT
(cd "$out" && sha256sum "${files[@]}" README > SHA256SUMS)
echo "dist: $out"
