#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every build and test dependency from Debian's packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libgtest-dev libgmock-dev googletest
  android-liblog-dev libdrm-dev libyuv-dev libturbojpeg0-dev libpng-dev
  # the demo's H.264 (openh264, BSD-licensed)
  libopenh264-dev
  # libv4l2: an application that links it before libtavrix (tests/symbols/).
  libv4l-dev
  # The Debian packages (scripts/package-test.sh): dpkg-buildpackage, debhelper, lintian.
  dpkg-dev debhelper lintian
  libclang-rt-14-dev
  qemu-system-x86 busybox-static cpio kmod v4l-utils usbip
  gcc-12 make patch xz-utils bash strace debootstrap
  # scripts/frame-profile.sh: the frame pump's instructions by function
  valgrind
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # openh264enc and h264parse for the element's H.264 pipelines (gst/tests)
  gstreamer1.0-plugins-bad
  # Other targets (scripts/test.sh i686, arm64, armhf, musl): cross toolchains, qemu's
  # user-mode emulators, musl with LLVM's C++ headers and runtime.
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu qemu-user-static
  musl-tools musl-dev libc++-14-dev libc++abi-14-dev
)
# The real-kernel lane (scripts/lanes.sh) also fetches the kernel image package with
# 'apt-get download' at test time and unpacks it into its cache; it is never installed.
# Its test-only kernel modules (scripts/lane/kmod.sh) are built the same way, from the
# kernel's linux-source and linux-headers packages, with gcc-12, make and patch; for kernel
# lines that need a newer compiler (7.x) in a chroot of their suite that debootstrap makes
# (scripts/lane/chroot.sh). Other suites' packages come through a private apt configuration
# below the lane cache (scripts/lane/lines.sh), never through the machine's sources.
# strace lets the gadget-setup test see how the script writes configfs attributes.

# What the other targets' unit tests link, from Debian's multiarch archives.
foreign_archs=(arm64 armhf i386)
for arch in "${foreign_archs[@]}"; do
  packages+=(libc6-dev:"$arch" libstdc++-12-dev:"$arch" libgtest-dev:"$arch" libgmock-dev:"$arch"
    android-liblog-dev:"$arch" libdrm-dev:"$arch")
done
# The benchmarks on arm64 (scripts/bench.sh arm64).
packages+=(libyuv-dev:arm64)
# The lane's i686 gadget cases (scripts/lanes.sh) decode MJPEG frames with libturbojpeg.
packages+=(libturbojpeg0-dev:i386)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need_update=0
for arch in "${foreign_archs[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    need_update=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
