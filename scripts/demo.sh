#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: installs what it needs, builds the project and runs tavrix-demo on the virtual
# platform four times (the host asks for YUYV, NV12, MJPG and H.264), leaving PNG snapshots of
# what the host received, a summary and the library's log of each run in out/demo/.
# Usage: scripts/demo.sh [seconds per run, default 4]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-4}
out=$root/out/demo

bash scripts/install-deps.sh
echo "=== building"
mkdir -p "$root/out"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	>"$root/out/demo-configure.log" 2>&1 || {
	cat "$root/out/demo-configure.log"
	exit 1
}
cmake --build "$root/build" --target tavrix-demo -j "$(nproc)"

rm -rf "$out"
mkdir -p "$out"
status=0
# NV12 1280x720 goes at 15 fps: at 30 its frames need more than the high-speed endpoint
# carries, and the function does not offer it.
for run in yuyv:640x480:30 nv12:1280x720:15 mjpg:1280x720:30 h264:1280x720:30; do
	IFS=: read -r format size fps <<<"$run"
	echo
	echo "=== the host asks for $format $size at $fps fps"
	"$root/build/demo/tavrix-demo" --platform virtual --format "$format" --size "$size" \
		--fps "$fps" --seconds "$seconds" --out "$out" || status=1
done
cat "$out"/*-summary.txt >"$out/summary.txt"
echo
if [ $status -eq 0 ]; then
	echo "=== done: the host received frames in every format; snapshots and summaries in out/demo/"
else
	echo "=== FAILED: see the messages above and the logs in out/demo/"
fi
ls "$out"
exit $status
