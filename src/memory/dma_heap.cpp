// SPDX-License-Identifier: MIT
// Buffers from the Linux DMA heap, and the brackets around CPU access to any dma-buf.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/mman.h>

#include "platform/platform.h"
#include "base/log.h"
#include "tavrix.h"

namespace
{

// The build may name another heap (TAVRIX_DMA_HEAP): heap names differ between kernels.
#ifndef TAVRIX_DMA_HEAP_PATH
#define TAVRIX_DMA_HEAP_PATH "/dev/dma_heap/system-uncached-dma32"
#endif
constexpr const char *kDmaHeap = TAVRIX_DMA_HEAP_PATH;

static_assert(DMA_HEAP_IOCTL_ALLOC == 0xC0184800, "DMA heap allocation request");

int sync_dma_buf(int fd, uint64_t flags)
{
	struct dma_buf_sync sync = {};
	sync.flags = flags;
	return tavrix::sys::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

} // namespace

extern "C" int __dma_buf_alloc(const char *heap, uint64_t size, int *fd, void **addr)
{
	if (!heap || !fd || !addr)
		return -EINVAL;
	// The heap would take every page at once: an absurd size must not reach it.
	if (size > TAVRIX_MAX_BUFFER_BYTES) {
		TVX_LOGE("dma heap buffer of %llu bytes refused: a buffer has at most %u bytes\n",
			 static_cast<unsigned long long>(size), TAVRIX_MAX_BUFFER_BYTES);
		return -EINVAL;
	}

	int heap_fd = tavrix::sys::open(heap, O_RDWR);
	if (heap_fd < 0) {
		TVX_LOGE("open %s fail!\n", heap);
		return heap_fd;
	}

	dma_heap_allocation_data data = {};
	data.len = size;
	data.fd = 0;
	data.fd_flags = O_RDWR | O_CLOEXEC;
	data.heap_flags = 0;
	int ret = tavrix::sys::ioctl(heap_fd, DMA_HEAP_IOCTL_ALLOC, &data);
	if (ret < 0) {
		TVX_LOGE("QUENDA_DMA_HEAP_ALLOC_BUFFER failed\n");
		tavrix::sys::close(heap_fd);
		return ret;
	}
	int buf_fd = static_cast<int>(data.fd);

	// The heap may hand out a read-only buffer; a writable mapping of it would fail.
	int fl = tavrix::sys::fcntl(buf_fd, F_GETFL);
	int prot = PROT_READ;
	if (fl >= 0 && (fl & O_ACCMODE) == O_RDWR)
		prot |= PROT_WRITE;
	void *p =
		tavrix::sys::mmap(nullptr, static_cast<size_t>(size), prot, MAP_SHARED, buf_fd, 0);
	if (p == MAP_FAILED) {
		int err = errno;
		TVX_LOGE("mmap failed: %s\n", strerror(err));
		tavrix::sys::close(buf_fd);
		tavrix::sys::close(heap_fd);
		return -err;
	}

	*addr = p;
	*fd = buf_fd;
	tavrix::sys::close(heap_fd);
	return 0;
}

extern "C" struct dma_buf *dma_buf_alloc(uint64_t size)
{
	auto *buf = static_cast<dma_buf *>(std::calloc(1, sizeof(dma_buf)));
	if (!buf)
		return nullptr;
	buf->size = size;
	if (__dma_buf_alloc(kDmaHeap, size, &buf->fd, &buf->addr) != 0) {
		std::free(buf);
		return nullptr;
	}
	return buf;
}

extern "C" void dma_buf_free(struct dma_buf *buf)
{
	if (!buf)
		return;
	if (tavrix::sys::munmap(buf->addr, static_cast<size_t>(buf->size)) < 0) {
		int err = errno;
		TVX_LOGE("DMA heap buffer: unable to unmap %zu bytes at %p (%d)\n",
			 static_cast<size_t>(buf->size), buf->addr, err);
	}
	tavrix::sys::close(buf->fd);
	std::free(buf);
}

extern "C" int dma_sync_device_to_cpu(int fd)
{
	return sync_dma_buf(fd, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW);
}

extern "C" int dma_sync_cpu_to_device(int fd)
{
	return sync_dma_buf(fd, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW);
}
