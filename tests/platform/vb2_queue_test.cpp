// SPDX-License-Identifier: MIT
// The videobuf2 queue model, driven through the platform seam as a V4L2 node would be.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "platform/platform.h"
#include "vplatform/platform.h"
#include "vplatform/vb2.h"

namespace
{

using tavrix::sys::ioctl;

// One open descriptor of the node. Calls go straight to the queue shared by the device's files,
// and ioctl and release also pass this object, so the queue can tell which file is calling. The
// shared pointer keeps the queue alive for as long as a file is open.
class QueueFile : public vp::File
{
public:
	explicit QueueFile(std::shared_ptr<vp::Vb2Queue> q) : q_(std::move(q)) {}
	int ioctl(unsigned long request, void *arg) override
	{
		// The flag is read from the descriptor's current status at each call. Without it the
		// dequeue of an empty, streaming queue below could not be expected to answer EAGAIN at
		// once.
		return q_->ioctl(this, request, arg, status_flags() & O_NONBLOCK);
	}
	void *mmap(void *, size_t length, int prot, int flags, off_t offset, int *err) override
	{
		return q_->mmap(length, prot, flags, offset, err);
	}
	unsigned poll() override { return q_->poll(); }
	void release() override { q_->release(this); }

private:
	std::shared_ptr<vp::Vb2Queue> q_;
};

// Each open makes a new QueueFile over the same queue. The public member lets a test play the
// hardware side (fill, consume, disconnect) while it drives the user side through the descriptor.
class QueueDevice : public vp::Device
{
public:
	explicit QueueDevice(vp::Vb2Queue::Config c) : queue(std::make_shared<vp::Vb2Queue>(c)) {}
	std::shared_ptr<vp::File> open(int, int *) override
	{
		return std::make_shared<QueueFile>(queue);
	}
	std::shared_ptr<vp::Vb2Queue> queue;
};

// The counts taken before a test must be back at its end, so a test has to close the descriptors
// and unmap the memory it obtained, including exports, or TearDown reports it.
class Vb2QueueTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		files_ = vp_->open_files();
		maps_ = vp_->mappings();
	}
	void TearDown() override
	{
		EXPECT_EQ(vp_->open_files(), files_);
		EXPECT_EQ(vp_->mappings(), maps_);
	}
	// The plane size is set before the device is added, so a node that can be opened has its size.
	// The test closes the returned descriptor; dev_ still holds the queue afterwards.
	int open_node(vp::Vb2Queue::Config c, uint32_t plane_size)
	{
		dev_ = std::make_shared<QueueDevice>(c);
		dev_->queue->set_plane_size(plane_size);
		vp_->add_device("/dev/video9", dev_);
		return tavrix::sys::open("/dev/video9", O_RDWR | O_NONBLOCK);
	}
	// Asks the file itself rather than select(), so the exact mask can be compared. The descriptor
	// must be an open virtual one, as the result of file() is dereferenced.
	unsigned readiness(int fd) { return vp_->file(fd)->poll(); }

	vp::ScopedPlatform vp_;
	std::shared_ptr<QueueDevice> dev_;
	size_t files_ = 0, maps_ = 0;
};

v4l2_buffer buffer(uint32_t type, uint32_t memory, uint32_t index = 0)
{
	v4l2_buffer b{};
	b.type = type;
	b.memory = memory;
	b.index = index;
	return b;
}

