#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs the tests three times:
# a plain build, AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer.
# Then the fuzz targets for a short while each (scripts/fuzz.sh), and the real-kernel lanes.
# Usage: scripts/test.sh [plain|asan|tsan|fuzz|lanes ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain asan tsan fuzz lanes)

run_variant() {
	local name=$1 sanitize=$2 filter=$3
	local dir="$root/build-test-$name"
	echo "=== $name build"
	cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTAVRIX_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 || {
		cat "$dir.configure.log"
		return 1
	}
	cmake --build "$dir" -j "$jobs"
	echo "=== $name tests"
	(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $filter)
}

for v in "${variants[@]}"; do
	case "$v" in
	plain) run_variant plain "" "" ;;
	asan)
		ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			run_variant asan "address,undefined" "-LE nosan"
		;;
	tsan)
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
			run_variant tsan "thread" "-LE nosan"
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
