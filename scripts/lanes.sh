#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real-kernel lane: builds the static in-VM tests (tests/lanes/), assembles a small VM
# from Debian's kernel package and busybox, boots it under QEMU and runs the tests against
# the kernel's own drivers: vivid (V4L2 capture), vgem (DRM dumb buffers, PRIME), configfs
# with the USB gadget UVC function, and that function bound to dummy_hcd (patched for
# isochronous transfers, tests/lanes/kmod/dummy_hcd) with uvcvideo as its host, and the
# DMA-BUF heaps "system" and "system-uncached-dma32" (tests/lanes/kmod/dma_heap).
# It does so for each kernel line in turn (scripts/lane/lines.sh: Debian's 5.10, 6.1, 6.12
# and the newest packaged, 7.x), each with its own kernel, headers, source and modules, and
# ends with a table of every case on every line.
# Usage: scripts/lanes.sh        the default lines (TAVRIX_LANE_KERNELS, default every line)
#        scripts/lanes.sh all    every line: 5.10 6.1 6.12 7.x
# Settings: TAVRIX_LANE_KERNELS: the lines to boot, e.g. "6.1 7.x"; TAVRIX_LANE_TIMEOUT:
# seconds for each VM, default 600; TAVRIX_LANE_TESTS: the test folders to run, e.g.
# "gadget smoke", default all; TAVRIX_LANE_I686_LINES: the lines that also run the i686
# build of the gadget and node cases, default "6.1 6.12"; TAVRIX_LANE_FILTER: a gtest filter
# for every binary (e.g. "GadgetCase.Format*"), default all cases.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lane/vm.sh
. scripts/lane/lines.sh
. scripts/lane/chroot.sh
. scripts/lane/kmod.sh
. scripts/lane/summary.sh

# The lines a plain run boots: all of them.
default_lines=$(lane_lines_all)
lines=${TAVRIX_LANE_KERNELS:-$default_lines}
case "${1:-}" in
all) lines=$(lane_lines_all) ;;
"") ;;
*) lane_die "usage: scripts/lanes.sh [all]" ;;
esac
for line in $lines; do
	case " $(lane_lines_all) " in
	*" $line "*) ;;
	*) lane_die "unknown kernel line '$line' (lines: $(lane_lines_all))" ;;
	esac
done

lane_need cmake ninja qemu-system-x86_64 cpio gzip depmod modprobe v4l2-ctl strip usbip \
	v4l2-compliance

build="$root/build-lanes"
echo "=== lane build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_LANES=ON \
	-DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_SANITIZE= >"$build.configure.log" 2>&1 || {
	cat "$build.configure.log"
	exit 1
}
# only this tree's binaries go into the VM, not those of a folder removed since
rm -rf "$build/lanes"
cmake --build "$build" --target tavrix_lanes tavrix-demo -j "$(nproc)"

