#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Creates (or removes) a USB gadget with a UVC function in configfs, optionally behind or
# before other functions, and binds it to a USB device controller, so that tavrix-demo (or
# any libtavrix application) finds a webcam function to serve. Works with the function of
# Linux 5.10 to 7.x: what a kernel lacks is skipped with a note, or refused where it was asked.
#
# Usage:
#   scripts/gadget-setup.sh up     [options]   create the gadget and bind it to a UDC
#   scripts/gadget-setup.sh down   [options]   unbind and remove it (bound or not)
#   scripts/gadget-setup.sh status [options]   show what exists
#
# Options:
#   --gadget NAME        gadget directory below usb_gadget/ (default: tavrix)
#   --udc NAME           UDC to bind to (default: the first one in /sys/class/udc)
#   --no-bind            create the gadget but leave it unbound
#   --format FMT         a format and its frame sizes, repeatable; FMT is
#                        yuyv|nv12|mjpg|h264:WxH[,WxH...]   (default: yuyv:640x480,1280x720
#                        nv12:640x480,1280x720 mjpg:640x480,1280x720,1920x1080); h264 is a
#                        frame-based format, which only Linux 7's function has
#   --all-formats        offer NV12 also where the kernel's node is known to refuse it
#   --fps LIST           frame rates of every frame, fastest first (default: "30 15 5")
#   --speed SPEED        full|high|super: the gadget's max_speed, and the bus the modes are
#                        checked against (default: the UDC's own, modes checked as high speed)
#   --maxpacket N        streaming_maxpacket, 1..3072 (default: 3072; full speed: 1023)
#   --maxburst N         streaming_maxburst, 0..15, super speed only (default: the least
#                        that carries every mode asked for)
#   --before FUNCTION    a function linked before the UVC function, repeatable, as configfs
#                        names it (acm.usb0, gser.0, ecm.usb0, ...): each takes the interface
#                        numbers before UVC's (acm: 2, gser: 1)
#   --after FUNCTION     a function linked after the UVC function, repeatable
#   --with acm           the same as --before acm.usb0 (UVC at interfaces 2 and 3)
#   --vid ID, --pid ID   idVendor, idProduct (default: 0x1d6b, 0x0104)
#   --manufacturer S     manufacturer string (default: "libtavrix")
#   --product S          product string (default: "Tavrix Webcam")
#   --serial S           serial number string (default: "0001")
#   --function-name S    the UVC function's interface name, up to 31 bytes (default:
#                        "Tavrix Webcam"; Linux 5.10 has none and keeps its own)
#   --pu-controls BITS   processing unit bmControls, a number (0x0003: brightness D0,
#                        contrast D1; up to 16 bits)
#   --ct-controls BITS   camera terminal bmControls, a number (0x000202: auto-exposure mode
#                        D1, zoom absolute D9; up to 24 bits)
#   --xu SPEC            an extension unit, repeatable: NAME[:KEY=VALUE,...] with the keys
#                        guid=XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (as hosts print it),
#                        controls=N (bNumControls), size=N (bControlSize, bytes),
#                        bm=BITS (bmControls), source=ID[/ID...] (baSourceID, default 2, the
#                        processing unit), pins=N (bNrInPins, default: the sources' count)
#   --no-xu              no extension unit (drops the demo's default one)
#   -h, --help           this text
#
# Controls by default, where the kernel lets the function declare them (Linux 6.12 and later:
# writable bmControls, extension units under control/extensions/): brightness and contrast on
# the processing unit, auto-exposure mode and zoom on the camera terminal, and the demo's
# vendor control, extension unit "tavrix" (guid 72766174-7869-642d-656d-6f0080000001, one
# 1-byte control, selector 1, after the processing unit; the kernel numbers units from 4).
# Linux 5.10 and 6.1 fix the controls at brightness and auto-exposure mode and have no
# extension units: the defaults then say so in a note, and the options above are refused.
# Every descriptor is written before the function is linked into the configuration (Linux
# 6.12 refuses such writes while it is linked).
#
# The isochronous endpoint moves at most maxpacket bytes per 125 us microframe at high speed
# (3072: 24.6 MB/s), maxpacket x (maxburst + 1) at super speed and up to 1023 bytes per 1 ms
# frame at full speed. An uncompressed size is offered only at the rates whose frames it can
# carry (by default at high speed YUYV 1280x720 at 5 fps, NV12 1280x720 at 15 and 5); each
# mode left out is named in a warning. MJPEG frames are a fraction of their buffers and keep
# every rate. Linux 5.10's gadget node takes YUYV and MJPEG only (a function without
# function_name, or a kernel release before 6.1): NV12 is left out there with a warning.
#
# The environment variables CONFIGFS_ROOT (default /sys/kernel/config), UDC_ROOT (default
# /sys/class/udc) and KERNEL_RELEASE (default: uname -r) point the script at other trees and
# kernels; the tests use them.
set -euo pipefail

