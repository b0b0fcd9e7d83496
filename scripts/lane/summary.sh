#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lane's closing table: every case of every test binary (gtest's own result lines in the
# VM's console) on every kernel line that ran, as pass, FAIL or "not on this kernel" (a case
# that skips with "not on this kernel: <reason>"; the reasons follow the table).
# Source this file, then:
#   lane_summary BUILD LINE...   reads BUILD/lane-LINE/{console.log,result,kver,seconds}

# One line's cases from its console: "binary<TAB>case<TAB>result<TAB>reason".
lane_line_cases() {
	tr -d '\r' <"$1" | awk -v OFS='\t' '
		/^TAVRIX-LANE-TEST-BEGIN / { bin = $2; reason = ""; seen = 0; next }
		/^TAVRIX-LANE-TEST-END / {
			# a binary that died (a crash, the timeout) before it said anything
			if ($3 != 0 && !failed[bin]) print bin, "(the binary)", "FAIL", "exit status " $3
			bin = ""; next
		}
		bin == "" { next }
		# a parameterised case: "Table/NodeCases.OnTheKernel/Name, where GetParam() = 5"
		{ name = $4; sub(/,$/, "", name) }
		/^not on this kernel: / { reason = $0; next }
		/^\[ RUN      \] / { reason = ""; next }
		/^\[       OK \] .* \([0-9]+ ms\)$/ { print bin, name, "pass", ""; next }
		/^\[  FAILED  \] .* \([0-9]+ ms\)$/ { print bin, name, "FAIL", ""; failed[bin] = 1; next }
		/^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
			if (reason != "") print bin, name, "not on this kernel", substr(reason, 21)
			else print bin, name, "skipped", ""
			next
		}
	'
}

lane_summary() {
	local build=$1
	shift
	local line cases="" all
	all=$(mktemp)
	for line in "$@"; do
		[ -f "$build/lane-$line/console.log" ] || continue
		lane_line_cases "$build/lane-$line/console.log" |
			awk -v line="$line" -v OFS='\t' '{print line, $0}' >>"$all"
	done
	echo "=== lane summary: kernel line x case"
	printf '%-6s %-24s %7s  %s\n' line kernel seconds result
	for line in "$@"; do
		printf '%-6s %-24s %7s  %s\n' "$line" "$(cat "$build/lane-$line/kver" 2>/dev/null || echo -)" \
			"$(cat "$build/lane-$line/seconds" 2>/dev/null || echo -)" \
			"$(cat "$build/lane-$line/result" 2>/dev/null || echo "not run")"
	done
	echo
	# rows: cases in the order of their first appearance; columns: the lines given
	awk -F'\t' -v lines="$*" '
		BEGIN { n = split(lines, L, " ") }
		{
			key = $2 " " $3
			if (!(key in row)) { row[key] = ++rows; names[rows] = key }
			cell[key, $1] = $4
			if ($5 != "") {
				# each reason once per line, with the cases it covers
				note = $1 ": " $4 ": " $5
				if (!(note in covered)) order[++nnotes] = note
				covered[note] = covered[note] "\n      " key
			}
		}
		END {
			width = 20
			for (r = 1; r <= rows; r++) if (length(names[r]) > width) width = length(names[r])
			printf "%-" width "s", "case"
			for (i = 1; i <= n; i++) printf " | %-18s", L[i]
			printf "\n"
			for (r = 1; r <= rows; r++) {
				printf "%-" width "s", names[r]
				for (i = 1; i <= n; i++) {
					c = cell[names[r], L[i]]
					printf " | %-18s", c == "" ? "-" : c
				}
				printf "\n"
			}
			for (k = 1; k <= nnotes; k++) print "  " order[k] covered[order[k]]
		}' "$all"
	rm -f "$all"
}