# 32-bit processes on the 64-bit kernel reach the gadget node through the kernel's compat
# ioctls: the gadget cases and the node table built for i686 (static, 64-bit time) run as
# lane_i686_gadget and lane_i686_uvc_node on the lines of TAVRIX_LANE_I686_LINES.
i686_lines=${TAVRIX_LANE_I686_LINES-6.1 6.12}
i686_build="$root/build-lanes-i686"
i686_tests=()
if [ -n "$i686_lines" ]; then
	echo "=== lane build (i686)"
	cmake -S "$root" -B "$i686_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-linux-gnu.cmake" -DTAVRIX_LANES=ON \
		-DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_DEMO=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF \
		-DTAVRIX_SANITIZE= >"$i686_build.configure.log" 2>&1 || {
		cat "$i686_build.configure.log"
		exit 1
	}
	rm -rf "$i686_build/lanes"
	for area in gadget uvc_node; do
		if [ -n "${TAVRIX_LANE_TESTS:-}" ] && [[ " $TAVRIX_LANE_TESTS " != *" $area "* ]]; then
			continue
		fi
		i686_tests+=("$area")
	done
	if [ ${#i686_tests[@]} -gt 0 ]; then
		cmake --build "$i686_build" --target "${i686_tests[@]/#/lane_}" -j "$(nproc)"
	fi
fi

payload="$build/lane-payload"
rm -rf "$payload"
mkdir -p "$payload/tests"
for t in "$build"/lanes/lane_*; do
	name=$(basename "$t")
	if [ -n "${TAVRIX_LANE_TESTS:-}" ] && [[ " $TAVRIX_LANE_TESTS " != *" ${name#lane_} "* ]]; then
		continue
	fi
	strip -o "$payload/tests/$name" "$t"
done
cp tests/lanes/run.sh "$payload/run.sh"
# only the cases of a gtest filter, to look at one fault
printf '%s' "${TAVRIX_LANE_FILTER:-}" >"$payload/gtest-filter"
# v4l2-ctl is the drivers' own view that the enumeration test compares with
lane_copy_program "$payload/rootfs" "$(command -v v4l2-ctl)"
# the USB/IP lane: the usbip tool attaches the exported gadget, v4l2-compliance judges
# the node uvcvideo makes of it
lane_copy_program "$payload/rootfs" "$(command -v usbip)"
lane_copy_program "$payload/rootfs" "$(command -v v4l2-compliance)"
# the gadget lane sets its function up with the project's own script, a bash script
lane_copy_program "$payload/rootfs" "$(command -v bash)"
# the gadget lane's frame cost case counts the library's system calls with strace
lane_copy_program "$payload/rootfs" "$(command -v strace)"
cp scripts/gadget-setup.sh "$payload/gadget-setup.sh"
# tavrix-demo, exported over USB/IP as the README shows it (its library beside it, stripped)
lane_copy_program "$payload/rootfs" "$build/demo/tavrix-demo"
strip "$payload/rootfs/usr/bin/tavrix-demo" "$payload/rootfs/usr/lib/libtavrix.so.1"

# One line's VM: its kernel and modules, the payload, the boot. Runs in a subshell of its
# own, so that a line whose kernel cannot be had or whose modules do not build ends only
# that line; OUT/result says how it ended.
run_line() {
	local line=$1 out=$2
	lane_line "$line"
	echo "not ready: the kernel could not be fetched" >"$out/result"
	lane_kernel
	echo "=== lane $line: kernel $LANE_KVER"
	echo "$LANE_KVER" >"$out/kver"
	echo "not built: dummy_hcd does not build for $LANE_KVER" >"$out/result"
	lane_kmod dummy_hcd
	local dummy_hcd=$LANE_KMOD_PATH
	# the DMA-BUF heaps Debian's 6.1 is built without (tests/lanes/kmod/dma_heap); from
	# 6.12 on they are built in, with the "system" heap only, and the module has no place
	local dma_heap=()
	rm -f "$payload/no-dma-heap-module"
	if grep -q '^CONFIG_DMABUF_HEAPS=y' "$(lane_kernel_config)"; then
		echo "the DMA-BUF heaps are built into $LANE_KVER, with its \"system\" heap only: no \"system-uncached-dma32\" heap from the lane's module, and no module to unload" \
			>"$payload/no-dma-heap-module"
	elif [ -n "$LANE_NO_HEAP_MODULE" ]; then
		echo "$LANE_NO_HEAP_MODULE" >"$payload/no-dma-heap-module"
	else
		echo "not built: dma_heap does not build for $LANE_KVER" >"$out/result"
		lane_kmod dma_heap
		dma_heap=("$LANE_KMOD_PATH")
	fi
	echo "not ready: the VM could not be assembled" >"$out/result"
	# A 32-bit process's ioctls on a V4L2 node pass the compat layer, which hands a private
	# ioctl such as UVCIOC_SEND_RESPONSE only to a node with compat_ioctl32
	# (v4l2-compat-ioctl32.c); without one the function's node answers it ENOTTY.
	rm -f "$payload/no-compat-uvc-response"
	if ! lane_kernel_source_file drivers/usb/gadget/function/uvc_v4l2.c | grep -q compat_ioctl32; then
		echo "a 32-bit process cannot answer the host's requests: usb_f_uvc's node has no compat_ioctl32 (uvc_v4l2.c), so $LANE_KVER's compat layer answers UVCIOC_SEND_RESPONSE with ENOTTY (v4l2-compat-ioctl32.c)" \
			>"$payload/no-compat-uvc-response"
	fi
	rm -f "$payload"/tests/lane_i686_*
	local area
	if [[ " $i686_lines " == *" $line "* ]]; then
		for area in "${i686_tests[@]}"; do
			strip -o "$payload/tests/lane_i686_$area" "$i686_build/lanes/lane_$area"
		done
	fi
	# the VM's script and the case binaries learn the line from /lane/line
	echo "$line" >"$payload/line"
	# vivid: instance 0 a single-planar capture node, 1 a multi-planar one, 2 a video output
	# node (the gadget's kind of node); crop and compose on for the capture nodes (they act
	# on the TV, S-Video and HDMI inputs, not on the webcam input).
	local modules=(
		"vivid:n_devs=3 node_types=0x1,0x1,0x100 multiplanar=1,2,1 ccs_cap_mode=3,3,-1"
		vgem
		# two UDCs: dummy_udc.0 for the configfs cases, dummy_udc.1 for the UVC function;
		# the functions that the composite cases link before it
		configfs libcomposite usb_f_uvc usb_f_ss_lb usb_f_acm usb_f_serial "$dummy_hcd:num=2"
		vhci-hcd uvcvideo
		"${dma_heap[@]}"
	)
	lane_initramfs "$out/initrd.gz" "$payload" "${modules[@]}"
	echo "=== lane $line: VM"
	local start=$SECONDS status=0
	lane_boot "$out/initrd.gz" "$out/console.log" "${TAVRIX_LANE_TIMEOUT:-600}" || status=$?
	tr -d '\r' <"$out/console.log" | sed -n '/^TAVRIX-LANE-BOOTED/,$p'
	echo "=== lane $line: VM took $((SECONDS - start)) s"
	if [ $status -ne 0 ]; then
		local failed
		failed=$(tr -d '\r' <"$out/console.log" |
			awk '/^TAVRIX-LANE-TEST-END/ && $3 != 0 {printf " %s", $2}')
		echo "FAILED${failed:+:$failed}" >"$out/result"
		return 1
	fi
	# a VM whose binaries ran no case has shown nothing
	if [ -z "$(lane_line_cases "$out/console.log" | awk -F'\t' '$3 == "pass"')" ]; then
		echo "FAILED: no case passed" >"$out/result"
		return 1
	fi
	echo "passed" >"$out/result"
}

overall=0
for line in $lines; do
	out="$build/lane-$line"
	rm -rf "$out"
	mkdir -p "$out"
	start=$SECONDS
	status=0
	(run_line "$line" "$out") || status=$?
	echo "$((SECONDS - start))" >"$out/seconds"
	echo "=== lane $line: $(cat "$out/result") in $((SECONDS - start)) s"
	[ "$(cat "$out/result")" = passed ] || overall=1
done
lane_summary "$build" $lines
if [ $overall -ne 0 ]; then
	echo "=== lane FAILED" >&2
	exit 1
fi
echo "=== lane passed"
