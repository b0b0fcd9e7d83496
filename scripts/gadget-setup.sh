#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Creates (or removes) a USB gadget with one UVC function in configfs and binds it to a USB
# device controller, so that tavrix-demo (or any libtavrix application) finds a webcam
# function to serve.
#
# Usage:
#   scripts/gadget-setup.sh up     [options]   create the gadget and bind it to a UDC
#   scripts/gadget-setup.sh down   [options]   unbind and remove it again
#   scripts/gadget-setup.sh status [options]   show what exists
#
# Options:
#   --gadget NAME      gadget directory below usb_gadget/ (default: tavrix)
#   --udc NAME         UDC to bind to (default: the first one in /sys/class/udc)
#   --format FMT       a format and its frame sizes, repeatable; FMT is
#                      yuyv|nv12|mjpg:WxH[,WxH...]   (default: yuyv:640x480,1280x720
#                      nv12:640x480,1280x720 mjpg:640x480,1280x720,1920x1080)
#   --fps LIST         frame rates of every frame, fastest first (default: "30 15 5")
#   --maxpacket N      streaming_maxpacket, 1..3072 (default: 3072)
#   --no-bind          create the function but leave it unbound
#
# The isochronous endpoint moves at most maxpacket bytes per 125 us microframe (3072: 24.6
# MB/s). An uncompressed size is offered only at the rates whose frames it can carry (so by
# default YUYV 1280x720 at 5 fps, NV12 1280x720 at 15 and 5); each mode left out is named in
# a warning. MJPEG frames are a fraction of their buffers and keep every rate.
#
# The environment variables CONFIGFS_ROOT (default /sys/kernel/config) and UDC_ROOT (default
# /sys/class/udc) point the script at other trees; the tests use them.
set -euo pipefail

configfs=${CONFIGFS_ROOT:-/sys/kernel/config}
udc_root=${UDC_ROOT:-/sys/class/udc}
gadget_name=tavrix
udc=""
formats=()
fps_list="30 15 5"
maxpacket=3072
bind=1
action=${1:-}

rollback=0
die() {
	echo "gadget-setup: error: $*" >&2
	if [ $rollback -eq 1 ]; then
		# Leave nothing half-made behind: a later 'up' would find it in its way.
		rollback=0
		down >/dev/null 2>&1 || echo "gadget-setup: could not remove the partial $gadget" >&2
	fi
	exit 1
}

usage() {
	sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
	exit "${1:-0}"
}

[ -n "$action" ] || usage 2
shift
case "$action" in
up | down | status) ;;
-h | --help) usage 0 ;;
*) echo "gadget-setup: unknown action: $action" >&2; usage 2 ;;
esac

while [ $# -gt 0 ]; do
	case "$1" in
	--gadget) gadget_name=${2:?--gadget needs a name}; shift 2 ;;
	--udc) udc=${2:?--udc needs a name}; shift 2 ;;
	--format) formats+=("${2:?--format needs a value}"); shift 2 ;;
	--fps) fps_list=${2:?--fps needs a list}; shift 2 ;;
	--maxpacket) maxpacket=${2:?--maxpacket needs a number}; shift 2 ;;
	--no-bind) bind=0; shift ;;
	-h | --help) usage 0 ;;
	*) die "unknown option: $1" ;;
	esac
