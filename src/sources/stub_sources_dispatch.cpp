// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Defines the source dispatch entry points with no behaviour behind them: calls with a result
// return -ENOSYS whatever their arguments, and void ones do nothing. No argument is read or
// written, so null is accepted. The functions have the same C linkage names as those in
// dispatch.cpp, so a program can link only one of the two.
extern "C" int uvc_source_func_register(struct uvc_source *src, int type, uvc_source_hook hook)
{
	return -ENOSYS;
}

extern "C" void uvc_source_func_unregister(struct uvc_source *src) {}

extern "C" int video_source_open(struct uvc_source *src)
{
	return -ENOSYS;
}

extern "C" void video_source_release(struct uvc_source *src) {}

extern "C" void video_source_init(struct uvc_source *src, struct events *events) {}

extern "C" int video_source_alloc_buffers(struct uvc_source *src, uint32_t memory, uint32_t count)
{
	return -ENOSYS;
}

// *set is not written, so a caller must check the result before using it.
extern "C" int video_source_export_buffers(struct uvc_source *src, struct video_buffer_set **set)
{
	return -ENOSYS;
}

extern "C" int video_source_import_buffers(struct uvc_source *src, struct video_buffer_set *set)
{
	return -ENOSYS;
}

extern "C" int video_source_free_buffers(struct uvc_source *src)
{
	return -ENOSYS;
}

extern "C" int video_source_stream_on(struct uvc_source *src, bool keep)
{
	return -ENOSYS;
}

// Even a stop on a stream that never started is an error here, where the dispatcher returns 0.
extern "C" int video_source_stream_off(struct uvc_source *src, bool keep)
{
	return -ENOSYS;
}

extern "C" int video_source_start_ctrl(struct uvc_source *src)
{
	return -ENOSYS;
}

extern "C" void video_source_set_buffer_handler(struct video_source *s,
						video_source_buffer_handler handler, void *arg)
{
}

extern "C" int video_source_set_format(struct video_source *s, struct v4l2_pix_format *fmt)
{
	return -ENOSYS;
}

extern "C" int video_source_set_frame_rate(struct video_source *s, uint32_t fps)
{
	return -ENOSYS;
}

extern "C" int video_source_queue_buffer(struct video_source *s, struct video_buffer *buffer)
{
	return -ENOSYS;
}

// *buffer stays as passed in; a walk that stops at the first nonzero result ends at index 0.
extern "C" int video_source_get_buffer(struct video_source *s, uint32_t index,
				       struct video_buffer **buffer)
{
	return -ENOSYS;
}

extern "C" int uvc_get_crop(struct video_source *s, struct v4l2_rect *rect)
{
	return -ENOSYS;
}

extern "C" int uvc_set_crop(struct video_source *s, struct v4l2_rect *rect)
{
	return -ENOSYS;
}
