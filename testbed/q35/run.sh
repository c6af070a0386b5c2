#!/usr/bin/env bash
# Runs a q35 machine ROM in QEMU (TCG, SMM on) under a timeout and turns its ending into a verdict.
#   run.sh [--smp N] [--smi-cpu K] [--count-steps] [--variant NAME] [--expect-smm-fault | --expect-fail TEXT] [--expect-text TEXT]
#          [--map MAP] [--call-log FILE] [--fault N] [--smis FILE] [--settings FILE] [--gdb FILE] ROM
# --smp N runs N CPUs (1 to 64). Besides CPU 0, the first, the middle and the last application
# processor (CPUs 1, N/2 and N-1) each raise the hook's SMI from real mode; --smi-cpu K has CPU K
# alone do so (fw_cfg opt/tarvelo/smi-cpu). --count-steps runs each SMI handler single-stepped in SMM
# and prints its instructions after the SMI ("handler: D driver instructions, A in all"; fw_cfg
# opt/tarvelo/count-steps): the handler's cost in real SMM (testbed/q35/smp_sweep.py).
# --call-log FILE writes the SMM core's call log (one line per service call of the driver, from a
# debug console at port 0x402, smm/CallLog.h) into FILE. --fault N fails the driver's N-th service call
# alone (fw_cfg opt/tarvelo/fault; testbed/q35/fault_sweep.py runs every call of the boot so).
# --smis FILE hands the machine further SMIs to raise after its story (fw_cfg opt/tarvelo/smis), one
# "RAX RBX" in hex a line, each on CPU 0 with those registers (testbed/q35/generated.py writes them).
# --variant hands the machine a platform variant through fw_cfg (opt/tarvelo/variant), e.g. no-hob-list.
# --map names the driver's linker map (lld-link /map): each driver offset a fault report gives is then
# named by the nearest code symbol before it ("q35: driver +0x2ca1 is HookSwSmiHandler+0x54"; the map
# leaves out functions of internal linkage).
# --settings FILE names the resolved build settings the ROM was built with (build/settings/settings.toml,
# or build/image/settings.toml beside the image): a driver built
# for a software-SMI command port other than B2h is refused before QEMU starts, since q35's chipset
# raises an SMI only on a write to B2h (APM_CNT) and the run would end in failed checks without a word why.
# --gdb FILE runs the machine for gdb instead (`target remote | run.sh --gdb FILE ROM`, q35-debug.gdb):
# halted at the reset vector, QEMU's gdb stub on stdin/stdout, COM1 into FILE, no timeout, no verdict.
# Exit 0: the run passed (or, with --expect-smm-fault, an SMM exception was reported with vector and
# RIP; with --expect-fail, the run's verdict was a failed check whose text holds TEXT; with
# --expect-text, besides, a line of the run holds TEXT). A hang
# (timeout) or a reset without a verdict is always a failure.
set -uo pipefail
smp=2
expect_fault=0
variant=()
smi_cpu=()
count_steps=()
call_log=()
fault=()
smis=()
expect_fail=""
expect_text=""
serial_file=""
map=""
settings=""
while [ $# -gt 1 ]; do
  case "$1" in
    --smp) smp="$2"; shift 2 ;;
    --count-steps) count_steps=(-fw_cfg "name=opt/tarvelo/count-steps,string=1"); shift ;;
    --smi-cpu) smi_cpu=(-fw_cfg "name=opt/tarvelo/smi-cpu,string=$2"); shift 2 ;;
    --expect-smm-fault) expect_fault=1; shift ;;
    --expect-fail) expect_fail="$2"; shift 2 ;;
    --expect-text) expect_text="$2"; shift 2 ;;
    --map) map="$2"; shift 2 ;;
    --settings) settings="$2"; shift 2 ;;
    --fault) fault=(-fw_cfg "name=opt/tarvelo/fault,string=$2"); shift 2 ;;
    --smis) smis=(-fw_cfg "name=opt/tarvelo/smis,file=$2"); shift 2 ;;
    --call-log) call_log=(-chardev "file,id=calllog,path=$2" -device isa-debugcon,iobase=0x402,chardev=calllog); shift 2 ;;
    --variant) variant=(-fw_cfg "name=opt/tarvelo/variant,string=$2"); shift 2 ;;
    --gdb) serial_file="$2"; shift 2 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
rom="${1:-}"
if [ ! -f "$rom" ]; then
  echo "run.sh: no ROM file '$rom' (usage: run.sh [OPTIONS] ROM)" >&2
  exit 2
