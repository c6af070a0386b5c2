#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
packages=(cmake ninja-build clang lld llvm nasm libgtest-dev libgmock-dev libbenchmark-dev
          libunicorn-dev libtomlplusplus-dev libcli11-dev pkg-config uefitool-cli
          libssl-dev libclang-rt-14-dev libfuzzer-14-dev afl++ valgrind python3-pefile clang-format qemu-system-x86 gdb chromium sbsigntool openssl zip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
