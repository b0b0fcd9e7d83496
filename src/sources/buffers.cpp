// SPDX-License-Identifier: MIT
// Buffer records every layer exchanges, and the two kinds of frame memory behind them.
#include <cstdlib>

#include "tavrix.h"

// Builds buffer sets as a header plus an array of numbered records, and frame memory as a wrapper
// around either a dma_buf or a video_drm allocation. Both kinds expose the same size, fd and
// address; whichever of the dma and drm pointers is set tells video_buffer_free how to release it.
// A constructor that fails part way frees what it got and returns null.
extern "C" struct video_buffer_set *video_buffer_set_new(uint32_t count)
{
	auto *set = static_cast<video_buffer_set *>(std::calloc(1, sizeof(video_buffer_set)));
	if (!set)
		return nullptr;
	if (count) {
		set->buffers =
			static_cast<video_buffer *>(std::calloc(count, sizeof(video_buffer)));
		if (!set->buffers) {
			std::free(set);
			return nullptr;
		}
		for (uint32_t i = 0; i < count; i++) {
			set->buffers[i].index = i;
			// Zero is a valid descriptor, so calloc's zero cannot stand for "none".
			set->buffers[i].dmabuf = -1;
		}
	}
	set->count = count;
	return set;
}

extern "C" void video_buffer_set_delete(struct video_buffer_set *set)
{
	if (!set)
		return;
	std::free(set->buffers);
	std::free(set);
}

extern "C" struct video_buffer_mem *video_buffer_alloc(uint32_t size, bool dma)
{
	auto *mem = static_cast<video_buffer_mem *>(std::calloc(1, sizeof(video_buffer_mem)));
	if (!mem)
		return nullptr;
	if (dma) {
		dma_buf *buf = dma_buf_alloc(size);
		if (!buf) {
			std::free(mem);
			return nullptr;
		}
		mem->dma = buf;
		mem->fd = buf->fd;
		mem->mem = buf->addr;
	} else {
		video_drm *drm = video_drm_alloc(size);
		if (!drm) {
			std::free(mem);
			return nullptr;
		}
		mem->drm = drm;
		mem->fd = drm->dmabuf;
		mem->mem = drm->addr;
	}
	mem->size = size;
	return mem;
}

extern "C" int video_buffer_free(struct video_buffer_mem *mem)
{
	if (!mem)
		return 0;
	if (mem->dma)
		dma_buf_free(mem->dma);
	if (mem->drm)
		video_drm_free(mem->drm);
	std::free(mem);
	return 0;
}
