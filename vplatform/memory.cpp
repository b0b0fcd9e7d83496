// SPDX-License-Identifier: MIT
#include "vplatform/memory.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/dma-heap.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>

namespace vp
{
namespace
{

// Models a DRM card's dumb buffers and a dma-heap node in user space, with memfds as the memory.
// An open of either yields a File that holds its device's shared State, so counters and settings
// span opens, while GEM handles belong to one open. A dumb buffer is created, asked for its fake
// offset and mapped at that offset, or its handle is exported as a dma-buf; the heap allocates and
// exports in one request. Both exports go through Platform::share_dmabuf. Where the card's file
// needs both locks, it takes its own before the State's.
constexpr uint64_t kPageSize = 4096;
// Fake mmap offsets of GEM objects start above the first 4 GiB of the card's offset space,
// as the kernel's DRM_FILE_PAGE_OFFSET_START.
constexpr uint64_t kFirstOffsetPage = (0xFFFFFFFFull / kPageSize) + 1;

// Rounds up to whole pages; the mask works because the page size is a power of two. 5000 becomes
// 8192, and 8192 stays. Near the top of the 64-bit range the sum wraps and the result is 0, which
// allocate() checks for.
uint64_t page_align(uint64_t n)
{
	return (n + kPageSize - 1) & ~(kPageSize - 1);
}

// A shmem buffer object; its memory is a memfd.
struct BufferObject {
	// Stays negative when memfd_create fails, so the destructor then closes nothing.
	int memfd = -1;
	uint64_t size = 0;
	// The key by which mmap() finds the object, not a position in the memfd.
	uint64_t offset = 0;
	// Closes the descriptor only. Mappings and exported descriptors hold the memory themselves,
	// and the kernel frees it with the last of them.
	~BufferObject()
	{
		if (memfd >= 0)
			::close(memfd);
	}
};

class DrmCardFile : public File
{
public:
	explicit DrmCardFile(std::shared_ptr<DrmCard::State> state) : state_(std::move(state)) {}

	// The lock is held for the whole request, so the private handlers use `handles_` without
	// locking. `arg` must point to the struct that belongs to `request`. Failures are negative
	// errno values, which Platform::sys_ioctl turns into -1 and errno.
	int ioctl(unsigned long request, void *arg) override
	{
		std::lock_guard<std::mutex> lock(mutex_);
		switch (request) {
		case DRM_IOCTL_MODE_CREATE_DUMB:
			return create_dumb(static_cast<drm_mode_create_dumb *>(arg));
		case DRM_IOCTL_MODE_MAP_DUMB:
			return map_dumb(static_cast<drm_mode_map_dumb *>(arg));
		case DRM_IOCTL_MODE_DESTROY_DUMB:
			return destroy_dumb(static_cast<drm_mode_destroy_dumb *>(arg));
		case DRM_IOCTL_PRIME_HANDLE_TO_FD:
			return prime_handle_to_fd(static_cast<drm_prime_handle *>(arg));
		default:
			return -EINVAL;
		}
	}

	void *mmap(void *addr, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// The offset must be exactly one object's, and the mapping within it.
		std::shared_ptr<BufferObject> bo;
		for (const auto &h : handles_)
			if (offset >= 0 && h.second->offset == static_cast<uint64_t>(offset))
				bo = h.second;
		if (!bo || length == 0 || page_align(length) > bo->size) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		// shmem GEM objects refuse copy-on-write mappings.
		if (!(flags & MAP_SHARED)) {
			*err = EINVAL;
			return MAP_FAILED;
		}
		// The memfd itself is open for writing whatever mode the card was opened with, so the
		// card's access mode has to be enforced here.
		if ((prot & PROT_WRITE) && (status_flags() & O_ACCMODE) == O_RDONLY) {
			*err = EACCES;
			return MAP_FAILED;
		}
		// The fake offset has done its work by picking the object; the mapping starts at byte 0 of
		// the memfd.
		void *p = ::mmap(addr, length, prot, flags, bo->memfd, 0);
		if (p == MAP_FAILED)
			*err = errno;
		return p;
	}

