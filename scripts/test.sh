#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite: installs what it needs, then builds and runs the tests: a plain
# build, AddressSanitizer + UndefinedBehaviorSanitizer (built with clang), ThreadSanitizer,
# 32-bit x86 (run natively), arm64 (run under qemu-aarch64), the library against musl, the
# Debian packages (scripts/package-test.sh); then the fuzz targets for a short while each (scripts/fuzz.sh), and the real-kernel lanes.
# Usage: scripts/test.sh [plain|asan|tsan|i686|arm64|armhf|musl|deb|fuzz|lanes ...]
# (default: all of them but armhf, which is i686's 32-bit check under qemu-arm)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain asan tsan i686 arm64 musl deb fuzz lanes)

# run_variant NAME SANITIZE CTEST-FILTER [CMAKE-ARGS...]; a filter of "-" builds only.
run_variant() {
	local name=$1 sanitize=$2 filter=$3
	shift 3
	local dir="$root/build-test-$name"
	local start=$SECONDS
	echo "=== $name build"
	cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTAVRIX_SANITIZE="$sanitize" "$@" >"$dir.configure.log" 2>&1 || {
		cat "$dir.configure.log"
		return 1
	}
	cmake --build "$dir" -j "$jobs"
	if [ "$filter" != "-" ]; then
		echo "=== $name tests"
		(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $filter)
	fi
	echo "=== $name passed in $((SECONDS - start)) s"
}

# Another target's build: its toolchain, the tests without the demo and the benchmarks, no
# debug information (only the test run needs the build).
run_target() {
	local name=$1 toolchain=$2 filter=$3
	shift 3
	run_variant "$name" "" "$filter" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$toolchain.cmake" \
		-DTAVRIX_BUILD_DEMO=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF \
		-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "$@"
}

for v in "${variants[@]}"; do
	case "$v" in
	plain) run_variant plain "" "" ;;
	asan)
		# clang builds this variant, so clang's warnings stop the build too.
		ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			run_variant asan "address,undefined" "-LE nosan" \
			-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
		;;
	tsan)
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
			run_variant tsan "thread" "-LE nosan"
		;;
	i686)
		# 32-bit x86 binaries run on the x86-64 kernel as they are. The fault sweep and the
		# storms run in the native variants only (the test command's time).
		run_target i686 i686-linux-gnu "-LE faults|storms"
		;;
	arm64)
		# qemu-aarch64 runs the tests (the toolchain file names it, so binfmt_misc is not
		# needed). The package test is left to the native builds, and so are the fault
		# sweep and the storms, whose thousands of timed sessions are no emulator's pace.
		# The DMA heap is built under another name here, as Android kernels name it.
		run_target arm64 aarch64-linux-gnu "-LE package|faults|storms" \
			-DTAVRIX_DMA_HEAP=/dev/dma_heap/system
		;;
	armhf)
		run_target armhf arm-linux-gnueabihf "-LE package|faults|storms"
		;;
	musl)
		# The library alone against musl's C library: what bionic also lacks of glibc does
		# not compile or link.
		run_variant musl "" "-" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-linux-musl.cmake" \
			-DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_BUILD_DEMO=OFF \
			-DTAVRIX_BUILD_GST=OFF -DTAVRIX_BUILD_VPLATFORM=OFF -DTAVRIX_KERNEL_DRM_HEADERS=ON
		;;
	deb)
		# The Debian packages: built, checked by lintian, unpacked into a scratch root, and
		# the API guide's virtual-platform example built and run against that root.
		start=$SECONDS
		bash scripts/package-test.sh "$root/build-test-deb"
		echo "=== deb passed in $((SECONDS - start)) s"
		;;
	fuzz)
		# The corpus replays, then 15 s of fuzzing per target.
		bash scripts/fuzz.sh 15
		;;
	lanes)
		if [ -x scripts/lanes.sh ]; then
			bash scripts/lanes.sh
		fi
		;;
	*)
		echo "unknown variant: $v" >&2
		exit 2
		;;
	esac
done
echo "=== all test variants passed"