configfs=${CONFIGFS_ROOT:-/sys/kernel/config}
udc_root=${UDC_ROOT:-/sys/class/udc}
gadget_name=tavrix
udc=""
formats=()
all_formats=0
fps_list="30 15 5"
speed=""
maxpacket=""
maxburst=""
bind=1
before=()
after=()
vid=0x1d6b
pid=0x0104
manufacturer="libtavrix"
product="Tavrix Webcam"
serial="0001"
function_name="Tavrix Webcam"
pu_controls=""
ct_controls=""
xus=()
xu_given=0
no_xu=0
action=${1:-}

# The demo's controls: what its callbacks serve (demo/controls.h: kProcessingControls,
# kCameraControls, and its vendor control on the first extension unit, kXuGuid).
default_pu_controls=0x0003
default_ct_controls=0x000202
default_xu="tavrix:guid=72766174-7869-642d-656d-6f0080000001,controls=1,size=1,bm=0x01,source=2"

rollback=0
die() {
	echo "gadget-setup: error: $*" >&2
	if [ $rollback -eq 1 ]; then
		# Leave nothing half-made behind: a later 'up' would find it in its way.
		rollback=0
		down >/dev/null || echo "gadget-setup: could not remove the partial $gadget" >&2
	fi
	exit 1
}
warn() { echo "gadget-setup: warning: $*" >&2; }
note() { echo "gadget-setup: note: $*" >&2; }

usage() {
	sed -n '3,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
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
	-h | --help) usage 0 ;;
	--no-bind) bind=0; shift; continue ;;
	--all-formats) all_formats=1; shift; continue ;;
	--no-xu) no_xu=1; shift; continue ;;
	esac
	case "$1" in
	--gadget | --udc | --format | --fps | --speed | --maxpacket | --maxburst | --before | \
		--after | --with | --vid | --pid | --manufacturer | --product | --serial | \
		--function-name | --pu-controls | --ct-controls | --xu)
		[ $# -ge 2 ] || die "$1 needs a value" ;;
	*) die "unknown option: $1 (--help lists them)" ;;
	esac
	case "$1" in
	--gadget) gadget_name=$2 ;;
	--udc) udc=$2 ;;
	--format) formats+=("$2") ;;
	--fps) fps_list=$2 ;;
	--speed) speed=$2 ;;
	--maxpacket) maxpacket=$2 ;;
	--maxburst) maxburst=$2 ;;
	--before) before+=("$2") ;;
	--after) after+=("$2") ;;
	--with)
		case "$2" in
		acm) before+=("acm.usb0") ;;
		*) die "--with knows acm only (use --before FUNCTION for others)" ;;
		esac
		;;
	--vid) vid=$2 ;;
	--pid) pid=$2 ;;
	--manufacturer) manufacturer=$2 ;;
	--product) product=$2 ;;
	--serial) serial=$2 ;;
	--function-name) function_name=$2 ;;
	--pu-controls) pu_controls=$2 ;;
	--ct-controls) ct_controls=$2 ;;
	--xu) xus+=("$2"); xu_given=1 ;;
	esac
	shift 2
