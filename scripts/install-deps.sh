#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  android-liblog-dev libdrm-dev libyuv-dev libturbojpeg0-dev libpng-dev
  libclang-rt-14-dev
  qemu-system-x86 busybox-static cpio kmod v4l-utils usbip
  gcc-12 make patch xz-utils bash strace
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
# The real-kernel lane (scripts/lanes.sh) also fetches the kernel image package with
# 'apt-get download' at test time and unpacks it into its cache; it is never installed.
# Its test-only kernel modules (scripts/lane/kmod.sh) are built the same way, from the
# kernel's linux-source and linux-headers packages, with gcc-12, make and patch.
# strace lets the gadget-setup test see how the script writes configfs attributes.

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
