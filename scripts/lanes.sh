#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real-kernel lane: builds the static in-VM tests (tests/lanes/), assembles a small VM
# from Debian's kernel package and busybox, boots it under QEMU and runs the tests against
# the kernel's own drivers: vivid (V4L2 capture), vgem (DRM dumb buffers, PRIME), configfs
# with the USB gadget UVC function, and that function bound to dummy_hcd (patched for
# isochronous transfers, tests/lanes/kmod/dummy_hcd) with uvcvideo as its host, and the
# DMA-BUF heaps "system" and "system-uncached-dma32" (tests/lanes/kmod/dma_heap).
# Usage: scripts/lanes.sh        (TAVRIX_LANE_TIMEOUT: seconds for the VM, default 600;
#                                 TAVRIX_LANE_TESTS: the test folders to run, e.g.
#                                 "gadget smoke", default all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lane/vm.sh
. scripts/lane/kmod.sh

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

lane_kernel
echo "=== lane kernel $LANE_KVER"
lane_kmod dummy_hcd
dummy_hcd=$LANE_KMOD_PATH
# the DMA-BUF heaps Debian's kernel is built without (tests/lanes/kmod/dma_heap)
lane_kmod dma_heap
dma_heap=$LANE_KMOD_PATH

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
# v4l2-ctl is the drivers' own view that the enumeration test compares with
lane_copy_program "$payload/rootfs" "$(command -v v4l2-ctl)"
# the USB/IP lane: the usbip tool attaches the exported gadget, v4l2-compliance judges
# the node uvcvideo makes of it
lane_copy_program "$payload/rootfs" "$(command -v usbip)"
lane_copy_program "$payload/rootfs" "$(command -v v4l2-compliance)"
# the gadget lane sets its function up with the project's own script, a bash script
lane_copy_program "$payload/rootfs" "$(command -v bash)"
cp scripts/gadget-setup.sh "$payload/gadget-setup.sh"
# tavrix-demo, exported over USB/IP as the README shows it (its library beside it, stripped)
lane_copy_program "$payload/rootfs" "$build/demo/tavrix-demo"
strip "$payload/rootfs/usr/bin/tavrix-demo" "$payload/rootfs/usr/lib/libtavrix.so.1"

# vivid: instance 0 a single-planar capture node, 1 a multi-planar one, 2 a video output
# node (the gadget's kind of node); crop and compose on for the capture nodes (they act on
# the TV, S-Video and HDMI inputs, not on the webcam input).
modules=(
	"vivid:n_devs=3 node_types=0x1,0x1,0x100 multiplanar=1,2,1 ccs_cap_mode=3,3,-1"
	vgem
	# two UDCs: dummy_udc.0 for the configfs cases, dummy_udc.1 for the UVC function
	configfs libcomposite usb_f_uvc usb_f_ss_lb "$dummy_hcd:num=2"
	vhci-hcd uvcvideo
	"$dma_heap"
)
lane_initramfs "$build/lane-initrd.gz" "$payload" "${modules[@]}"

echo "=== lane VM"
log="$build/lane-console.log"
start=$(date +%s)
status=0
lane_boot "$build/lane-initrd.gz" "$log" "${TAVRIX_LANE_TIMEOUT:-600}" || status=$?
tr -d '\r' <"$log" | sed -n '/^TAVRIX-LANE-BOOTED/,$p'
echo "=== lane VM took $(($(date +%s) - start)) s"
if [ $status -ne 0 ]; then
	failed=$(tr -d '\r' <"$log" | awk '/^TAVRIX-LANE-TEST-END/ && $3 != 0 {printf " %s", $2}')
	echo "=== lane FAILED${failed:+:$failed}" >&2
	exit 1
fi
echo "=== lane passed"