	// Gives up the handles this open still has. Platform::sys_close calls it when the last
	// descriptor of the file is gone. The count is reduced before clear(), which would lose the
	// number.
	void release() override
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::lock_guard<std::mutex> slock(state_->mutex);
		state_->handles -= handles_.size();
		handles_.clear();
	}

private:
	// Bits round up to whole bytes per pixel and the size to whole pages: 100x100 at 24 bpp gives
	// a pitch of 300 and 30000 bytes, stored as 32768. `args` is written only on success.
	int create_dumb(drm_mode_create_dumb *args)
	{
		if (!args->width || !args->height || !args->bpp)
			return -EINVAL;
		// Keeps the 32-bit sum `bpp + 7` from wrapping.
		if (args->bpp > UINT32_MAX - 8)
			return -EINVAL;
		uint64_t cpp = (args->bpp + 7) / 8;
		uint64_t pitch = cpp * args->width;
		if (pitch > UINT32_MAX)
			return -EINVAL;
		// Cannot overflow: both factors are below 2^32 and the product is 64 bits wide.
		uint64_t size = pitch * args->height;
		if (size > UINT32_MAX || page_align(size) > UINT32_MAX)
			return -EINVAL;
		size = page_align(size);

		auto bo = std::make_shared<BufferObject>();
		bo->memfd = memfd_create("vplatform-gem", MFD_CLOEXEC);
		if (bo->memfd < 0)
			return -ENOMEM;
		// On failure `bo` goes out of scope and its destructor closes the memfd.
		if (ftruncate(bo->memfd, static_cast<off_t>(size)) < 0)
			return -ENOMEM;
		bo->size = size;
		{
			std::lock_guard<std::mutex> slock(state_->mutex);
			// The page counter lives in the shared State and advances by the object's pages, so
			// objects created through different opens get separate offsets.
			bo->offset = (kFirstOffsetPage + state_->next_page) * kPageSize;
			state_->next_page += size / kPageSize;
			state_->handles++;
			state_->last = DrmCard::Geometry{args->width, args->height, args->bpp,
							 static_cast<uint32_t>(pitch), size};
		}
		uint32_t handle = next_handle_++;
		handles_[handle] = bo;
		args->handle = handle;
		args->pitch = static_cast<uint32_t>(pitch);
		args->size = size;
		return 0;
	}

	int map_dumb(drm_mode_map_dumb *args)
	{
		auto it = handles_.find(args->handle);
		if (it == handles_.end())
			return -ENOENT;
		args->offset = it->second->offset;
		return 0;
	}

	// Drops this file's reference only; a mapping or dma-buf already made from the object goes on
	// working.
	int destroy_dumb(drm_mode_destroy_dumb *args)
	{
		auto it = handles_.find(args->handle);
		if (it == handles_.end())
			return -EINVAL;
		handles_.erase(it);
		std::lock_guard<std::mutex> slock(state_->mutex);
		state_->handles--;
		return 0;
	}

	// Without DRM_RDWR the exported descriptor is read-only. The handle stays valid, and a further
	// export makes another descriptor for the same memory.
	int prime_handle_to_fd(drm_prime_handle *args)
	{
		if (args->flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR))
			return -EINVAL;
		auto it = handles_.find(args->handle);
		if (it == handles_.end())
			return -ENOENT;
		int access = (args->flags & DRM_RDWR) ? O_RDWR : O_RDONLY;
		int fd = Platform::instance().share_dmabuf(
			it->second->memfd, it->second->size,
			access | ((args->flags & DRM_CLOEXEC) ? O_CLOEXEC : 0));
		if (fd < 0)
			return fd;
		args->fd = fd;
		return 0;
	}

	std::mutex mutex_;
	std::shared_ptr<DrmCard::State> state_;
	std::map<uint32_t, std::shared_ptr<BufferObject>> handles_;
	uint32_t next_handle_ = 1;
};

} // namespace

std::shared_ptr<File> DrmCard::open(int, int *)
{
	return std::make_shared<DrmCardFile>(state_);
}

size_t DrmCard::handles() const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	return state_->handles;
}

DrmCard::Geometry DrmCard::last_created() const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	return state_->last;
}

namespace
{

class DmaHeapFile : public File
{
public:
	explicit DmaHeapFile(std::shared_ptr<DmaHeap::State> state) : state_(std::move(state)) {}

