#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the tree names its licence in an SPDX-License-Identifier line among
# its first two lines (the second when the first is a #! line): MIT for the project's own
# files, GPL-2.0 for those derived from the Linux kernel (below tests/lanes/kmod/).
# Usage: check_spdx.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if [ -d .git ] || [ -f .git ]; then
	list() { git ls-files; }
else
	list() { find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'; }
fi
missing=0 checked=0
while IFS= read -r f; do
	case "$f" in
	*/corpus/* | *.md | LICENSE) continue ;;
	*.cpp | *.h | *.c | *.bp | *.sh | *.cmake | *.in | *.map | *.patch | *.py) ;;
	*CMakeLists.txt | */Kbuild | */sources | .ci/run) ;;
	*) continue ;;
	esac
	[ -f "$f" ] || continue
	checked=$((checked + 1))
	want=MIT
	case "$f" in tests/lanes/kmod/*) want=GPL-2.0 ;; esac
	if ! head -n 2 "$f" | grep -q "SPDX-License-Identifier: $want\b"; then
		echo "missing or wrong SPDX-License-Identifier (want $want): $f"
		missing=$((missing + 1))
	fi
done < <(list)
echo "$checked source files checked, $missing without their SPDX line"
[ "$checked" -gt 0 ] && [ "$missing" -eq 0 ]