TEST_F(Vb2QueueTest, CaptureMmapLifeCycle)
{
	const uint32_t T = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	int fd = open_node({}, 5000);
	ASSERT_GE(fd, 0);

	v4l2_requestbuffers req{};
	req.type = T;
	// The default configuration refuses user pointers. The same request is then repeated with
	// MMAP, which shows the refusal left the queue usable.
	req.memory = V4L2_MEMORY_USERPTR;
	req.count = 3;
	EXPECT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), -1);
	EXPECT_EQ(errno, EINVAL);
	req.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	EXPECT_EQ(req.count, 3u);

	void *maps[3];
	for (uint32_t i = 0; i < 3; i++) {
		v4l2_buffer b = buffer(T, V4L2_MEMORY_MMAP, i);
		ASSERT_EQ(ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
		EXPECT_EQ(b.length, 5000u);
		// 5000 bytes round up to two pages of 4096, so the offsets are 0, 8192 and 16384, while
		// the reported length stays 5000.
		EXPECT_EQ(b.m.offset, i * 8192u); // page-aligned, one after the other
		maps[i] = tavrix::sys::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED,
					    fd, b.m.offset);
		ASSERT_NE(maps[i], MAP_FAILED);
	}
	EXPECT_EQ(readiness(fd), vp::kReadable | vp::kWritable); // not streaming: EPOLLERR

	v4l2_buffer b = buffer(T, V4L2_MEMORY_MMAP);
	EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), -1);
	EXPECT_EQ(errno, EINVAL);
	int type = T;
	ASSERT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0);
	EXPECT_EQ(readiness(fd), vp::kReadable | vp::kWritable); // no QBUF yet
	for (uint32_t i = 0; i < 3; i++) {
		b = buffer(T, V4L2_MEMORY_MMAP, i);
		ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);
	}
	// The refused second QBUF must not disturb the three buffers in the queue; the fills below
	// still take 0 and then 1.
	b = buffer(T, V4L2_MEMORY_MMAP, 1);
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1) << "already queued";
	EXPECT_EQ(errno, EINVAL);
	// Streaming with buffers queued but none finished is the one state here in which a poll finds
	// nothing.
	EXPECT_EQ(readiness(fd), 0u);
	b = buffer(T, V4L2_MEMORY_MMAP);
	EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), -1);
	EXPECT_EQ(errno, EAGAIN);

	// The callback's result becomes bytesused. It writes all 5000 bytes but reports 1234, so the
	// two checks below tell the data from the count.
	ASSERT_TRUE(dev_->queue->fill_next([](uint8_t *d, size_t len) {
		std::memset(d, 0x5a, len);
		return 1234u;
	}));
	// Finishes buffer 1 with no data and the error mark. DQBUF still succeeds for it; the failure
	// shows just in the buffer's flags.
	ASSERT_TRUE(dev_->queue->fill_next(nullptr, true));
	EXPECT_EQ(readiness(fd), vp::kReadable);
	b = buffer(T, V4L2_MEMORY_MMAP);
	ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0);
	EXPECT_EQ(b.index, 0u);
	EXPECT_EQ(b.bytesused, 1234u);
	EXPECT_EQ(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
	EXPECT_EQ(static_cast<uint8_t *>(maps[0])[4999], 0x5a);
	b = buffer(T, V4L2_MEMORY_MMAP);
	ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0);
	EXPECT_EQ(b.index, 1u);
	EXPECT_NE(b.flags & V4L2_BUF_FLAG_ERROR, 0u);

	// An export shares the buffer's memory and outlives the queue.
	v4l2_exportbuffer e{};
	e.type = T;
	e.index = 0;
	e.flags = O_RDWR | O_CLOEXEC;
	ASSERT_EQ(ioctl(fd, VIDIOC_EXPBUF, &e), 0);
	// Equal ids show that the exported descriptor and the application's mapping refer to one piece
	// of memory, not a copy.
	EXPECT_EQ(vp::Platform::memory_id(e.fd), vp::Platform::memory_id_of_address(maps[0]));

	EXPECT_EQ(ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	b = buffer(T, V4L2_MEMORY_MMAP);
	EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), -1);
	EXPECT_EQ(errno, EINVAL);
	// Count 0 frees the buffers while their mappings and the export are still held. Reading 0x5a
	// through a new mapping of the export proves that the memory survived.
	req.count = 0;
	EXPECT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	void *p = tavrix::sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, e.fd, 0);
	ASSERT_NE(p, MAP_FAILED);
	EXPECT_EQ(static_cast<uint8_t *>(p)[0], 0x5a);
	EXPECT_EQ(tavrix::sys::munmap(p, 4096), 0);
	for (void *m : maps)
		EXPECT_EQ(tavrix::sys::munmap(m, 5000), 0);
	tavrix::sys::close(e.fd);
	tavrix::sys::close(fd);
}

