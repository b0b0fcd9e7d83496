// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Gives the C interface definitions with no state behind them: creation yields null, the int calls
// yield -ENOSYS, getters yield zero, false or null, and void calls do nothing. No argument is
// read, so call order makes no difference and a null source gives the same results.
extern "C" struct uvc_source *uvc_source_create(uint32_t source_args, const char *device)
{
	return nullptr;
}

extern "C" void uvc_source_destroy(struct uvc_source *src) {}

extern "C" int tavrix_create(struct uvc_source *src)
{
	return -ENOSYS;
}

// Returns at once whatever force is, since nothing is waited for.
extern "C" int tavrix_wait_complete(struct uvc_source *src, int force)
{
	return -ENOSYS;
}

extern "C" void tavrix_fixed_function(int on) {}

extern "C" void uvc_source_exit_queue(struct uvc_source *src) {}

extern "C" uint8_t uvc_get_stream_on(struct uvc_source *src)
{
	return 0;
}

extern "C" void uvc_set_encoder_funcs(struct uvc_source *src, struct uvc_encoder_funcs *funcs) {}

extern "C" int uvc_set_source_size(struct uvc_source *src, const uint32_t sizes[6])
{
	return -ENOSYS;
}

extern "C" void uvc_set_source_log_level(struct uvc_source *src, uint32_t mask) {}

extern "C" void uvc_use_dma_buffer(struct uvc_source *src) {}

// Stays false even after uvc_use_dma_buffer, which records nothing.
extern "C" bool uvc_get_dma_buffer(struct uvc_source *src)
{
	return false;
}

extern "C" struct v4l2_pix_format *uvc_get_format(struct uvc_source *src)
{
	return nullptr;
}

extern "C" struct v4l2_pix_format *uvc_get_dest_format(struct uvc_source *src)
{
	return nullptr;
}

// A caller deriving a frame period must check for 0 before dividing.
extern "C" uint32_t uvc_get_frame_rate(struct uvc_source *src)
{
	return 0;
}

extern "C" const char *uvc_get_device(struct uvc_source *src)
{
	return nullptr;
}

// Leaves *out unwritten, so the result must be checked before *out is read.
extern "C" int uvc_video_buffer_alloc(struct uvc_source *src, size_t size,
				      struct video_buffer **out)
{
	return -ENOSYS;
}

extern "C" void uvc_video_buffer_free(struct uvc_source *src, struct video_buffer *buffer) {}

extern "C" int uvc_buffer_export(struct uvc_source *src, uint32_t size, uint32_t flags,
				 struct video_buffer **out)
{
	return -ENOSYS;
}

// The buffer is neither touched nor taken over.
extern "C" int uvc_buffer_submit(struct uvc_source *src, struct video_buffer *buffer)
{
	return -ENOSYS;
}

// index is not range-checked: 0 and 99 both give -ENOSYS, and *out keeps its earlier value.
extern "C" int uvc_stream_get(struct uvc_source *src, uint32_t index, struct video_buffer **out)
{
	return -ENOSYS;
}