done
[ ${#formats[@]} -gt 0 ] ||
	formats=("yuyv:640x480,1280x720" "nv12:640x480,1280x720" "mjpg:640x480,1280x720,1920x1080")
[ $xu_given -eq 1 ] || [ $no_xu -eq 1 ] || xus=("$default_xu")
[ $no_xu -eq 0 ] || [ $xu_given -eq 0 ] || die "--no-xu and --xu together"
[ -n "$maxpacket" ] || { [ "$speed" = full ] && maxpacket=1023 || maxpacket=3072; }

gadget=$configfs/usb_gadget/$gadget_name
fn=$gadget/functions/uvc.0

# configfs must be mounted and offer usb_gadget (libcomposite); try to get there as root.
check_configfs() {
	if [ ! -d "$configfs/usb_gadget" ] && [ -z "${CONFIGFS_ROOT:-}" ] && [ "$(id -u)" -eq 0 ]; then
		modprobe libcomposite 2>/dev/null || true
		if ! grep -q " $configfs configfs " /proc/mounts 2>/dev/null; then
			mount -t configfs none "$configfs" 2>/dev/null || true
		fi
	fi
	if [ -z "${CONFIGFS_ROOT:-}" ] && [ "$(id -u)" -eq 0 ]; then
		local f
		for f in uvc "${before[@]%%.*}" "${after[@]%%.*}"; do
			modprobe "usb_f_$f" 2>/dev/null || true
		done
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

# Binary attributes (GUIDs): exactly the bytes given as \xNN escapes, no newline (a newline
# would land in byte 0 of the next field).
put_bytes() {
	# shellcheck disable=SC2059
	printf "$2" >"$1" 2>/dev/null || die "cannot write ${1#"$configfs"/}: refused by the kernel"
}

# A format GUID: the fourcc and the standard suffix.
put_guid() {
	local file=$1 fourcc=$2
	local hex="" i c
	for ((i = 0; i < 4; i++)); do
		c=${fourcc:i:1}
		hex+=$(printf '\\x%02x' "'$c")
	done
	put_bytes "$file" "$hex"'\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
}

# XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX as hosts print a GUID (lsusb, uvcvideo): the first
# three fields are little-endian in the descriptor. Prints the \xNN escapes of the 16 bytes.
guid_bytes() {
	local g=${1#\{}
	g=${g%\}}
	[[ "$g" =~ ^([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})$ ]] ||
		return 1
	local d1=${BASH_REMATCH[1]} d2=${BASH_REMATCH[2]} d3=${BASH_REMATCH[3]}
	local tail=${BASH_REMATCH[4]}${BASH_REMATCH[5]} out="" i
	for i in 6 4 2 0; do out+="\\x${d1:i:2}"; done
	for i in 2 0; do out+="\\x${d2:i:2}"; done
	for i in 2 0; do out+="\\x${d3:i:2}"; done
	for ((i = 0; i < 16; i += 2)); do out+="\\x${tail:i:2}"; done
	echo "$out"
}

# A bitmap as its bytes, least significant first, one decimal number per line as configfs
# reads and takes them (bmControls).
bitmap_bytes() { # value bytes
	local v=$(($1)) i out=()
	for ((i = 0; i < $2; i++)); do
		out+=($(((v >> (8 * i)) & 255)))
	done
	printf '%s\n' "${out[@]}"
}

# A number the way configfs parses it (kstrtou*: decimal or 0x hex), within 0..MAX.
is_number() { # value max
	[[ "$1" =~ ^(0[xX][0-9a-fA-F]+|0|[1-9][0-9]*)$ ]] || return 1
	[ ${#1} -le 10 ] && [ $(($1)) -le "$2" ]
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

# The bytes one service interval carries (one payload: a 2-byte header and frame data) and
# the intervals per second, as the kernel sizes its requests: maxpacket split into up to three
# transactions of equal size, each burst of (maxburst + 1) at super speed.
endpoint_bytes() {
	local mult=$(((maxpacket + 1023) / 1024))
	case "$speed" in
	full) echo $((maxpacket > 1023 ? 1023 : maxpacket)) ;;
	super) echo $((maxpacket / mult * mult * (${maxburst:-0} + 1))) ;;
	*) echo $((maxpacket / mult * mult)) ;;
	esac
}
intervals_per_second() { [ "$speed" = full ] && echo 1000 || echo 8000; }
interval_name() { [ "$speed" = full ] && echo "frame" || echo "microframe"; }

# Whether an uncompressed frame of BYTES fits the endpoint at FPS.
fits() { # bytes fps
	local per=$(($(endpoint_bytes) - 2))
	[ $per -gt 0 ] && [ $((($1 + per - 1) / per * $2)) -le "$(intervals_per_second)" ]
}

# The rates of --fps at which an uncompressed frame of BYTES fits; warns about the others.
fitting_rates() { # name bytes
	local fps fits=""
	for fps in $fps_list; do
		if fits "$2" "$fps"; then
			fits+="${fits:+ }$fps"
		else
			warn "$1 at $fps fps left out: its frames need more than $(endpoint_bytes) bytes per $(interval_name)"
		fi
	done
	echo "$fits"
}

frame_bytes() { # kind w h
	case "$1" in
	nv12) echo $(($2 * $3 * 3 / 2)) ;;
	*) echo $(($2 * $3 * 2)) ;;
	esac
}

# Super speed without --maxburst: the least burst that carries every uncompressed mode asked
# for (a larger one only reserves bus time the camera never uses), at most 15.
choose_maxburst() {
	local b fmt kind size list fps ok
	for ((b = 0; b <= 15; b++)); do
		maxburst=$b
		ok=1
		for fmt in "${formats[@]}"; do
			kind=${fmt%%:*}
			[ "$kind" = mjpg ] || [ "$kind" = mjpeg ] || [ "$kind" = h264 ] && continue
			IFS=, read -r -a list <<<"${fmt#*:}"
			for size in "${list[@]}"; do
				for fps in $fps_list; do
					fits "$(frame_bytes "$kind" "${size%x*}" "${size#*x}")" "$fps" || ok=0
				done
			done
		done
		[ $ok -eq 0 ] || return 0
	done
	maxburst=15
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
	# A frame-based frame has no buffer size of its own (the kernel gives them all one) and
	# no bytes per line (0, its default).
	[ "$bytes" = framebased ] || put "$dir/dwMaxVideoFrameBufferSize" "$bytes"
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

# A function as configfs names it: TYPE.INSTANCE.
check_function_name() {
	[[ "$1" =~ ^[A-Za-z0-9_]+\.[A-Za-z0-9_]+$ ]] ||
		die "function '$1' is not TYPE.INSTANCE (acm.usb0, gser.0, ...)"
	[[ "$1" != uvc.* ]] || die "function '$1': the UVC function is this script's own"
}

# One extension unit's SPEC, checked; sets xu_name, xu_guid, xu_controls, xu_size, xu_bm,
# xu_sources (a list), xu_pins.
parse_xu() {
	local spec=$1 kv key value
	xu_name=${spec%%:*}
	xu_guid="" xu_controls="" xu_size="" xu_bm="" xu_sources=(2) xu_pins=""
	[[ "$xu_name" =~ ^[A-Za-z0-9_]+$ ]] || die "extension unit '$spec' has no NAME (letters, digits, _)"
	if [ "$spec" != "$xu_name" ]; then
		local kvs
		IFS=, read -r -a kvs <<<"${spec#*:}"
		for kv in "${kvs[@]}"; do
			key=${kv%%=*}
			value=${kv#*=}
			[ "$key" != "$kv" ] || die "extension unit $xu_name: '$kv' is not KEY=VALUE"
			case "$key" in
			guid)
				guid_bytes "$value" >/dev/null ||
					die "extension unit $xu_name: guid '$value' is not XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
				xu_guid=$value
				;;
			controls | size | pins)
				is_number "$value" 255 || die "extension unit $xu_name: $key '$value' is not 0..255"
				printf -v "xu_$key" '%s' "$value"
				;;
			bm) is_number "$value" 4294967295 || die "extension unit $xu_name: bm '$value' is not a number"
				xu_bm=$value ;;
			source)
				IFS=/ read -r -a xu_sources <<<"$value"
				local id
				for id in "${xu_sources[@]}"; do
					is_number "$id" 255 && [ $((id)) -ge 1 ] ||
						die "extension unit $xu_name: source '$id' is not a unit or terminal id 1..255"
				done
				;;
			*) die "extension unit $xu_name: unknown key '$key' (guid, controls, size, bm, source, pins)" ;;
			esac
		done
	fi
	[ -n "$xu_guid" ] || die "extension unit $xu_name needs guid=..."
	[ -n "$xu_pins" ] || xu_pins=${#xu_sources[@]}
	[ $((xu_pins)) -eq ${#xu_sources[@]} ] ||
		die "extension unit $xu_name: pins=$xu_pins but ${#xu_sources[@]} source(s)"
	local need=0 v=$((${xu_bm:-0}))
	while [ $v -gt 0 ]; do need=$((need + 1)); v=$((v >> 8)); done
	if [ -z "$xu_size" ]; then
		xu_size=$((need > 0 ? need : 1))
	elif [ $need -gt $((xu_size)) ]; then
		die "extension unit $xu_name: bm=$xu_bm does not fit size=$xu_size byte(s)"
	fi
	[ -n "$xu_bm" ] || xu_bm=0
	[ -n "$xu_controls" ] || xu_controls=0
}

# Everything the user gave is checked before configfs is touched.
validate() {
	local fps fmt kind sizes size list seen=" " f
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
		yuyv | nv12 | mjpg | h264) ;;
		mjpeg) kind=mjpg ;;
		*) die "unknown format '$kind' (yuyv, nv12, mjpg or h264)" ;;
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
	case "$speed" in
	"" | high | super) is_number "$maxpacket" 3072 && [ $((maxpacket)) -ge 1 ] ||
		die "--maxpacket must be 1..3072" ;;
	full) is_number "$maxpacket" 1023 && [ $((maxpacket)) -ge 1 ] ||
		die "--maxpacket must be 1..1023 at full speed" ;;
	*) die "--speed must be full, high or super" ;;
	esac
	maxpacket=$((maxpacket))
	if [ -n "$maxburst" ]; then
		[ "$speed" = super ] || die "--maxburst is for super speed (--speed super)"
		is_number "$maxburst" 15 || die "--maxburst must be 0..15"
		maxburst=$((maxburst))
	elif [ "$speed" = super ]; then
		choose_maxburst
	fi
	# With a burst the kernel makes every transaction 1024 bytes (its bind rounds up).
	if [ "$speed" = super ] && [ "$maxburst" -gt 0 ] && [ $((maxpacket % 1024)) -ne 0 ]; then
		maxpacket=$(((maxpacket + 1023) / 1024 * 1024))
		note "with a burst the kernel takes whole 1024-byte transactions: streaming_maxpacket $maxpacket"
	fi
	is_number "$vid" 65535 || die "--vid '$vid' is not a 16-bit number"
	is_number "$pid" 65535 || die "--pid '$pid' is not a 16-bit number"
	[ ${#function_name} -le 31 ] || die "--function-name is longer than 31 bytes"
	local s
	for s in "$manufacturer" "$product" "$serial" "$function_name"; do
		[[ "$s" != *$'\n'* ]] || die "strings are one line each"
	done
	[ -z "$pu_controls" ] || is_number "$pu_controls" 65535 ||
		die "--pu-controls '$pu_controls' is not a number of up to 16 bits"
	[ -z "$ct_controls" ] || is_number "$ct_controls" 16777215 ||
		die "--ct-controls '$ct_controls' is not a number of up to 24 bits"
	local spec names=" "
	for spec in "${xus[@]}"; do
		parse_xu "$spec"
		[[ "$names" != *" $xu_name "* ]] || die "extension unit $xu_name given twice"
		names+="$xu_name "
		[ "$xu_pins" -eq 1 ] ||
			warn "extension unit $xu_name has $xu_pins input pins: Linux's uvcvideo takes units with one input pin into the video chain"
	done
	names=" "
	for f in "${before[@]}" "${after[@]}"; do
		check_function_name "$f"
		[[ "$names" != *" $f "* ]] || die "function $f given twice"
		names+="$f "
	done
}

# What the kernel's function offers, read from the tree it made: Linux 5.10's function has no
# function_name; 6.12 made the units' bmControls writable and added extension units.
# A read-only attribute of configfs has no write bit (root's access() cannot tell).
writable() { [ -f "$1" ] && [[ "$(ls -l "$1")" =~ ^.(.w|....w|.......w) ]]; }

kernel_before() { # MAJOR MINOR: the running kernel is older than that
	local r=${KERNEL_RELEASE:-$(uname -r)}
	[[ "$r" =~ ^([0-9]+)\.([0-9]+) ]] || return 1
	[ "${BASH_REMATCH[1]}" -lt "$1" ] ||
		{ [ "${BASH_REMATCH[1]}" -eq "$1" ] && [ "${BASH_REMATCH[2]}" -lt "$2" ]; }
}

# The gadget node of Linux before 6.1 takes YUYV and MJPEG only (S_FMT refuses the rest,
# whatever configfs lists); its function is the one without function_name.
node_takes_only_yuyv_mjpeg() { [ ! -e "$fn/function_name" ] || kernel_before 6 1; }

# One unit's bmControls: written where the kernel allows, else refused when asked for and
# noted when it was the demo's default.
unit_controls() { # what file given default bytes fixed-text
	local what=$1 file=$2 given=$3 default=$4 bytes=$5 fixed=$6
	if writable "$file"; then
		put "$file" "$(bitmap_bytes "${given:-$default}" "$bytes")"
	elif [ -n "$given" ]; then
		die "this kernel's ${file#"$fn"/} is read-only (writable from Linux 6.12): the $what's controls stay $fixed"
	else
		note "this kernel fixes the $what's controls ($fixed; writable from Linux 6.12)"
	fi
}

make_controls() {
	unit_controls "processing unit" "$fn/control/processing/default/bmControls" \
		"$pu_controls" $default_pu_controls 2 "brightness"
	unit_controls "camera terminal" "$fn/control/terminal/camera/default/bmControls" \
		"$ct_controls" $default_ct_controls 3 "auto-exposure mode"
	[ ${#xus[@]} -gt 0 ] || return 0
	if [ ! -d "$fn/control/extensions" ]; then
		[ $xu_given -eq 0 ] ||
			die "this kernel has no extension units in configfs (control/extensions, from Linux 6.12)"
		note "this kernel has no extension units in configfs (from Linux 6.12): the demo's vendor control is not offered"
		return 0
	fi
	local spec d id
	for spec in "${xus[@]}"; do
		parse_xu "$spec"
		d=$fn/control/extensions/$xu_name
		mkdir "$d" 2>/dev/null || die "cannot create extension unit $xu_name"
		# The counts first: bmControls and baSourceID then set them again from their lists.
		put "$d/bControlSize" $((xu_size))
		put "$d/bNrInPins" $((xu_pins))
		put "$d/bNumControls" $((xu_controls))
		put_bytes "$d/guidExtensionCode" "$(guid_bytes "$xu_guid")"
		[ $((xu_size)) -eq 0 ] || put "$d/bmControls" "$(bitmap_bytes "$xu_bm" $((xu_size)))"
		[ $((xu_pins)) -eq 0 ] || put "$d/baSourceID" "${xu_sources[@]}"
		id=$(tr -d '\n' <"$d/bUnitID" 2>/dev/null) || id="?"
		echo "gadget-setup: extension unit $xu_name is unit $id"
	done
}

make_formats() {
	local fmt kind sizes name size w h dir speed_dir list bytes rates made
	local linked=()
	for fmt in "${formats[@]}"; do
		kind=${fmt%%:*}
		sizes=${fmt#*:}
		case "$kind" in
		yuyv) dir=$fn/streaming/uncompressed/yuyv ;;
		nv12) dir=$fn/streaming/uncompressed/nv12 ;;
		h264)
			[ -d "$fn/streaming/framebased" ] ||
				die "h264 needs frame-based formats (streaming/framebased), which this kernel's UVC function does not have (Linux 7 and later have them)"
			dir=$fn/streaming/framebased/h264
			;;
		*) kind=mjpg; dir=$fn/streaming/mjpeg/mjpg ;;
		esac
		if [ "$kind" = nv12 ] && [ $all_formats -eq 0 ] && node_takes_only_yuyv_mjpeg; then
			warn "nv12 left out: this kernel's gadget node takes YUYV and MJPEG only (Linux before 6.1; --all-formats offers it anyway)"
			continue
		fi
		mkdir -p "$dir"
		case "$kind" in
		yuyv) put_guid "$dir/guidFormat" YUY2; put "$dir/bBitsPerPixel" 16 ;;
		nv12) put_guid "$dir/guidFormat" NV12; put "$dir/bBitsPerPixel" 12 ;;
		h264) put_guid "$dir/guidFormat" H264 ;;
		esac
		IFS=, read -r -a list <<<"$sizes"
		made=0
		for size in "${list[@]}"; do
			[[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]]
			w=${BASH_REMATCH[1]}
			h=${BASH_REMATCH[2]}
			bytes=$(frame_bytes "$kind" "$w" "$h")
			rates=$fps_list
			[ "$kind" = mjpg ] || [ "$kind" = h264 ] ||
				rates=$(fitting_rates "$kind $size" "$bytes")
			[ -n "$rates" ] || continue
			case "$kind" in
			nv12) make_frame "$dir/${h}p" "$w" "$h" "$bytes" 12 "$rates" ;;
			# a bit per pixel and frame: far above what an encoder sends
			h264) make_frame "$dir/${h}p" "$w" "$h" framebased 1 "$rates" ;;
			*) make_frame "$dir/${h}p" "$w" "$h" "$bytes" 16 "$rates" ;;
			esac
			made=$((made + 1))
		done
		[ $made -gt 0 ] ||
			die "no size of $kind fits the endpoint at the rates given (--fps, --maxpacket, --speed)"
		linked+=("$dir")
	done
	[ ${#linked[@]} -gt 0 ] || die "no format left to offer"
	# Frames are written before the format is linked into the header (afterwards the kernel
	# refuses with EBUSY); the header is linked into the classes last, which numbers the
	# formats in link order. configfs resolves link targets like any path lookup: give
	# absolute ones.
	mkdir -p "$fn/streaming/header/h"
	for dir in "${linked[@]}"; do
		name=$(basename "$dir")
		ln -s "$dir" "$fn/streaming/header/h/$name"
	done
	for speed_dir in fs hs ss; do
		mkdir -p "$fn/streaming/class/$speed_dir"
		ln -s "$fn/streaming/header/h" "$fn/streaming/class/$speed_dir/h"
	done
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
	put "$gadget/idVendor" "$vid"
	put "$gadget/idProduct" "$pid"
	put "$gadget/bcdDevice" 0x0100
	put "$gadget/bcdUSB" 0x0200
	# The function's interface association descriptor asks for the class Miscellaneous,
	# Common Class, Interface Association (Windows insists on it in composite devices).
	put "$gadget/bDeviceClass" 0xef
	put "$gadget/bDeviceSubClass" 0x02
	put "$gadget/bDeviceProtocol" 0x01
	case "$speed" in
	full) put "$gadget/max_speed" full-speed ;;
	high) put "$gadget/max_speed" high-speed ;;
	super) put "$gadget/max_speed" super-speed ;;
	esac
	mkdir -p "$gadget/strings/0x409"
	put "$gadget/strings/0x409/manufacturer" "$manufacturer"
	put "$gadget/strings/0x409/product" "$product"
	put "$gadget/strings/0x409/serialnumber" "$serial"
	mkdir -p "$gadget/configs/c.1/strings/0x409"
	put "$gadget/configs/c.1/strings/0x409/configuration" "UVC"
	put "$gadget/configs/c.1/MaxPower" 500

	mkdir -p "$fn" || die "cannot create functions/uvc.0 (no UVC function in this kernel? CONFIG_USB_CONFIGFS_F_UVC)"
	# Control interface: one header, linked from the full- and super-speed classes.
	mkdir -p "$fn/control/header/h" "$fn/control/class/fs" "$fn/control/class/ss"
	ln -s "$fn/control/header/h" "$fn/control/class/fs/h"
	ln -s "$fn/control/header/h" "$fn/control/class/ss/h"
	make_controls
	make_formats
	put "$fn/streaming_maxpacket" "$maxpacket"
	[ "$speed" != super ] || put "$fn/streaming_maxburst" "$maxburst"
	put "$fn/streaming_interval" 1
	if [ -e "$fn/function_name" ]; then
		# function_name keeps every byte written, a newline included: none is written.
		printf '%s' "$function_name" >"$fn/function_name" 2>/dev/null ||
			die "cannot write functions/uvc.0/function_name"
	else
		note "this kernel's function has no function_name (before Linux 6.1): the host sees its default interface name"
	fi
	[ "$speed" != super ] ||
		note "super speed: streaming_maxpacket $maxpacket, streaming_maxburst $maxburst ($(endpoint_bytes) bytes per microframe)"

	# The other functions, then every link in interface order: the composite layer numbers
	# interfaces in the order the functions were linked into the configuration.
	local f
	for f in "${before[@]}" "${after[@]}"; do
		mkdir "$gadget/functions/$f" 2>/dev/null ||
			die "cannot create function $f (is usb_f_${f%%.*} in this kernel?)"
	done
	for f in "${before[@]}" uvc.0 "${after[@]}"; do
		ln -s "$gadget/functions/$f" "$gadget/configs/c.1/$f" 2>/dev/null ||
			die "cannot link $f into the configuration"
	done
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

