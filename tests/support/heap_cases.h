// SPDX-License-Identifier: MIT
// The DMA-BUF heap node's behaviour as a table of cases, run through the platform seam
// against whatever heap is at a path: vp::DmaHeap in the unit tests, the kernel's heaps
// (built from Linux's own dma-heap.c and system_heap.c) in the real-kernel lane. Both must
// answer every case alike.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"

namespace tavrix_test
{

// Descriptors open in this process.
inline std::set<int> open_descriptors()
{
	std::set<int> fds;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return fds;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			fds.insert(std::atoi(e->d_name));
	fds.erase(dirfd(d));
	closedir(d);
	return fds;
}

// What a buffer descriptor the heap handed out must be.
inline void expect_heap_buffer(int fd, uint64_t size, int access, bool cloexec)
{
	ASSERT_GE(fd, 0);
	EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(size)) << "page-rounded length";
	lseek(fd, 0, SEEK_SET);
	EXPECT_EQ(tavrix::sys::fcntl(fd, F_GETFL) & O_ACCMODE, access);
	EXPECT_EQ((tavrix::sys::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, cloexec);

	void *rw = tavrix::sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (access == O_RDONLY) {
		EXPECT_EQ(rw, MAP_FAILED);
		EXPECT_EQ(errno, EACCES);
	} else {
		ASSERT_NE(rw, MAP_FAILED) << strerror(errno);
	}
	void *ro = tavrix::sys::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_NE(ro, MAP_FAILED) << strerror(errno);
	const auto *r = static_cast<const uint8_t *>(ro);
	EXPECT_EQ(r[0] | r[size - 1], 0) << "a heap's pages come zeroed";
	if (rw != MAP_FAILED) {
		static_cast<uint8_t *>(rw)[size - 1] = 0x5a;
		EXPECT_EQ(r[size - 1], 0x5a) << "both mappings are the one buffer";
		tavrix::sys::munmap(rw, size);
	}
	tavrix::sys::munmap(ro, size);

	// The CPU access brackets check their flags: a direction is needed, nothing else goes.
	const struct {
		uint64_t flags;
		int err;
	} syncs[] = {{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW, 0},
		     {DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW, 0},
		     {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ, 0},
		     {DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ, 0},
		     {DMA_BUF_SYNC_START, EINVAL},
		     {DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW | 0x100, EINVAL}};
	for (const auto &s : syncs) {
		dma_buf_sync sync{s.flags};
		errno = 0;
		const int ret = tavrix::sys::ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
		EXPECT_EQ(ret, s.err ? -1 : 0) << "sync flags " << s.flags;
		if (s.err) {
			EXPECT_EQ(errno, s.err) << "sync flags " << s.flags;
		}
	}
}

// Every allocation case against the heap node at `path`; leaves nothing open or mapped.
inline void expect_heap_cases(const char *path)
{
	constexpr unsigned long kAlloc = DMA_HEAP_IOCTL_ALLOC;
	constexpr uint32_t kRw = O_RDWR | O_CLOEXEC;
	struct Case {
		const char *name;
		unsigned long request;
		uint64_t len;
		uint32_t fd, fd_flags;
		uint64_t heap_flags;
		int err; // 0: a buffer of `size` bytes, `access`, close-on-exec or not
		uint64_t size;
		int access;
		bool cloexec;
	};
	const Case cases[] = {
		{"one byte is a page", kAlloc, 1, 0, kRw, 0, 0, 4096, O_RDWR, true},
		{"a page and a byte are two", kAlloc, 4097, 0, kRw, 0, 0, 8192, O_RDWR, true},
		{"a YUYV 640x480 frame", kAlloc, 614400, 0, kRw, 0, 0, 614400, O_RDWR, true},
		{"read-only", kAlloc, 5000, 0, O_RDONLY | O_CLOEXEC, 0, 0, 8192, O_RDONLY, true},
		{"inherited across exec", kAlloc, 100, 0, O_RDWR, 0, 0, 4096, O_RDWR, false},
		{"length 0", kAlloc, 0, 0, kRw, 0, EINVAL, 0, 0, false},
		{"heap flags", kAlloc, 4096, 0, kRw, 1, EINVAL, 0, 0, false},
		{"non-blocking descriptor", kAlloc, 4096, 0, kRw | O_NONBLOCK, 0, EINVAL, 0, 0,
		 false},
		{"a descriptor handed in", kAlloc, 4096, 7, kRw, 0, EINVAL, 0, 0, false},
		// The node looks at the request's number alone.
		{"request number 1", _IOWR(DMA_HEAP_IOC_MAGIC, 1, dma_heap_allocation_data), 4096,
		 0, kRw, 0, EINVAL, 0, 0, false},
		{"request number 0 of another type", _IOWR('x', 0, dma_heap_allocation_data), 4096,
		 0, kRw, 0, 0, 4096, O_RDWR, true},
	};
	const std::set<int> before = open_descriptors();
	const int heap = tavrix::sys::open(path, O_RDWR);
	ASSERT_GE(heap, 0) << path << ": " << strerror(errno);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		dma_heap_allocation_data data{};
		data.len = c.len;
		data.fd = c.fd;
		data.fd_flags = c.fd_flags;
		data.heap_flags = c.heap_flags;
		errno = 0;
		const int ret = tavrix::sys::ioctl(heap, c.request, &data);
		if (c.err) {
			EXPECT_EQ(ret, -1);
			EXPECT_EQ(errno, c.err);
			continue;
		}
		ASSERT_EQ(ret, 0) << strerror(errno);
		const int fd = static_cast<int>(data.fd);
		expect_heap_buffer(fd, c.size, c.access, c.cloexec);
		tavrix::sys::close(fd);
	}

	// DMA_BUF_IOCTL_SYNC is number 0 of its type: on the heap node it allocates a buffer
	// of `flags` bytes whose descriptor is never copied out (the request only writes).
	{
		SCOPED_TRACE("a dma-buf sync sent to the heap node");
		const std::set<int> held = open_descriptors();
		dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
		EXPECT_EQ(tavrix::sys::ioctl(heap, DMA_BUF_IOCTL_SYNC, &sync), 0)
			<< strerror(errno);
		EXPECT_EQ(sync.flags, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW);
		std::set<int> now = open_descriptors();
		for (int fd : held)
			now.erase(fd);
		ASSERT_EQ(now.size(), 1u) << "one unseen buffer";
		const int stray = *now.begin();
		expect_heap_buffer(stray, 4096, O_RDONLY, false);
		tavrix::sys::close(stray);
	}
	tavrix::sys::close(heap);
	EXPECT_EQ(open_descriptors(), before);
}

} // namespace tavrix_test
