#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where a frame's CPU goes in the library's own code, by function: runs the benchmark's cost
# runs (tavrix_bench --only=cost: pass-through or conversion or both at 30 and 60 fps,
# bound 1, on the virtual platform) under callgrind, collecting only inside the two per-frame entry
# points (a timer thread's tick, app_source_video_process, and the worker's return of a
# sent buffer, uvc_stream_uvc_process), and prints a table of instructions per frame by
# function: inclusive and self, the library's functions and, as one row each, the virtual
# platform's calls and the C library (its user-space part: what a system call or a wake-up
# costs in the kernel is not an instruction callgrind sees). Instruction counts do not depend on the machine's
# load; the wall-clock CPU per frame by thread is in the benchmark's own cost lines.
#   scripts/frame-profile.sh [pass-through|conversion|both] [SECONDS per run, default 2]
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-pass-through}
seconds=${2:-2}
cost=()
[ "$mode" = both ] || cost=(--cost="$mode")
bash scripts/install-deps.sh >/dev/null
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_TESTS=OFF \
	-DTAVRIX_BUILD_BENCHMARKS=ON >"$dir.configure.log" 2>&1 || {
	cat "$dir.configure.log"
	exit 1
}
cmake --build "$dir" --target tavrix_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
	--toggle-collect='*app_source_video_process*' --toggle-collect='*uvc_stream_uvc_process*' \
	"$dir/benchmarks/tavrix_bench" --only=cost "${cost[@]}" --short="$seconds" >"$out/bench.txt" 2>"$out/vg.txt" || {
	cat "$out/bench.txt" "$out/vg.txt"
	exit 1
}
# Ticks that delivered a frame are the frames: the calls of the stream's handler.
callgrind_annotate --inclusive=yes --threshold=100 "$out/cg" >"$out/incl.txt"
callgrind_annotate --threshold=100 "$out/cg" >"$out/self.txt"
# callgrind names a function once ("fn=(7) name" or "cfn=(7) name") and by its id after.
frames=$(awk '
	function resolve(rest) {
		if (match(rest, /^\([0-9]+\)/)) {
			id = substr(rest, 1, RLENGTH); tail = substr(rest, RLENGTH + 2)
			if (tail != "") names[id] = tail
			return names[id]
		}
		return rest
	}
	/^fn=/ { resolve(substr($0, 4)) }
	/^cfn=/ { callee = resolve(substr($0, 5)) }
	/^calls=/ { if (callee ~ /uvc_stream_source_process/) { split(substr($0, 7), c, " "); n += c[1] } }
	END { print n + 0 }' "$out/cg")
[ "$frames" -gt 0 ] || {
	echo "no frame was delivered under callgrind" >&2
	exit 1
}
echo "Instructions per frame by function ($frames frames, $mode at 30 and 60 fps, $seconds s each)"
printf '  %12s %12s  %s\n' inclusive self function
# Library functions: the rows of the inclusive table whose name is the library's own.
lib='tavrix::|uvc_|v4l2_|video_source|app_source|app_buffer|events_|timer_thread|list_|<anon>::(app_|timer_)'
awk -v frames="$frames" -v lib="$lib" -v self_file="$out/self.txt" '
	function count(s) { gsub(/,/, "", s); return s + 0 }
	function name(line) { sub(/^ *[0-9,]+ \([ 0-9.]+%\) +/, "", line); sub(/^[^:]*:/, "", line);
			     sub(/ \[[^]]*\]$/, "", line); gsub(/\(anonymous namespace\)/, "<anon>", line);
			     sub(/\(.*$/, "", line); return line }
	BEGIN { while ((getline l < self_file) > 0) if (l ~ /^ *[0-9,]+ \(/) {
			split(l, f, " "); if (l ~ /libc\.so/) libc += count(f[1]); s = name(l); self[s] += count(f[1]) } }
	/^ *[0-9,]+ \(/ {
		n = name($0); split($0, f, " "); v = count(f[1])
		if (n ~ "^(" lib ")" || n ~ "::(" lib ")") { if (!(n in seen)) { seen[n] = 1; order[++k] = n; incl[n] = v } }
		else if (n ~ /^vp::Platform::sys_/) plat += v
	}
	END {
		for (i = 1; i <= k; i++) printf "  %12.0f %12.0f  %s\n", incl[order[i]] / frames, self[order[i]] / frames, order[i]
		printf "  %12.0f %12s  %s\n", plat / frames, "", "(the virtual platform: vp::Platform::sys_*, inclusive)"
		printf "  %12s %12.0f  %s\n", "", libc / frames, "(the C library: locks, condition variables, clocks, memcpy; all callers)"
	}' "$out/incl.txt"
