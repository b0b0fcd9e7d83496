// SPDX-License-Identifier: MIT
// Frame memory on the real vgem driver: DRM dumb buffers made, exported (PRIME) and mapped
// by the library (heap memory: heap_memory.cpp).
#include <gtest/gtest.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

namespace
{

class DrmMemory : public ::testing::TestWithParam<uint32_t>
{
protected:
	tavrix_test::LogCapture log;
};

// The library's mapping and an independent mapping of the exported dma-buf are the same
// memory: what the CPU writes through one, a device importing the other receives.
TEST_P(DrmMemory, DumbBufferIsExportedAndMappedAsOneMemory)
{
	const uint32_t size = GetParam();
	int fds_before = lane::open_fd_count();

	video_drm *drm = video_drm_alloc(size);
	ASSERT_NE(drm, nullptr) << log.dump();
	EXPECT_EQ(drm->size, size);
	EXPECT_NE(drm->handle, 0u);
	ASSERT_NE(drm->addr, nullptr);
	ASSERT_GE(drm->dmabuf, 0);

	// the dumb buffer is one row at least as long as asked, rounded up to 16 bytes
	drm_mode_map_dumb map{};
	map.handle = drm->handle;
	ASSERT_EQ(ioctl(drm->fd, DRM_IOCTL_MODE_MAP_DUMB, &map), 0) << strerror(errno);

	// the dma-buf is read-write and is inherited across exec
	int fl = fcntl(drm->dmabuf, F_GETFL);
	ASSERT_GE(fl, 0);
	EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
	EXPECT_EQ(fcntl(drm->dmabuf, F_GETFD) & FD_CLOEXEC, 0);
	off_t dmabuf_size = lseek(drm->dmabuf, 0, SEEK_END);
	EXPECT_EQ(dmabuf_size, static_cast<off_t>((size + 15) / 16 * 16 + 4095) / 4096 * 4096)
		<< "the exported buffer is the rounded row, in whole pages";

	auto *cpu = static_cast<uint8_t *>(drm->addr);
	for (uint32_t i = 0; i < size; i++)
		cpu[i] = static_cast<uint8_t>(i * 7 + 3);
	void *other = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, drm->dmabuf, 0);
	ASSERT_NE(other, MAP_FAILED) << strerror(errno);
	EXPECT_EQ(dma_sync_device_to_cpu(drm->dmabuf), 0) << strerror(errno);
	EXPECT_EQ(memcmp(other, cpu, size), 0);
	static_cast<uint8_t *>(other)[size - 1] = 0xa5;
	EXPECT_EQ(dma_sync_cpu_to_device(drm->dmabuf), 0) << strerror(errno);
	EXPECT_EQ(cpu[size - 1], 0xa5);
	munmap(other, size);

	int card = drm->fd, dmabuf = drm->dmabuf;
	EXPECT_EQ(video_drm_free(drm), 0);
	EXPECT_EQ(fcntl(card, F_GETFD), -1);
	EXPECT_EQ(fcntl(dmabuf, F_GETFD), -1);
	EXPECT_EQ(lane::open_fd_count(), fds_before);
	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Sizes, DrmMemory,
			 ::testing::Values(1u, 1000u, 4096u, 4097u, 640u * 480u * 2u,
					   1920u * 1080u * 3u / 2u));

TEST(BufferMemory, DrmKindCarriesTheDumbBuffersDescriptorAndMapping)
{
	tavrix_test::LogCapture log;
	int fds_before = lane::open_fd_count();
	video_buffer_mem *mem = video_buffer_alloc(614400, false);
	ASSERT_NE(mem, nullptr) << log.dump();
	ASSERT_NE(mem->drm, nullptr);
	EXPECT_EQ(mem->dma, nullptr);
	EXPECT_EQ(mem->fd, mem->drm->dmabuf);
	EXPECT_EQ(mem->mem, mem->drm->addr);
	EXPECT_EQ(mem->size, 614400u);
	memset(mem->mem, 0x5a, 614400);
	EXPECT_EQ(lseek(mem->fd, 0, SEEK_END), 614400);
	EXPECT_EQ(video_buffer_free(mem), 0);
	EXPECT_EQ(lane::open_fd_count(), fds_before);
}

// The sync brackets on a descriptor that is not a dma-buf report the driver's refusal.
TEST(BufferMemory, SyncOnANonDmaBufDescriptorFails)
{
	int fd = open("/dev/dri/card0", O_RDWR);
	ASSERT_GE(fd, 0);
	errno = 0;
	EXPECT_EQ(dma_sync_device_to_cpu(fd), -1);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(dma_sync_cpu_to_device(fd), -1);
	close(fd);
}

} // namespace
