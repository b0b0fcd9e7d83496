#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Test-only kernel modules for the lane's VM, built out of tree against the lane's exact
# kernel from Debian's own packages (linux-source-X.Y and linux-headers-<release> of the
# very version lane_kernel unpacked), so that their vermagic matches; a kernel line whose
# modules need its own suite's compiler (7.x) builds them in that suite's chroot
# (LANE_CHROOT_SUITE and LANE_CC of scripts/lane/lines.sh). They are not signed: the kernel
# loads them with a taint notice.
# Source this file after scripts/lane/vm.sh, lines.sh and chroot.sh and after lane_kernel,
# then:
#   lane_kmod NAME    builds the module that tests/lanes/kmod/NAME/ describes (cached) and
#                     sets LANE_KMOD_PATH to its .ko; give that path to lane_initramfs
#   lane_kernel_source_file PATH
#                     prints a file of the kernel's source (cached)
# A module folder holds:
#   sources           kernel source files to take, one path per line below the source
#                     tree's root (e.g. drivers/usb/gadget/udc/dummy_hcd.c); '#' comments
#   *.patch           applied with 'patch -p1' to those files (tree layout), on every kernel
#   X.Y/*.patch       where kernel lines need different patches: a folder named after the
#                     first line it serves; a kernel takes the folder of the newest line not
#                     newer than itself (with 5.10/ and 6.1/, 6.12 and 7.3 take 6.1/) and is
#                     refused when it is older than every folder. The chosen folder's patches
#                     and those above are applied together in the order of their file names
#   Kbuild            the kbuild file of the module; the taken files sit next to it,
#                     without their directories
#   anything else     copied next to them as well (more sources, a README)
# The build is cached below the lane cache in kmods/<kernel>_<version>/NAME-<hash>, the hash
# covering the folder's content and the compiler, so a changed patch builds again. A newer
# kernel of a line replaces the older one's builds; other lines' stay.

# The packages of the chroot that builds a line's modules.
LANE_CHROOT_PACKAGES="gcc-14 make pahole libc6-dev xz-utils"

lane_kmod_cache() {
	local cache=${TAVRIX_LANE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tavrix-lane}
	echo "$cache/kmods"
}

# apt-get download PACKAGE=VERSION into DIR.
lane_kmod_download() {
	local dir=$1 spec=$2
	(cd "$dir" && apt-get "${LANE_APT[@]}" download -q "$spec" >"$dir/download.log" 2>&1) || {
		cat "$dir/download.log" >&2
		lane_die "apt-get download $spec failed (the kernel's version must be available)"
	}
}

