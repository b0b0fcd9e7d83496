#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/gadget-setup.sh against a plain directory tree standing in for configfs and the
# UDC class, answering as each kernel line's configfs does (fake_configfs.sh): the tree it
# builds, its removal, and its refusals.
set -uo pipefail
script=${1:?usage: gadget_setup_test.sh path/to/gadget-setup.sh}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# shellcheck source=fake_configfs.sh
. "$here/fake_configfs.sh"
fake_configfs_tools "$tmp"
kernel=6.1

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

fresh() {
	rm -rf "$tmp/cfg" "$tmp/udc" "$tmp/links"
	mkdir -p "$tmp/cfg/usb_gadget" "$tmp/udc"
	[ "${1:-}" = "noudc" ] || mkdir -p "$tmp/udc/musb-hdrc.0" "$tmp/udc/second.1"
}

env_run() {
	PATH=$tmp/bin:$PATH FAKE_KERNEL=$kernel KERNEL_RELEASE=${release:-7.3.0} \
		CONFIGFS_ROOT=$tmp/cfg UDC_ROOT=$tmp/udc "$@"
}
run() { env_run bash "$script" "$@" >"$tmp/out" 2>&1; }

expect_file() { # path expected-content (a frozen attribute: its value)
	local f=$1
	[ ! -d "$f" ] || f=$f/value
	[ -f "$f" ] || { fail "missing ${1#"$tmp"/}"; return; }
	[ "$(cat "$f")" = "$2" ] || fail "${1#"$tmp"/}: '$(cat "$f")', expected '$2'"
}

expect_link() { # link target
	[ -L "$1" ] || { fail "missing link ${1#"$tmp"/}"; return; }
	[ "$(readlink "$1")" = "$2" ] || fail "${1#"$tmp"/} -> $(readlink "$1"), expected $2"
}

hex() { od -An -tx1 | tr -d ' \n'; }

expect_guid() { # file fourcc
	local want
	want=$(printf '%s' "$2" | hex)00001000800000aa00389b71
	[ "$(hex <"$1")" = "$want" ] || fail "guid of ${1#"$tmp"/}: $(hex <"$1")"
	[ "$(stat -c %s "$1")" = 16 ] || fail "guid of ${1#"$tmp"/} is not 16 bytes"
}

# --- the default function, bound to the first UDC
fresh
run up || fail "up failed: $(cat "$tmp/out")"
g=$tmp/cfg/usb_gadget/tavrix
fn=$g/functions/uvc.0
expect_file "$g/UDC" musb-hdrc.0
expect_link "$g/configs/c.1/uvc.0" "$fn"
expect_link "$fn/control/class/fs/h" "$fn/control/header/h"
expect_link "$fn/control/class/ss/h" "$fn/control/header/h"
for speed in fs hs ss; do
	expect_link "$fn/streaming/class/$speed/h" "$fn/streaming/header/h"
done
expect_link "$fn/streaming/header/h/yuyv" "$fn/streaming/uncompressed/yuyv"
expect_link "$fn/streaming/header/h/nv12" "$fn/streaming/uncompressed/nv12"
expect_link "$fn/streaming/header/h/mjpg" "$fn/streaming/mjpeg/mjpg"
expect_guid "$fn/streaming/uncompressed/yuyv/guidFormat" YUY2
expect_guid "$fn/streaming/uncompressed/nv12/guidFormat" NV12
expect_file "$fn/streaming/uncompressed/yuyv/bBitsPerPixel" 16
expect_file "$fn/streaming/uncompressed/nv12/bBitsPerPixel" 12
f=$fn/streaming/mjpeg/mjpg/1080p
expect_file "$f/wWidth" 1920
expect_file "$f/wHeight" 1080
expect_file "$f/dwFrameInterval" $'333333\n666666\n2000000'
[ "$(tail -c 1 "$f/dwFrameInterval" | hex)" = 0a ] || fail "dwFrameInterval lacks its last newline"
expect_file "$f/dwDefaultFrameInterval" 333333
expect_file "$f/dwMaxVideoFrameBufferSize" $((1920 * 1080 * 2))
expect_file "$fn/streaming/uncompressed/nv12/720p/dwMaxVideoFrameBufferSize" $((1280 * 720 * 3 / 2))
[ -e "$fn/streaming/mjpeg/mjpg/guidFormat" ] && fail "an MJPEG format has no guidFormat to write"
# Uncompressed sizes only at the rates a 3072-byte microframe carries, each mode left out named.
u=$fn/streaming/uncompressed
expect_file "$u/yuyv/480p/dwFrameInterval" $'333333\n666666\n2000000'
expect_file "$u/yuyv/720p/dwFrameInterval" 2000000
expect_file "$u/yuyv/720p/dwDefaultFrameInterval" 2000000
expect_file "$u/yuyv/720p/dwMaxBitRate" $((1280 * 720 * 16 * 5))
expect_file "$u/nv12/720p/dwFrameInterval" $'666666\n2000000'
expect_file "$u/nv12/480p/dwFrameInterval" $'333333\n666666\n2000000'
for mode in "yuyv 1280x720 at 30" "yuyv 1280x720 at 15" "nv12 1280x720 at 30"; do
	grep -q "warning: $mode fps left out" "$tmp/out" || fail "no warning about $mode: $(cat "$tmp/out")"
done
[ "$(grep -c warning "$tmp/out")" = 3 ] || fail "warnings beyond the three modes: $(cat "$tmp/out")"
[ "$(hex <"$fn/function_name")" = "$(printf 'Tavrix Webcam' | hex)" ] ||
	fail "function_name must be written without a newline: $(hex <"$fn/function_name")"

run status || fail "status failed"
grep -q "bound to musb-hdrc.0" "$tmp/out" || fail "status: $(cat "$tmp/out")"
grep -q "mjpg 1920x1080" "$tmp/out" || fail "status lists no 1080p MJPEG frame"

run up && fail "a second up must refuse an existing gadget"
grep -q "exists already" "$tmp/out" || fail "second up: $(cat "$tmp/out")"

run down || fail "down failed: $(cat "$tmp/out")"
[ -e "$g" ] && fail "down left $g behind"

# configfs takes each write() as the attribute's whole value: every list goes out in one
# write (a plain file cannot tell, the system calls can).
if command -v strace >/dev/null 2>&1 && strace -o /dev/null true 2>/dev/null; then
	fresh
	env_run strace -f -y -e trace=write -o "$tmp/trace" bash "$script" up >"$tmp/out" 2>&1 || fail "up under strace failed: $(cat "$tmp/out")"
	# five frames at all three rates, 1280x720 YUYV at 5 fps and NV12 at 15 and 5
	writes=$(grep -c '/dwFrameInterval>, "333333\\n666666\\n2000000\\n", 22)' "$tmp/trace")
	[ "$writes" = 5 ] || fail "dwFrameInterval: $writes whole-list writes for 5 frames"
	grep -q '/dwFrameInterval>, "666666\\n2000000\\n", 15)' "$tmp/trace" ||
		fail "the NV12 1280x720 list is not one write"
	[ "$(grep -c '/dwFrameInterval>' "$tmp/trace")" = 7 ] ||
		fail "dwFrameInterval written in pieces: $(grep '/dwFrameInterval>' "$tmp/trace" | head -n 4)"
	run down || fail "down after the traced up failed: $(cat "$tmp/out")"
else
	echo "note: strace cannot run here; the one-write check of dwFrameInterval is skipped"
fi

# --- chosen formats, rates, UDC
fresh
run up --gadget cam --udc second.1 --format mjpg:1280x720 --fps "60 30" --maxpacket 1024 ||
	fail "custom up failed: $(cat "$tmp/out")"