TEST_F(Vb2QueueTest, OutputDmabufBytesusedAndDisconnect)
{
	const uint32_t T = V4L2_BUF_TYPE_VIDEO_OUTPUT;
	vp::Vb2Queue::Config c;
	c.type = T;
	c.return_count = true;
	// An unowned queue keeps its buffers when the file closes, which is why the test ends with
	// free_all().
	c.owned = false;
	int fd = open_node(c, 8192);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(readiness(fd), vp::kReadable | vp::kWritable);

	v4l2_requestbuffers req{};
	req.type = T;
	req.memory = V4L2_MEMORY_DMABUF;
	req.count = 40;
	EXPECT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 32) << "count capped, returned as the result";
	// A second request replaces the 32 buffers with 2, the number still counted after the close at
	// the end.
	req.count = 2;
	ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 2);

	// The plane is 8192 bytes: the first dma-buf is half of that and is refused, the second fits
	// exactly.
	int small = vp_->create_dmabuf(4096, O_RDWR | O_CLOEXEC);
	int big = vp_->create_dmabuf(8192, O_RDWR | O_CLOEXEC);
	ASSERT_GE(small, 0);
	ASSERT_GE(big, 0);
	v4l2_buffer b = buffer(T, V4L2_MEMORY_DMABUF);
	b.m.fd = fd; // not a dma-buf
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1);
	EXPECT_EQ(errno, EINVAL);
	b.m.fd = small;
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1);
	EXPECT_EQ(errno, EINVAL);
	b.m.fd = big;
	b.bytesused = 8193;
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1);
	EXPECT_EQ(errno, EINVAL) << "beyond the plane";
	b.bytesused = 0;
	// 12288 bytes claimed against a dma-buf of 8192. The error differs from the EINVAL given for a
	// dma-buf smaller than the plane.
	b.length = 8192 + 4096;
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1);
	EXPECT_EQ(errno, EFAULT) << "a plane longer than its dma-buf";
	b.length = 0;
	ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);
	EXPECT_EQ(b.bytesused, 0u) << "bytesused 0 falls back to the caller's length, 0 here";
	EXPECT_EQ(b.length, 8192u) << "length 0 takes the dma-buf's size";
	// The counterpart of buffer 0: bytesused is 0 again, but a length of 8192 is given, so
	// bytesused becomes 8192. Both buffers use the same dma-buf.
	b = buffer(T, V4L2_MEMORY_DMABUF, 1);
	b.m.fd = big;
	b.length = 8192;
	ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);
	EXPECT_EQ(b.bytesused, 8192u);

	int type = T;
	ASSERT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0);
	EXPECT_EQ(readiness(fd), 0u);
	// Starts at 1 so that the 0 expected below can come from nowhere but the callback.
	size_t seen = 1;
	uint64_t id = 0;
	ASSERT_TRUE(dev_->queue->consume_next([&](const uint8_t *, size_t n, uint64_t m) {
		seen = n;
		id = m;
	}));
	EXPECT_EQ(seen, 0u) << "no length, nothing to send";
	EXPECT_EQ(id, vp::Platform::memory_id(big));
	EXPECT_EQ(readiness(fd), vp::kWritable);

	// Buffer 0 is already finished and keeps its clean flags; buffer 1 was still queued and comes
	// back with the error mark. From here QBUF answers ENODEV until STREAMOFF ends the
	// disconnected state.
	dev_->queue->return_all(true);
	b = buffer(T, V4L2_MEMORY_DMABUF);
	ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0);
	EXPECT_EQ(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
	b = buffer(T, V4L2_MEMORY_DMABUF);
	ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0);
	EXPECT_EQ(b.index, 1u);
	EXPECT_NE(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
	EXPECT_EQ(b.bytesused, 8192u);
	// A valid dma-buf is set again so that ENODEV can be put down to the disconnect, not to a bad
	// descriptor.
	b.m.fd = big;
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	EXPECT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0);

	tavrix::sys::close(fd);
	EXPECT_EQ(dev_->queue->count(), 2u) << "an unowned queue outlives its files";
	dev_->queue->free_all();
	tavrix::sys::close(small);
	tavrix::sys::close(big);
}

} // namespace
