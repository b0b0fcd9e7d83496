#!/usr/bin/env bash
# Builds an optimised tree and runs the benchmarks; extra arguments go to the benchmark
# binary (for example --benchmark_filter=1920x1080).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF \
	-DTAVRIX_BUILD_BENCHMARKS=ON >"$dir.configure.log" 2>&1 || {
	cat "$dir.configure.log"
	exit 1
}
cmake --build "$dir" --target tavrix_bench
exec "$dir/benchmarks/tavrix_bench" "$@"
