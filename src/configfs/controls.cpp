// SPDX-License-Identifier: MIT
// The controls a function's VideoControl interface offers: the bmControls of its camera
// terminal and processing unit, and its extension units.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "configfs/configfs.h"

namespace tavrix::configfs
{
namespace
{

bool exists(const char *dir, const char *name)
{
	return access((std::string(dir) + "/" + name).c_str(), F_OK) == 0;
}

// A bmControls attribute as the kernel shows it: one byte per line, lowest byte first, in
// decimal ("%u\n"). False for any other text.
bool parse_bitmap(const char *text, uint32_t *bits)
{
	uint32_t value = 0;
	unsigned byte = 0;
	const char *p = text;
	while (*p) {
		if (*p < '0' || *p > '9')
			return false;
		char *end = nullptr;
		errno = 0;
		unsigned long v = std::strtoul(p, &end, 10);
		if (errno || v > 0xff || (*end != '\n' && *end != '\0'))
			return false;
		if (byte < 4)
			value |= static_cast<uint32_t>(v) << (8 * byte);
		byte++;
		p = *end ? end + 1 : end;
	}
	if (byte == 0)
		return false;
	*bits = value;
	return true;
}

// bmControls of `unit` (relative to the control directory) into `bits`; a unit whose
// attribute is missing or unreadable is left unknown, so that all its controls are served.
int read_unit_controls(const char *control, const char *unit, uint32_t *bits, uint32_t known,
		       uint32_t *known_mask)
{
	Str dir = str_printf("%s/%s", control, unit);
	if (!dir)
		return -ENOMEM;
	if (!exists(dir.get(), "bmControls"))
		return 0;
	char text[256] = {};
	int n = attribute_read(dir.get(), "bmControls", text, sizeof(text) - 1);
	if (n == -ENOMEM)
		return n;
	if (n < 0)
		return 0;
	text[n] = '\0';
	if (!parse_bitmap(text, bits)) {
		TVX_LOGE("Invalid bmControls in %s: every control of the unit is served\n",
			 dir.get());
		return 0;
	}
	*known_mask |= known;
	return 0;
}

int dir_filter(const char *dir, const struct dirent *entry)
{
	return frame_filter(dir, entry);
}

int read_extension(const char *dir, struct uvc_extension_desc *xu)
{
	int ret = read_number(dir, "bUnitID", &xu->unit_id);
	if (ret)
		return ret;
	if (xu->unit_id == 0 || xu->unit_id > 0xff) {
		TVX_LOGE("Invalid bUnitID %u in %s\n", xu->unit_id, dir);
		return -EINVAL;
	}
	if (exists(dir, "bNumControls")) {
		ret = read_number(dir, "bNumControls", &xu->num_controls);
		if (ret)
			return ret;
	}
	if (exists(dir, "guidExtensionCode")) {
		int n = attribute_read(dir, "guidExtensionCode", xu->guid, sizeof(xu->guid));
		if (n == -ENOMEM)
			return n;
	}
	return 0;
}

} // namespace

int parse_controls(struct uvc_function *fc, const char *dir)
{
	Str control = str_printf("%s/control", dir);
	if (!control)
		return -ENOMEM;
	int ret = read_unit_controls(control.get(), "terminal/camera/default", &fc->ct_controls,
				     TAVRIX_CONTROLS_CT, &fc->controls_known);
	if (!ret)
		ret = read_unit_controls(control.get(), "processing/default", &fc->pu_controls,
					 TAVRIX_CONTROLS_PU, &fc->controls_known);
	if (ret)
		return ret;

	// Extension units: Linux 6.12 and newer; older kernels have no such directory.
	Str extensions = str_printf("%s/extensions", control.get());
	if (!extensions)
		return -ENOMEM;
	std::vector<std::string> names;
	ret = scan_dir(extensions.get(), dir_filter, names);
	if (ret == -ENOENT || ret == -ENOTDIR || names.empty())
		return 0;
	if (ret)
		return ret;
	auto *units = static_cast<struct uvc_extension_desc *>(
		alloc_array(names.size(), sizeof(struct uvc_extension_desc)));
	if (!units)
		return -ENOMEM;
	fc->extensions = units;
	fc->num_extensions = static_cast<uint32_t>(names.size());
	for (size_t i = 0; i < names.size(); i++) {
		Str xdir = str_printf("%s/%s", extensions.get(), names[i].c_str());
		if (!xdir)
			return -ENOMEM;
		ret = read_extension(xdir.get(), &units[i]);
		if (ret)
			return ret;
	}
	std::sort(units, units + names.size(),
		  [](const uvc_extension_desc &a, const uvc_extension_desc &b) {
			  return a.unit_id < b.unit_id;
		  });
	return 0;
}

} // namespace tavrix::configfs
