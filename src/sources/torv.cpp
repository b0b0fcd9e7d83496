// SPDX-License-Identifier: MIT
// The 2D conversion hooks: the application's raster engine learns every source buffer at
// stream start, converts each frame into a destination buffer the library allocates, and
// lets go of them all at stream stop.
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "sources/torv.h"
#include "tavrix.h"

namespace
{

// Passes buffers to registered hooks: init and deinit walk the primary source's buffers, then
// either the pre-source's or one destination buffer, and process converts one frame. A destination
// is allocated only when there is no pre-source; init hands it to the caller, who passes it to
// process and finally to deinit, which frees it. A missing buffer init or deinit hook gives -1,
// whereas a missing process hook counts as success.
constexpr uint32_t kMaxBuffers = 4;

uvc_source_hook hook(const uvc_source *src, uvc_source_hook uvc_source_funcs::*slot)
{
	return src->funcs ? src->funcs->*slot : nullptr;
}

// Offers (init) or withdraws each of a source's buffers, index by index, as far as the
// source has them.
int video_buffer_torv_init(uvc_source *src, video_source *s, bool init)
{
	uvc_source_hook h = hook(src, init ? &uvc_source_funcs::torv_buffer_init
					   : &uvc_source_funcs::torv_buffer_deinit);
	if (!h)
		return -1;
	// A source with fewer than four buffers ends the walk with success at the first index it
	// lacks, so one with none also returns 0. A hook error stops the walk at once, leaving later
	// buffers without a call.
	for (uint32_t i = 0; i < kMaxBuffers; i++) {
		video_buffer *b = nullptr;
		if (video_source_get_buffer(s, i, &b) != 0 || !b)
			break;
		int ret = h(src, b);
		if (ret != 0) {
			TVX_LOGE("uvc source buffer torv init failed, ret:%d!\n", ret);
			return ret;
		}
	}
	return 0;
}

v4l2_pix_format *source_format(video_source *s)
{
	return s->ops && s->ops->get_format ? s->ops->get_format(s) : nullptr;
}

bool source_dma(video_source *s)
{
	return s->ops && s->ops->get_dma_buffer ? s->ops->get_dma_buffer(s) : false;
}

void free_dest(video_buffer *dest)
{
	free(dest->format);
	if (dest->backing)
		video_buffer_free(dest->backing);
	free(dest);
}

} // namespace

// YUYV rows of 2 * w bytes round up to 32, where adding 30 is enough because 2 * w is even;
// heights, and NV12 widths, round up to 16. For 1920x1080, YUYV gives 3840 * 1088 = 4177920 bytes
// and NV12 gives 1920 * 1088 * 3 / 2 = 3133440.
uint32_t tavrix::torv_dest_size(uint32_t fourcc, uint32_t w, uint32_t h)
{
	switch (fourcc) {
	case V4L2_PIX_FMT_YUYV:
		return ((h + 15) & ~15u) * ((2 * w + 30) & ~31u);
	case V4L2_PIX_FMT_NV12:
		return ((w + 15) & ~15u) * ((h + 15) & ~15u) * 3 / 2;
	default:
		return 0;
	}
}

extern "C" int video_source_torv_init(struct uvc_source *src, struct video_buffer **out)
{
	if (!hook(src, &uvc_source_funcs::torv_buffer_init)) {
		TVX_LOGW("uvc source torv init failed, not support!\n");
		return -1;
	}
	video_source *p = src->source;
	TVX_LOGI("source-buffer torv init:\n");
	int ret = video_buffer_torv_init(src, p, true);
	if (ret != 0)
		return ret;
	// *out is not written on this path, so a caller that passes it on to deinit must have set it
	// to null first.
	if (p->pre_source) {
		TVX_LOGI("per-buffer torv init:\n");
		return video_buffer_torv_init(src, p->pre_source, true);
	}

	const v4l2_pix_format *sfmt = source_format(p);
	const v4l2_pix_format *host = uvc_get_uvc_format(src);
	if (!sfmt || !host)
		return -1;
	auto *dest = static_cast<video_buffer *>(calloc(1, sizeof(video_buffer)));
	auto *fmt = static_cast<v4l2_pix_format *>(calloc(1, sizeof(v4l2_pix_format)));
	if (!dest || !fmt) {
		free(dest);
		free(fmt);
		return -ENOMEM;
	}
	const uint32_t w = host->width;
	const uint32_t h = host->height;
	fmt->width = w;
	fmt->height = h;
	// The dimensions come from the host's format but the fourcc from the source's.
	fmt->pixelformat = sfmt->pixelformat;
	const uint32_t size = tavrix::torv_dest_size(fmt->pixelformat, w, h);
	if (size == 0) {
		TVX_LOGE("video_dest_alloc_buffer fail, %c%c%c%c is not support!",
			 TVX_FOURCC_ARGS(fmt->pixelformat));
		free(dest);
		free(fmt);
		return -1;
	}
	fmt->sizeimage = size;
	video_buffer_mem *mem = video_buffer_alloc(size, source_dma(p));
	if (!mem) {
		free(dest);
		free(fmt);
		return -ENOMEM;
	}
	dest->format = fmt;
	dest->index = 0;
	dest->size = size;
	dest->dmabuf = mem->fd;
	dest->backing = mem;
	dest->mem = mem->mem;
	*out = dest;
	TVX_LOGI("video dest alloc buffer, %ux%u, %c%c%c%c (size:%d).\n", w, h,
		 TVX_FOURCC_ARGS(fmt->pixelformat), static_cast<int>(size));
	// *out is already set, so if this hook fails the caller still holds the destination and can
	// free it through deinit.
	return hook(src, &uvc_source_funcs::torv_buffer_init)(src, dest);
}

extern "C" int video_source_torv_deinit(struct uvc_source *src, struct video_buffer *dest)
{
	uvc_source_hook deinit = hook(src, &uvc_source_funcs::torv_buffer_deinit);
	video_source *p = src->source;
	int ret = 0;
	if (!deinit) {
		TVX_LOGW("uvc source torv deinit failed, not support!\n");
		ret = -1;
	} else {
		ret = video_buffer_torv_init(src, p, false);
		if (ret == 0 && p->pre_source)
			ret = video_buffer_torv_init(src, p->pre_source, false);
		else if (ret == 0 && dest)
			ret = deinit(src, dest);
	}
	// The destination is the library's memory: it goes whatever the hooks answered.
	if (dest)
		free_dest(dest);
	return ret;
}

extern "C" int video_source_torv_process(struct uvc_source *src, struct video_buffer *in,
					 struct video_buffer *out)
{
	// Replaces the 0 set at init, so the output carries the number of the frame it came from.
	out->index = in->index;
	uvc_source_hook process = hook(src, &uvc_source_funcs::torv_process);
	if (!process)
		return 0;
	// The hook gets an array here, not a single buffer as at init. It lives on this stack frame,
	// so the hook must not keep it.
	video_buffer *pair[2] = {in, out};
	return process(src, pair);
}