fi
if [ -n "$settings" ]; then
  if [ ! -f "$settings" ]; then
    echo "run.sh: no settings file '$settings' (the build resolves them into build/settings/settings.toml)" >&2
    exit 2
  fi
  port=$(sed -n 's/^sw_smi_command_port *= *\(0[xX][0-9a-fA-F]\{1,4\}\|[0-9]\{1,5\}\)\( .*\)\{0,1\}$/\1/p' "$settings")
  if [ -z "$port" ]; then
    echo "run.sh: $settings holds no sw_smi_command_port (the build's resolved settings, build/settings/settings.toml, do)" >&2
    exit 2
  fi
  if [ $((port)) -ne $((0xB2)) ]; then
    printf 'run.sh: the driver was built for software-SMI command port %Xh (sw_smi_command_port in %s), but the q35 chipset raises an SMI only on a write to port B2h (APM_CNT): its hook'"'"'s OUT would raise none. Boot that platform in the simulator (make run PLATFORM=...), or build the q35 ROM with port B2h (make q35 without PLATFORM, or a platform file with sw_smi_command_port = 0xB2).\n' \
      $((port)) "$settings" >&2
    exit 2
  fi
fi
qemu=${QEMU:-qemu-system-x86_64}
seconds=${Q35_TIMEOUT:-30}
machine=(-machine q35,smm=on -accel tcg -m 256M -smp "$smp" -display none -no-reboot -monitor none -bios "$rom" "${variant[@]}" "${smi_cpu[@]}"
         "${count_steps[@]}" "${call_log[@]}" "${fault[@]}" "${smis[@]}"
         -device isa-debug-exit,iobase=0xf4,iosize=0x04)
if [ -n "$serial_file" ]; then
  exec "$qemu" "${machine[@]}" -S -gdb stdio -serial "file:$serial_file"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT

start=$(date +%s%N)
timeout "$seconds" "$qemu" "${machine[@]}" -serial stdio </dev/null | tee "$log"
status=${PIPESTATUS[0]}
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))

# The debug-exit device ends QEMU with (value << 1) | 1: 1 passed, 3 a check failed, 5 an exception.
case "$status" in
  # QEMU's own errors (a ROM it cannot load, a bad option) end it with 1 as well, before any verdict.
  1) if grep -q '^q35: PASS' "$log"; then ending="pass"; else
       echo "q35: FAIL: QEMU ended with status 1 and no verdict (QEMU's own error?)"; ending="qemu"; fi ;;
  3) ending="fail" ;;
  5) ending="exception" ;;
  124) echo "q35: FAIL: no verdict within ${seconds} s (the machine hangs)"; ending="hang" ;;
  0) echo "q35: FAIL: the machine reset or shut down without a verdict (a triple fault?)"; ending="reset" ;;
  *) echo "q35: FAIL: QEMU ended with status $status"; ending="qemu" ;;
esac
printf 'q35: run took %d.%03d s (QEMU status %s)\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)) "$status"

# The nearest symbol of the map's code section (0001) at or before a driver offset, as NAME+0xDELTA.
function_at () {
  local want=$(($1)) base=0 best="" best_rva=-1 section name address rest
  while read -r section name address rest; do
    if [ "$section $name $address" = "Preferred load address" ]; then
      base=$((0x${rest#is }))
    elif [[ "$section" == 0001:* && "$address" =~ ^[0-9a-f]{16}$ ]]; then
      local rva=$((0x$address - base))
      if [ "$rva" -le "$want" ] && [ "$rva" -gt "$best_rva" ]; then
        best_rva=$rva
        best=${name#\?}
        best=${best%%@*}
      fi
    fi
  done < "$map"
  [ -n "$best" ] && printf '%s+0x%x' "$best" $((want - best_rva))
}
if [ -n "$map" ]; then
  for offset in $(grep -Eo "^  (RIP is in|called from) the driver's image, at \+0x[0-9a-f]+" "$log" | grep -Eo '0x[0-9a-f]+$'); do
    echo "q35: driver +$offset is $(function_at "$offset") (the nearest symbol before it in $map)" | tee -a "$log"
  done
fi

if [ -n "$expect_text" ] && ! grep -qF -- "$expect_text" "$log"; then
  echo "q35: expected a line holding \"$expect_text\", none does"
  exit 1
fi
if [ "$expect_fault" = 1 ]; then
  # The fault must be the handler's: reported with vector and RIP, the RIP inside the driver's image
  # or, for a call out of SMRAM, the call made from it.
  if [ "$ending" = exception ] && grep -Eq '^q35: FAIL: exception in SMM: vector [0-9]+ \(#[A-Z]+\) at RIP 0x[0-9a-f]+' "$log" &&
     grep -Eq "^  (RIP is in|called from) the driver's image" "$log"; then
    echo "q35: the fault in SMM was caught and reported, as expected"
    exit 0
  fi
  echo "q35: expected a reported SMM exception, got: $ending"
  exit 1
fi
if [ -n "$expect_fail" ]; then
  if [ "$ending" = fail ] && grep -q "^q35: FAIL: .*$expect_fail" "$log"; then
    echo "q35: the run failed on \"$expect_fail\", as expected"
    exit 0
  fi
  echo "q35: expected a failed check \"$expect_fail\", got: $ending"
  exit 1
fi
[ "$ending" = pass ] && tail -1 "$log" | grep -q '^q35: PASS' && exit 0
exit 1