	// The kernel's dma-heap node looks at the request's number only: number 0 is the
	// allocation whatever the type, direction and size say (only as much as the caller's
	// direction and size allow is copied in and out), any other number is EINVAL.
	int ioctl(unsigned long request, void *arg) override
	{
		if (_IOC_NR(request) != _IOC_NR(DMA_HEAP_IOCTL_ALLOC))
			return -EINVAL;
		const unsigned long kernel = DMA_HEAP_IOCTL_ALLOC;
		const size_t size = _IOC_SIZE(request);
		const size_t in = (_IOC_DIR(request) & _IOC_DIR(kernel) & _IOC_WRITE) ? size : 0;
		const size_t out = (_IOC_DIR(request) & _IOC_DIR(kernel) & _IOC_READ) ? size : 0;
		// Zero-filled and never smaller than the full struct, so fields the caller did not send
		// read as 0: a request of size 8 brings in `len` alone.
		std::vector<uint8_t> data(std::max({in, out, sizeof(dma_heap_allocation_data)}));
		if (in)
			std::memcpy(data.data(), arg, in);
		auto *alloc = reinterpret_cast<dma_heap_allocation_data *>(data.data());
		const int ret = allocate(alloc);
		if (ret == 0 && out)
			std::memcpy(arg, data.data(), out);
		return ret;
	}

private:
	int allocate(dma_heap_allocation_data *data)
	{
		bool read_only;
		uint64_t max_len;
		{
			// The length is noted before any check, so last_len() also reports a refused request.
			// The settings are copied so the lock is not held while memory is allocated.
			std::lock_guard<std::mutex> lock(state_->mutex);
			state_->last_len = data->len;
			read_only = state_->read_only;
			max_len = state_->max_len;
		}
		if (data->fd)
			return -EINVAL;
		if (data->fd_flags & ~static_cast<uint32_t>(DMA_HEAP_VALID_FD_FLAGS))
			return -EINVAL;
		if (data->heap_flags & ~static_cast<uint64_t>(DMA_HEAP_VALID_HEAP_FLAGS))
			return -EINVAL;
		uint64_t len = page_align(data->len);
		// Refuses a zero length as well as one so large that aligning it wrapped to 0.
		if (!len || len < data->len)
			return -EINVAL;
		// All pages at once, as the kernel's heaps take them: a length the heap does not
		// have fails here, not when the memory is first touched.
		if (len > max_len)
			return -ENOMEM;
		int memfd = memfd_create("vplatform-dma-heap", MFD_CLOEXEC);
		if (memfd < 0)
			return -errno;
		if (ftruncate(memfd, static_cast<off_t>(len)) < 0 ||
		    fallocate(memfd, 0, 0, static_cast<off_t>(len)) < 0) {
			::close(memfd);
			return -ENOMEM;
		}
		int flags = static_cast<int>(data->fd_flags);
		// Replaces the access mode the caller asked for and keeps the other flags.
		if (read_only)
			flags = (flags & ~O_ACCMODE) | O_RDONLY;
		// The shared descriptor is a separate open of the memory, so the memfd is closed whether
		// or not this succeeds.
		int fd = Platform::instance().share_dmabuf(memfd, len, flags);
		::close(memfd);
		if (fd < 0)
			return fd;
		data->fd = static_cast<uint32_t>(fd);
		std::lock_guard<std::mutex> lock(state_->mutex);
		state_->allocations++;
		return 0;
	}

	std::shared_ptr<DmaHeap::State> state_;
};

} // namespace

std::shared_ptr<File> DmaHeap::open(int, int *)
{
	return std::make_shared<DmaHeapFile>(state_);
}

void DmaHeap::set_read_only(bool read_only)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	state_->read_only = read_only;
}

uint64_t DmaHeap::last_len() const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	return state_->last_len;
}

// The limit is compared with the page-aligned length: with a limit of 5000, a request for 5000
// bytes needs 8192 and fails with ENOMEM.
void DmaHeap::set_max_len(uint64_t bytes)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	state_->max_len = bytes;
}

uint64_t DmaHeap::allocations() const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	return state_->allocations;
}

} // namespace vp