fn=$tmp/cfg/usb_gadget/cam/functions/uvc.0
expect_file "$tmp/cfg/usb_gadget/cam/UDC" second.1
expect_file "$fn/streaming/mjpeg/mjpg/720p/dwFrameInterval" $'166666\n333333'
expect_file "$fn/streaming_maxpacket" 1024
[ -e "$fn/streaming/uncompressed" ] && fail "unrequested uncompressed formats were created"

# --- kernel lines: what each line's function lets the script declare
# 5.10: no function_name, a node that takes YUYV and MJPEG only, controls fixed
kernel=5.10
fresh
run up || fail "5.10: up failed: $(cat "$tmp/out")"
g=$tmp/cfg/usb_gadget/tavrix
fn=$g/functions/uvc.0
[ -e "$fn/function_name" ] && fail "5.10: function_name written into a function that has none"
grep -q "note: this kernel's function has no function_name" "$tmp/out" || fail "5.10: no note about function_name"
[ -e "$fn/streaming/uncompressed/nv12" ] && fail "5.10: NV12 offered to a node that refuses it"
grep -q "warning: nv12 left out: this kernel's gadget node takes YUYV and MJPEG only" "$tmp/out" ||
	fail "5.10: no warning about NV12: $(cat "$tmp/out")"
expect_link "$fn/streaming/header/h/yuyv" "$fn/streaming/uncompressed/yuyv"
expect_link "$fn/streaming/header/h/mjpg" "$fn/streaming/mjpeg/mjpg"
expect_file "$fn/control/processing/default/bmControls" $'1\n0'
expect_file "$fn/control/terminal/camera/default/bmControls" $'2\n0\n0'
for what in "processing unit's controls (brightness" "camera terminal's controls (auto-exposure mode" \
	"no extension units"; do
	grep -q "note: .*$what" "$tmp/out" || fail "5.10: no note '$what': $(cat "$tmp/out")"
done
run down || fail "5.10: down failed: $(cat "$tmp/out")"
[ -e "$g" ] && fail "5.10: down left the gadget behind"
fresh
run up --all-formats || fail "5.10: --all-formats failed: $(cat "$tmp/out")"
expect_link "$fn/streaming/header/h/nv12" "$fn/streaming/uncompressed/nv12"
# A function with function_name on a kernel release before 6.1 (a backport) keeps the old node.
kernel=6.1 release=5.15.0
fresh
run up || fail "6.1 tree on 5.15: up failed: $(cat "$tmp/out")"
[ -e "$fn/streaming/uncompressed/nv12" ] && fail "5.15: NV12 offered to a node that refuses it"
unset release

# 6.12: writable bmControls and extension units, all written before the link freezes them
kernel=6.12
fresh
run up || fail "6.12: up failed: $(cat "$tmp/out")"
expect_file "$fn/control/processing/default/bmControls" $'3\n0'
expect_file "$fn/control/terminal/camera/default/bmControls" $'2\n2\n0'
x=$fn/control/extensions/tavrix
expect_file "$x/bUnitID" 4
expect_file "$x/bNumControls" 1
expect_file "$x/bControlSize" 1
expect_file "$x/bmControls" 1
expect_file "$x/bNrInPins" 1
expect_file "$x/baSourceID" 2
[ "$(hex <"$x/guidExtensionCode" 2>/dev/null)" = 7461767269782d64656d6f0080000001 ] ||
	fail "6.12: the demo's extension unit GUID: $(hex <"$x/guidExtensionCode" 2>/dev/null)"
grep -q "extension unit tavrix is unit 4" "$tmp/out" || fail "6.12: unit id not reported: $(cat "$tmp/out")"
grep -q "note:" "$tmp/out" && fail "6.12: notes about a kernel that allows everything: $(cat "$tmp/out")"
run status
grep -q "extension unit tavrix: unit 4" "$tmp/out" || fail "6.12 status: $(cat "$tmp/out")"
run down || fail "6.12: down failed: $(cat "$tmp/out")"
[ -e "$g" ] && fail "6.12: down left the gadget behind"

fresh
run up --pu-controls 0x1f --ct-controls 0x20a \
	--xu "a:guid={01234567-89ab-cdef-0123-456789abcdef},controls=3,bm=0x010203,source=1/2" \
	--xu "b:guid=00000000-0000-0000-0000-000000000001,size=2" ||
	fail "6.12: chosen controls failed: $(cat "$tmp/out")"
expect_file "$fn/control/processing/default/bmControls" $'31\n0'
expect_file "$fn/control/terminal/camera/default/bmControls" $'10\n2\n0'
a=$fn/control/extensions/a b=$fn/control/extensions/b
expect_file "$a/bUnitID" 4
expect_file "$b/bUnitID" 5
[ "$(hex <"$a/guidExtensionCode" 2>/dev/null)" = 67452301ab89efcd0123456789abcdef ] ||
	fail "GUID fields are little-endian in the descriptor: $(hex <"$a/guidExtensionCode" 2>/dev/null)"
expect_file "$a/bControlSize" 3
expect_file "$a/bmControls" $'3\n2\n1'
expect_file "$a/bNumControls" 3
expect_file "$a/bNrInPins" 2
expect_file "$a/baSourceID" $'1\n2'
grep -q "warning: extension unit a has 2 input pins" "$tmp/out" || fail "no warning about 2 pins"
expect_file "$b/bControlSize" 2
expect_file "$b/bmControls" $'0\n0'
[ -e "$fn/control/extensions/tavrix" ] && fail "--xu replaces the demo's unit"
run down || fail "down of units failed: $(cat "$tmp/out")"
[ -e "$g" ] && fail "down left extension units behind"
fresh
run up --no-xu || fail "--no-xu failed: $(cat "$tmp/out")"
[ -z "$(ls "$fn/control/extensions")" ] || fail "--no-xu made a unit"

