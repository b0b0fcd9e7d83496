#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A small virtual machine made of Debian packages: the distribution's kernel under QEMU (TCG,
# no KVM), a busybox initramfs with the modules a lane asks for, and a payload directory.
# Source this file, then:
#   lane_kernel                      makes the kernel of the selected line ready (cached; see
#                                    lane_line in scripts/lane/lines.sh, 6.1 when none is
#                                    selected), sets LANE_KVER, LANE_KROOT and
#                                    LANE_KPKG_VERSION (the package's version)
#   lane_initramfs OUT PAYLOAD MODULE[:params]...
#                                    writes OUT (gzip cpio); a MODULE is a name of the
#                                    kernel's or the path of a .ko built for it (see
#                                    scripts/lane/kmod.sh), loaded after the modules its
#                                    modinfo names as dependencies; PAYLOAD is copied to /lane
#                                    (its rootfs/ folder, if any, to /), and /lane/run.sh is
#                                    run by the VM's init after the modules are loaded
#   lane_boot INITRD LOG TIMEOUT     boots, writes the serial console to LOG, and succeeds only
#                                    when the payload printed its final "TAVRIX-LANE-EXIT 0"
#   lane_kernel_config               prints the path of the kernel's build configuration
#   lane_copy_program ROOT PROGRAM   copies a dynamic program to ROOT/usr/bin and the shared
#                                    libraries it needs below ROOT (e.g. PAYLOAD/rootfs)
# Settings: TAVRIX_LANE_CACHE (default ~/.cache/tavrix-lane; every unpacked kernel, keyed by
# the package's name and version), LANE_QEMU_EXTRA (more QEMU arguments, e.g. a network
# device), LANE_MEM (MiB, default 1024), LANE_CMDLINE_EXTRA (more kernel arguments).

lane_die() {
	echo "lane: $*" >&2
	exit 1
}

lane_need() {
	local tool
	for tool in "$@"; do
		command -v "$tool" >/dev/null 2>&1 ||
			lane_die "'$tool' is missing (run scripts/install-deps.sh)"
	done
}

