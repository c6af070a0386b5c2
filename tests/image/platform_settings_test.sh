#!/bin/sh
# A platform with its own settings file: the image built with it boots in the simulator, its hook
# raises SMIs through the platform's port and its handler matches on BX = that port (and no longer on
# 0x00B2); it needs a system table of UEFI 2.70 and refuses one of revision 2.70 - 1 before any
# constructor runs; a bad settings file is refused with file, line and key.
# Usage: platform_settings_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
tools=$2/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail () { echo "FAIL: $*"; cat "$work/out.txt" 2>/dev/null; exit 1; }

cat > "$work/b3.toml" <<TOML
# port 0x00B3 and other hook defaults
sw_smi_command_port = 0x00B3
hook_parameter_byte6 = 0x02
hook_parameter_byte9 = 0x07
default_hook_parameter_byte8 = 0x11
# UEFI 2.70, the simulator's own table revision
required_uefi_revision = 0x00020046
TOML
"$src/tests/image/build_image.sh" "$src" "$tools" "$work/build" --platform "$work/b3.toml"
image=$work/build/image

# The default story on this platform: every expectation follows the settings beside the volume.
"$tools/tarvelo-sim" --fv "$image/Tarvelo.fv" "$src/scenarios/default.toml" > "$work/out.txt" || fail "default scenario"
grep -q "saved AL/BX: CPU 0 C1/00B3" "$work/out.txt" || fail "save state BX"
grep -q "out 0xB3: SMI 0xC1 on CPU 0: handler matched CPU 0, EFI_SUCCESS" "$work/out.txt" || fail "SMI through 0xB3"
grep -q "E0000  EB 10 90 EB 0D 90 02 3C 5A 07 C1 00 B3 00" "$work/out.txt" || fail "hook bytes 6, 9 and the kept port"
"$tools/tarvelo-sim" --fv "$image/Tarvelo.fv" "$src/scenarios/unreadable-setup.toml" > "$work/out.txt" || fail "unreadable Setup"
grep -q "after  AX=0000 BX=0002 CX=0711" "$work/out.txt" || fail "default byte 8"

# This volume with the settings of another build (the tree's own): refused before the boot, saying why.
if "$tools/tarvelo-sim" --fv "$image/Tarvelo.fv" --settings "$2/image/settings.toml" "$src/scenarios/default.toml" > "$work/out.txt" 2>&1; then
  fail "settings of another build accepted"
fi
grep -q "$2/image/settings.toml records the image with SHA-256 .*, the driver in $image/Tarvelo.fv has .*: the image, the volume and the settings are not from one build" \
  "$work/out.txt" || fail "the mismatch message"

# The handler of this image no longer takes BX = 0x00B2.
cat > "$work/old-port.toml" <<TOML
extends = "$src/scenarios/default.toml"
[[cpu]]
rax = 0xC1
rbx = 0x00B2
[[step]]
smi = 0xC1
cpu = 0
expect = { status = "EFI_NOT_FOUND", cpu = -1 }
TOML
"$tools/tarvelo-sim" --fv "$image/Tarvelo.fv" "$work/old-port.toml" > "$work/out.txt" || fail "BX = 0x00B2 matched"

# One revision below the required one: refused before any constructor runs, so no service is called
# (the trace shows every call; the same file at the required revision shows them).
cat > "$work/old-table.toml" <<TOML
title = "a system table one revision older than the image needs"
[platform]
system_table_revision = 0x00020045
[expect]
entry_status = "EFI_INCOMPATIBLE_VERSION"
hook_installed = false
handler_registered = false
TOML
"$tools/tarvelo-sim" --trace --fv "$image/Tarvelo.fv" "$work/old-table.toml" > "$work/out.txt" || fail "revision 2.70 - 1"
if grep -q "gBS->\|gSmst->" "$work/out.txt"; then fail "a service was called before the revision test"; fi
sed 's/0x00020045/0x00020046/' "$work/old-table.toml" > "$work/table.toml"
"$tools/tarvelo-sim" --trace --fv "$image/Tarvelo.fv" "$work/table.toml" > "$work/out.txt" && fail "revision 2.70 refused"
grep -q "gBS->LocateProtocol" "$work/out.txt" || fail "no constructor ran at revision 2.70"

# A bad file is refused with file:line before anything is compiled with it.
printf 'hook_parameter_byte6 = 1\nsw_smi_command_port = 0x10000\n' > "$work/bad.toml"
if "$tools/tarvelo-settings" --platform "$work/bad.toml" --header "$work/bad.h" > "$work/out.txt" 2>&1; then fail "bad file accepted"; fi
[ ! -e "$work/bad.h" ] || fail "a header written from a bad file"
grep -q "tarvelo-settings: $work/bad.toml:2: key 'sw_smi_command_port': value 0x10000 is outside 0 to 0xFFFF (UINT16)" "$work/out.txt" \
  || fail "message"
# make with a PLATFORM file that is not there: said plainly, before anything is configured.
if make -s -C "$src" image BUILD="$work/no-tree" PLATFORM="$work/missing.toml" > "$work/out.txt" 2>&1; then fail "a missing PLATFORM accepted"; fi
grep -q "make: PLATFORM=$work/missing.toml: no such file" "$work/out.txt" || fail "missing PLATFORM message"
[ ! -e "$work/no-tree" ] || fail "configured with a missing PLATFORM"
echo "platform settings: PASS"
