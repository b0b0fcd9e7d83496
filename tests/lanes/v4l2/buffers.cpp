// SPDX-License-Identifier: MIT
// Buffer queues of the V4L2 device layer on vivid: MMAP request, map and export, DMABUF
// import of vgem's dumb buffers, queue, dequeue and streaming.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lane.h"
#include "log_capture.h"
#include "tavrix.h"

namespace
{

constexpr uint32_t kWidth = 640, kHeight = 360, kImage = kWidth * kHeight * 2;

// vivid's test pattern is never a frame of zeros.
bool has_picture(const void *mem, size_t size)
{
	const auto *p = static_cast<const uint8_t *>(mem);
	size_t nonzero = 0;
	for (size_t i = 0; i < size; i += 64)
		nonzero += p[i] != 0;
	return nonzero > size / 64 / 4;
}

class V4l2Buffers : public ::testing::Test
{
protected:
	void SetUp() override
	{
		fds_before = lane::open_fd_count();
		open_node(lane::kVividCapture);
	}

	void open_node(const char *name)
	{
		if (dev)
			v4l2_close(dev);
		path = lane::video_node(name);
		dev = v4l2_open(path.c_str());
		ASSERT_NE(dev, nullptr) << log.dump();
		v4l2_pix_format fmt{};
		fmt.width = kWidth;
		fmt.height = kHeight;
		fmt.pixelformat = V4L2_PIX_FMT_YUYV;
		ASSERT_EQ(v4l2_set_format(dev, &fmt), 0) << log.dump();
		ASSERT_EQ(fmt.sizeimage, kImage);
		// a fast rate keeps the waits short
		ASSERT_EQ(v4l2_set_frame_rate(dev, 30), 0);
	}

	void TearDown() override
	{
		if (dev) {
			v4l2_stream_off(dev);
			EXPECT_EQ(v4l2_free_buffers(dev), 0) << log.dump();
			v4l2_close(dev);
		}
		EXPECT_EQ(lane::open_fd_count(), fds_before) << "a descriptor leaked";
	}

	void queue_all()
	{
		for (uint32_t i = 0; i < dev->buffers.count; i++) {
			video_buffer b{};
			b.index = i;
			ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0) << log.dump();
		}
	}

	// Dequeues one filled buffer, waiting for the driver at most two seconds.
	::testing::AssertionResult next_frame(video_buffer &b)
	{
		b = {};
		b.dmabuf = -1;
		if (!lane::wait_for(dev->fd, POLLIN, 2000))
			return ::testing::AssertionFailure() << "no frame from vivid";
		int ret = v4l2_dequeue_buffer(dev, &b);
		if (ret != 0)
			return ::testing::AssertionFailure() << "dequeue: " << ret << "\n"
							     << log.dump();
		return ::testing::AssertionSuccess();
	}

	int fds_before = 0;
	std::string path;
	v4l2_dev *dev = nullptr;
	tavrix_test::LogCapture log;
};

TEST_F(V4l2Buffers, MmapBuffersAreMappedExportedAndStreamed)
{
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0) << log.dump();
	EXPECT_TRUE(log.contains(4, path + ": 4 buffers requested (MMAP).\n")) << log.dump();
	EXPECT_EQ(dev->memtype, static_cast<uint32_t>(V4L2_MEMORY_MMAP));
	ASSERT_EQ(dev->buffers.count, 4u);
	EXPECT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), -EBUSY);
	EXPECT_EQ(v4l2_import_buffers(dev, nullptr), 0) << "import on MMAP buffers does nothing";

	ASSERT_EQ(v4l2_mmap_buffers(dev), 0) << log.dump();
	ASSERT_EQ(v4l2_export_buffers(dev), 0) << log.dump();
	for (uint32_t i = 0; i < 4; i++) {
		const video_buffer &b = dev->buffers.buffers[i];
		EXPECT_EQ(b.index, i);
		EXPECT_EQ(b.size, kImage);
		EXPECT_NE(b.mem, nullptr);
		ASSERT_GE(b.dmabuf, 0);
		EXPECT_GE(lseek(b.dmabuf, 0, SEEK_END), static_cast<off_t>(kImage));
	}

	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0) << log.dump();
	timeval last{};
	for (int n = 0; n < 6; n++) {
		video_buffer b;
		ASSERT_TRUE(next_frame(b));
		ASSERT_LT(b.index, 4u);
		const video_buffer &own = dev->buffers.buffers[b.index];
		EXPECT_EQ(b.bytesused, kImage);
		EXPECT_FALSE(b.error);
		EXPECT_TRUE(b.dequeued);
		EXPECT_TRUE(own.dequeued);
		EXPECT_EQ(b.mem, own.mem);
		EXPECT_EQ(b.dmabuf, own.dmabuf);
		EXPECT_EQ(b.size, own.size);
		EXPECT_TRUE(timercmp(&b.timestamp, &last, >)) << "timestamps advance";
		last = b.timestamp;
		EXPECT_TRUE(has_picture(b.mem, b.bytesused));
		// the exported descriptor is the same memory as the mapping
		void *via_fd = mmap(nullptr, b.size, PROT_READ, MAP_SHARED, b.dmabuf, 0);
		ASSERT_NE(via_fd, MAP_FAILED) << strerror(errno);
		EXPECT_EQ(memcmp(via_fd, b.mem, b.size), 0);
		munmap(via_fd, b.size);
		ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0) << log.dump();
		EXPECT_FALSE(own.dequeued);
	}
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	EXPECT_TRUE(log.contains(4, "Device " + path + " stream off. \n"));

	ASSERT_EQ(v4l2_free_buffers(dev), 0) << log.dump();
	EXPECT_EQ(dev->buffers.count, 0u);
	EXPECT_EQ(dev->buffers.buffers, nullptr);
	// the driver really released them: a new request succeeds
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 2), 0) << log.dump();
	EXPECT_EQ(dev->buffers.count, 2u);
}

