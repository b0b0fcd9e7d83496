#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/lane/kmod.sh without a kernel: which patches a module folder gives each kernel
# line, and which compiler a kernel's headers get.
set -uo pipefail
kmod=${1:?usage: kmod_patches_test.sh path/to/scripts/lane}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# Each query runs in its own shell: lane_die exits.
query() { # function kernel-release args...
	local fn=$1 kver=$2
	shift 2
	(
		. "$kmod/vm.sh"
		. "$kmod/kmod.sh"
		LANE_KVER=$kver
		"$fn" "$@"
	) 2>&1
}

mod=$tmp/mod
mkdir -p "$mod/5.10" "$mod/6.1" "$mod/6.9" "$mod/notes"
touch "$mod/a.patch" "$mod/z.patch" "$mod/5.10/m.patch" "$mod/6.1/m.patch" \
	"$mod/6.9/b.patch" "$mod/notes/x.patch" "$mod/README.md"

# kernel release | patches, in the order they apply (a line folder's merged by name)
while IFS='|' read -r kver want; do
	got=$(query lane_kmod_patches "$kver" "$mod" | sed "s|$mod/||g" | tr '\n' ' ')
	[ "$got" = "$want" ] || fail "$kver: got '$got', expected '$want'"
done <<'CASES'
5.10.0-46-amd64|a.patch 5.10/m.patch z.patch 
5.15.0-1-amd64|a.patch 5.10/m.patch z.patch 
6.1.0-61-amd64|a.patch 6.1/m.patch z.patch 
6.8.0-1-amd64|a.patch 6.1/m.patch z.patch 
6.12.122+deb12-amd64|a.patch 6.9/b.patch z.patch 
7.3.11+bpo-amd64|a.patch 6.9/b.patch z.patch 
CASES

out=$(query lane_kmod_patches 4.19.0-27-amd64 "$mod") &&
	fail "4.19 was given patches: $out"
[[ "$out" == *"no patches for Linux 4.19 (lines: 5.10 6.1 6.9)"* ]] ||
	fail "4.19's refusal: '$out'"

# without line folders every kernel takes the folder's own patches
plain=$tmp/plain
mkdir -p "$plain"
touch "$plain/heaps.patch"
got=$(query lane_kmod_patches 4.19.0-27-amd64 "$plain" | sed "s|$plain/||g")
[ "$got" = "heaps.patch" ] || fail "a folder without lines: '$got'"

# The compiler: the headers' own where the machine has it, gcc-12 for an older one it
# lacks, a refusal for a newer one it lacks.
mkdir -p "$tmp/bin" "$tmp/headers"
for tool in sed head; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
printf '#!/bin/sh\n' >"$tmp/bin/gcc-12"
chmod +x "$tmp/bin/gcc-12"
while IFS='|' read -r line want; do
	printf 'include /x/Makefile\n%s\n' "$line" >"$tmp/headers/Makefile"
	got=$(PATH=$tmp/bin query lane_kmod_cc 6.1.0-61-amd64 "$tmp/headers")
	[[ "$got" == *"$want"* ]] || fail "'$line': got '$got', expected '$want'"
done <<'CASES'
CC = $(if $(DEBIAN_KERNEL_USE_CCACHE),$(CCACHE)) $(CROSS_COMPILE)gcc-12|gcc-12
CC = $(if $(DEBIAN_KERNEL_USE_CCACHE),$(CCACHE)) $(CROSS_COMPILE)gcc-10|gcc-12
CC = $(if $(DEBIAN_KERNEL_USE_CCACHE),$(CCACHE)) $(CROSS_COMPILE)gcc-14|built with gcc-14, which this machine lacks
CASES
printf '#!/bin/sh\n' >"$tmp/bin/gcc-14"
chmod +x "$tmp/bin/gcc-14"
got=$(PATH=$tmp/bin query lane_kmod_cc 7.3.11+bpo-amd64 "$tmp/headers")
[ "$got" = "gcc-14" ] || fail "gcc-14 present: got '$got'"

if [ $failures -ne 0 ]; then
	echo "$failures failure(s)"
	exit 1
fi
echo "kmod patch and compiler choice: all cases passed"