# The headers of the lane's kernel with their -common and kbuild packages, unpacked into
# DIR/root; the Makefile's absolute include is pointed at the unpacked -common tree.
lane_kmod_headers() {
	local dir=$1 ver=$2 pkg=linux-headers-$LANE_KVER
	[ -f "$dir/ready" ] && return 0
	echo "=== lane: fetching $pkg $ver"
	rm -rf "$dir"
	mkdir -p "$dir/debs"
	local deps dep
	deps=$(apt-cache "${LANE_APT[@]}" depends "$pkg=$ver" 2>/dev/null |
		awk '/Depends: linux-(headers-.*-common|kbuild-)/{print $2}')
	[ -n "$deps" ] || lane_die "apt knows no -common/kbuild packages for $pkg $ver"
	for dep in $pkg $deps; do
		lane_kmod_download "$dir/debs" "$dep=$ver"
	done
	local deb
	for deb in "$dir"/debs/*.deb; do
		dpkg -x "$deb" "$dir/root" || lane_die "unpacking $(basename "$deb") failed"
	done
	rm -rf "$dir/debs"
	local makefile=$dir/root/usr/src/$pkg/Makefile
	[ -f "$makefile" ] || lane_die "no Makefile in $pkg"
	# its include of the -common tree and, from 7.x on, its KBUILD_OUTPUT name /usr/src
	sed -i "s|/usr/src/|$dir/root/usr/src/|g" "$makefile"
	touch "$dir/ready"
}

# Debian's kernel source tarball of the same version, kept compressed.
lane_kmod_source() {
	local dir=$1 ver=$2 series
	series=$(lane_kmod_line)
	[ -f "$dir/ready" ] && return 0
	echo "=== lane: fetching linux-source-$series $ver"
	rm -rf "$dir"
	mkdir -p "$dir/debs"
	lane_kmod_download "$dir/debs" "linux-source-$series=$ver"
	dpkg -x "$dir"/debs/*.deb "$dir/root" || lane_die "unpacking linux-source-$series failed"
	mv "$dir/root/usr/src/linux-source-$series.tar.xz" "$dir/linux-source.tar.xz" ||
		lane_die "no source tarball in linux-source-$series"
	rm -rf "$dir/debs" "$dir/root"
	touch "$dir/ready"
}

# Prints one file of the lane kernel's own source (a path below the tree's root), taken from
# Debian's linux-source of its version once and kept beside the tarball: the lane reads
# there what a kernel line can do.
lane_kernel_source_file() {
	local path=$1
	[ -n "${LANE_KVER:-}" ] && [ -n "${LANE_KPKG_VERSION:-}" ] ||
		lane_die "lane_kernel_source_file needs lane_kernel first"
	local top
	top="$(lane_kmod_cache)/${LANE_KVER}_$LANE_KPKG_VERSION"
	local kept="$top/source/files/$path"
	if [ ! -f "$kept" ]; then
		mkdir -p "$top"
		lane_kmod_source "$top/source" "$LANE_KPKG_VERSION"
		local series
		series=$(lane_kmod_line)
		mkdir -p "$(dirname "$kept")"
		tar -xJf "$top/source/linux-source.tar.xz" -O "linux-source-$series/$path" >"$kept.new" ||
			lane_die "no $path in linux-source-$series"
		mv "$kept.new" "$kept"
	fi
	cat "$kept"
}

lane_kmod() {
	local name=$1
	local spec_dir
	spec_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/lanes/kmod/$name"
	[ -d "$spec_dir" ] || lane_die "no module folder $spec_dir"
	[ -f "$spec_dir/sources" ] && [ -f "$spec_dir/Kbuild" ] ||
		lane_die "module $name: its folder needs 'sources' and 'Kbuild'"
	[ -n "${LANE_KVER:-}" ] && [ -n "${LANE_KPKG_VERSION:-}" ] ||
		lane_die "lane_kmod needs lane_kernel first"
	lane_need apt-get apt-cache dpkg make patch xz flock sha256sum
	if [ -n "${LANE_CHROOT_SUITE:-}" ]; then
		lane_chroot "$LANE_CHROOT_SUITE" $LANE_CHROOT_PACKAGES
	else
		lane_need gcc-12
	fi
	local ver=$LANE_KPKG_VERSION
	local kmod
	kmod=$(lane_kmod_cache)
	local top="$kmod/${LANE_KVER}_$ver"
	mkdir -p "$top"
	echo "${LANE_LINE:-}" >"$top/line"
	# an older kernel of the same line is of no use
	local old
	for old in "$kmod"/*/; do
		old=${old%/}
		[ "$old" = "$top" ] && continue
		[ "$(cat "$old/line" 2>/dev/null)" = "${LANE_LINE:-}" ] && rm -rf "$old"
	done
	local hash
	hash=$( (
		echo "$LANE_KVER $ver"
		if [ -n "${LANE_CHROOT_SUITE:-}" ]; then
			echo "$LANE_CC in $LANE_CHROOT"
		else
			gcc-12 --version | head -n 1
		fi
		cd "$spec_dir" && find . -type f | LC_ALL=C sort | xargs sha256sum
	) | sha256sum | cut -c1-16)
	local out="$top/$name-$hash"
	LANE_KMOD_PATH=""
	local ko
	if [ ! -f "$out/ready" ]; then
		# one builder at a time: lanes may run side by side on one cache
		local lock_fd
		exec {lock_fd}>"$kmod/lock"
		flock "$lock_fd"
		if [ ! -f "$out/ready" ]; then
			lane_kmod_headers "$top/headers" "$ver"
			lane_kmod_source "$top/source" "$ver"
			lane_kmod_build "$name" "$spec_dir" "$top" "$out"
		fi
		flock -u "$lock_fd"
		exec {lock_fd}>&-
	fi
	for old in "$top/$name"-*; do
		[ "$old" = "$out" ] || rm -rf "$old"
	done
	if [ -f "$out/$name.ko" ]; then
		ko="$out/$name.ko"
	else
		ko=$(find "$out" -maxdepth 1 -name '*.ko')
		[ "$(echo "$ko" | wc -w)" = 1 ] || lane_die "module $name: no single .ko in $out"
	fi
	LANE_KMOD_PATH=$ko
}

# The kernel line (major.minor) of the lane's kernel, e.g. 6.12 for 6.12.122+deb12-amd64.
lane_kmod_line() {
	echo "$LANE_KVER" | sed -nE 's/^([0-9]+\.[0-9]+).*/\1/p'
}

# The patches of module folder DIR for the lane's kernel, one path a line, in the order
# they apply (see the top of this file).
lane_kmod_patches() {
	local dir=$1 line chosen="" d v
	line=$(lane_kmod_line)
	[ -n "$line" ] || lane_die "no kernel line in the release '$LANE_KVER'"
	local lines=()
	for d in "$dir"/*/; do
		v=$(basename "$d")
		[[ "$v" =~ ^[0-9]+\.[0-9]+$ ]] && lines+=("$v")
	done
	if [ ${#lines[@]} -gt 0 ]; then
		for v in $(printf '%s\n' "${lines[@]}" | sort -V); do
			[ "$(printf '%s\n%s\n' "$v" "$line" | sort -V | head -n 1)" = "$v" ] && chosen=$v
		done
		[ -n "$chosen" ] ||
			lane_die "module $(basename "$dir"): no patches for Linux $line (lines: ${lines[*]})"
	fi
	local p
	for p in "$dir"/*.patch ${chosen:+"$dir/$chosen"/*.patch}; do
		[ -f "$p" ] && echo "$(basename "$p") $p"
	done | LC_ALL=C sort | cut -d' ' -f2-
}

# The compiler to build the lane kernel's modules with, from the headers' Makefile (CC,
# e.g. gcc-12). A kernel built with an older gcc than the machine has (5.10: gcc-10) loads
# modules of bookworm's gcc-12; a newer one must be there.
lane_kmod_cc() {
	local headers=$1 cc
	cc=$(sed -nE 's/^CC = .*(gcc-[0-9]+)$/\1/p' "$headers/Makefile" | head -n 1)
	[ -n "$cc" ] || cc=gcc-12
	if ! command -v "$cc" >/dev/null 2>&1; then
		local want=${cc#gcc-}
		[ "$want" -lt 12 ] 2>/dev/null ||
			lane_die "the kernel $LANE_KVER was built with $cc, which this machine lacks"
		cc=gcc-12
	fi
	echo "$cc"
}

# Takes the listed files from the source tarball, patches them and builds the module.
lane_kmod_build() {
	local name=$1 spec_dir=$2 top=$3 out=$4
	echo "=== lane: building module $name for $LANE_KVER"
	local tmp
	# below the kernel's cache folder, which a chroot build sees at the same path
	tmp=$(mktemp -d "$top/build.XXXXXX")
	local files=() line
	while read -r line; do
		line=${line%%#*}
		line=$(echo "$line" | tr -d '[:space:]')
		[ -n "$line" ] && files+=("$line")
	done <"$spec_dir/sources"
	[ ${#files[@]} -gt 0 ] || lane_die "module $name: 'sources' lists no file"
	mkdir -p "$tmp/tree" "$tmp/build"
	local series
	series=$(lane_kmod_line)
	tar -xJf "$top/source/linux-source.tar.xz" -C "$tmp/tree" --strip-components=1 \
		"${files[@]/#/linux-source-$series/}" ||
		lane_die "module $name: taking ${files[*]} from linux-source-$series failed"
	local p patches
	patches=$(lane_kmod_patches "$spec_dir") || exit 1
	while read -r p; do
		[ -n "$p" ] || continue
		patch -p1 -s -d "$tmp/tree" <"$p" ||
			lane_die "module $name: ${p#"$spec_dir"/} does not apply to Linux $LANE_KVER"
	done <<<"$patches"
	local f
	for f in "${files[@]}"; do
		cp "$tmp/tree/$f" "$tmp/build/"
	done
	for f in "$spec_dir"/*; do
		[ -f "$f" ] || continue
		case "$f" in *.patch | */sources) continue ;; esac
		cp "$f" "$tmp/build/"
	done
	local headers="$top/headers/root/usr/src/linux-headers-$LANE_KVER"
	local cc
	if [ -n "${LANE_CHROOT_SUITE:-}" ]; then
		cc=$LANE_CC
	else
		cc=$(lane_kmod_cc "$headers") || exit 1
	fi
	echo "=== lane: compiler $cc${LANE_CHROOT_SUITE:+ in a $LANE_CHROOT_SUITE chroot}"
	# no BTF for out-of-tree modules: it needs pahole and the kernel's vmlinux
	local make=(make -C "$headers" M="$tmp/build" CC="$cc" CONFIG_DEBUG_INFO_BTF_MODULES= -j 2 modules)
	local built=0
	if [ -n "${LANE_CHROOT_SUITE:-}" ]; then
		lane_chroot_run "$LANE_CHROOT" "$top" "${make[@]}" >"$tmp/build.log" 2>&1 || built=$?
	else
		"${make[@]}" >"$tmp/build.log" 2>&1 || built=$?
	fi
	[ $built -eq 0 ] || {
		rm -rf "$tmp"
		cat "$tmp/build.log" >&2
		lane_die "module $name: the build failed"
	}
	rm -rf "$out"
	mkdir -p "$out"
	cp "$tmp"/build/*.ko "$out/" || lane_die "module $name: the build made no .ko"
	cp "$tmp/build.log" "$out/"
	local magic
	magic=$(modinfo -F vermagic "$out"/*.ko | head -n 1)
	case "$magic" in
	"$LANE_KVER "*) ;;
	*) lane_die "module $name: vermagic '$magic' does not match $LANE_KVER" ;;
	esac
	rm -rf "$tmp"
	touch "$out/ready"
}