TEST_F(V4l2Buffers, QueueAndDequeueErrorsAreTheDriversAnswers)
{
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0);
	video_buffer b{};
	b.index = 4;
	EXPECT_EQ(v4l2_queue_buffer(dev, &b), -EINVAL) << "index at the count";

	// nothing queued, not streaming: vb2 answers EINVAL
	b = {};
	EXPECT_EQ(v4l2_dequeue_buffer(dev, &b), -EINVAL);
	// streaming with an empty queue: the non-blocking node answers EAGAIN
	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	video_buffer f;
	ASSERT_TRUE(next_frame(f));
	ASSERT_EQ(v4l2_queue_buffer(dev, &f), 0);
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	log.clear();
	EXPECT_EQ(v4l2_dequeue_buffer(dev, &b), -EAGAIN);
	EXPECT_EQ(log.count_containing(path + ": unable to dequeue buffer index "), 1u)
		<< log.dump();
	// no failure: a debug line, no error
	EXPECT_TRUE(log.texts(6).empty()) << log.dump();
	ASSERT_FALSE(log.texts(3).empty()) << log.dump();
	EXPECT_TRUE(log.texts(3).back().find("(" + std::to_string(EAGAIN) + ")\n") !=
		    std::string::npos)
		<< log.dump();

	// queueing a buffer twice is refused by the driver
	b.index = 0;
	ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0);
	EXPECT_EQ(v4l2_queue_buffer(dev, &b), -EINVAL);
	EXPECT_TRUE(log.contains(6, path + ": unable to queue buffer index 0/4 (" +
					    std::to_string(EINVAL) + ")\n"))
		<< log.dump();
}

TEST_F(V4l2Buffers, ReleaseClosesExportedDescriptorsOnce)
{
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0);
	ASSERT_EQ(v4l2_mmap_buffers(dev), 0);
	ASSERT_EQ(v4l2_export_buffers(dev), 0);
	EXPECT_EQ(lane::open_fd_count(), fds_before + 1 + 4);
	ASSERT_EQ(v4l2_free_buffers(dev), 0) << log.dump();
	EXPECT_EQ(lane::open_fd_count(), fds_before + 1);
	EXPECT_EQ(v4l2_export_buffers(dev), -EINVAL) << "no buffers";
}