# The UDC the gadget is bound to, or nothing. configfs reports a size of 4096 for every
# attribute ([ -s ] is always true); an unbound gadget reads as an empty line.
bound_udc() { tr -d '\n' <"$gadget/UDC" 2>/dev/null || true; }

# Removes the links among PATHS; configfs refuses to remove anything else (attributes go
# with their directory).
unlink_all() {
	local l
	for l in "$@"; do
		if [ -L "$l" ]; then rm -f "$l" || die "cannot remove the link ${l#"$configfs"/}"; fi
	done
}

# Removes the UVC function's own items: links first, then the directories made in it.
remove_uvc_function() {
	local d f
	unlink_all "$fn"/streaming/class/*/h "$fn"/control/class/*/h "$fn"/streaming/header/h/*
	for d in "$fn"/streaming/uncompressed/* "$fn"/streaming/mjpeg/* "$fn"/streaming/framebased/*; do
		[ -d "$d" ] || continue
		for f in "$d"/*/; do
			[ -d "$f" ] && rmdir_or_clean "$f"
		done
		rmdir_or_clean "$d"
	done
	for d in "$fn"/control/extensions/*/; do
		[ -d "$d" ] && rmdir_or_clean "$d"
	done
	rmdir_or_clean "$fn/streaming/header/h"
	rmdir_or_clean "$fn/control/header/h"
	rmdir_or_clean "$fn"
}

down() {
	[ -d "$configfs/usb_gadget" ] || die "no usb_gadget in $configfs: nothing to remove"
	[ -d "$gadget" ] || die "no gadget $gadget_name in $configfs/usb_gadget"
	[ -w "$gadget" ] || die "permission denied on $gadget: run as root"
	if [ -n "$(bound_udc)" ]; then
		printf '\n' >"$gadget/UDC" 2>/dev/null || die "cannot unbind $gadget_name"
	fi
	local c f
	for c in "$gadget"/configs/*/; do
		unlink_all "$c"*
		rmdir_or_clean "${c}strings/0x409"
		rmdir_or_clean "$c"
	done
	for f in "$gadget"/functions/*/; do
		[ -d "$f" ] || continue
		if [ "${f%/}" = "$fn" ]; then
			remove_uvc_function
		else
			rmdir_or_clean "$f"
		fi
	done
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
	local bound
	bound=$(bound_udc)
	if [ -n "$bound" ]; then
		echo "gadget $gadget_name: bound to $bound"
	else
		echo "gadget $gadget_name: not bound"
	fi
	local d f in_config=""
	for f in "$gadget"/configs/c.1/*; do
		if [ -L "$f" ]; then in_config+=" $(basename "$f")"; fi
	done
	echo "  functions in the configuration:${in_config:- none}"
	for d in "$fn"/streaming/uncompressed/* "$fn"/streaming/mjpeg/* "$fn"/streaming/framebased/*; do
		[ -d "$d" ] || continue
		for f in "$d"/*/; do
			[ -f "$f/wWidth" ] || continue
			echo "  $(basename "$d") $(cat "$f/wWidth")x$(cat "$f/wHeight") intervals: $(tr '\n' ' ' <"$f/dwFrameInterval")"
		done
	done
	for d in "$fn"/control/extensions/*/; do
		[ -d "$d" ] || continue
		echo "  extension unit $(basename "$d"): unit $(tr -d '\n' <"$d/bUnitID" 2>/dev/null || echo '?')"
	done
}

"$action"
