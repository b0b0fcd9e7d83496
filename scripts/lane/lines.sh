#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kernel lines the lane boots: where each line's Debian packages come from, which kernel
# package is the line's newest, and which compiler builds modules for it.
# Source this file after scripts/lane/vm.sh, then:
#   lane_line LINE     selects a line (5.10, 6.1, 6.12 or 7.x) for lane_kernel and lane_kmod:
#                      sets LANE_LINE, LANE_APT (apt options of the line's package source,
#                      empty for the machine's own), LANE_CHROOT_SUITE (a suite whose
#                      chroot builds the modules, or "") and LANE_CC (the chroot's compiler;
#                      without a chroot scripts/lane/kmod.sh picks one); LANE_NO_HEAP_MODULE
#                      says why the line has no dma_heap module of the lane's, or is empty
#   lane_lines_all     prints every line, oldest first
# Other suites than the machine's own come from the same Debian mirror through a private apt
# configuration below the lane cache; the machine's /etc/apt is never changed.

LANE_LINES_ALL="5.10 6.1 6.12 7.x"

lane_lines_all() {
	echo "$LANE_LINES_ALL"
}

# The machine's Debian mirror (and its security mirror), from its apt sources.
lane_debian_mirror() {
	local kind=${1:-debian} uri
	uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
		awk '/^URIs:/{print $2}' | grep -E "/$kind/?\$" | head -n 1)
	if [ -z "$uri" ]; then
		uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
			awk '/^deb /{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' |
			grep -E "/$kind/?\$" | head -n 1)
	fi
	[ -n "$uri" ] || uri="http://deb.debian.org/$kind"
	echo "${uri%/}"
}

# A private apt configuration for SUITES ("bullseye bullseye-security"): sources, lists and
# cache below the lane cache, refreshed when older than six hours. Sets LANE_APT.
lane_private_apt() {
	local name=$1
	shift
	local cache=${TAVRIX_LANE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tavrix-lane}
	local dir="$cache/apt/$name" suite mirror
	mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
	: >"$dir/sources.list.new"
	for suite in "$@"; do
		case "$suite" in
		*-security) mirror=$(lane_debian_mirror debian-security) ;;
		*) mirror=$(lane_debian_mirror debian) ;;
		esac
		echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
			>>"$dir/sources.list.new"
	done
	mv "$dir/sources.list.new" "$dir/sources.list"
	LANE_APT=(-o APT::Architectures=amd64 -o Dir::Etc::sourcelist="$dir/sources.list"
		-o Dir::Etc::sourceparts=/dev/null -o Dir::State::Lists="$dir/lists"
		-o Dir::Cache="$dir/cache" -o Dir::State::status=/dev/null)
	if [ -z "$(find "$dir" -maxdepth 1 -name updated -mmin -360 2>/dev/null)" ]; then
		local lock_fd
		exec {lock_fd}>"$dir/lock"
		flock "$lock_fd"
		apt-get "${LANE_APT[@]}" -q update >"$dir/update.log" 2>&1 || {
			cat "$dir/update.log" >&2
			flock -u "$lock_fd"
			lane_die "apt-get update for $* failed"
		}
		touch "$dir/updated"
		flock -u "$lock_fd"
		exec {lock_fd}>&-
	fi
}

lane_line() {
	LANE_LINE=$1
	LANE_APT=()
	LANE_CC=""
	LANE_CHROOT_SUITE=""
	LANE_NO_HEAP_MODULE=""
	case "$LANE_LINE" in
	5.10)
		# Debian 11
		lane_private_apt bullseye bullseye bullseye-security
		LANE_NO_HEAP_MODULE="Debian's 5.10 is built without the DMA-BUF heaps, and the lane's dma_heap module is 6.1's heap code, which 5.10's heaps do not take: no /dev/dma_heap here"
		;;
	6.1 | 6.12) ;; # the machine's own bookworm and bookworm-security
	7.x)
		# Debian 13 backports; its headers pass gcc-14's options and its kbuild tools
		# link trixie's C library, so its modules build in a trixie chroot
		lane_private_apt trixie trixie trixie-backports
		LANE_CC=gcc-14
		LANE_CHROOT_SUITE=trixie
		;;
	*) lane_die "unknown kernel line '$LANE_LINE' (lines: $LANE_LINES_ALL)" ;;
	esac
}

# The newest version of PACKAGE that the line's package source has.
lane_newest_version() {
	apt-cache "${LANE_APT[@]}" madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
		sort -V | tail -n 1
}

# The line's kernel image package (e.g. linux-image-6.1.0-61-amd64) with its version: the
# package of that name to download, or for a metapackage (7.x) the packages it stands for.
# Prints "PACKAGE VERSION".
lane_line_package() {
	local pkg="" ver
	case "$LANE_LINE" in
	5.10 | 7.x)
		ver=$(lane_newest_version linux-image-amd64)
		[ -n "$ver" ] && pkg=$(apt-cache "${LANE_APT[@]}" depends "linux-image-amd64=$ver" 2>/dev/null |
			awk '/Depends: linux-image-[0-9]/{print $2; exit}')
		;;
	6.1)
		pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
			awk '/Depends: linux-image-[0-9]/{print $2; exit}')
		if [ -z "$pkg" ]; then
			pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
				awk '{print $1}' | sort -V | tail -n 1)
		fi
		;;
	6.12)
		pkg=$(apt-cache search --names-only '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' \
			2>/dev/null | awk '{print $1}' | sort -V | tail -n 1)
		;;
	esac
	[ -n "$pkg" ] || return 0
	ver=$(lane_newest_version "$pkg")
	[ -n "$ver" ] && echo "$pkg $ver"
}

# The packages that hold PACKAGE's kernel and modules: itself, or for a metapackage over
# binary, modules and base packages those three.
lane_line_image_debs() {
	local pkg=$1 ver=$2 kver=$3
	if apt-cache "${LANE_APT[@]}" depends "$pkg=$ver" 2>/dev/null |
		grep -q "Depends: linux-modules-$kver\$"; then
		echo "linux-binary-$kver linux-modules-$kver linux-base-$kver"
	else
		echo "$pkg"
	fi
}