// Zero copy between two drivers: vivid writes its frames straight into vgem's dumb
// buffers, which the library allocated and imported.
TEST_F(V4l2Buffers, DmabufImportOfDumbBuffersReceivesFrames)
{
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	EXPECT_TRUE(log.contains(4, path + ": 4 buffers requested (DRM).\n")) << log.dump();
	EXPECT_EQ(v4l2_mmap_buffers(dev), -EINVAL) << "DMABUF buffers are not mapped here";
	EXPECT_EQ(v4l2_export_buffers(dev), 0) << "export on DMABUF buffers does nothing";

	ASSERT_EQ(v4l2_import_buffers(dev, nullptr), 0) << log.dump();
	for (uint32_t i = 0; i < 4; i++) {
		const video_buffer &b = dev->buffers.buffers[i];
		ASSERT_NE(dev->mem[i], nullptr);
		ASSERT_NE(dev->mem[i]->drm, nullptr)
			<< "DRM memory unless the DMA heap is asked for";
		EXPECT_EQ(b.dmabuf, dev->mem[i]->fd);
		EXPECT_EQ(b.mem, dev->mem[i]->mem);
		EXPECT_EQ(b.size, kImage);
		EXPECT_EQ(b.format, &dev->format);
		memset(b.mem, 0, b.size);
		EXPECT_TRUE(log.contains(4, path + ": buffer[" + std::to_string(i) +
						    "] import. 640x360 YUYV (size:" +
						    std::to_string(kImage) + ").\n"))
			<< log.dump();
	}

	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0) << log.dump();
	for (int n = 0; n < 6; n++) {
		video_buffer b;
		ASSERT_TRUE(next_frame(b));
		ASSERT_LT(b.index, 4u);
		EXPECT_EQ(b.bytesused, kImage);
		EXPECT_EQ(b.mem, dev->mem[b.index]->mem);
		ASSERT_EQ(dma_sync_device_to_cpu(b.dmabuf), 0);
		EXPECT_TRUE(has_picture(b.mem, kImage)) << "frame " << n << " did not land in vgem";
		memset(b.mem, 0, kImage);
		ASSERT_EQ(dma_sync_cpu_to_device(b.dmabuf), 0);
		ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0) << log.dump();
	}
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	ASSERT_EQ(v4l2_free_buffers(dev), 0);
	for (video_buffer_mem *m : dev->mem)
		EXPECT_EQ(m, nullptr);
}

// A set of another side's buffers: the node keeps duplicates, so the set's owner may
// close its own descriptors while the node streams.
TEST_F(V4l2Buffers, DmabufImportOfASetKeepsDuplicates)
{
	video_buffer_set *set = video_buffer_set_new(4);
	ASSERT_NE(set, nullptr);
	video_buffer_mem *mem[4] = {};
	for (uint32_t i = 0; i < 4; i++) {
		mem[i] = video_buffer_alloc(kImage, false);
		ASSERT_NE(mem[i], nullptr) << log.dump();
		set->buffers[i].dmabuf = mem[i]->fd;
		set->buffers[i].size = kImage;
	}

	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_DMABUF, 4), 0);
	// one byte too few is refused; an equal size is accepted
	set->buffers[2].size = kImage - 1;
	EXPECT_EQ(v4l2_import_buffers(dev, set), -EINVAL);
	EXPECT_TRUE(log.contains(6, path + ": buffer 2 too small (" + std::to_string(kImage) +
					    " bytes required, " + std::to_string(kImage - 1) +
					    " bytes available).\n"))
		<< log.dump();
	ASSERT_EQ(v4l2_free_buffers(dev), 0);
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_DMABUF, 4), 0);
	set->buffers[2].size = kImage;
	ASSERT_EQ(v4l2_import_buffers(dev, set), 0) << log.dump();

	void *cpu[4];
	for (uint32_t i = 0; i < 4; i++) {
		const video_buffer &b = dev->buffers.buffers[i];
		ASSERT_GE(b.dmabuf, 0);
		EXPECT_NE(b.dmabuf, mem[i]->fd);
		struct stat a {
		}, c{};
		ASSERT_EQ(fstat(b.dmabuf, &a), 0);
		ASSERT_EQ(fstat(mem[i]->fd, &c), 0);
		EXPECT_EQ(a.st_ino, c.st_ino) << "a duplicate of the same dma-buf";
		EXPECT_EQ(b.mem, nullptr);
		EXPECT_EQ(b.size, kImage);
		cpu[i] = mmap(nullptr, kImage, PROT_READ | PROT_WRITE, MAP_SHARED, b.dmabuf, 0);
		ASSERT_NE(cpu[i], MAP_FAILED);
		memset(cpu[i], 0, kImage);
	}
	// the exporting side lets go of its buffers
	for (video_buffer_mem *&m : mem) {
		video_buffer_free(m);
		m = nullptr;
	}
	video_buffer_set_delete(set);

	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	for (int n = 0; n < 4; n++) {
		video_buffer b;
		ASSERT_TRUE(next_frame(b));
		ASSERT_LT(b.index, 4u);
		EXPECT_TRUE(has_picture(cpu[b.index], kImage));
		ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0);
	}
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	for (void *p : cpu)
		munmap(p, kImage);
}

