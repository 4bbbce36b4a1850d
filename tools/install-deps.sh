#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or says which
# apt-get command to run when it cannot install them itself.
set -eu
packages=(
  make cmake g++ clang libclang-rt-14-dev libgtest-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
  python3 python3-pefile sbsigntool
  xz-utils liblzma-dev libfdt-dev device-tree-compiler
  qemu-system-arm qemu-efi-arm u-boot-qemu u-boot-tools
  mtools dosfstools gdb-multiarch swtpm swtpm-tools
)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in *"install ok installed"*) ;; *) missing+=("$p") ;; esac
done
[ ${#missing[@]} -eq 0 ] && exit 0
cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages; run as root: $cmd" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}" >&2; then
  apt-get update >&2
  apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi
