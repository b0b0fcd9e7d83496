#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/gadget-setup.sh against a plain directory tree standing in for configfs and the
# UDC class: the tree it builds, its removal, and its refusals.
set -uo pipefail
script=${1:?usage: gadget_setup_test.sh path/to/gadget-setup.sh}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

fresh() {
	rm -rf "$tmp/cfg" "$tmp/udc"
	mkdir -p "$tmp/cfg/usb_gadget" "$tmp/udc"
	[ "${1:-}" = "noudc" ] || mkdir -p "$tmp/udc/musb-hdrc.0" "$tmp/udc/second.1"
}

run() {
	CONFIGFS_ROOT=$tmp/cfg UDC_ROOT=$tmp/udc bash "$script" "$@" >"$tmp/out" 2>&1
}

expect_file() { # path expected-content
	[ -f "$1" ] || { fail "missing ${1#"$tmp"/}"; return; }
	[ "$(cat "$1")" = "$2" ] || fail "${1#"$tmp"/}: '$(cat "$1")', expected '$2'"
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
	CONFIGFS_ROOT=$tmp/cfg UDC_ROOT=$tmp/udc strace -f -y -e trace=write -o "$tmp/trace" \
		bash "$script" up >"$tmp/out" 2>&1 || fail "up under strace failed: $(cat "$tmp/out")"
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

# --- refusals: each leaves a clear message and no gadget behind
check_refusal() { # message-fragment setup args...
	local msg=$1 setup=$2
	shift 2
	fresh "$setup"
	[ "$setup" = "noconfigfs" ] && rm -rf "$tmp/cfg/usb_gadget"
	if run "$@"; then
		fail "'$*' succeeded"
	elif ! grep -q "$msg" "$tmp/out"; then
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

fresh noudc
run up --no-bind || fail "--no-bind needs no UDC: $(cat "$tmp/out")"
[ -s "$tmp/cfg/usb_gadget/tavrix/UDC" ] && fail "--no-bind bound the gadget"

if [ $failures -ne 0 ]; then
	echo "$failures check(s) failed"
	exit 1
fi
echo "gadget-setup checks passed"
