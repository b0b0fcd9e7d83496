#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (dpkg-buildpackage -us -uc -b) from a copy of the tree, checks
# them with lintian (no errors), unpacks them into a scratch root (dpkg -x) and builds and
# runs the API guide's C example of the virtual platform against that root only; the
# production demo and plugin there carry no virtual platform.
# Usage: scripts/package-test.sh [WORK_DIR]   (default: build-test-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${1:-$root/build-test-deb}
rm -rf "$work"
mkdir -p "$work/src" "$work/root"

# The tree as it is, committed or not, without build directories.
git ls-files -co --exclude-standard -z | xargs -0 tar -cf - 2>/dev/null | tar -xf - -C "$work/src"

echo "=== deb: dpkg-buildpackage"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" \
	dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
	tail -n 60 "$work/build.log"
	exit 1
}
grep -E "^dpkg-gensymbols: warning" "$work/build.log" || true
changes=$(ls "$work"/*.changes)
debs=("$work"/*.deb)
echo "built: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
for want in libtavrix1 libtavrix-dev libtavrix-virtual1 libtavrix-virtual-dev gstreamer1.0-tavrix \
	tavrix-tools; do
	ls "$work/${want}_"*.deb >/dev/null
done

echo "=== deb: lintian"
lintian --fail-on error --suppress-tags-from-file /dev/null "$changes" | tee "$work/lintian.log"

echo "=== deb: the C example against the unpacked packages"
for d in "${debs[@]}"; do
	case "$d" in *-dbgsym_*) continue ;; esac
	dpkg -x "$d" "$work/root"
done
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir="$work/root/usr/lib/$arch"
example=tests/package/consumer/virtual_example.c
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/virtual_example" "$example" \
	$(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" \
		pkg-config --cflags --libs tavrix-virtual) -lpthread
out=$(LD_LIBRARY_PATH="$libdir" "$work/virtual_example" 2>"$work/example.log")
echo "$out"
grep -q "libtavrix works" <<<"$out"

# The packaged demo and plugin are products: no virtual mode, and the plugin says so.
if LD_LIBRARY_PATH="$libdir" "$work/root/usr/bin/tavrix-demo" --platform virtual \
	>"$work/demo.log" 2>&1; then
	echo "the packaged tavrix-demo ran a virtual mode" >&2
	exit 1
fi
grep -q "built without the virtual platform" "$work/demo.log"
inspect=$(GST_REGISTRY="$work/registry.bin" GST_PLUGIN_SYSTEM_PATH_1_0="$libdir/gstreamer-1.0" \
	LD_LIBRARY_PATH="$libdir" gst-inspect-1.0 tavrix 2>&1)
grep -q "tavrixsink" <<<"$inspect"
# Its Origin URL is the guide the packages install.
doc=$(sed -n 's|^ *Origin URL *file://||p' <<<"$inspect")
[ -n "$doc" ] && [ -f "$work/root$doc" ] || {
	echo "the plugin's Origin URL is no installed guide: '$doc'" >&2
	exit 1
}
if grep -q "with the virtual platform" <<<"$inspect"; then
	echo "the packaged plugin carries the virtual platform" >&2
	exit 1
fi
echo "=== deb passed"
