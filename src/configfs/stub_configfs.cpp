// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" struct uvc_function *configfs_parse_uvc_function(const char *function)
{
	return nullptr;
}

extern "C" void configfs_free_uvc_function(struct uvc_function *fc) {}

extern "C" int configfs_uvc_set_bulk_mode(const char *function, unsigned int value)
{
	return -ENOSYS;
}
