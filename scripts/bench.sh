#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds an optimised tree and runs the benchmarks in one go: the conversion tables (both
# directions, cold and hot, against libyuv and copies of the output size), then the frame
# pump (latency by bound, the 60 s runs of the low-latency setting beside the scheduler's
# references, CPU and allocations per frame by thread role). Every figure is printed with its
# target; the run ends with the list of targets and whether each holds, and its duration
# (about six minutes, most of it the two 60 s runs and the pacing rounds). Extra arguments go
# to the benchmark binary: --rounds=N, --long=SECONDS, --short=SECONDS, --only=convert|pump.
# TAVRIX_BENCH_CPUS=10-13 runs it under taskset on those CPUs.
# scripts/bench.sh arm64 [arguments]: cross-built for arm64 and run under qemu-aarch64, by
# default the conversion tables only (--only=convert --rounds=5), with a NEON table of
# ratios; emulated, only ratios mean anything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
target=host
if [ "${1:-}" = arm64 ]; then
	target=arm64
	shift
fi
dir=build-bench
args=()
if [ "$target" = arm64 ]; then
	dir=build-bench-arm64
	# The demo is not built (the benchmark compiles its pattern in): its PNG and JPEG
	# libraries are not installed for arm64.
	args=(-DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchains/aarch64-linux-gnu.cmake" -DTAVRIX_BUILD_DEMO=OFF)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF \
	-DTAVRIX_BUILD_BENCHMARKS=ON "${args[@]}" >"$dir.configure.log" 2>&1 || {
	cat "$dir.configure.log"
	exit 1
}
cmake --build "$dir" --target tavrix_bench
if [ "$target" = arm64 ]; then
	[ $# -gt 0 ] || set -- --only=convert --rounds=5
	exec qemu-aarch64-static "$dir/benchmarks/tavrix_bench" "$@"
fi
if [ -n "${TAVRIX_BENCH_CPUS:-}" ]; then
	exec taskset -c "$TAVRIX_BENCH_CPUS" "$dir/benchmarks/tavrix_bench" "$@"
fi
exec "$dir/benchmarks/tavrix_bench" "$@"