done
[ ${#formats[@]} -gt 0 ] ||
	formats=("yuyv:640x480,1280x720" "nv12:640x480,1280x720" "mjpg:640x480,1280x720,1920x1080")

gadget=$configfs/usb_gadget/$gadget_name
fn=$gadget/functions/uvc.0

# configfs must be mounted and offer usb_gadget (libcomposite); try to get there as root.
check_configfs() {
	if [ ! -d "$configfs/usb_gadget" ] && [ -z "${CONFIGFS_ROOT:-}" ] && [ "$(id -u)" -eq 0 ]; then
		modprobe libcomposite 2>/dev/null || true
		modprobe usb_f_uvc 2>/dev/null || true
		if ! grep -q " $configfs configfs " /proc/mounts 2>/dev/null; then
			mount -t configfs none "$configfs" 2>/dev/null || true
		fi
	fi
	if [ ! -d "$configfs" ]; then
		die "configfs is not available at $configfs (kernel without CONFIG_CONFIGFS_FS?)"
	fi
	if [ ! -d "$configfs/usb_gadget" ]; then
		die "no usb_gadget in $configfs: configfs is not mounted there or the kernel lacks USB gadget configfs support (CONFIG_USB_CONFIGFS, module libcomposite)"
	fi
	if [ ! -w "$configfs/usb_gadget" ]; then
		die "permission denied on $configfs/usb_gadget: run as root"
	fi
}

# Writes one attribute, its values one per line; configfs reports refusals (EBUSY, EINVAL)
# as a failed write. configfs takes every write() as the whole new value, so a multi-line
# attribute (dwFrameInterval) must arrive in one write: the shell's own printf writes line
# by line, cat writes what it read at once.
put() {
	local file=$1 text
	shift
	text=$(printf '%s\n' "$@")
	cat <<<"$text" >"$file" 2>/dev/null || die "cannot write ${file#"$configfs"/}: refused by the kernel"
}

# A GUID is binary: exactly 16 bytes, no newline (a newline would land in byte 0).
put_guid() {
	local file=$1 fourcc=$2
	local hex="" i c
	for ((i = 0; i < 4; i++)); do
		c=${fourcc:i:1}
		hex+=$(printf '\\x%02x' "'$c")
	done
	hex+='\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
	# shellcheck disable=SC2059
	printf "$hex" >"$file" 2>/dev/null || die "cannot write ${file#"$configfs"/}"
}

first_udc() {
	local d
	for d in "$udc_root"/*; do
		[ -e "$d" ] || continue
		basename "$d"
		return 0
	done
	return 1
}

# The rates of --fps at which an uncompressed frame of BYTES fits the endpoint: one payload
# per microframe, a 2-byte header and the rest of maxpacket (as the kernel splits it into
# equal transactions) of frame data, 8000 microframes a second. Warns about the others.
fitting_rates() { # name bytes
	local mult=$(((maxpacket + 1023) / 1024)) fps fits=""
	local per=$((maxpacket / mult * mult - 2))
	for fps in $fps_list; do
		if [ $per -gt 0 ] && [ $((($2 + per - 1) / per * fps)) -le 8000 ]; then
			fits+="${fits:+ }$fps"
		else
			echo "gadget-setup: warning: $1 at $fps fps left out: its frames need more than $maxpacket bytes per microframe" >&2
		fi
	done
	echo "$fits"
}

make_frame() {
	local dir=$1 w=$2 h=$3 bytes=$4 bpp=$5 rates=$6
	local intervals=() fps
	for fps in $rates; do
		intervals+=($((10000000 / fps)))
	done
	local slowest=${rates##* } fastest=${rates%% *}
	mkdir -p "$dir"
	put "$dir/wWidth" "$w"
	put "$dir/wHeight" "$h"
	put "$dir/dwMaxVideoFrameBufferSize" "$bytes"
	# 32-bit attributes: large frames at high rates saturate.
	local min_rate=$((w * h * bpp * slowest)) max_rate=$((w * h * bpp * fastest))
	[ $min_rate -le 4294967295 ] || min_rate=4294967295
	[ $max_rate -le 4294967295 ] || max_rate=4294967295
	put "$dir/dwMinBitRate" $min_rate
	put "$dir/dwMaxBitRate" $max_rate
	put "$dir/dwDefaultFrameInterval" "${intervals[0]}"
	# One interval per line; the kernel keeps them sorted.
	put "$dir/dwFrameInterval" "${intervals[@]}"
}

# Everything the user gave is checked before configfs is touched.
validate() {
	local fps fmt kind sizes size list seen=" "
	for fps in $fps_list; do
		if ! [[ "$fps" =~ ^[0-9]+$ ]] || [ "$fps" -lt 1 ] || [ "$fps" -gt 60 ]; then
			die "frame rate '$fps' is not 1..60"
		fi
	done
	[ -n "${fps_list// /}" ] || die "--fps needs at least one rate"
	for fmt in "${formats[@]}"; do
		kind=${fmt%%:*}
		sizes=${fmt#*:}
		case "$kind" in
		yuyv | nv12 | mjpg) ;;
		mjpeg) kind=mjpg ;;
		*) die "unknown format '$kind' (yuyv, nv12 or mjpg)" ;;
		esac
		if [ "$sizes" = "$fmt" ] || [ -z "$sizes" ]; then
			die "format '$fmt' has no sizes (yuyv:640x480,...)"
		fi
		[[ "$seen" != *" $kind "* ]] || die "format $kind given twice"
		seen+="$kind "
		IFS=, read -r -a list <<<"$sizes"
		for size in "${list[@]}"; do
			if ! [[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -lt 2 ] ||
				[ "${BASH_REMATCH[1]}" -gt 65535 ] || [ "${BASH_REMATCH[2]}" -lt 2 ] ||
				[ "${BASH_REMATCH[2]}" -gt 65535 ]; then
				die "frame size '$size' is not WxH (2..65535 each)"
			fi
		done
	done
	if ! [[ "$maxpacket" =~ ^[0-9]+$ ]] || [ "$maxpacket" -lt 1 ] || [ "$maxpacket" -gt 3072 ]; then
		die "--maxpacket must be 1..3072"
	fi
}

up() {
	validate
	check_configfs
	if [ $bind -eq 1 ]; then
		if [ -z "$udc" ]; then
			udc=$(first_udc) || die "no USB device controller in $udc_root: this machine cannot be a USB device (use --no-bind to create the function anyway, or run tavrix-demo on the virtual platform)"
		elif [ ! -e "$udc_root/$udc" ]; then
			die "no USB device controller '$udc' in $udc_root"
		fi
	fi
	[ ! -e "$gadget" ] || die "$gadget exists already: run '$0 down' first"

	mkdir "$gadget" 2>/dev/null || die "cannot create $gadget"
	rollback=1
	put "$gadget/idVendor" 0x1d6b
	put "$gadget/idProduct" 0x0104
	put "$gadget/bcdDevice" 0x0100
	put "$gadget/bcdUSB" 0x0200
	mkdir -p "$gadget/strings/0x409"
	put "$gadget/strings/0x409/manufacturer" "libtavrix"
	put "$gadget/strings/0x409/product" "Tavrix Webcam"
	put "$gadget/strings/0x409/serialnumber" "0001"
	mkdir -p "$gadget/configs/c.1/strings/0x409"
	put "$gadget/configs/c.1/strings/0x409/configuration" "UVC"
	put "$gadget/configs/c.1/MaxPower" 500

	mkdir -p "$fn"
	# Control interface: one header, linked from the full- and super-speed classes.
	mkdir -p "$fn/control/header/h" "$fn/control/class/fs" "$fn/control/class/ss"
	# configfs resolves link targets like any path lookup: give absolute ones.
	ln -s "$fn/control/header/h" "$fn/control/class/fs/h"
	ln -s "$fn/control/header/h" "$fn/control/class/ss/h"

	# Streaming formats: frames are written before the format is linked into the header
	# (afterwards the kernel refuses with EBUSY); the header is linked into the classes
	# last, which numbers the formats in link order.
	local fmt kind sizes name size w h dir speed list bytes rates made
	local linked=()
	for fmt in "${formats[@]}"; do
		kind=${fmt%%:*}
		sizes=${fmt#*:}
		case "$kind" in
		yuyv) dir=$fn/streaming/uncompressed/yuyv ;;
		nv12) dir=$fn/streaming/uncompressed/nv12 ;;
		*) kind=mjpg; dir=$fn/streaming/mjpeg/mjpg ;;
		esac
		mkdir -p "$dir"
		case "$kind" in
		yuyv) put_guid "$dir/guidFormat" YUY2; put "$dir/bBitsPerPixel" 16 ;;
		nv12) put_guid "$dir/guidFormat" NV12; put "$dir/bBitsPerPixel" 12 ;;
		esac
		IFS=, read -r -a list <<<"$sizes"
		made=0
		for size in "${list[@]}"; do
			[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]]
			w=${BASH_REMATCH[1]}
			h=${BASH_REMATCH[2]}
			case "$kind" in
			nv12) bytes=$((w * h * 3 / 2)) ;;
			*) bytes=$((w * h * 2)) ;;
			esac
			rates=$fps_list
			[ "$kind" = mjpg ] || rates=$(fitting_rates "$kind $size" $bytes)
			[ -n "$rates" ] || continue
			case "$kind" in
			nv12) make_frame "$dir/${h}p" "$w" "$h" $bytes 12 "$rates" ;;
			*) make_frame "$dir/${h}p" "$w" "$h" $bytes 16 "$rates" ;;
			esac
			made=$((made + 1))
		done
		[ $made -gt 0 ] ||
			die "no size of $kind fits the endpoint at the rates given (--fps, --maxpacket)"
		linked+=("$dir")
	done
	mkdir -p "$fn/streaming/header/h"
	for dir in "${linked[@]}"; do
		name=$(basename "$dir")
		ln -s "$dir" "$fn/streaming/header/h/$name"
	done
	for speed in fs hs ss; do
		mkdir -p "$fn/streaming/class/$speed"
		ln -s "$fn/streaming/header/h" "$fn/streaming/class/$speed/h"
	done
	put "$fn/streaming_maxpacket" "$maxpacket"
	put "$fn/streaming_interval" 1
	# function_name keeps every byte written, a newline included: none is written.
	printf '%s' "Tavrix Webcam" >"$fn/function_name" 2>/dev/null ||
		die "cannot write functions/uvc.0/function_name"

	ln -s "$fn" "$gadget/configs/c.1/uvc.0" ||
		die "cannot link the function into the configuration"
	if [ $bind -eq 1 ]; then
		printf '%s\n' "$udc" >"$gadget/UDC" 2>/dev/null ||
			die "binding to $udc failed (the UDC is busy with another gadget, or it cannot stream isochronous video)"
		rollback=0
		echo "gadget-setup: $gadget_name bound to $udc"
	else
		rollback=0
		echo "gadget-setup: $gadget_name created, not bound"
	fi
}

down() {
	[ -d "$configfs/usb_gadget" ] || die "no usb_gadget in $configfs: nothing to remove"
	[ -d "$gadget" ] || die "no gadget $gadget_name in $configfs/usb_gadget"
	[ -w "$gadget" ] || die "permission denied on $gadget: run as root"
	if [ -s "$gadget/UDC" ]; then
		printf '\n' >"$gadget/UDC" 2>/dev/null || die "cannot unbind $gadget_name"
	fi
	rm -f "$gadget/configs/c.1/uvc.0"
	if [ -d "$fn" ]; then
		rm -f "$fn"/streaming/class/*/h "$fn"/control/class/*/h
		rm -f "$fn"/streaming/header/h/*
		local d
		for d in "$fn"/streaming/uncompressed/* "$fn"/streaming/mjpeg/*; do
			[ -d "$d" ] || continue
			for f in "$d"/*/; do
				[ -d "$f" ] && rmdir_or_clean "$f"
			done
			rmdir_or_clean "$d"
		done
		rmdir_or_clean "$fn/streaming/header/h"
		rmdir_or_clean "$fn/control/header/h"
		rmdir_or_clean "$fn"
	fi
	rmdir_or_clean "$gadget/configs/c.1/strings/0x409"
	rmdir_or_clean "$gadget/configs/c.1"
	rmdir_or_clean "$gadget/strings/0x409"
	rmdir_or_clean "$gadget"
	echo "gadget-setup: $gadget_name removed"
}

# On configfs a directory goes with its attributes in one rmdir; a plain tree (the tests)
# holds them as files.
rmdir_or_clean() {
	local d=${1%/}
	[ -d "$d" ] || return 0
	rmdir "$d" 2>/dev/null && return 0
	if [ -n "${CONFIGFS_ROOT:-}" ]; then
		rm -rf "$d" 2>/dev/null && return 0
	fi
	die "cannot remove ${d#"$configfs"/}"
}

status() {
	[ -d "$gadget" ] || { echo "gadget-setup: no gadget $gadget_name"; return 0; }
	local bound=""
	[ -s "$gadget/UDC" ] && bound=$(tr -d '\n' <"$gadget/UDC")
	if [ -n "$bound" ]; then
		echo "gadget $gadget_name: bound to $bound"
	else
		echo "gadget $gadget_name: not bound"
	fi
	local d f
	for d in "$fn"/streaming/uncompressed/* "$fn"/streaming/mjpeg/*; do
		[ -d "$d" ] || continue
		for f in "$d"/*/; do
			[ -f "$f/wWidth" ] || continue
			echo "  $(basename "$d") $(cat "$f/wWidth")x$(cat "$f/wHeight") intervals: $(tr '\n' ' ' <"$f/dwFrameInterval")"
		done
	done
}

"$action"