// The multi-planar node exports and streams through plane 0; mapping is single-planar only.
TEST_F(V4l2Buffers, MultiplanarNodeExportsAndStreams)
{
	open_node(lane::kVividCaptureMplane);
	ASSERT_EQ(dev->type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0) << log.dump();
	EXPECT_EQ(v4l2_mmap_buffers(dev), -EINVAL);
	ASSERT_EQ(v4l2_export_buffers(dev), 0) << log.dump();
	void *cpu[4];
	for (uint32_t i = 0; i < 4; i++) {
		const video_buffer &b = dev->buffers.buffers[i];
		EXPECT_EQ(b.size, kImage);
		cpu[i] = mmap(nullptr, b.size, PROT_READ, MAP_SHARED, b.dmabuf, 0);
		ASSERT_NE(cpu[i], MAP_FAILED);
	}
	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0) << log.dump();
	for (int n = 0; n < 4; n++) {
		video_buffer b;
		ASSERT_TRUE(next_frame(b));
		ASSERT_LT(b.index, 4u);
		EXPECT_EQ(b.bytesused, kImage) << "bytes used of plane 0";
		EXPECT_TRUE(has_picture(cpu[b.index], kImage));
		ASSERT_EQ(v4l2_queue_buffer(dev, &b), 0) << log.dump();
	}
	ASSERT_EQ(v4l2_stream_off(dev), 0);
	for (uint32_t i = 0; i < 4; i++)
		munmap(cpu[i], kImage);
}

// The pipeline the library builds between a camera and the gadget, on two real drivers:
// captured MMAP buffers are exported, imported by an output node as DMABUF buffers, and
// each dequeued frame is queued there under the same index with its payload size.
TEST_F(V4l2Buffers, CapturedFramesPassToAnOutputNodeByIndex)
{
	std::string out_path = lane::video_node(lane::kVividOutput);
	v4l2_dev *out = v4l2_open(out_path.c_str());
	ASSERT_NE(out, nullptr) << log.dump();
	v4l2_pix_format fmt{};
	fmt.width = kWidth;
	fmt.height = kHeight;
	fmt.pixelformat = V4L2_PIX_FMT_YUYV;
	ASSERT_EQ(v4l2_set_format(out, &fmt), 0) << log.dump();
	ASSERT_EQ(fmt.sizeimage, kImage);

	ASSERT_EQ(v4l2_alloc_buffers(dev, V4L2_MEMORY_MMAP, 4), 0);
	ASSERT_EQ(v4l2_export_buffers(dev), 0);
	ASSERT_EQ(v4l2_alloc_buffers(out, V4L2_MEMORY_DMABUF, 4), 0) << log.dump();
	ASSERT_EQ(v4l2_import_buffers(out, &dev->buffers), 0) << log.dump();

	ASSERT_NO_FATAL_FAILURE(queue_all());
	ASSERT_EQ(v4l2_stream_on(dev), 0);
	int sent = 0, returned = 0;
	bool out_streaming = false;
	// vb2 starts the output driver only once it holds enough buffers, so frames are moved
	// as either side becomes ready, until six have made the round trip
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (returned < 6 && std::chrono::steady_clock::now() < deadline) {
		// an output queue that is not streaming polls as an error: watch it only once on
		pollfd p[2] = {{dev->fd, POLLIN, 0}, {out->fd, POLLOUT, 0}};
		ASSERT_GT(poll(p, out_streaming ? 2 : 1, 2000), 0) << "neither node became ready";
		if (p[0].revents & POLLIN) {
			video_buffer b{};
			ASSERT_EQ(v4l2_dequeue_buffer(dev, &b), 0) << log.dump();
			ASSERT_EQ(v4l2_queue_buffer(out, &b), 0) << log.dump();
			sent++;
			if (!out_streaming) {
				ASSERT_EQ(v4l2_stream_on(out), 0) << log.dump();
				out_streaming = true;
			}
		}
		// an output queue without done buffers also polls writable; only a dequeue tells
		if ((p[1].revents & POLLOUT) && sent > returned) {
			video_buffer done{};
			int ret = v4l2_dequeue_buffer(out, &done);
			if (ret == -EAGAIN)
				continue;
			ASSERT_EQ(ret, 0) << log.dump();
			EXPECT_EQ(done.bytesused, kImage) << "the payload size reached the output";
			EXPECT_TRUE(out->buffers.buffers[done.index].dequeued);
			returned++;
			ASSERT_EQ(v4l2_queue_buffer(dev, &done), 0) << log.dump();
		}
	}
	ASSERT_EQ(returned, 6) << log.dump();
	EXPECT_GE(sent, returned);
	EXPECT_EQ(v4l2_stream_off(out), 0);
	EXPECT_EQ(v4l2_free_buffers(out), 0);
	v4l2_close(out);
}

} // namespace
