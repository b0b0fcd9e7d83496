// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" int video_source_torv_init(struct uvc_source *src, struct video_buffer **out)
{
	return -ENOSYS;
}

extern "C" int video_source_torv_deinit(struct uvc_source *src, struct video_buffer *dest)
{
	return -ENOSYS;
}

extern "C" int video_source_torv_process(struct uvc_source *src, struct video_buffer *in,
					 struct video_buffer *out)
{
	return -ENOSYS;
}