# --- composite gadgets: the other functions' interfaces come first, in link order
for case in "--with acm|acm.usb0 uvc.0" "--before gser.0|gser.0 uvc.0" \
	"--before gser.0 --after acm.usb1|gser.0 uvc.0 acm.usb1"; do
	args=${case%%|*} order=${case#*|}
	fresh
	# shellcheck disable=SC2086
	run up $args || { fail "up $args failed: $(cat "$tmp/out")"; continue; }
	[ "$(tr '\n' ' ' <"$tmp/links")" = "$order " ] ||
		fail "up $args linked $(tr '\n' ' ' <"$tmp/links"), expected $order"
	for f in $order; do
		expect_link "$g/configs/c.1/$f" "$g/functions/$f"
	done
	run down || fail "down after $args failed: $(cat "$tmp/out")"
	[ -e "$g" ] && fail "down after $args left the gadget behind"
done

# --- speeds: the modes offered follow what the bus carries
kernel=6.1
fresh
run up --speed super || fail "super speed up failed: $(cat "$tmp/out")"
u=$fn/streaming/uncompressed
expect_file "$g/max_speed" super-speed
expect_file "$fn/streaming_maxpacket" 3072
expect_file "$fn/streaming_maxburst" 2
expect_file "$u/yuyv/720p/dwFrameInterval" $'333333\n666666\n2000000'
expect_file "$u/nv12/720p/dwFrameInterval" $'333333\n666666\n2000000'
grep -q warning "$tmp/out" && fail "super speed leaves modes out: $(cat "$tmp/out")"
grep -q "streaming_maxburst 2 (9216 bytes per microframe)" "$tmp/out" ||
	fail "super speed: no note of the endpoint: $(cat "$tmp/out")"
fresh
run up --speed super --maxburst 0 || fail "super speed, burst 0: $(cat "$tmp/out")"
expect_file "$u/yuyv/720p/dwFrameInterval" 2000000
fresh
run up --speed super --maxpacket 1000 --maxburst 1 --format yuyv:640x480 ||
	fail "super speed, 1000 bytes: $(cat "$tmp/out")"
expect_file "$fn/streaming_maxpacket" 1024
fresh
run up --speed full --format yuyv:160x120 || fail "full speed up failed: $(cat "$tmp/out")"
expect_file "$g/max_speed" full-speed
expect_file "$fn/streaming_maxpacket" 1023
expect_file "$u/yuyv/120p/dwFrameInterval" $'666666\n2000000'
grep -q "yuyv 160x120 at 30 fps left out: its frames need more than 1023 bytes per frame" "$tmp/out" ||
	fail "full speed warning: $(cat "$tmp/out")"
fresh
run up --speed high
expect_file "$g/max_speed" high-speed
[ -e "$fn/streaming_maxburst" ] && [ "$(cat "$fn/streaming_maxburst/value")" != 0 ] &&
	fail "high speed wrote a burst"

# --- identity
fresh
run up --vid 0x1234 --pid 0xabcd --manufacturer "Acme Corp" --product "Cam 1" --serial SN-9 \
	--function-name "Front Camera" || fail "identity up failed: $(cat "$tmp/out")"
expect_file "$g/idVendor" 0x1234
expect_file "$g/idProduct" 0xabcd
expect_file "$g/strings/0x409/manufacturer" "Acme Corp"
expect_file "$g/strings/0x409/product" "Cam 1"
expect_file "$g/strings/0x409/serialnumber" SN-9
[ "$(hex <"$fn/function_name")" = "$(printf 'Front Camera' | hex)" ] ||
	fail "function_name: $(hex <"$fn/function_name")"
expect_file "$g/bDeviceClass" 0xef

# --- --help names every option the parser takes
help=$(bash "$script" --help)
for opt in $(grep -oE '^[[:space:]]+(-h \| )?--[a-z-]+\)' "$script" | grep -oE -- '--[a-z-]+'); do
	grep -q -- "$opt" <<<"$help" || fail "--help does not list $opt"
done

# --- down removes a gadget bound or not, and never unbinds an unbound one: configfs
# reports 4096 bytes for every attribute, an unbound gadget's UDC reads as an empty line
# and writing one to it fails (ENODEV).
if command -v strace >/dev/null 2>&1 && strace -o /dev/null true 2>/dev/null; then
	for bound in 0 1; do
		fresh
		if [ $bound -eq 1 ]; then run up; else run up --no-bind; fi
		env_run strace -f -y -e trace=write -o "$tmp/trace" bash "$script" down >"$tmp/out" 2>&1 ||
			fail "down (bound $bound) failed: $(cat "$tmp/out")"
		[ -e "$g" ] && fail "down (bound $bound) left the gadget behind"
		writes=$(grep -c '/UDC>' "$tmp/trace")
		[ "$writes" = $bound ] || fail "down (bound $bound) wrote the UDC $writes times"
	done
fi

# 7: H.264 as a frame-based format, its frames without a buffer size of their own
kernel=7
fresh
run up --format h264:640x480,1280x720 --format yuyv:640x480 --fps "30 15" ||
	fail "7: h264 failed: $(cat "$tmp/out")"
h=$fn/streaming/framebased/h264
expect_guid "$h/guidFormat" H264
expect_file "$h/480p/wWidth" 640
expect_file "$h/720p/wHeight" 720
[ -e "$h/720p/dwMaxVideoFrameBufferSize" ] && fail "7: a frame-based frame got a buffer size"
expect_file "$h/720p/dwFrameInterval" $'333333\n666666'
expect_link "$fn/streaming/header/h/h264" "$h"
run down || fail "7: down of an h264 gadget failed: $(cat "$tmp/out")"
[ -e "$g" ] && fail "7: down left the h264 gadget behind"
kernel=6.12
fresh
run up --format h264:640x480 && fail "6.12: h264 accepted by a function without frame-based formats"
grep -qF "h264 needs frame-based formats (streaming/framebased)" "$tmp/out" ||
	fail "6.12: h264 refused without its reason: $(cat "$tmp/out")"
[ -e "$g" ] && fail "6.12: the refused h264 gadget was left behind"
kernel=6.1

# --- refusals: each leaves a clear message and no gadget behind
check_refusal() { # message-fragment setup args...
	local msg=$1 setup=$2
	shift 2
	fresh "$setup"
	[ "$setup" = "noconfigfs" ] && rm -rf "$tmp/cfg/usb_gadget"
	if run "$@"; then
		fail "'$*' succeeded"
	elif ! grep -qF -- "$msg" "$tmp/out"; then
		fail "'$*': expected '$msg', got: $(cat "$tmp/out")"
	fi
	[ -e "$tmp/cfg/usb_gadget/tavrix" ] && fail "'$*' left a gadget behind"
}
check_refusal "no usb_gadget" noconfigfs up
check_refusal "no USB device controller in" noudc up
check_refusal "no USB device controller 'nope'" - up --udc nope
check_refusal "unknown format 'h265'" - up --format h265:640x480
check_refusal "is not WxH" - up --format yuyv:640
check_refusal "is not 1..60" - up --fps "30 0"
check_refusal "no size of yuyv fits the endpoint" - up --format yuyv:1280x720 --fps "30 15"
check_refusal "no size of nv12 fits" - up --format nv12:640x480 --maxpacket 2
check_refusal "no gadget tavrix" - down
check_refusal "unknown action" - sideways
G=01234567-89ab-cdef-0123-456789abcdef
check_refusal "--speed must be full, high or super" - up --speed warp
check_refusal "--maxburst is for super speed" - up --maxburst 2
check_refusal "--maxburst must be 0..15" - up --speed super --maxburst 16
check_refusal "1..1023 at full speed" - up --speed full --maxpacket 1024
check_refusal "--vid '0x10000' is not a 16-bit number" - up --vid 0x10000
check_refusal "longer than 31 bytes" - up --function-name "$(printf 'x%.0s' {1..32})"
check_refusal "up to 16 bits" - up --pu-controls 0x10000
check_refusal "is not TYPE.INSTANCE" - up --before acm
check_refusal "the UVC function is this script's own" - up --after uvc.1
check_refusal "function acm.usb0 given twice" - up --with acm --before acm.usb0
check_refusal "--with knows acm only" - up --with ecm
check_refusal "needs guid=" - up --xu a
check_refusal "guid 'xyz' is not" - up --xu a:guid=xyz
check_refusal "pins=2 but 1 source" - up --xu "a:guid=$G,pins=2"
check_refusal "bm=0x100 does not fit size=1" - up --xu "a:guid=$G,bm=0x100,size=1"
check_refusal "unknown key 'colour'" - up --xu "a:guid=$G,colour=red"
check_refusal "extension unit a given twice" - up --xu "a:guid=$G" --xu "a:guid=$G"
check_refusal "--no-xu and --xu together" - up --no-xu --xu "a:guid=$G"
# What the kernel cannot declare is refused once configfs shows it (the partial gadget goes).
kernel=6.1
check_refusal "processing/default/bmControls is read-only (writable from Linux 6.12)" - up --pu-controls 3
check_refusal "terminal/camera/default/bmControls is read-only" - up --ct-controls 0x202
kernel=5.10
check_refusal "this kernel has no extension units in configfs" - up --xu "a:guid=$G"
kernel=6.1

fresh noudc
run up --no-bind || fail "--no-bind needs no UDC: $(cat "$tmp/out")"
[ "$(cat "$tmp/cfg/usb_gadget/tavrix/UDC")" = "" ] || fail "--no-bind bound the gadget"

if [ $failures -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "gadget-setup checks passed"
