// SPDX-License-Identifier: MIT
// The application's small accessors on its handle, its stand-alone buffers and the buffer
// exchange with an application-fed source.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "base/log.h"
#include "base/handle_check.h"
#include "sources/app_source.h"
#include "sources/source_ops.h"

using namespace tavrix;

namespace
{

// A source's private record exists only between its open and release (one worker cycle);
// outside that window its accessors have nothing to read.
bool is_open(video_source *s)
{
	// Null counts as closed, so callers can pass the result of pre_source() or primary_source()
	// unchecked.
	if (!s)
		return false;
	pthread_mutex_lock(&s->lock);
	bool open = s->priv != nullptr;
	pthread_mutex_unlock(&s->lock);
	return open;
}

// The source that exchanges buffers with the application: the pre-source when there is one.
video_source *exchange_source(const uvc_source *src)
{
	// Export, submit and both pending-frame calls choose their source here, so they all address
	// the same one.
	video_source *s = pre_source(src);
	return s ? s : primary_source(src);
}

// Null stands for three cases alike: no source, a source that is not open, and one without a
// get_format operation.
v4l2_pix_format *format_of(video_source *s)
{
	if (!is_open(s))
		return nullptr;
	auto f = TVX_SOURCE_OP(s, get_format);
	return f ? f(s) : nullptr;
}

} // namespace

extern "C" int uvc_set_source_size(struct uvc_source *src, const uint32_t sizes[6])
{
	if (handle_missing(src, "uvc_set_source_size") || !sizes)
		return -EINVAL;
	// On an application-fed handle the sizes are ignored, and that counts as success.
	if (!(src->args & TAVRIX_ARG_V4L2_SOURCE))
		return 0;
	video_source *p = primary_source(src);
	video_source *s = pre_source(src);
	// Each pair of `sizes` is used only when its argument bit was given at creation. With {1920,
	// 1080, 1280, 720, 640, 360} and every bit but TAVRIX_ARG_CROP set, the primary source gets
	// 1920x1080, the pre-source gets 640x360, and the crop fields keep their values.
	if (p && (src->args & TAVRIX_ARG_SOURCE_SIZE)) {
		p->width = sizes[0];
		p->height = sizes[1];
		TVX_LOGI("uvc set source size: %ux%u \n", p->width, p->height);
	}
	if (p && (src->args & TAVRIX_ARG_CROP)) {
		p->crop_width = sizes[2];
		p->crop_height = sizes[3];
		TVX_LOGI("uvc set source size: %ux%u \n", p->crop_width, p->crop_height);
	}
	if (s && (src->args & TAVRIX_ARG_PRE_SOURCE)) {
		s->width = sizes[4];
		s->height = sizes[5];
		TVX_LOGI("uvc set source size: %ux%u \n", s->width, s->height);
	}
	return 0;
}

extern "C" void uvc_set_source_log_level(struct uvc_source *src, uint32_t mask)
{
	// Relaxed order is enough for the store itself to be atomic; it orders no other data, so
	// nothing else may be published through the mask.
	if (!handle_missing(src, "uvc_set_source_log_level"))
		__atomic_store_n(&src->log_level, mask, __ATOMIC_RELAXED);
}

extern "C" void uvc_use_dma_buffer(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_use_dma_buffer"))
		return;
	// Without a pre-source the second entry is null, which is_open() skips. A closed source is
	// skipped too, so the request has no effect on it and is not remembered here for its next
	// open.
	for (video_source *s : {primary_source(src), pre_source(src)}) {
		if (!is_open(s))
			continue;
		if (auto f = TVX_SOURCE_OP(s, use_dma_buffer))
			f(s);
	}
}

extern "C" bool uvc_get_dma_buffer(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_dma_buffer"))
		return false;
	// Only the primary source is asked. While it is closed the answer is false, which also makes
	// uvc_video_buffer_alloc() ask for memory with `dma` false.
	video_source *p = primary_source(src);
	if (!is_open(p))
		return false;
	auto f = TVX_SOURCE_OP(p, get_dma_buffer);
	return f ? f(p) : false;
}

extern "C" struct v4l2_pix_format *uvc_get_format(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_format"))
		return nullptr;
	return format_of(primary_source(src));
}

extern "C" struct v4l2_pix_format *uvc_get_dest_format(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_dest_format"))
		return nullptr;
	video_source *s = pre_source(src);
	return s ? format_of(s) : nullptr;
}

extern "C" uint32_t uvc_get_frame_rate(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_frame_rate"))
		return 0;
	video_source *p = primary_source(src);
	auto f = TVX_SOURCE_OP(p, get_frame_rate);
	// A rate of 0 therefore means "not known now": the source has no such operation or is between
	// open and release cycles.
	if (!f || !is_open(p))
		return 0;
	return f(p);
}

