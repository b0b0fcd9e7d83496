// SPDX-License-Identifier: MIT
// DRM dumb buffers on the first card: one row of bytes, exported as a dma-buf for the
// drivers and mapped for the CPU.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

#include <limits>

#if TAVRIX_KERNEL_DRM_HEADERS
#include <drm/drm.h>
#include <drm/drm_mode.h>
#else
#include <drm.h>
#include <drm_mode.h>
#endif

#include "platform/platform.h"
#include "base/log.h"
#include "tavrix.h"

namespace
{

constexpr const char *kDrmCard = "/dev/dri/card0";

// DRM requests may be interrupted or asked to be repeated; only other answers end them.
int drm_ioctl(int fd, unsigned long request, void *arg)
{
	int ret;
	do {
		ret = tavrix::sys::ioctl(fd, request, arg);
	} while (ret == -1 && (errno == EINTR || errno == EAGAIN));
	return ret;
}

// Releases whatever part of a dumb buffer has been obtained. GEM handles start at 1, so
// handle 0 means none was created.
void drm_release(video_drm *drm)
{
	if (drm->addr && tavrix::sys::munmap(drm->addr, drm->size) < 0) {
		int err = errno;
		TVX_LOGE("DRM dumb buffer: unable to unmap %zu bytes at %p (%d)\n",
			 static_cast<size_t>(drm->size), drm->addr, err);
	}
	if (drm->dmabuf >= 0)
		tavrix::sys::close(drm->dmabuf);
	if (drm->fd >= 0 && drm->handle) {
		drm_mode_destroy_dumb destroy = {};
		destroy.handle = drm->handle;
		drm_ioctl(drm->fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
	}
	if (drm->fd >= 0)
		tavrix::sys::close(drm->fd);
	std::free(drm);
}

} // namespace

extern "C" struct video_drm *video_drm_alloc(uint32_t size)
{
	auto *drm = static_cast<video_drm *>(std::calloc(1, sizeof(video_drm)));
	if (!drm)
		return nullptr;
	drm->dmabuf = -1;

	drm->fd = tavrix::sys::open(kDrmCard, O_RDWR);
	if (drm->fd < 0) {
		TVX_LOGE("open %s failed!\n", kDrmCard);
		drm_release(drm);
		return nullptr;
	}
	drm->size = size;

	// A row wider than 32 bits can describe is passed as width 0, which the driver refuses
	// like any other impossible buffer.
	uint64_t width = (static_cast<uint64_t>(size) + 15) & ~uint64_t{15};
	drm_mode_create_dumb create = {};
	create.height = 1;
	create.width = width > UINT32_MAX ? 0 : static_cast<uint32_t>(width);
	create.bpp = 8;
	create.flags = 0;
	if (drm_ioctl(drm->fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
		drm_release(drm);
		return nullptr;
	}
	drm->handle = create.handle;

	drm_prime_handle prime = {};
	prime.handle = drm->handle;
	prime.flags = DRM_RDWR;
	prime.fd = -1;
	if (drm_ioctl(drm->fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) != 0) {
		drm_release(drm);
		return nullptr;
	}
	if (prime.fd < 0) {
		TVX_LOGE("map ioctl returned negative fd\n");
		drm_release(drm);
		return nullptr;
	}
	drm->dmabuf = prime.fd;

	drm_mode_map_dumb map = {};
	map.handle = drm->handle;
	if (drm_ioctl(drm->fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
		int err = errno;
		TVX_LOGE("map_dumb failed: %s\n", strerror(err));
		TVX_LOGE("drm map buffer fail.\n");
		drm_release(drm);
		return nullptr;
	}

	// A 64-bit kernel hands out fake offsets above 4 GiB; an offset that off_t cannot carry
	// would be cut and map another object, or none.
	void *addr = MAP_FAILED;
	if (map.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
		errno = EOVERFLOW;
	else
		addr = tavrix::sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, drm->fd,
					 static_cast<off_t>(map.offset));
	if (addr == MAP_FAILED) {
		int err = errno;
		TVX_LOGE("mmap failed: %s\n", strerror(err));
		TVX_LOGE("drm map buffer fail.\n");
		drm_release(drm);
		return nullptr;
	}
	if (!addr) {
		TVX_LOGE("drm map buffer fail.\n");
		// A mapping at address 0 is still a mapping: give it back.
		tavrix::sys::munmap(addr, size);
		drm_release(drm);
		return nullptr;
	}
	drm->addr = addr;
	return drm;
}

extern "C" int video_drm_free(struct video_drm *drm)
{
	if (drm)
		drm_release(drm);
	return 0;
}
