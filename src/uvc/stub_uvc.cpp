// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Each call that returns a pointer gives null, each status call gives -ENOSYS, uvc_is_bulk gives
// false and the void calls do nothing. A caller that checks the result of the open therefore has
// no device to pass to the other calls.
extern "C" struct uvc_device *uvc_open(const char *devname, struct uvc_stream *stream)
{
	return nullptr;
}

extern "C" void uvc_close(struct uvc_device *dev) {}

extern "C" bool uvc_is_bulk(struct uvc_device *dev)
{
	return false;
}

extern "C" int uvc_events_init(struct uvc_device *dev, struct events *events)
{
	// The negative errno form matches the real uvc_events_init, which returns 0 on success and
	// -errno on failure.
	return -ENOSYS;
}

extern "C" void uvc_set_config(struct uvc_device *dev, struct uvc_function *fc) {}

extern "C" int uvc_set_format(struct uvc_device *dev, struct v4l2_pix_format *fmt)
{
	return -ENOSYS;
}

extern "C" struct v4l2_dev *uvc_v4l2_device(struct uvc_device *dev)
{
	return nullptr;
}

extern "C" void uvc_set_source(struct uvc_device *dev, struct uvc_source *src) {}

extern "C" struct v4l2_pix_format *uvc_get_uvc_format(struct uvc_source *src)
{
	return nullptr;
}

extern "C" int uvc_control_func_register(struct uvc_source *src, uint8_t entity,
					 uvc_control_callback callback)
{
	return -ENOSYS;
}

extern "C" void uvc_control_func_unregister(struct uvc_source *src) {}