extern "C" const char *uvc_get_device(struct uvc_source *src)
{
	if (handle_missing(src, "uvc_get_device"))
		return nullptr;
	// Needs no open source: the name is set when the handle is created. It is the very pointer
	// given to uvc_source_create(), not a copy.
	video_source *p = primary_source(src);
	return p ? p->device : nullptr;
}

extern "C" int uvc_video_buffer_alloc(struct uvc_source *src, size_t size,
				      struct video_buffer **out)
{
	if (!out)
		return -EINVAL;
	// Must come before the narrowing to 32 bits below: where size_t has 64 bits, a request of
	// 4294967297 bytes would otherwise be cut to 1.
	if (size > TAVRIX_MAX_BUFFER_BYTES) {
		TVX_LOGE("uvc video buffer alloc, size:%zu too large.\n", size);
		return -EINVAL;
	}
	auto *buf = static_cast<video_buffer *>(std::calloc(1, sizeof(video_buffer)));
	if (!buf)
		return -ENOMEM;
	// A buffer without a handle is asked for as DMA memory; with one, the primary source decides.
	bool dma = src ? uvc_get_dma_buffer(src) : true;
	video_buffer_mem *mem = video_buffer_alloc(static_cast<uint32_t>(size), dma);
	if (!mem) {
		std::free(buf);
		return -ENOMEM;
	}
	buf->index = 0;
	// The size comes from the allocation, not from the request, so the record describes the memory
	// really obtained.
	buf->size = static_cast<uint32_t>(mem->size);
	buf->dmabuf = mem->fd;
	buf->mem = mem->mem;
	// `backing` keeps the allocation's own record, which uvc_video_buffer_free() needs to release
	// the memory. `*out` is written only on success; after an error the caller's pointer is
	// unchanged.
	buf->backing = mem;
	*out = buf;
	TVX_LOGI("uvc video buffer alloc, size:%zu.\n", size);
	return 0;
}

// The handle plays no part in freeing, so a buffer allocated without one is released the same way.
extern "C" void uvc_video_buffer_free(struct uvc_source *, struct video_buffer *buffer)
{
	if (!buffer)
		return;
	if (buffer->backing)
		video_buffer_free(buffer->backing);
	std::free(buffer);
}

extern "C" int uvc_buffer_export(struct uvc_source *src, uint32_t size, uint32_t flags,
				 struct video_buffer **out)
{
	// Cleared before anything can fail, so a caller that ignores the error code finds null and not
	// a stale buffer.
	if (out)
		*out = nullptr;
	if (handle_missing(src, "uvc_buffer_export"))
		return -EINVAL;
	video_source *s = exchange_source(src);
	auto f = TVX_SOURCE_OP(s, buffer_export);
	// There is no is_open() test here or in uvc_buffer_submit(): the operation is called between
	// worker cycles too and has to deal with that state itself.
	return f ? f(s, size, flags, out) : -ENOTSUP;
}

extern "C" int uvc_buffer_submit(struct uvc_source *src, struct video_buffer *buffer)
{
	if (handle_missing(src, "uvc_buffer_submit"))
		return -EINVAL;
	video_source *s = exchange_source(src);
	auto f = TVX_SOURCE_OP(s, buffer_submit);
	return f ? f(s, buffer) : -ENOTSUP;
}

extern "C" int uvc_stream_get(struct uvc_source *src, uint32_t index, struct video_buffer **out)
{
	if (out)
		*out = nullptr;
	if (handle_missing(src, "uvc_stream_get"))
		return 0;
	video_source *p = primary_source(src);
	// The return value is 0 on every path, even for a missing handle or a closed source, so `*out`
	// is what tells the caller whether a buffer was delivered.
	if (is_open(p)) {
		if (auto f = TVX_SOURCE_OP(p, get_buffer))
			f(p, index, out);
	}
	return 0;
}

extern "C" int uvc_set_max_pending_frames(struct uvc_source *src, uint32_t frames)
{
	if (handle_missing(src, "uvc_set_max_pending_frames"))
		return -EINVAL;
	return app_source_set_max_pending(exchange_source(src), frames);
}

extern "C" uint32_t uvc_get_max_pending_frames(struct uvc_source *src)
{
	// A missing handle reads as 0 here, while the setter reports it as -EINVAL.
	if (handle_missing(src, "uvc_get_max_pending_frames"))
		return 0;
	return app_source_max_pending(exchange_source(src));
}
