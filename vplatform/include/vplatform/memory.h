// SPDX-License-Identifier: MIT
// Frame memory devices: a DRM card with shmem-backed dumb buffers (as vgem offers them) and
// a DMA heap. Their buffers are real memfd memory, so the CPU mappings, the dma-bufs and
// Platform::memory_id() agree on what is the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vplatform/platform.h"

namespace vp
{

constexpr const char *kDrmCardPath = "/dev/dri/card0";
// The heap the library was built to use (TAVRIX_DMA_HEAP), so that both sides agree.
#ifdef TAVRIX_DMA_HEAP_PATH
constexpr const char *kDmaHeapPath = TAVRIX_DMA_HEAP_PATH;
#else
constexpr const char *kDmaHeapPath = "/dev/dma_heap/system-uncached-dma32";
#endif

// A GEM driver's card node: DRM_IOCTL_MODE_CREATE_DUMB / MAP_DUMB / DESTROY_DUMB,
// DRM_IOCTL_PRIME_HANDLE_TO_FD, and mmap of the card at a buffer's fake offset. Handles are
// per open file and go away with it; the memory lives on in dma-bufs and mappings.
class DrmCard : public Device
{
public:
	struct Geometry {
		uint32_t width = 0, height = 0, bpp = 0, pitch = 0;
		uint64_t size = 0;
	};
	struct State {
		mutable std::mutex mutex;
		uint64_t next_page = 0;
		size_t handles = 0;
		Geometry last;
	};

	DrmCard() : state_(std::make_shared<State>()) {}
	std::shared_ptr<File> open(int flags, int *err) override;

	// GEM handles alive on all open files of the card.
	size_t handles() const;
	// What the last successful dumb buffer creation asked for and got.
	Geometry last_created() const;

private:
	std::shared_ptr<State> state_;
};

// A DMA-BUF heap node as Linux 6.1's dma-heap framework and system heap have it:
// DMA_HEAP_IOCTL_ALLOC hands out a dma-buf of the page-rounded length with the asked access
// mode and close-on-exec flag (EINVAL for length 0, fd not 0, other fd or heap flags). The
// node dispatches on the request's number alone: any number but 0 is EINVAL, and number 0
// allocates whatever the rest of the request says (a stray DMA_BUF_IOCTL_SYNC on the node
// makes a buffer whose descriptor the caller never learns). Every page is taken at once
// (the memory is committed, not sparse); the heap has kDefaultMaxLen bytes for one buffer
// and answers a longer request with ENOMEM, as the kernel's heap does when the pages are not
// there (a real one takes seconds to find out, or gets the caller OOM-killed).
class DmaHeap : public Device
{
public:
	static constexpr uint64_t kDefaultMaxLen = 256ull << 20;
	struct State {
		mutable std::mutex mutex;
		bool read_only = false;
		uint64_t last_len = 0;
		uint64_t max_len = kDefaultMaxLen;
		uint64_t allocations = 0;
	};

	DmaHeap() : state_(std::make_shared<State>()) {}
	std::shared_ptr<File> open(int flags, int *err) override;

	// Every allocation hands out a read-only descriptor, whatever was asked for (as a heap
	// of protected memory would).
	void set_read_only(bool read_only);
	// Length asked by the last allocation request.
	uint64_t last_len() const;
	// The most one buffer may have (page-rounded); longer requests fail with ENOMEM.
	void set_max_len(uint64_t bytes);
	// Buffers handed out so far.
	uint64_t allocations() const;

private:
	std::shared_ptr<State> state_;
};

} // namespace vp
