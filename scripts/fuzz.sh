#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each of them:
# first a replay of its seed and regression corpus (tests/fuzz/corpus/<name>/), then
# `seconds` of fuzzing (default 20) from that corpus with a scratch corpus in the build dir.
# Prints executions, executions a second and coverage per target; fails on any crash, leak
# or broken invariant (the input is kept as <build dir>/<name>-crash-*: copy it into the
# target's corpus with the fix).
#
# Usage: scripts/fuzz.sh [seconds] [target ...]     (targets: the fuzz_<name>.cpp of tests/fuzz)
# Environment: FUZZ_JOBS (default 2) targets run at a time; FUZZ_BUILD_DIR (default
# build-fuzz) the build and scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
shift || true
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}
corpus="$root/tests/fuzz/corpus"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	for f in tests/fuzz/fuzz_*.cpp; do
		n=$(basename "$f" .cpp)
		targets+=("${n#fuzz_}")
	done
fi

echo "=== fuzz build"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DTAVRIX_SANITIZE=address,undefined -DTAVRIX_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF \
	-DTAVRIX_BUILD_BENCHMARKS=OFF -DTAVRIX_BUILD_DEMO=OFF >"$dir.configure.log" 2>&1 || {
	cat "$dir.configure.log"
	exit 1
}
cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target \
	$(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
	local name=$1 bin="$dir/fuzz_$1" seeds="$corpus/$1" work="$dir/corpus-$1"
	local log="$dir/fuzz-$1.log"
	mkdir -p "$work"
	# Replay: every input kept in the tree must pass as it is.
	if ! "$bin" -runs=0 -timeout=10 "$seeds" >"$log.replay" 2>&1; then
		echo "--- $name: corpus replay failed" >&2
		tail -n 60 "$log.replay" >&2
		return 1
	fi
	if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1536 \
		-print_final_stats=1 -artifact_prefix="$dir/$name-" "$work" "$seeds" \
		>"$log" 2>&1; then
		echo "--- $name: fuzzing failed" >&2
		tail -n 80 "$log" >&2
		return 1
	fi
	local runs elapsed cov ft units
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
	elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
	cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
	ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
	units=$(find "$work" -type f | wc -l)
	[ -n "$elapsed" ] && [ "$elapsed" -gt 0 ] || elapsed=$seconds
	printf '%-15s %10s execs %8s exec/s  cov %6s  ft %6s  corpus %5s (seeds %s)\n' \
		"$name" "$runs" "$((runs / elapsed))" "$cov" "$ft" "$units" \
		"$(find "$seeds" -type f | wc -l)"
}

echo "=== fuzzing ${seconds}s per target"
jobs=${FUZZ_JOBS:-2}
pids=()
names=()
status=0
for t in "${targets[@]}"; do
	run_target "$t" >"$dir/fuzz-$t.summary" &
	pids+=($!)
	names+=("$t")
	if [ ${#pids[@]} -ge "$jobs" ]; then
		wait "${pids[0]}" || status=1
		cat "$dir/fuzz-${names[0]}.summary"
		pids=("${pids[@]:1}")
		names=("${names[@]:1}")
	fi
done
for i in "${!pids[@]}"; do
	wait "${pids[$i]}" || status=1
	cat "$dir/fuzz-${names[$i]}.summary"
done
[ $status -eq 0 ] && echo "=== fuzz targets passed"
exit $status
