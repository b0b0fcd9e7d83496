# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A plain directory tree that answers like configfs of one kernel line, for
# gadget_setup_test.sh. fake_configfs_tools DIR writes `mkdir` and `ln` into DIR/bin; with
# DIR/bin first in PATH and FAKE_KERNEL=5.10|6.1|6.12|7 they do what the kernel's configfs
# does beside the plain operation:
# - mkdir of a gadget gives it the UDC attribute, reading as an empty line when unbound;
# - mkdir of functions/uvc.N gives the attributes of that line's function: the units'
#   bmControls (read-only before 6.12: no write bit), function_name from 6.1,
#   control/extensions/ and enable_interrupt_ep from 6.12, streaming/framebased/ from 7;
# - mkdir below control/extensions/ numbers the unit as the kernel does: 4, 5, ...;
# - mkdir of a streaming header gives it its attributes, which configfs never lets rm
#   remove (they go with the header's rmdir): here directories, which rm -f refuses;
# - ln of a function into a configuration logs the link in DIR/links; for the UVC function
#   it freezes the attributes the kernel refuses to change while the function is linked
#   (EBUSY): streaming_* on every line, the units' bmControls from 6.12. A frozen
#   attribute is a directory (which refuses even root's writes) holding its value in
#   `value`.
fake_configfs_tools() {
	local dir=$1 real_mkdir real_ln
	real_mkdir=$(command -v mkdir)
	real_ln=$(command -v ln)
	"$real_mkdir" -p "$dir/bin"
	cat >"$dir/bin/mkdir" <<MKDIR
#!/usr/bin/env bash
new=()
for a in "\$@"; do
	case "\$a" in -*) ;; *) [ -e "\$a" ] || new+=("\${a%/}") ;; esac
done
"$real_mkdir" "\$@" || exit
for d in "\${new[@]}"; do
	case "\$d" in
	*/usb_gadget/*/*) ;;
	*/usb_gadget/*) printf '\n' >"\$d/UDC" ;;
	esac
	case "\$d" in
	*/functions/uvc.*/*/extensions/*)
		n=\$(find "\${d%/*}" -mindepth 1 -maxdepth 1 -type d | wc -l)
		echo \$((3 + n)) >"\$d/bUnitID" ;;
	*/functions/uvc.*/streaming/header/*)
		for a in bmInfo bTerminalLink bStillCaptureMethod; do "$real_mkdir" "\$d/\$a"; done ;;
	*/functions/uvc.*/*) ;;
	*/functions/uvc.*)
		"$real_mkdir" -p "\$d/control/processing/default" "\$d/control/terminal/camera/default"
		printf '1\n0\n' >"\$d/control/processing/default/bmControls"
		printf '2\n0\n0\n' >"\$d/control/terminal/camera/default/bmControls"
		for a in streaming_maxpacket streaming_maxburst streaming_interval; do
			echo 0 >"\$d/\$a"
		done
		case "\${FAKE_KERNEL:?}" in
		5.10 | 6.1)
			chmod a-w "\$d/control/processing/default/bmControls" \
				"\$d/control/terminal/camera/default/bmControls" ;;
		*)
			"$real_mkdir" "\$d/control/extensions"
			echo 0 >"\$d/control/enable_interrupt_ep" ;;
		esac
		[ "\$FAKE_KERNEL" != 7 ] || "$real_mkdir" -p "\$d/streaming/framebased"
		[ "\$FAKE_KERNEL" = 5.10 ] || : >"\$d/function_name"
		;;
	esac
done
MKDIR
	cat >"$dir/bin/ln" <<LN
#!/usr/bin/env bash
"$real_ln" "\$@" || exit
target=\${@: -2:1} link=\${@: -1}
case "\$link" in
*/configs/*/*) echo "\${link##*/}" >>"$dir/links" ;;
*) exit 0 ;;
esac
case "\$target" in */functions/uvc.*) ;; *) exit 0 ;; esac
frozen="streaming_maxpacket streaming_maxburst streaming_interval"
case "\$FAKE_KERNEL" in 5.10 | 6.1) ;; *)
	frozen+=" control/processing/default/bmControls control/terminal/camera/default/bmControls" ;;
esac
for a in \$frozen; do
	f=\$target/\$a
	[ -f "\$f" ] || continue
	mv "\$f" "\$f.v" && "$real_mkdir" "\$f" && mv "\$f.v" "\$f/value"
done
LN
	chmod +x "$dir/bin/mkdir" "$dir/bin/ln"
}
