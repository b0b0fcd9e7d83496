#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A minimal Debian chroot with a suite's own compiler, for kernels that bookworm's gcc-12
# cannot build modules for (7.x wants gcc-14's options, and its kbuild tools link against
# trixie's C library). Made once with debootstrap below the lane cache and kept.
# Source this file after scripts/lane/vm.sh, then:
#   lane_chroot SUITE PACKAGE...   makes (or finds) the chroot, sets LANE_CHROOT to its root
#   lane_chroot_run ROOT DIR CMD...
#                                  runs CMD inside ROOT with /proc mounted (objtool reads
#                                  it) and the host's DIR bound at the same path

lane_chroot() {
	local suite=$1
	shift
	lane_need debootstrap flock
	local cache=${TAVRIX_LANE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tavrix-lane}
	local key
	key="$suite-$(echo "$*" | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ' | sha256sum | cut -c1-12)"
	local dir="$cache/chroot/$key"
	LANE_CHROOT="$dir/root"
	[ -f "$dir/ready" ] && return 0
	mkdir -p "$cache/chroot"
	local lock_fd
	exec {lock_fd}>"$cache/chroot/lock"
	flock "$lock_fd"
	if [ ! -f "$dir/ready" ]; then
		echo "=== lane: making a $suite chroot with $*"
		lane_chroot_unmount "$dir"
		rm -rf "$dir"
		mkdir -p "$dir"
		local mirror
		mirror=$(lane_debian_mirror)
		local include
		include=$(echo "$*" | tr ' ' ',')
		debootstrap --variant=minbase --include="$include" \
			--keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
			"$suite" "$dir/root" "$mirror" >"$dir/debootstrap.log" 2>&1 || {
			tail -n 30 "$dir/debootstrap.log" >&2
			lane_chroot_unmount "$dir"
			flock -u "$lock_fd"
			lane_die "debootstrap $suite failed"
		}
		rm -rf "$dir/root/var/cache/apt/archives"/*.deb
		touch "$dir/ready"
	fi
	flock -u "$lock_fd"
	exec {lock_fd}>&-
}

# Unmounts whatever an interrupted debootstrap or build left mounted below DIR, deepest
# first, so that removing DIR cannot reach into /proc or a bound cache.
lane_chroot_unmount() {
	local dir=$1 m
	for m in $(awk -v d="$dir/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r); do
		umount "$m" 2>/dev/null || umount -l "$m"
	done
}

# Runs a command in the chroot ROOT with the host's directory DIR at the same path inside,
# so that paths below DIR mean the same in and out.
lane_chroot_run() {
	local root=$1 dir=$2
	shift 2
	mkdir -p "$root/proc" "$root$dir"
	mount -t proc proc "$root/proc" || lane_die "cannot mount /proc in $root"
	if ! mount --bind "$dir" "$root$dir"; then
		umount "$root/proc"
		lane_die "cannot bind $dir into $root"
	fi
	local rc=0
	chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LC_ALL=C "$@" || rc=$?
	umount "$root$dir" || umount -l "$root$dir"
	umount "$root/proc" || umount -l "$root/proc"
	return $rc
}