lane_kernel() {
	lane_need apt-cache apt-get dpkg depmod
	[ -n "${LANE_LINE:-}" ] || lane_line 6.1
	local pkg ver key dir tmp found
	found=$(lane_line_package)
	if [ -z "$found" ] && [ ${#LANE_APT[@]} -eq 0 ]; then
		apt-get update -q >/dev/null 2>&1 || true
		found=$(lane_line_package)
	fi
	[ -n "$found" ] || lane_die "no kernel package of line $LANE_LINE known to apt"
	pkg=${found% *}
	ver=${found#* }
	key="${pkg}_${ver}"
	local cache=${TAVRIX_LANE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tavrix-lane}
	dir="$cache/$key"
	LANE_KVER=${pkg#linux-image-}
	LANE_KVER=${LANE_KVER%-unsigned}
	LANE_KROOT="$dir/root"
	LANE_KPKG_VERSION=$ver
	if [ -f "$dir/ready" ]; then
		return 0
	fi
	echo "=== lane: fetching $pkg $ver"
	rm -rf "$dir"
	mkdir -p "$dir"
	tmp=$(mktemp -d)
	local deb
	for deb in $(lane_line_image_debs "$pkg" "$ver" "$LANE_KVER"); do
		(cd "$tmp" && apt-get "${LANE_APT[@]}" download -q "$deb=$ver" >>"$tmp/download.log" 2>&1) || {
			cat "$tmp/download.log" >&2
			lane_die "apt-get download $deb=$ver failed"
		}
	done
	for deb in "$tmp"/*.deb; do
		dpkg -x "$deb" "$dir/root" || lane_die "unpacking $(basename "$deb") failed"
	done
	rm -rf "$tmp"
	# 7.x keeps the kernel and its modules below /usr/lib/modules/<release>/
	if [ ! -e "$LANE_KROOT/lib" ] && [ -d "$LANE_KROOT/usr/lib/modules" ]; then
		ln -s usr/lib "$LANE_KROOT/lib"
	fi
	if [ ! -f "$LANE_KROOT/boot/vmlinuz-$LANE_KVER" ] &&
		[ -f "$LANE_KROOT/usr/lib/modules/$LANE_KVER/vmlinuz" ]; then
		mkdir -p "$LANE_KROOT/boot"
		ln -s "../usr/lib/modules/$LANE_KVER/vmlinuz" "$LANE_KROOT/boot/vmlinuz-$LANE_KVER"
	fi
	[ -f "$LANE_KROOT/boot/vmlinuz-$LANE_KVER" ] || lane_die "no vmlinuz in $pkg"
	depmod -b "$LANE_KROOT" "$LANE_KVER" || lane_die "depmod failed"
	touch "$dir/ready"
	# An unpacked kernel takes about 400 MB. Others stay: lanes of several kernel lines,
	# and lanes of other checkouts, share the cache.
}

# The configuration the lane's kernel was built with.
lane_kernel_config() {
	local f
	for f in "$LANE_KROOT/boot/config-$LANE_KVER" "$LANE_KROOT/usr/lib/modules/$LANE_KVER/config"; do
		[ -f "$f" ] && echo "$f" && return 0
	done
	lane_die "no kernel configuration in $LANE_KROOT"
}

# Copies PROGRAM and every shared library it needs (with the dynamic loader) below ROOT.
lane_copy_program() {
	local root=$1 prog=$2 lib
	mkdir -p "$root/usr/bin"
	cp -L "$prog" "$root/usr/bin/"
	for lib in $(ldd "$prog" | awk '/=>/{print $3} /^[ \t]*\//{print $1}'); do
		[ -f "$lib" ] || continue
		case "$lib" in
		/lib/* | /lib64/* | /usr/lib/* | /usr/lib64/*)
			mkdir -p "$root$(dirname "$lib")"
			cp -L "$lib" "$root$lib"
			;;
		*)
			# A library found through the program's run path (a build tree) goes to
			# /usr/lib, which the loader searches when the run path fails: the build
			# tree's own path may be hidden in the VM (its /tmp is a fresh tmpfs).
			mkdir -p "$root/usr/lib"
			cp -L "$lib" "$root/usr/lib/"
			;;
		esac
	done
}

lane_initramfs() {
	local out=$1 payload=$2
	shift 2
	lane_need busybox cpio gzip modprobe xz
	# busybox-static's binary: the image has no C library for a dynamic one
	local busybox=/bin/busybox
	[ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 ||
		lane_die "$busybox is missing or not static (install busybox-static)"
	local root
	root=$(mktemp -d)
	mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,lib/modules,lane}
	cp "$busybox" "$root/bin/busybox"
	# modules in dependency order, each once, with the parameters given for it
	local spec mod params line path seen=" "
	: >"$root/modules.sh"
	for spec in "$@"; do
		mod=${spec%%:*}
		params=""
		[ "$spec" = "$mod" ] || params=${spec#*:}
		local deps
		case "$mod" in
		*.ko)
			# a module of the lane's own: the kernel's modules it needs, then itself
			[ -f "$mod" ] || lane_die "module $mod: no such file"
			local dep own more
			own=$(basename "$mod")
			deps=""
			for dep in $(modinfo -F depends "$mod" | tr ',' ' '); do
				more=$(modprobe -d "$LANE_KROOT" -S "$LANE_KVER" --show-depends "$dep" 2>&1) ||
					lane_die "module $own needs $dep: $more"
				deps+="$more"$'\n'
			done
			deps+="insmod $mod"
			# it takes the place of the kernel's module of that name
			mod=${own%.ko}
			;;
		*)
			deps=$(modprobe -d "$LANE_KROOT" -S "$LANE_KVER" --show-depends "$mod" 2>&1) ||
				lane_die "module $mod: $deps"
			;;
		esac
		while read -r line; do
			case "$line" in
			builtin*) continue ;;
			insmod*) ;;
			*) lane_die "module $mod: $line" ;;
			esac
			path=$(echo "$line" | awk '{print $2}')
			local name
			name=$(basename "$path")
			# 6.12 and later ship compressed modules, which busybox insmod cannot load
			name=${name%.xz}
			case "$seen" in *" $name "*) continue ;; esac
			seen="$seen$name "
			case "$path" in
			*.ko.xz) xz -dc "$path" >"$root/lib/modules/$name" || lane_die "unpacking $path failed" ;;
			*) cp "$path" "$root/lib/modules/" ;;
			esac
			if [ "$name" = "$mod.ko" ] || [ "$name" = "${mod//-/_}.ko" ]; then
				echo "insmod /lib/modules/$name $params || echo 'lane: insmod $name failed'" >>"$root/modules.sh"
			else
				echo "insmod /lib/modules/$name || echo 'lane: insmod $name failed'" >>"$root/modules.sh"
			fi
		done <<<"$deps"
	done
	cp -a "$payload"/. "$root/lane/"
	if [ -d "$root/lane/rootfs" ]; then
		cp -a "$root/lane/rootfs"/. "$root/"
		rm -rf "$root/lane/rootfs"
	fi
	cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
/bin/busybox --install -s /sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
. /modules.sh
if [ -d /sys/kernel/config ]; then
	mount -t configfs none /sys/kernel/config
fi
echo "TAVRIX-LANE-BOOTED $(uname -r)"
cd /lane
sh /lane/run.sh
echo "TAVRIX-LANE-EXIT $?"
sync
poweroff -f
INIT
	chmod 755 "$root/init"
	(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$out") ||
		lane_die "writing the initramfs failed"
	rm -rf "$root"
}

lane_boot() {
	local initrd=$1 log=$2 limit=$3
	lane_need qemu-system-x86_64 timeout
	local rc=0
	: >"$log"
	# TCG only: KVM is not usable on these machines (a boot with it hangs)
	timeout --kill-after=10 "$limit" qemu-system-x86_64 -accel tcg,thread=multi -smp 2 \
		-cpu max -m "${LANE_MEM:-1024}" -nodefaults -display none -no-reboot \
		-serial "file:$log" -monitor none \
		-kernel "$LANE_KROOT/boot/vmlinuz-$LANE_KVER" -initrd "$initrd" \
		-append "console=ttyS0 loglevel=3 panic=-1 ${LANE_CMDLINE_EXTRA:-}" \
		${LANE_QEMU_EXTRA:-} </dev/null || rc=$?
	if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
		echo "lane: the VM did not finish within ${limit}s" >&2
		return 1
	fi
	if [ $rc -ne 0 ]; then
		echo "lane: qemu failed with status $rc" >&2
		return 1
	fi
	grep -q '^TAVRIX-LANE-BOOTED' "$log" || {
		echo "lane: the VM did not boot to its init" >&2
		return 1
	}
	grep -aq '^TAVRIX-LANE-EXIT 0' "$log"
}
