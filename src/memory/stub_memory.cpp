// Placeholders until this area is built: every call fails. This file goes away when the
// real implementation lands.
#include <cerrno>

#include "tavrix.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" struct video_buffer_mem *video_buffer_alloc(uint32_t size, bool dma)
{
	return nullptr;
}

extern "C" int video_buffer_free(struct video_buffer_mem *mem)
{
	return -ENOSYS;
}

extern "C" struct video_drm *video_drm_alloc(uint32_t size)
{
	return nullptr;
}

extern "C" int video_drm_free(struct video_drm *drm)
{
	return -ENOSYS;
}

extern "C" struct dma_buf *dma_buf_alloc(uint64_t size)
{
	return nullptr;
}

extern "C" int __dma_buf_alloc(const char *heap, uint64_t size, int *fd, void **addr)
{
	return -ENOSYS;
}

extern "C" void dma_buf_free(struct dma_buf *buf) {}

extern "C" int dma_sync_device_to_cpu(int fd)
{
	return -ENOSYS;
}

extern "C" int dma_sync_cpu_to_device(int fd)
{
	return -ENOSYS;
}
