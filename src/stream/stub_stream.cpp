// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Keeps no state and reads none of its arguments: creation yields null, the int calls return
// -ENOSYS, and the void calls return without effect, so the order of calls makes no difference.
extern "C" struct uvc_stream *uvc_stream_new(const char *uvc_device)
{
	return nullptr;
}

// Has nothing to free, as uvc_stream_new above hands out no object; null is accepted.
extern "C" void uvc_stream_delete(struct uvc_stream *stream) {}

extern "C" void uvc_stream_set_event_handler(struct uvc_stream *stream, struct events *events) {}

extern "C" void uvc_stream_set_video_source(struct uvc_stream *stream, struct uvc_source *src) {}

extern "C" int uvc_stream_init_uvc(struct uvc_stream *stream, struct uvc_function *fc)
{
	return -ENOSYS;
}

extern "C" int uvc_stream_set_format(struct uvc_stream *stream, const struct v4l2_pix_format *fmt,
				     const struct v4l2_pix_format *max_fmt)
{
	return -ENOSYS;
}

extern "C" int uvc_stream_set_frame_rate(struct uvc_stream *stream, uint32_t fps)
{
	return -ENOSYS;
}

extern "C" void uvc_stream_exit(struct uvc_stream *stream, int stop_type) {}

// With no return value, a caller cannot tell from this call that no stream started.
extern "C" void uvc_stream_enable(struct uvc_stream *stream, int on) {}
