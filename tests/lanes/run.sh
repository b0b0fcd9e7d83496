# SPDX-License-Identifier: MIT
# Runs inside the lane's VM (busybox sh): every test binary in /lane/tests, one after the
# other; prints one result line per binary and returns non-zero when any of them failed.
failed=0
# The kernel line this VM boots (5.10, 6.1, 6.12, 7.x), for the cases that differ by line.
TAVRIX_LANE_LINE=$(cat /lane/line 2>/dev/null)
export TAVRIX_LANE_LINE
echo "TAVRIX-LANE-LINE ${TAVRIX_LANE_LINE:-unknown} $(uname -r)"
# The UVC function of the gadget lane: bound to the second dummy UDC at high speed, it
# stays invisible to the host (deactivated) until an application opens its node.
if bash /lane/gadget-setup.sh up --udc dummy_udc.1; then
	echo "TAVRIX-LANE-GADGET up"
else
	echo "TAVRIX-LANE-GADGET failed"
	failed=1
fi
for t in /lane/tests/*; do
	[ -x "$t" ] || continue
	name=$(basename "$t")
	echo "TAVRIX-LANE-TEST-BEGIN $name"
	# a hung binary must not use up the whole VM's time limit
	filter=$(cat /lane/gtest-filter 2>/dev/null)
	if [ -n "$filter" ]; then
		timeout -s KILL 300 "$t" --gtest_color=no --gtest_filter="$filter"
	else
		timeout -s KILL 300 "$t" --gtest_color=no
	fi
	rc=$?
	echo "TAVRIX-LANE-TEST-END $name $rc"
	[ $rc -eq 0 ] || failed=1
done
if [ $failed -ne 0 ]; then
	echo "--- kernel log (tail)"
	dmesg | tail -n 40
fi
exit $failed
